/*
 * Implements cstring, a byte string that owns a zero-terminated buffer from MemAlloc, with size
 * counting the terminator. A string with no buffer (data null, size 0) is the null string; it
 * comes from null or refused input, and c_str() still gives an empty text for it. Every edit
 * builds or grows a buffer and hands it to _adopt, which terminates it, installs it and only then
 * frees the old one, so a source inside the string stays readable until copied. Lengths are held
 * to kMaxLength throughout: the bool edits return false past it, and the operators throw Exception
 * -1. The arg overloads format a value and put it in place of the first %x left in the text.
 */
#include "cstring.h"

#include "errdefs.h"
#include "memory.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

using VyrSystem::Exception;
using VyrSystem::MemAlloc;
using VyrSystem::MemCopy;
using VyrSystem::MemFree;
using VyrSystem::MemReAlloc;
using VyrSystem::StringException;

namespace {

// The text of every null string.
const char kEmptyText[1] = {0};

constexpr UINT64 kMaxLength = cstring::MaxLength;

// Length of s up to its first zero byte, looking at no more than limit bytes
// (and never more than kMaxLength + 1): a result above kMaxLength means "too
// long". A limit of exactly kMaxLength reads no byte past it.
UINT64 measureUpToLimit(const char* s, UINT64 limit) {
  if (s == nullptr) {
    return 0;
  }
  const UINT64 bound = limit <= kMaxLength ? limit : kMaxLength + 1;
  return strnlen(s, bound);
}

// Length of the UTF-8 form of the zero-terminated UTF-16 text w, and the text
// itself when out is not null. A lone surrogate becomes U+FFFD.
UINT64 utf16ToUtf8(const unsigned short* w, char* out) {
  UINT64 written = 0;
  auto put = [&](UINT32 byte) {
    if (out != nullptr) {
      out[written] = static_cast<char>(byte);
    }
    ++written;
  };
  // p[1] can be read whenever *p is not zero, since the terminator follows at the latest. Example:
  // the pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as four bytes;
  // U+20AC takes three, and a lone surrogate becomes the three bytes of U+FFFD.
  for (const unsigned short* p = w; *p != 0; ++p) {
    UINT32 cp = *p;
    if (cp >= 0xD800 && cp <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      put(cp);
    } else if (cp < 0x800) {
      put(0xC0 | (cp >> 6));
      put(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      put(0xE0 | (cp >> 12));
      put(0x80 | ((cp >> 6) & 0x3F));
      put(0x80 | (cp & 0x3F));
    } else {
      put(0xF0 | (cp >> 18));
      put(0x80 | ((cp >> 12) & 0x3F));
      put(0x80 | ((cp >> 6) & 0x3F));
      put(0x80 | (cp & 0x3F));
    }
  }
  return written;
}

// The UTF-8 form of w, or the null string when w is null or empty or its
// form is longer than the length limit. The buffer is sized exactly.
cstring wideToUtf8(const unsigned short* w) {
  cstring result(static_cast<const char*>(nullptr));
  if (w == nullptr || *w == 0) {
    return result;
  }
  // Two passes over w: this one, with a null out, only counts bytes; the one below writes them
  // into a buffer of that count plus the terminator.
  const UINT64 length = utf16ToUtf8(w, nullptr);
  if (length > kMaxLength) {
    return result;
  }
  char* buffer = static_cast<char*>(MemAlloc(length + 1));
  utf16ToUtf8(w, buffer);
  buffer[length] = 0;
  // The buffer is placed straight into the null result, which then owns the text without a second
  // copy.
  result.data = buffer;
  result.size = static_cast<UINT32>(length + 1);
  return result;
}

// printf-style formatting into an exactly sized string, whatever the width.
__attribute__((format(printf, 1, 2))) cstring formatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // vsnprintf consumes a va_list, so the sizing call and the writing call each get their own copy.
  va_copy(again, args);
  // With a null buffer and size 0, vsnprintf only returns the length the text would have,
  // terminator excluded; a negative result means a formatting error.
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (length < 0 || static_cast<UINT64>(length) > kMaxLength) {
    va_end(again);
    throw Exception(-1);
  }
  char* buffer = static_cast<char*>(MemAlloc(static_cast<UINT64>(length) + 1));
  std::vsnprintf(buffer, static_cast<size_t>(length) + 1, format, again);
  va_end(again);
  cstring result(static_cast<const char*>(nullptr));
  result.data = buffer;
  result.size = static_cast<UINT32>(length + 1);
  return result;
}

// Every numeric arg overload that takes a base checks it here: only 10 and 16 are formatted, and
// any other throws StringException 1502.
void requireBase(unsigned short base) {
  if (base != 10 && base != 16) {
    throw StringException(1502);
  }
}

// Integers of up to 32 bits: base 10 signed or unsigned as the type is,
// base 16 the value widened to 32 bits.
cstring formatNarrow(bool isSigned, INT32 asSigned, UINT32 asUnsigned, unsigned short width,
                     unsigned short base) {
  requireBase(base);
  // Example: a char of -1 arrives as asSigned -1 and asUnsigned 0xFFFFFFFF, so base 16 gives
  // FFFFFFFF and base 10 gives -1, each right-aligned to width.
  if (base == 16) {
    return formatText("%*X", static_cast<int>(width), asUnsigned);
  }
  if (isSigned) {
    return formatText("%*d", static_cast<int>(width), asSigned);
  }
  return formatText("%*u", static_cast<int>(width), asUnsigned);
}

cstring formatSigned64(INT64 v, unsigned short width, unsigned short base) {
  requireBase(base);
  if (base == 16) {
    return formatText("%*" PRIX64, static_cast<int>(width), static_cast<UINT64>(v));
  }
  // The signed 64-bit decimal form has never applied the width; callers rely
  // on that.
  return formatText("%" PRId64, v);
}

cstring formatUnsigned64(UINT64 v, unsigned short width, unsigned short base) {
  requireBase(base);
  if (base == 16) {
    return formatText("%*" PRIX64, static_cast<int>(width), v);
  }
  return formatText("%*" PRIu64, static_cast<int>(width), v);
}

// First occurrence of the needle in the haystack, or null. Scans with memchr
// for the needle's first byte, so the cost follows the bytes actually passed
// over (a replaceAll calls this once per occurrence).
const char* scanFor(const char* haystack, UINT64 haystackLength, const char* needle,
                    UINT64 needleLength) {
  if (needleLength == 0 || needleLength > haystackLength) {
    return nullptr;
  }
  // lastStart is the last position where the whole needle still fits, so neither memchr's range
  // nor the memcmp after it passes the haystack's end.
  const char* const lastStart = haystack + (haystackLength - needleLength);
  for (const char* at = haystack; at <= lastStart;) {
    const void* first = std::memchr(at, needle[0], static_cast<size_t>(lastStart - at) + 1);
    if (first == nullptr) {
      return nullptr;
    }
    at = static_cast<const char*>(first);
    // The first byte already matched, so only the remaining needleLength - 1 bytes are compared,
    // none for a one-byte needle. Example: for needle ab in xaab, memchr stops at 1, b fails
    // against a, the scan resumes at 2 and matches there.
    if (std::memcmp(at + 1, needle + 1, needleLength - 1) == 0) {
      return at;
    }
    ++at;
  }
  return nullptr;
}

// The bytes stripDown copies unchanged: ASCII digits and letters only, whatever the locale.
bool isNameSafe(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// ASCII-only lower-casing; bytes from 0x80 up are left alone.
unsigned char foldAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// The integer readers take any non-empty text as a number; the parse then decides the value, and
// text without digits reads as 0.
bool hasNumberText(const cstring& s) { return s.length() != 0; }

// Clamps into T's range. Example: parseINT32 of 3000000000 gets 3000000000 from strtoll and
// returns 2147483647.
template <typename T>
T saturate(long long v) {
  if (v < static_cast<long long>(std::numeric_limits<T>::min())) {
    return std::numeric_limits<T>::min();
  }
  if (v > static_cast<long long>(std::numeric_limits<T>::max())) {
    return std::numeric_limits<T>::max();
  }
  return static_cast<T>(v);
}

INT32 parseINT32(const char* s) { return saturate<INT32>(std::strtoll(s, nullptr, 10)); }

// A 32-bit unsigned decimal conversion: out-of-range magnitudes saturate and
// a leading minus sign negates modulo 2^32, as the C library's unsigned
// conversions do at that width.
UINT32 parseUINT32(const char* s) {
  // The characters skipped are space and tab through carriage return, the white space of the C
  // locale.
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) {
    ++s;
  }
  const bool negative = *s == '-';
  if (*s == '-' || *s == '+') {
    ++s;
  }
  // Only a digit may follow the sign, so strtoull never sees a second sign or more white space;
  // anything else reads as 0.
  if (*s < '0' || *s > '9') {
    return 0;
  }
  errno = 0;
  const unsigned long long magnitude = std::strtoull(s, nullptr, 10);
  if (errno == ERANGE || magnitude > UINT32_MAX) {
    return UINT32_MAX;
  }
  const UINT32 value = static_cast<UINT32>(magnitude);
  // Examples: -1 gives 4294967295, while 4294967296 and -4294967296 both give UINT32_MAX, since
  // the range check comes before the negation.
  return negative ? 0u - value : value;
}

INT64 parseINT64(const char* s) { return std::strtoll(s, nullptr, 10); }

UINT64 parseUINT64(const char* s) { return std::strtoull(s, nullptr, 10); }

// sscanf returns 1 only when a float was read; on failure the caller discards out.
bool parseREAL4(const char* s, float& out) { return std::sscanf(s, "%f", &out) == 1; }

}  // namespace

