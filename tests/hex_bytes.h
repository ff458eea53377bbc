// Bytes written as hexadecimal text, for tests that state published vectors
// and expected encodings.
#ifndef VYRSYSTEM_TESTS_HEX_BYTES_H
#define VYRSYSTEM_TESTS_HEX_BYTES_H

#include "types.h"

#include <cstddef>
#include <string>
#include <vector>

// The bytes of a text of hexadecimal digit pairs (a trailing odd digit is
// ignored).
inline std::vector<BYTE> fromHex(const std::string& hex)
{
    std::vector<BYTE> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<BYTE>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Digit pairs, high nibble first; lower-case unless upperCase.
inline std::string toHex(const void* data, size_t length, bool upperCase = false)
{
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string hex;
    const BYTE* bytes = static_cast<const BYTE*>(data);
    for (size_t i = 0; i < length; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 15];
    }
    return hex;
}

#endif
