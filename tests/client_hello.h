// A TLS client's first flight as it goes on the wire, made without a
// connection: for peers that send a real hello by hand, whole or in pieces.
#ifndef VYRSYSTEM_TESTS_CLIENT_HELLO_H
#define VYRSYSTEM_TESTS_CLIENT_HELLO_H

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

// The hello a client of ctx sends; empty when it cannot be made.
inline std::string clientHelloOf(SSL_CTX* ctx)
{
    std::string bytes;
    SSL* ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
    if (ssl == nullptr)
        return bytes;
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_connect(ssl);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    if (size > 0)
        bytes.assign(data, size_t(size));
    SSL_free(ssl);
    ERR_clear_error();
    return bytes;
}

#endif