// --- construction ------------------------------------------------------------

cstring::cstring() : data(nullptr), size(0) {
  // assign of a literal allocates a one-byte buffer, so a default cstring is empty but not null.
  // assign returns false only for a source equal to the current buffer or for over-long text.
  if (!assign("")) {
    throw Exception(-1);
  }
}

cstring::cstring(char c) : data(nullptr), size(0) {
  // assign reads at most the one byte; a c of 0 measures as length 0 and yields the empty text.
  if (!assign(&c, 1)) {
    throw Exception(-1);
  }
}

cstring::cstring(const char* s, unsigned long n) : data(nullptr), size(0) { assign(s, n); }

cstring::cstring(const unsigned char* s) : data(nullptr), size(0) {
  // A refused assign is not reported here: the string is then left null.
  assign(reinterpret_cast<const char*>(s));
}

cstring::cstring(const std::string& s) : data(nullptr), size(0) {
  // c_str() ends at the first zero byte, so a std::string with embedded zeros is copied only up to
  // it.
  if (!assign(s.c_str())) {
    throw Exception(-1);
  }
}

// wideToUtf8 builds the text, and this string takes it over through the move constructor.
cstring::cstring(const unsigned short* w) : cstring(wideToUtf8(w)) {}

cstring::cstring(const cstring& o) : data(nullptr), size(0) {
  // A null source gives a null copy; otherwise all size bytes are copied, terminator included.
  if (o.data != nullptr) {
    char* buffer = static_cast<char*>(MemAlloc(o.size));
    MemCopy(buffer, o.data, o.size);
    data = buffer;
    size = o.size;
  }
}

