// Hex text from outside (key material, digests) must decode or be refused
// with its code, never read past the input; a decoding must re-encode to the
// input's non-zero byte pairs, and the cstring overloads must agree with the
// pointer ones. The same bytes also feed the tokenizer through both of its
// token types.
#include "errdefs.h"
#include "util.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace VyrSystem;

namespace {

std::string text(const cstring& s) { return std::string(s.c_str(), s.length()); }

// The decoding, or the refusal's code as "#<code>", so two calls compare whole.
std::string decodeOutcome(const unsigned char* p, UINT32 n)
{
    try {
        return text(HexDecode(p, n));
    } catch (const UtilException& e) {
        return "#" + std::to_string(e.getErrorCode());
    }
}

std::string decodeOutcome(const cstring& s)
{
    try {
        return text(HexDecode(s));
    } catch (const UtilException& e) {
        return "#" + std::to_string(e.getErrorCode());
    }
}

void checkDecode(const unsigned char* p, size_t size)
{
    try {
        const cstring decoded = HexDecode(p, static_cast<UINT32>(size));
        std::string expected;
        for (size_t i = 0; i < size; i += 2) {
            if (std::string(reinterpret_cast<const char*>(p + i), 2) == "00") continue;
            expected += static_cast<char>(std::toupper(p[i]));
            expected += static_cast<char>(std::toupper(p[i + 1]));
        }
        const cstring encoded = HexEncode(decoded);
        if (text(encoded) != expected) std::abort();
    } catch (const UtilException& e) {
        const short code = e.getErrorCode();
        if (code != 902 && code != 903) std::abort();
        if (code == 903 && size % 2 == 0) std::abort();
    }
}

// A cstring holds the text up to the first zero byte; its overload must give
// what the pointer overload gives for those bytes.
void checkCstringOverloads(const unsigned char* p, size_t size)
{
    const size_t prefix = strnlen(reinterpret_cast<const char*>(p), size);
    const cstring s(reinterpret_cast<const char*>(p), static_cast<unsigned long>(prefix));
    if (s.length() != prefix) std::abort();
    if (decodeOutcome(s) != decodeOutcome(p, static_cast<UINT32>(prefix))) std::abort();

    // Encoding any bytes and decoding the result gives the bytes back, less
    // the zero bytes a cstring cannot carry.
    const cstring encoded = HexEncode(p, static_cast<UINT32>(size));
    if (encoded.length() != 2 * size) std::abort();
    std::string nonZero;
    for (size_t i = 0; i < size; ++i)
        if (p[i] != 0) nonZero += static_cast<char>(p[i]);
    if (decodeOutcome(encoded) != nonZero) std::abort();
}

// The first byte is the separator, the rest (up to a zero byte) the text.
// Both token types give the same tokens, and the tokens joined by the
// separator rebuild the text, less a single trailing separator.
void checkTokenizer(const uint8_t* data, size_t size)
{
    const char separator = size ? static_cast<char>(data[0]) : ',';
    const std::string rest = size ? std::string(reinterpret_cast<const char*>(data + 1), size - 1) : "";
    const std::string line(rest.c_str());

    StringTokenizer plain, typed;
    plain.tokenize(line.c_str(), separator);
    typed.tokenize(line.c_str(), separator);
    std::string joined;
    std::string token;
    cstring typedToken;
    size_t count = 0;
    while (plain.nextToken(token)) {
        if (!typed.nextToken(typedToken) || text(typedToken) != token) std::abort();
        if (count++) joined += separator;
        joined += token;
        if (joined.size() > line.size()) std::abort();
    }
    if (typed.nextToken(typedToken)) std::abort();
    const bool trailing = count && !line.empty() && line.back() == separator;
    if ((trailing ? joined + separator : joined) != line) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16) return 0;
    // An exact-size heap copy, so a read one byte too far is caught.
    std::vector<unsigned char> input(data, data + size);
    const unsigned char* p = input.empty() ? reinterpret_cast<const unsigned char*>("") : input.data();
    checkDecode(p, size);
    checkCstringOverloads(p, size);
    checkTokenizer(data, size);
    return 0;
}
