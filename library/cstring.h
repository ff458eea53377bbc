// cstring: the library's one string type.
//
// A heap buffer of 8-bit characters that always ends in a zero byte; `size`
// counts that zero, so the text length is size - 1. Storage comes only from
// MemAlloc / MemReAlloc / MemFree. Two empty states exist and behave alike:
// the null string (data null, size 0) and the empty text (a one-byte buffer,
// size 1). c_str() of the null string is a static empty text, never null.
//
// No text ever grows past MaxLength (10,485,760) bytes: an edit that would
// pass it is refused (false, string unchanged), and the operators that cannot
// report a refusal (+=, +, arg) throw VyrSystem::Exception with code -1
// instead of silently dropping text.
//
// Every edit is exception-safe: the new buffer is built before the old one is
// released, so a failed allocation (MemoryException) leaves the string as it
// was, and arguments may alias the string itself (s += s, s.assign(s.c_str()+1)).
#ifndef VYRSYSTEM_CSTRING_H
#define VYRSYSTEM_CSTRING_H

#include "types.h"

#include <string>

class VYR_API cstring {
 public:
  // Longest text a cstring holds.
  static constexpr UINT32 MaxLength = 0xA00000;

  char* data;   // the buffer, or null for the null string
  UINT32 size;  // bytes of the buffer, terminating zero included; 0 when null

  // --- construction -------------------------------------------------------
  // The empty text (size 1).
  cstring();
  // The one-character text c; c == 0 gives the empty text.
  cstring(char c);
  // At most n bytes of s, up to its first zero byte (n == 0: all of s). A null
  // s, or a text longer than MaxLength, leaves the null string.
  cstring(const char* s, unsigned long n = 0);
  // All of the zero-terminated bytes s; null string when refused.
  cstring(const unsigned char* s);
  // The text of s up to its first zero byte; throws Exception -1 when longer
  // than MaxLength.
  cstring(const std::string& s);
  // The zero-terminated UTF-16 text w as UTF-8; lone surrogates become U+FFFD.
  // A null or empty w (or a result longer than MaxLength) gives the null string.
  cstring(const unsigned short* w);
  // Deep copy of all size bytes of o; a null o gives the null string.
  cstring(const cstring& o);
  // Takes o's buffer; o is left the null string.
  cstring(cstring&& o) noexcept;
  ~cstring();

  // Nothing when o is this object; else assign(o's text).
  cstring& operator=(const cstring& o);
  cstring& operator=(const std::string& s);

  static cstring fromWideChar(const unsigned short* w);

  // The primitive of every assignment: at most n bytes of s up to its first
  // zero byte (n == 0: all of s). Returns false and changes nothing when s is
  // this string's own buffer pointer (a null s on a null string included) or
  // when the text is longer than MaxLength. A null s on a string with a buffer
  // gives the empty text. s may point inside this string's buffer.
  bool assign(const char* s, unsigned long n = 0);

  // --- observers ----------------------------------------------------------
  UINT32 length() const;
  UINT32 bufferLength() const;
  operator unsigned int() const;
  bool empty() const;
  const char* c_str() const;
  operator const unsigned char*() const;
  // Byte i, or 0 when i is negative or not below size (so [length()] is 0).
  char operator[](unsigned long i) const;
  char operator[](unsigned int i) const;
  char operator[](long i) const;
  char operator[](int i) const;

  // --- edits: true when changed or nothing needed changing, false when refused
  // Appends the first n bytes of o (n == 0 or beyond o's length: all of o);
  // false when o is empty.
  bool append(const cstring& o, unsigned long n = 0);
  // Inserts n bytes of o from o's byte `from` before byte pos (n == 0: the
  // rest of o; an empty rest returns true unchanged). False when from or
  // from + n passes o's end, when pos passes this string's end, or when pos
  // is not 0 on a null string.
  bool insert(unsigned long pos, const cstring& o, unsigned long from = 0, unsigned long n = 0);
  // Replaces n bytes at pos (clipped to the end) by with; false when n is 0 or
  // pos passes the end. pos == length() appends with.
  bool replace(unsigned long pos, unsigned long n, const cstring& with);
  bool erase(unsigned long pos, unsigned long n);
  // Replaces every occurrence of what, scanning left to right and resuming
  // after each inserted text; false when what does not occur (or is empty).
  bool replaceAll(const cstring& what, const cstring& with);

  // Append the whole argument (the char 0 appends nothing). Throw Exception -1
  // when the result would be longer than MaxLength.
  cstring& operator+=(const cstring& o);
  cstring& operator+=(const char* s);
  cstring& operator+=(const std::string& s);
  cstring& operator+=(char c);

  // --- new strings --------------------------------------------------------
  // This text followed by the argument; throw Exception -1 past MaxLength.
  cstring operator+(const cstring& o) const;
  cstring operator+(const char* s) const;
  cstring operator+(const std::string& s) const;