// The source is left null, which its destructor and c_str() both handle.
cstring::cstring(cstring&& o) noexcept : data(o.data), size(o.size) {
  o.data = nullptr;
  o.size = 0;
}

cstring::~cstring() {
  if (data != nullptr) {
    MemFree(data);
  }
}

cstring& cstring::operator=(const cstring& o) {
  if (&o != this) {
    // Assigning a null string passes null with n 0, which measures as length 0: a target with a
    // buffer becomes the empty text, and a null target stays null.
    assign(o.data, o.length());
  }
  return *this;
}

cstring& cstring::operator=(const std::string& s) {
  assign(s.c_str());
  return *this;
}

cstring cstring::fromWideChar(const unsigned short* w) { return wideToUtf8(w); }

void cstring::_adopt(char* buffer, UINT64 textLength) {
  // Writes the terminator itself, so callers pass buffers of textLength + 1 bytes and need not
  // terminate them. The old buffer is freed last, after the new text is in place.
  buffer[textLength] = 0;
  char* old = data;
  data = buffer;
  size = static_cast<UINT32>(textLength + 1);
  if (old != nullptr) {
    MemFree(old);
  }
}

bool cstring::assign(const char* s, unsigned long n) {
  // This also catches a null source for a null string: both pointers are null, the call returns
  // false and the string stays null.
  if (s == data) {
    return false;
  }
  // An n of 0 means no bound, so the text is measured to its zero byte. A non-zero n still stops
  // at an earlier zero byte, so embedded zeros cut the copy.
  const UINT64 length = measureUpToLimit(s, n == 0 ? kMaxLength + 1 : n);
  if (length > kMaxLength) {
    return false;
  }
  // Build the new buffer before releasing the old one: s may point into it,
  // and a failed allocation must leave the text as it was.
  char* buffer = static_cast<char*>(MemAlloc(length + 1));
  MemCopy(buffer, s, length);
  _adopt(buffer, length);
  return true;
}

// --- observers ---------------------------------------------------------------

UINT32 cstring::length() const { return size == 0 ? 0 : size - 1; }

UINT32 cstring::bufferLength() const { return length(); }

cstring::operator unsigned int() const { return length(); }

bool cstring::empty() const { return length() == 0; }

