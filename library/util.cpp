// Portable utilities; the clocks, platform description and process starting
// live in util_posix.cpp.
#include "util.h"

#include "errdefs.h"
#include "files.h"
#include "util_internal.h"
#include "verbose.h"

#include <mutex>

namespace VyrSystem {

SUIDGenerator threadIdGenerator;

namespace {

std::string toStd(const cstring& s)
{
    // Copies exactly length() bytes from c_str() rather than stopping at the first terminator.
    return std::string(reinterpret_cast<const char*>(s.c_str()), s.length());
}

const char hexDigits[] = "0123456789ABCDEF";

// Maps one hex digit of either case to 0..15 and any other byte to -1 so the caller can reject it;
// for example 'b' gives 11.
int hexValue(unsigned char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

// ------------------------------------------------------------- hex text

cstring HexEncode(const unsigned char* p, UINT32 n)
{
    // Checked before anything else, so a null pointer throws even when n is 0.
    if (p == nullptr) throw UtilException(2);
    std::string out;
    out.reserve(static_cast<size_t>(n) * 2);
    for (UINT32 i = 0; i < n; ++i) {
        // The high nibble comes first: byte 0x3C gives '3' then 'C'.
        out += hexDigits[p[i] >> 4];
        out += hexDigits[p[i] & 0x0F];
    }
    return cstring(out);
}

cstring HexEncode(const cstring& s)
{
    return HexEncode(reinterpret_cast<const unsigned char*>(s.c_str()), s.length());
}

cstring HexDecode(const unsigned char* p, UINT32 n)
{
    if (p == nullptr) throw UtilException(2);
    // Rejecting odd lengths first keeps p[i + 1] below inside the n bytes.
    if (n % 2 != 0) throw UtilException(903);
    std::string out;
    out.reserve(n / 2);
    for (UINT32 i = 0; i < n; i += 2) {
        const int high = hexValue(p[i]);
        const int low = hexValue(p[i + 1]);
        if (high < 0 || low < 0) throw UtilException(902);
        // For example "4a" gives high 4 and low 10, so byte 0x4A.
        const char byte = static_cast<char>((high << 4) | low);
        if (byte != 0) out += byte;
    }
    return cstring(out);
}

cstring HexDecode(const cstring& s)
{
    return HexDecode(reinterpret_cast<const unsigned char*>(s.c_str()), s.length());
}

// -------------------------------------------------------------- strings

cstring StringTrim(const cstring& s)
{
    const std::string text = toStd(s);
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    // When every character is blank, begin reaches end and substr returns the empty text.
    return cstring(text.substr(begin, end - begin));
}

bool StringReplace(std::string& s, const std::string& what, const std::string& with)
{
    // An empty what would match at every position without advancing, so it is refused.
    if (s.empty() || what.empty()) return false;
    bool replaced = false;
    size_t pos = s.find(what);
    while (pos != std::string::npos) {
        s.replace(pos, what.size(), with);
        replaced = true;
        // Resuming after the inserted text keeps with from being searched again: replacing "a" by
        // "aa" in "aa" gives "aaaa" instead of looping.
        pos += with.size();
        // Stops when the insertion reached the end of the string, where no further match can
        // start.
        if (pos >= s.size()) break;
        pos = s.find(what, pos);
    }
    return replaced;
}

bool StringReplace(cstring& s, const cstring& what, const cstring& with)
{
    std::string text = toStd(s);
    if (!StringReplace(text, toStd(what), toStd(with))) return false;
    s = cstring(text);
    return true;
}

bool StringReplaceLinefeeds(std::string& s, const std::string& with)
{
    bool replaced = false;
    size_t pos = s.find('\n');
    while (pos != std::string::npos) {
        // A CR LF pair is stepped over unchanged and only a bare linefeed is replaced: "a\nb\r\nc"
        // with " " gives "a b\r\nc".
        if (pos > 0 && s[pos - 1] == '\r') {
            pos += 1;
        } else {
            s.replace(pos, 1, with);
            replaced = true;
            pos += with.size();
        }
        if (pos >= s.size()) break;
        pos = s.find('\n', pos);
    }
    return replaced;
}

bool StringReplaceLinefeeds(cstring& s, const cstring& with)
{
    std::string text = toStd(s);
    if (!StringReplaceLinefeeds(text, toStd(with))) return false;
    s = cstring(text);
    return true;
}

// -------------------------------------------------------- data directory

namespace {

// Built on first use and never destroyed, so a host may read the path from
// its own globals' destructors. The lock makes a late CommonDataPathInit
// safe against concurrent readers.
struct DataPathState {
    std::mutex lock;
    cstring path;
};

DataPathState& dataPathState()
{
    static DataPathState* state = new DataPathState();
    return *state;
}

} // namespace

bool CommonDataPathInit(const cstring& dir)
{
    cstring chosen;
    if (!dir.empty() && Directory::exists(dir)) {
        chosen = Directory(dir).getPath();
    } else if (!dir.empty()) {
        // The host named a folder that cannot be used: say so before the
        // fall-back (an earlier path, or ./data) takes its place unseen.
        if (auto log = console())
            log->error("CommonDataPathInit", -1, "Data path %s not used: %s", dir.c_str(),
                       DirectoryUnusableReason(dir).c_str());
    }
    cstring inUse;
    {
        DataPathState& state = dataPathState();
        std::lock_guard<std::mutex> guard(state.lock);
        // A usable dir replaces any earlier path, and an unusable or empty one keeps it. ./data is
        // tried only when nothing is stored yet.
        if (!chosen.empty()) state.path = chosen;
        if (state.path.empty() && Directory::exists("data")) {
            state.path = Directory("data").getPath();
        }
        // Copied while the lock is held, so the check and the log line below use one value even if
        // another thread changes the path meanwhile.
        inUse = state.path;
    }
    if (inUse.empty()) return false;
    if (auto log = console()) log->outLn("", "Using data path: %s", inUse.c_str());
    return true;
}

cstring CommonDataPath()
{
    DataPathState& state = dataPathState();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.path;
}

cstring CommonDataPath(const cstring& name)
{
    // No separator is inserted because the stored path already ends with "/" once set. Before
    // CommonDataPathInit the result is just name.
    cstring result = CommonDataPath();
    result += name;
    return result;
}

// ------------------------------------------------------------ CPU score

namespace {
// Written by DoCPUBenchmark and read by GetCPUBench, possibly on other threads. It is one
// independent value, so relaxed order is enough.
std::atomic<UINT32> cpuScore{0};
}

void DoCPUBenchmark()
{
    UINT64 elapsed = 0;
    UINT64 passes = 1;
    // Each pass adds the wall-clock step between two back-to-back readings, so elapsed grows only
    // when a pair of readings happens to straddle a millisecond tick.
    for (;;) {
        const UINT64 first = GetSystemClockMillisecond();
        const UINT64 second = GetSystemClockMillisecond();
        // The wall clock may be set back between the two readings; such a
        // step says nothing about this machine's speed.
        if (second > first) elapsed += second - first;
        if (elapsed > 1000) break;
        // Ends the loop when the clock does not appear to advance at all.
        if (++passes >= 10000000) break;
    }
    // For example, elapsed 1001 after 400000 passes gives 1.001 * 400000 = 400400. A run ended by
    // the pass cap with elapsed 0 stores 0.
    const double score = static_cast<double>(elapsed) * 0.001 * static_cast<double>(passes);
    cpuScore.store(static_cast<UINT32>(static_cast<UINT64>(score)), std::memory_order_relaxed);
}

UINT32 GetCPUBench()
{
    return cpuScore.load(std::memory_order_relaxed);
}

// ------------------------------------------------------------ tokenizer

void StringTokenizer::tokenize(const char* text, char sep) noexcept
{
    // Only the pointer is kept and nothing is copied. A null text makes every later nextToken
    // return false.
    cursor = text;
    separator = sep;
}

const char* StringTokenizer::_nextSpan(size_t& length) noexcept
{
    // An empty rest ends the sequence, which is why a trailing separator produces no empty last
    // token.
    if (cursor == nullptr || *cursor == '\0') return nullptr;
    const char* begin = cursor;
    const char* p = begin;
    while (*p != '\0' && *p != separator) ++p;
    length = static_cast<size_t>(p - begin);
    // Steps over the separator but stays on the terminator, so the next call sees the end.
    cursor = (*p == '\0') ? p : p + 1;
    return begin;
}

bool StringTokenizer::nextToken(std::string& token)
{
    size_t length = 0;
    const char* begin = _nextSpan(length);
    if (begin == nullptr) return false;
    // assign copies only the span, so the token never includes the separator, and an empty span
    // gives an empty token.
    token.assign(begin, length);
    return true;
}

bool StringTokenizer::nextToken(cstring& token)
{
    std::string text;
    if (!nextToken(text)) return false;
    token = cstring(text);
    return true;
}

} // namespace VyrSystem
