// Hex text from outside (key material, digests) must decode or be refused
// with its code, never read past the input; a decoding must re-encode to the
// input's non-zero byte pairs.
#include "errdefs.h"
#include "util.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace VyrSystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16) return 0;
    // An exact-size heap copy, so a read one byte too far is caught.
    std::vector<unsigned char> input(data, data + size);
    const unsigned char* p = input.empty() ? reinterpret_cast<const unsigned char*>("") : input.data();
    try {
        const cstring decoded = HexDecode(p, static_cast<UINT32>(size));
        std::string expected;
        for (size_t i = 0; i < size; i += 2) {
            if (std::string(reinterpret_cast<const char*>(p + i), 2) == "00") continue;
            expected += static_cast<char>(std::toupper(p[i]));
            expected += static_cast<char>(std::toupper(p[i + 1]));
        }
        const cstring encoded = HexEncode(decoded);
        if (std::string(encoded.c_str(), encoded.length()) != expected) std::abort();
    } catch (const UtilException& e) {
        const short code = e.getErrorCode();
        if (code != 902 && code != 903) std::abort();
        if (code == 903 && size % 2 == 0) std::abort();
    }

    // The same bytes, zero-terminated, as a tokenizer's text.
    std::string text(reinterpret_cast<const char*>(data), size);
    StringTokenizer tokens;
    tokens.tokenize(text.c_str(), ',');
    std::string token;
    size_t consumed = 0;
    while (tokens.nextToken(token)) {
        consumed += token.size() + 1;
        if (consumed > text.size() + 1) std::abort();
    }
    return 0;
}