// Callers always get a terminated text, even from the null string.
const char* cstring::c_str() const { return data != nullptr ? data : kEmptyText; }

cstring::operator const unsigned char*() const {
  return reinterpret_cast<const unsigned char*>(c_str());
}

// Index length() yields the terminator. Any index past it, or any index on the null string (size
// 0), gives 0 without touching data.
char cstring::operator[](unsigned long i) const { return i < size ? data[i] : 0; }

char cstring::operator[](unsigned int i) const { return (*this)[static_cast<unsigned long>(i)]; }

char cstring::operator[](long i) const {
  // Negative indices give 0 instead of converting to a huge unsigned value.
  return i < 0 ? 0 : (*this)[static_cast<unsigned long>(i)];
}

char cstring::operator[](int i) const { return (*this)[static_cast<long>(i)]; }

// --- edits -------------------------------------------------------------------

bool cstring::append(const cstring& o, unsigned long n) {
  const UINT64 available = o.length();
  // An n of 0 or beyond o's length appends all of o. Example: appending "xyz" to "abc" with n 2
  // gives "abcxy"; with n 5 it gives "abcxyz".
  const UINT64 count = (n >= 1 && n <= available) ? n : available;
  if (count == 0) {
    return false;
  }
  const UINT64 current = length();
  // Checked as count > kMaxLength - current rather than as a sum, so the comparison cannot wrap.
  if (current > kMaxLength || count > kMaxLength - current) {
    return false;
  }
  // A null string has nothing to grow, so it gets a fresh buffer.
  if (data == nullptr) {
    char* buffer = static_cast<char*>(MemAlloc(count + 1));
    MemCopy(buffer, o.data, count);
    _adopt(buffer, count);
    return true;
  }
  // Growing in place may move the buffer; when o is this string its text is
  // read from the new place (the first count bytes are untouched by the move).
  char* grown = static_cast<char*>(MemReAlloc(data, current + count + 1));
  data = grown;
  const char* source = (&o == this) ? grown : o.data;
  MemCopy(grown + current, source, count);
  grown[current + count] = 0;
  size = static_cast<UINT32>(current + count + 1);
  return true;
}

bool cstring::_replaceBytes(UINT64 pos, UINT64 n, const char* with, UINT64 withLength) {
  const UINT64 current = length();
  // Callers keep pos + n within length(). Example: "hello" with pos 1, n 3 and with "XY" keeps 2
  // bytes, allocates 4 + 1, and copies h, XY and o into "hXYo".
  const UINT64 kept = current - n;
  if (kept > kMaxLength || withLength > kMaxLength - kept) {
    return false;
  }
  const UINT64 total = kept + withLength;
  char* buffer = static_cast<char*>(MemAlloc(total + 1));
  MemCopy(buffer, data, pos);
  MemCopy(buffer + pos, with, withLength);
  MemCopy(buffer + pos + withLength, data + pos + n, current - pos - n);
  _adopt(buffer, total);
  return true;
}

bool cstring::insert(unsigned long pos, const cstring& o, unsigned long from, unsigned long n) {
  const UINT64 available = o.length();
  if (from > available) {
    return false;
  }
  // An n of 0 takes everything from from onward; when that is nothing, the call succeeds and
  // changes nothing. Example: inserting "xyz" from 1 into "abcd" at 2 with n 0 copies "yz" and
  // gives "abyzcd".
  if (n == 0) {
    n = available - from;
    if (n == 0) {
      return true;
    }
  }
  // A null string accepts an insertion only at position 0.
  if ((pos != 0 && data == nullptr) || pos > length() || n > available - from) {
    return false;
  }
  return _replaceBytes(pos, 0, o.data + from, n);
}

bool cstring::replace(unsigned long pos, unsigned long n, const cstring& with) {
  const UINT64 current = length();
  // n is clipped to the end of the text, so replace(2, 100, w) on "hello" replaces "llo"; an n of
  // 0 is refused rather than treated as an insertion.
  if (n == 0 || pos > current) {
    return false;
  }
  if (n > current - pos) {
    n = current - pos;
  }
  return _replaceBytes(pos, n, with.data, with.length());
}

bool cstring::erase(unsigned long pos, unsigned long n) {
  // Replacing with a null string inserts nothing, so the n bytes at pos, clipped to the end, are
  // removed.
  return replace(pos, n, cstring(static_cast<const char*>(nullptr)));
}

