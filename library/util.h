// Shared utilities: 64-bit id generators, network byte order, hex text,
// string helpers, clocks, platform strings, external commands, the common
// data directory, a CPU speed score and a string tokenizer.
#ifndef VYRSYSTEM_UTIL_H
#define VYRSYSTEM_UTIL_H

#include "types.h"
#include "cstring.h"

#include <atomic>
#include <string>
#include <vector>

namespace VyrSystem {

// ---------------------------------------------------------------- ids

// A process-wide source of 64-bit ids. Ids count from 1 and are never reused
// within a process, so 0 is free to mean "none". The constructor is constexpr
// so a global generator is constant-initialised: it can be used from any
// other global's constructor or destructor regardless of link order.
class VYR_API SUIDGenerator {
public:
    constexpr SUIDGenerator() noexcept : counter(0) {}
    SUIDGenerator(const SUIDGenerator&) = delete;
    SUIDGenerator& operator=(const SUIDGenerator&) = delete;

    // Safe from any thread.
    UINT64 generate() noexcept { return counter.fetch_add(1, std::memory_order_relaxed) + 1; }

private:
    std::atomic<UINT64> counter;
};

// The id space of Thread objects.
extern VYR_API SUIDGenerator threadIdGenerator;

// ---------------------------------------------------------- byte order
// Network order is big-endian. Built from compiler intrinsics so they can be
// inlined on every hot path of the byte formats.

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
inline UINT16 UINT16toN(UINT16 v) noexcept { return v; }
inline UINT32 UINT32toN(UINT32 v) noexcept { return v; }
inline UINT64 UINT64toN(UINT64 v) noexcept { return v; }
#else
inline UINT16 UINT16toN(UINT16 v) noexcept { return __builtin_bswap16(v); }
inline UINT32 UINT32toN(UINT32 v) noexcept { return __builtin_bswap32(v); }
inline UINT64 UINT64toN(UINT64 v) noexcept { return __builtin_bswap64(v); }
#endif
inline UINT16 NtoUINT16(UINT16 v) noexcept { return UINT16toN(v); }
inline UINT32 NtoUINT32(UINT32 v) noexcept { return UINT32toN(v); }
inline UINT64 NtoUINT64(UINT64 v) noexcept { return UINT64toN(v); }

// ------------------------------------------------------------- hex text

// Two upper-case hex digits per byte. A null p throws UtilException 2.
VYR_API cstring HexEncode(const unsigned char* p, UINT32 n);
VYR_API cstring HexEncode(const cstring& s);
// Pairs of hex digits (either case) to bytes. Null p: UtilException 2; odd
// length: 903; a non-hex character: 902. Decoded zero bytes are dropped, as a
// cstring cannot carry them.
VYR_API cstring HexDecode(const unsigned char* p, UINT32 n);
VYR_API cstring HexDecode(const cstring& s);

// -------------------------------------------------------------- strings

// s without leading and trailing blanks (" \t\r\n").
VYR_API cstring StringTrim(const cstring& s);
// Replaces every occurrence of what by with, searching on after each inserted
// text (so a with that contains what does not loop). True when something was
// replaced.
VYR_API bool StringReplace(cstring& s, const cstring& what, const cstring& with);
VYR_API bool StringReplace(std::string& s, const std::string& what, const std::string& with);
// Replaces every "\n" not preceded by "\r" by with. True when something was
// replaced.
VYR_API bool StringReplaceLinefeeds(cstring& s, const cstring& with);
VYR_API bool StringReplaceLinefeeds(std::string& s, const std::string& with);

// ----------------------------------------------------------------- time

// Wall-clock milliseconds since 1 January 1601 UTC: the time stamp of the
// whole library. Not monotonic: it follows adjustments of the system clock.
VYR_API UINT64 GetSystemClockMillisecond();
// Seconds since 1 January 1970 UTC.
VYR_API UINT64 GetSystemTimeInSeconds();
// Seconds since an arbitrary start (system boot), low 32 bits; monotonic.
// Throws UtilException 901 when the counter cannot be read.
VYR_API UINT32 GetSystemSecondCounter();
// Seconds since 1970 as the locale's local date and time ("%x %X"); 0 or a
// time that cannot be converted gives the empty text.
VYR_API cstring TimeSecondsToString(UINT64 seconds);

// ------------------------------------------------------------- platform

// "Linux".
VYR_API cstring GetPlatformString();
// The kernel's description (system name, release, version, machine),
// computed once per process.
VYR_API cstring GetLongPlatformString();

// ---------------------------------------------------- external commands

// Runs command through the shell and collects its standard output line by
// line, in pieces of at most 511 bytes (a longer line arrives as several
// entries). With strip, line ends are cut and empty pieces dropped. Returns
// false (exitCode untouched) when the command cannot be started; otherwise
// exitCode is the command's exit status (128 + signal number when a signal
// ended it, -1 when the status cannot be collected). The two unnamed flags
// have no effect.
VYR_API bool executeCommand(cstring command, std::vector<cstring>& lines, int& exitCode,
                            bool, bool, bool strip);
// Starts a program from a command line (words separated by blanks; single and
// double quotes group, a backslash escapes the next character) without
// waiting for it; a thread of its own reaps the program when it ends. False
// for null, an empty command line or a program that cannot be started, and
// when no thread can be had to reap it: nothing is started then.
VYR_API bool ExecuteCmdLine(const char* cmdLine);

// -------------------------------------------------------- data directory

// Takes dir when it names an existing directory, else "data" in the working
// directory when that exists; stores its absolute path ending with "/" and
// logs it. False when neither exists and no path was set before. A dir that
// is named but cannot be used logs one error line with the system's reason.
VYR_API bool CommonDataPathInit(const cstring& dir);
// The common data path (ends with "/" once set; empty before).
VYR_API cstring CommonDataPath();
// The common data path followed by name.
VYR_API cstring CommonDataPath(const cstring& name);

// ------------------------------------------------------------ CPU score

// Measures for about one second of clock steps (at most 10,000,000 passes)
// and stores a rough speed score.
VYR_API void DoCPUBenchmark();
// The stored score; 0 until DoCPUBenchmark has run.
VYR_API UINT32 GetCPUBench();

// ------------------------------------------------------------ tokenizer

// Splits a caller-owned text at a separator without copying it: the text
// must outlive the tokenizer. "a,,b" gives "a", "" and "b"; a leading
// separator gives an empty first token, a trailing one no empty last token.
class VYR_API StringTokenizer {
public:
    StringTokenizer() noexcept : separator(0), cursor(nullptr) {}
    void tokenize(const char* text, char separator) noexcept;
    bool nextToken(cstring& token);
    bool nextToken(std::string& token);

private:
    const char* _nextSpan(size_t& length) noexcept;

    char separator;
    const char* cursor;
};

} // namespace VyrSystem

#endif
