// Fixed-width integer names used by every area of the library.
//
// The library's interface was first written for a 32-bit platform where
// `long` was 32 bits; here `long` is 64 bits, so every field, length, count
// and byte-format value names its width explicitly.
#ifndef VYRSYSTEM_TYPES_H
#define VYRSYSTEM_TYPES_H

#include <cstdint>
#include <cinttypes>
#include <cstddef>

typedef std::int8_t INT8;
typedef std::uint8_t UINT8;
typedef std::int16_t INT16;
typedef std::uint16_t UINT16;
typedef std::int32_t INT32;
typedef std::uint32_t UINT32;
typedef std::int64_t INT64;
typedef std::uint64_t UINT64;

typedef unsigned char BYTE;

// Visibility of the library's exported interface: the shared object is built
// with default visibility for every public class, so exceptions thrown inside
// it are caught by type in a host.
#define VYR_API __attribute__((visibility("default")))

#endif