bool cstring::replaceAll(const cstring& what, const cstring& with) {
  const UINT64 whatLength = what.length();
  const UINT64 withLength = with.length();
  long found = find(what, 0);
  if (found < 0) {
    return false;
  }
  // One pass over the original text: after each replacement the search
  // resumes right behind the inserted text, which is where the rest of the
  // original text starts, so matches never overlap an inserted text.
  const UINT64 current = length();
  UINT64 occurrences = 0;
  // Example: replacing "aa" with "b" in "aaaaa" finds matches at 0 and 2. The next search, from 4,
  // starts past the last place "aa" fits and returns -1, so occurrences is 2, kept is 1 and the
  // result "bba" takes 3 bytes.
  for (long at = found; at >= 0; at = find(what, static_cast<UINT64>(at) + whatLength)) {
    ++occurrences;
  }
  const UINT64 removed = occurrences * whatLength;
  const UINT64 kept = current - removed;
  // The division keeps the check itself from overflowing: it asks whether occurrences copies of
  // with still fit in what kMaxLength leaves beside the kept bytes.
  if (withLength != 0 && occurrences > (kMaxLength - kept) / withLength) {
    return false;
  }
  const UINT64 total = kept + occurrences * withLength;
  char* buffer = static_cast<char*>(MemAlloc(total + 1));
  UINT64 read = 0;
  UINT64 written = 0;
  // The second pass repeats the same searches on the unchanged text, copying the gap before each
  // match and then with.
  for (long at = found; at >= 0; at = find(what, static_cast<UINT64>(at) + whatLength)) {
    const UINT64 start = static_cast<UINT64>(at);
    MemCopy(buffer + written, data + read, start - read);
    written += start - read;
    MemCopy(buffer + written, with.data, withLength);
    written += withLength;
    read = start + whatLength;
  }
  MemCopy(buffer + written, data + read, current - read);
  _adopt(buffer, total);
  return true;
}

void cstring::_appendOrThrow(const char* s, UINT64 n) {
  if (n == 0) {
    return;
  }
  const UINT64 current = length();
  if (current > kMaxLength || n > kMaxLength - current) {
    throw Exception(-1);
  }
  if (data == nullptr) {
    char* buffer = static_cast<char*>(MemAlloc(n + 1));
    MemCopy(buffer, s, n);
    _adopt(buffer, n);
    return;
  }
  // s may point into this string's own buffer; remember where as an offset,
  // since growing in place may move it.
  const bool inside =
      !std::less<const char*>()(s, data) && std::less<const char*>()(s, data + size);
  const UINT64 offset = inside ? static_cast<UINT64>(s - data) : 0;
  char* grown = static_cast<char*>(MemReAlloc(data, current + n + 1));
  data = grown;
  MemCopy(grown + current, inside ? grown + offset : s, n);
  grown[current + n] = 0;
  size = static_cast<UINT32>(current + n + 1);
}

cstring& cstring::operator+=(const cstring& o) {
  _appendOrThrow(o.data, o.length());
  return *this;
}

cstring& cstring::operator+=(const char* s) {
  const UINT64 n = measureUpToLimit(s, kMaxLength + 1);
  if (n > kMaxLength) {
    throw Exception(-1);
  }
  _appendOrThrow(s, n);
  return *this;
}

cstring& cstring::operator+=(const std::string& s) { return *this += s.c_str(); }

cstring& cstring::operator+=(char c) {
  // A zero char counts as 0 bytes and leaves the string as it is.
  _appendOrThrow(&c, c == 0 ? 0 : 1);
  return *this;
}

// --- new strings -------------------------------------------------------------

cstring cstring::operator+(const cstring& o) const {
  cstring result;
  // The copy starts from a fresh empty string; a null this gives the empty text, since null with n
  // 0 measures as 0.
  result.assign(data, length());
  result += o;
  return result;
}

cstring cstring::operator+(const char* s) const {
  cstring result;
  result.assign(data, length());
  result += s;
  return result;
}

cstring cstring::operator+(const std::string& s) const { return *this + s.c_str(); }

cstring operator+(const char* a, const cstring& b) {
  cstring result(a);
  // A null a starts from the null string, which += then fills. A non-null a that still leaves the
  // result null was refused by the constructor, and that throws.
  if (a != nullptr && result.data == nullptr) {
    throw Exception(-1);
  }
  result += b;
  return result;
}

cstring cstring::substr(unsigned long pos, long len) const {
  // pos may equal length(), which gives the empty text, as does any pos on the null string (size
  // 0). A len below 0 means to the end: "hello".substr(1, 3) is "ell", and substr(2, -1) is "llo".
  if (pos >= size || len == 0) {
    return cstring();
  }
  const UINT64 rest = length() - pos;
  const UINT64 count = (len < 0 || static_cast<UINT64>(len) > rest) ? rest : static_cast<UINT64>(len);
  cstring result;
  if (count != 0) {
    result.assign(data + pos, count);
  }
  return result;
}

