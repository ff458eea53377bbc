/*
 * Checks, before the server starts, whether the host and port can be listened on. It resolves the
 * host to an IPv4 address, opens a throwaway socket, sets SO_REUSEADDR, binds and listens, then
 * closes it again. A default ListenFailure means the probe succeeded; otherwise the result carries
 * a kind and a readable reason.
 */
#include "listen_failure.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace VyrEcho {
namespace {

// Frees the resolved list on every return path.
struct AddressListDeleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

ListenFailure failure(ListenFailure::Kind kind, const std::string& reason)
{
    ListenFailure result;
    result.kind = kind;
    result.reason = reason;
    return result;
}

// A refusal of the port itself (in use, not permitted) is the library's to
// report once the server tries; only the address is judged here.
ListenFailure failureOf(int error)
{
    // EADDRNOTAVAIL marks the address as not this machine's; every other errno becomes Refused
    // with the system's text.
    if (error == EADDRNOTAVAIL)
        return failure(ListenFailure::BadAddress, "no such address on this machine");
    return failure(ListenFailure::Refused, std::strerror(error));
}

}  // namespace

ListenFailure probeListen(const std::string& host, const std::string& port)
{
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int resolved = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    std::unique_ptr<addrinfo, AddressListDeleter> list(found);
    if (resolved != 0 || !list) {
        std::string detail = resolved != 0 ? gai_strerror(resolved) : "no address";
        return failure(ListenFailure::BadAddress, "not an IPv4 address or a known host name (" + detail + ")");
    }
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return failureOf(errno);
    const int reuse = 1;
    int error = 0;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
        bind(s, list->ai_addr, list->ai_addrlen) != 0 || listen(s, 1) != 0) {
        error = errno;
    }
    // Closed on success too, so the port is free again for the server.
    close(s);
    return error == 0 ? ListenFailure() : failureOf(error);
}

}  // namespace VyrEcho