  // len bytes from pos, clipped to the end; len < 0: the rest. pos past the
  // end or len == 0 give the empty text.
  cstring substr(unsigned long pos, long len = -1) const;
  // Copies with the ASCII letters turned to upper or lower case.
  cstring toUpper() const;
  cstring toLower() const;
  // A name-safe form of s: 0-9, A-Z, a-z kept, a space becomes '_', any other
  // byte becomes esc followed by the byte as "%2X" (space-padded upper hex).
  static cstring stripDown(const cstring& s, char esc);

  // --- search and comparison ---------------------------------------------
  // First occurrence of what at or after from, else -1 (also for an empty what).
  long find(const cstring& what, unsigned long from = 0) const;
  // Last occurrence starting at or before from (-1: anywhere), else -1.
  long revFind(const cstring& what, long from = -1) const;
  bool startsWith(const cstring& p) const;
  bool endsWith(const cstring& p) const;
  // -1, 0 or 1, comparing bytes as signed 8-bit values, then lengths. The
  // null string and the empty text are equal.
  char compare(const cstring& o) const;
  // -1, 0 or 1, ignoring ASCII case (bytes compared unsigned after folding).
  char compareNoCase(const cstring& o) const;
  bool operator==(const cstring& o) const;
  bool operator==(const unsigned char* b) const;
  bool operator!=(const cstring& o) const;
  bool operator!=(const unsigned char* b) const;
  bool operator<(const cstring& o) const;
  bool operator>(const cstring& o) const;

  // --- numbers from text --------------------------------------------------
  // Leading decimal number (C library conversion, no syntax check: "12ab"
  // gives 12, "ab" gives 0, both ok). ok is false, and the members return 0
  // and the statics leave out untouched, only for a null or empty string.
  // Values out of range saturate at the type's limits.
  INT32 toINT32(bool* ok = nullptr) const;
  UINT32 toUINT32(bool* ok = nullptr) const;
  INT64 toINT64(bool* ok = nullptr) const;
  UINT64 toUINT64(bool* ok = nullptr) const;
  // sscanf "%f"; ok false also when no value is read.
  float toREAL4(bool* ok = nullptr) const;
  static bool toINT32(const cstring& s, INT32& out);
  static bool toUINT32(const cstring& s, UINT32& out);
  static bool toUINT64(const cstring& s, UINT64& out);
  static bool toREAL4(const cstring& s, float& out);

  // --- placeholder formatting ---------------------------------------------
  // Each arg replaces the first "%x" left in the string by the text of its
  // value and returns the string; without a "%x" the string is unchanged.
  // Integer forms: base 10 or 16 (anything else throws StringException 1502
  // before the string changes); width is a minimum, space-padded on the left.
  // Base 16 prints the value zero- or sign-extended to 32 bits (8/16/32-bit
  // types) or 64 bits, upper case. Signed 64-bit base 10 ignores the width.
  cstring& arg(const cstring& t);
  cstring& arg(const char* t);
  cstring& arg(const std::string& t);
  cstring& arg(const unsigned short* w);
  cstring& arg(const char& v, unsigned short width = 1, unsigned short base = 10);
  cstring& arg(const unsigned char& v, unsigned short width = 1, unsigned short base = 10);
  cstring& arg(const short& v, unsigned short width = 1, unsigned short base = 10);
  cstring& arg(const unsigned short& v, unsigned short width = 1, unsigned short base = 10);
  cstring& arg(const INT32& v, unsigned short width = 1, unsigned short base = 10);
  cstring& arg(const UINT32& v, unsigned short width = 1, unsigned short base = 10);
  cstring& arg(const INT64& v, unsigned short width = 1, unsigned short base = 10);
  cstring& arg(const UINT64& v, unsigned short width = 1, unsigned short base = 10);
  cstring& arg(const long long& v, unsigned short width = 1, unsigned short base = 10);
  cstring& arg(const unsigned long long& v, unsigned short width = 1, unsigned short base = 10);
  // Fixed notation with `precision` decimals.
  cstring& arg(const float& v, unsigned short precision = 10);
  cstring& arg(const double& v, unsigned short precision = 10);

  // Text of a number: arg(v, 1, 10) on "%x"; floats with ten decimals.
  static cstring number(char v);
  static cstring number(unsigned char v);
  static cstring number(short v);
  static cstring number(unsigned short v);
  static cstring number(INT32 v);
  static cstring number(UINT32 v);
  static cstring number(INT64 v);
  static cstring number(UINT64 v);
  static cstring number(long long v);
  static cstring number(unsigned long long v);
  static cstring number(float v);
  static cstring number(double v);

 private:
  void _adopt(char* buffer, UINT64 textLength);
  bool _replaceBytes(UINT64 pos, UINT64 n, const char* with, UINT64 withLength);
  void _appendOrThrow(const char* s, UINT64 n);
  cstring& _fillPlaceholder(const char* text, UINT64 textLength);
  cstring& _fillPlaceholder(const cstring& text);
};

// a's text (up to its first zero byte) followed by b.
VYR_API cstring operator+(const char* a, const cstring& b);

#endif