cstring cstring::toUpper() const {
  // The copy owns its buffer, so the bytes are changed in place; only a to z change, and bytes
  // from 0x80 up stay.
  cstring result(*this);
  for (UINT32 i = 0; i < result.length(); ++i) {
    const char c = result.data[i];
    if (c >= 'a' && c <= 'z') {
      result.data[i] = static_cast<char>(c - ('a' - 'A'));
    }
  }
  return result;
}

cstring cstring::toLower() const {
  cstring result(*this);
  for (UINT32 i = 0; i < result.length(); ++i) {
    result.data[i] = static_cast<char>(foldAscii(static_cast<unsigned char>(result.data[i])));
  }
  return result;
}

cstring cstring::stripDown(const cstring& s, char esc) {
  static const char hexDigits[] = "0123456789ABCDEF";
  const UINT64 sourceLength = s.length();
  UINT64 needed = 0;
  for (UINT64 i = 0; i < sourceLength; ++i) {
    const unsigned char c = static_cast<unsigned char>(s.data[i]);
    // The first pass sizes the result exactly: 1 byte for a name-safe character or a space, 3 for
    // any other.
    needed += (isNameSafe(c) || c == ' ') ? 1 : 3;
  }
  if (needed > kMaxLength) {
    throw Exception(-1);
  }
  char* buffer = static_cast<char*>(MemAlloc(needed + 1));
  UINT64 written = 0;
  for (UINT64 i = 0; i < sourceLength; ++i) {
    const unsigned char c = static_cast<unsigned char>(s.data[i]);
    if (isNameSafe(c)) {
      buffer[written++] = static_cast<char>(c);
    } else if (c == ' ') {
      buffer[written++] = '_';
    } else {
      buffer[written++] = esc;
      // The high digit becomes a space below 0x10. Examples with esc %: '.' (0x2E) gives %2E, a
      // tab (0x09) gives "% 9", and 0xE9 gives %E9.
      buffer[written++] = c < 0x10 ? ' ' : hexDigits[c >> 4];
      buffer[written++] = hexDigits[c & 0x0F];
    }
  }
  cstring result(static_cast<const char*>(nullptr));
  result._adopt(buffer, written);
  return result;
}

// --- search and comparison ---------------------------------------------------

long cstring::find(const cstring& what, unsigned long from) const {
  const UINT64 current = length();
  const UINT64 whatLength = what.length();
  if (data == nullptr || whatLength == 0 || whatLength > current || from > current - whatLength) {
    return -1;
  }
  const char* hit = scanFor(data + from, current - from, what.data, whatLength);
  // The result counts from the start of the text, not from from.
  return hit == nullptr ? -1 : hit - data;
}

long cstring::revFind(const cstring& what, long from) const {
  const UINT64 current = length();
  const UINT64 whatLength = what.length();
  // -1 stands for the whole text; from is the latest position at which a match may start.
  if (from == -1) {
    from = static_cast<long>(size);
  }
  if (data == nullptr || whatLength == 0 || whatLength > current || from < 0 ||
      static_cast<UINT64>(from) > size) {
    return -1;
  }
  UINT64 start = current - whatLength;
  if (static_cast<UINT64>(from) < start) {
    start = static_cast<UINT64>(from);
  }
  // Counts down from start to 0 inclusive; at-- > 0 tests before decrementing, so the unsigned
  // counter never wraps into the loop. Example: "abcabc" with "bc" and from 3 tries 3 and 2, then
  // matches at 1.
  for (UINT64 at = start + 1; at-- > 0;) {
    if (std::memcmp(data + at, what.data, whatLength) == 0) {
      return static_cast<long>(at);
    }
  }
  return -1;
}

bool cstring::startsWith(const cstring& p) const {
  // The empty prefix matches any string, the null one included.
  if (p.empty()) {
    return true;
  }
  if (p.length() > length()) {
    return false;
  }
  return std::memcmp(data, p.data, p.length()) == 0;
}

bool cstring::endsWith(const cstring& p) const {
  if (p.empty()) {
    return true;
  }
  if (p.length() > length()) {
    return false;
  }
  return std::memcmp(data + (length() - p.length()), p.data, p.length()) == 0;
}

char cstring::compare(const cstring& o) const {
  const UINT32 mine = length();
  const UINT32 theirs = o.length();
  const UINT32 common = mine < theirs ? mine : theirs;
  for (UINT32 i = 0; i < common; ++i) {
    // Bytes compare as signed char, so bytes from 0x80 up sort before ASCII here, while
    // compareNoCase compares them as unsigned. A shorter text that is a prefix of the other sorts
    // first.
    const signed char a = static_cast<signed char>(data[i]);
    const signed char b = static_cast<signed char>(o.data[i]);
    if (a != b) {
      return a < b ? -1 : 1;
    }
  }
  if (mine == theirs) {
    return 0;
  }
  return mine < theirs ? -1 : 1;
}

char cstring::compareNoCase(const cstring& o) const {
  const UINT32 mine = length();
  const UINT32 theirs = o.length();
  const UINT32 common = mine < theirs ? mine : theirs;
  for (UINT32 i = 0; i < common; ++i) {
    const unsigned char a = foldAscii(static_cast<unsigned char>(data[i]));
    const unsigned char b = foldAscii(static_cast<unsigned char>(o.data[i]));
    if (a != b) {
      return a < b ? -1 : 1;
    }
  }
  if (mine == theirs) {
    return 0;
  }
  return mine < theirs ? -1 : 1;
}

bool cstring::operator==(const cstring& o) const {
  // Unequal lengths decide at once, without the byte loop.
  return length() == o.length() && compare(o) == 0;
}

bool cstring::operator==(const unsigned char* b) const { return *this == cstring(b); }

bool cstring::operator!=(const cstring& o) const { return !(*this == o); }

bool cstring::operator!=(const unsigned char* b) const { return !(*this == b); }

// compare returns only -1, 0 or 1, so testing for -1 is the whole less-than test.
bool cstring::operator<(const cstring& o) const { return compare(o) == -1; }

bool cstring::operator>(const cstring& o) const { return compare(o) == 1; }

// --- numbers from text -------------------------------------------------------

INT32 cstring::toINT32(bool* ok) const {
  INT32 v = 0;
  const bool good = toINT32(*this, v);
  if (ok != nullptr) *ok = good;
  return v;
}

UINT32 cstring::toUINT32(bool* ok) const {
  UINT32 v = 0;
  const bool good = toUINT32(*this, v);
  if (ok != nullptr) *ok = good;
  return v;
}

INT64 cstring::toINT64(bool* ok) const {
  const bool good = hasNumberText(*this);
  if (ok != nullptr) *ok = good;
  // Reads data directly; strtoll stops at the first byte that cannot belong to the number.
  return good ? parseINT64(data) : 0;
}

UINT64 cstring::toUINT64(bool* ok) const {
  UINT64 v = 0;
  const bool good = toUINT64(*this, v);
  if (ok != nullptr) *ok = good;
  return v;
}

float cstring::toREAL4(bool* ok) const {
  float v = 0;
  const bool good = toREAL4(*this, v);
  if (ok != nullptr) *ok = good;
  return good ? v : 0;
}

bool cstring::toINT32(const cstring& s, INT32& out) {
  if (!hasNumberText(s)) return false;
  out = parseINT32(s.data);
  return true;
}

bool cstring::toUINT32(const cstring& s, UINT32& out) {
  if (!hasNumberText(s)) return false;
  out = parseUINT32(s.data);
  return true;
}

bool cstring::toUINT64(const cstring& s, UINT64& out) {
  if (!hasNumberText(s)) return false;
  out = parseUINT64(s.data);
  return true;
}

bool cstring::toREAL4(const cstring& s, float& out) {
  float v = 0;
  if (!hasNumberText(s) || !parseREAL4(s.data, v)) return false;
  out = v;
  return true;
}

// --- placeholder formatting --------------------------------------------------

cstring& cstring::_fillPlaceholder(const char* text, UINT64 textLength) {
  // A text shorter than 2 bytes cannot hold %x, and neither can the null string; both stay as they
  // are.
  if (data == nullptr || length() < 2) {
    return *this;
  }
  // Each call fills the first %x in the whole current text, including text brought in by earlier
  // arg calls. With no %x the string is unchanged.
  const char* hit = scanFor(data, length(), "%x", 2);
  if (hit == nullptr) {
    return *this;
  }
  const UINT64 pos = static_cast<UINT64>(hit - data);
  // _replaceBytes returns false only past kMaxLength, which arg turns into Exception -1.
  if (!_replaceBytes(pos, 2, text, textLength)) {
    throw Exception(-1);
  }
  return *this;
}

cstring& cstring::_fillPlaceholder(const cstring& text) {
  return _fillPlaceholder(text.data, text.length());
}

cstring& cstring::arg(const cstring& t) { return _fillPlaceholder(t.data, t.length()); }

cstring& cstring::arg(const char* t) {
  const UINT64 n = measureUpToLimit(t, kMaxLength + 1);
  if (n > kMaxLength) {
    throw Exception(-1);
  }
  return _fillPlaceholder(t, n);
}

cstring& cstring::arg(const std::string& t) { return arg(t.c_str()); }

// A null, empty or over-long wide text converts to the null string, so the %x is simply removed.
cstring& cstring::arg(const unsigned short* w) { return _fillPlaceholder(wideToUtf8(w)); }

cstring& cstring::arg(const char& v, unsigned short width, unsigned short base) {
  // The char is read as signed char whatever the platform's char signedness, so 0xFF formats as -1
  // in base 10 and as FFFFFFFF in base 16.
  const INT32 widened = static_cast<signed char>(v);
  return _fillPlaceholder(formatNarrow(true, widened, static_cast<UINT32>(widened), width, base));
}

cstring& cstring::arg(const unsigned char& v, unsigned short width, unsigned short base) {
  return _fillPlaceholder(formatNarrow(false, v, v, width, base));
}

cstring& cstring::arg(const short& v, unsigned short width, unsigned short base) {
  // Widened through INT32 so that a negative short fills all 32 hex bits: -2 formats as FFFFFFFE.
  return _fillPlaceholder(formatNarrow(true, v, static_cast<UINT32>(static_cast<INT32>(v)), width, base));
}

cstring& cstring::arg(const unsigned short& v, unsigned short width, unsigned short base) {
  return _fillPlaceholder(formatNarrow(false, v, v, width, base));
}

cstring& cstring::arg(const INT32& v, unsigned short width, unsigned short base) {
  return _fillPlaceholder(formatNarrow(true, v, static_cast<UINT32>(v), width, base));
}

cstring& cstring::arg(const UINT32& v, unsigned short width, unsigned short base) {
  // asSigned is unused for unsigned types, so 0 is passed.
  return _fillPlaceholder(formatNarrow(false, 0, v, width, base));
}

cstring& cstring::arg(const INT64& v, unsigned short width, unsigned short base) {
  return _fillPlaceholder(formatSigned64(v, width, base));
}

cstring& cstring::arg(const UINT64& v, unsigned short width, unsigned short base) {
  return _fillPlaceholder(formatUnsigned64(v, width, base));
}

cstring& cstring::arg(const long long& v, unsigned short width, unsigned short base) {
  return _fillPlaceholder(formatSigned64(static_cast<INT64>(v), width, base));
}

cstring& cstring::arg(const unsigned long long& v, unsigned short width, unsigned short base) {
  return _fillPlaceholder(formatUnsigned64(static_cast<UINT64>(v), width, base));
}

cstring& cstring::arg(const float& v, unsigned short precision) {
  // precision is the count of digits after the point; the float is widened to double, as printf
  // needs.
  return _fillPlaceholder(formatText("%.*f", static_cast<int>(precision), static_cast<double>(v)));
}

cstring& cstring::arg(const double& v, unsigned short precision) {
  return _fillPlaceholder(formatText("%.*f", static_cast<int>(precision), v));
}

namespace {
template <typename T>
cstring numberText(T v, unsigned short widthOrPrecision) {
  // Builds "%x" and fills it, so number goes through the same formatting as arg.
  cstring text("%x");
  text.arg(v, widthOrPrecision);
  return text;
}
}  // namespace

// A width of 1 adds no padding, since every formatted integer has at least one character.
cstring cstring::number(char v) { return numberText(v, 1); }
cstring cstring::number(unsigned char v) { return numberText(v, 1); }
cstring cstring::number(short v) { return numberText(v, 1); }
cstring cstring::number(unsigned short v) { return numberText(v, 1); }
cstring cstring::number(INT32 v) { return numberText(v, 1); }
cstring cstring::number(UINT32 v) { return numberText(v, 1); }
cstring cstring::number(INT64 v) { return numberText(v, 1); }
cstring cstring::number(UINT64 v) { return numberText(v, 1); }
cstring cstring::number(long long v) { return numberText(v, 1); }
cstring cstring::number(unsigned long long v) { return numberText(v, 1); }
// Ten digits after the point: number(1.5f) gives "1.5000000000".
cstring cstring::number(float v) { return numberText(v, 10); }
cstring cstring::number(double v) { return numberText(v, 10); }
