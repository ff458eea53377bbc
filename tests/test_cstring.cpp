/*
 * Tests the cstring text class: its two empty states, construction, bounded and self-aliasing
 * assignment, edits, new strings, search and ordering, numeric parsing, placeholder formatting,
 * and UTF-16 to UTF-8 conversion. The tests reach into the public data and size fields to tell a
 * null string (data null, size 0) from an empty text (one zero byte). Every length-changing
 * operation is checked against the MaxLength cap of 10485760 bytes. A refused or failed operation
 * must leave the old text as it was: a false result, a thrown Exception, or a MemoryException with
 * code 102 from a forced allocation failure. Many tests are tables of cases run under
 * SCOPED_TRACE, so a failure names its case.
 */
#include "cstring.h"
#include "errdefs.h"
#include "error_code.h"
#include "memory.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

// A typed null pointer, so calls pick the const char* overloads instead of being ambiguous with a
// bare nullptr.
const char* const kNullText = nullptr;

// Builds the null state: data null and size 0, unlike a default-constructed string.
cstring nullString() { return cstring(kNullText); }

// Uses length so that a null string gives "" without reading through its null data pointer.
std::string textOf(const cstring& s) { return std::string(s.c_str(), s.length()); }

// Expects the string to hold exactly `expected`, with a correct size and a
// terminating zero.
void expectText(const std::string& expected, const cstring& s) {
  // ASSERT stops here for a null string, before the data pointer is read below.
  ASSERT_NE(nullptr, s.data);
  EXPECT_EQ(expected.size() + 1, s.size);
  EXPECT_EQ(expected, std::string(s.data, s.size - 1));
  EXPECT_EQ(0, s.data[s.size - 1]);
}

// Makes the next allocation fail for the lifetime of the object and cancels
// what is left of it afterwards.
class FailingNextAllocation {
 public:
  // Only the one allocation inside the object's scope is meant to fail. The destructor cancels any
  // failure left over if nothing allocated.
  FailingNextAllocation() { VyrSystem::testonly::FailNextAllocations(1); }
  ~FailingNextAllocation() { VyrSystem::testonly::FailNextAllocations(0); }
};

}  // namespace

// --- the two empty states ---------------------------------------------------

TEST(CstringEmptyStates, DefaultNullPointerAndWideNullAreAllEmptyAndEqual) {
  cstring byDefault;
  cstring fromNullPointer(kNullText);
  cstring fromNullWide(static_cast<const unsigned short*>(nullptr));
  const unsigned short noUnits[] = {0};
  cstring fromEmptyWide(noUnits);

  // The default constructor allocates a one-byte buffer holding only the terminator, so its data
  // is not null.
  EXPECT_EQ(1u, byDefault.size);
  EXPECT_EQ(0, byDefault.data[0]);
  for (const cstring* s : {&fromNullPointer, &fromNullWide, &fromEmptyWide}) {
    EXPECT_EQ(nullptr, s->data);
    EXPECT_EQ(0u, s->size);
  }
  // fromEmptyWide is left out here because it was already checked above to be in the null state.
  for (const cstring* s : {&byDefault, &fromNullPointer, &fromNullWide}) {
    EXPECT_TRUE(s->empty());
    EXPECT_EQ(0u, s->length());
    // c_str never yields null, even for a null string, so callers can pass it straight to C
    // functions.
    ASSERT_NE(nullptr, s->c_str());
    EXPECT_STREQ("", s->c_str());
    EXPECT_TRUE(*s == byDefault);
    EXPECT_TRUE(*s == fromNullPointer);
    EXPECT_EQ(0, s->compare(byDefault));
  }
}

TEST(CstringEmptyStates, CopiesOfNullStayNullAndAssigningNullToTextGivesEmptyText) {
  cstring copy(nullString());
  EXPECT_EQ(nullptr, copy.data);

  cstring text("abc");
  // Assigning null to a non-null string gives empty text and reports a change. The same assignment
  // to a null string reports none and keeps data null.
  EXPECT_TRUE(text.assign(kNullText));
  expectText("", text);

  cstring stillNull = nullString();
  EXPECT_FALSE(stillNull.assign(kNullText));
  EXPECT_EQ(nullptr, stillNull.data);
}

TEST(CstringConstruction, FromEachSourceType) {
  expectText("a", cstring('a'));
  expectText("", cstring('\0'));
  expectText("abc", cstring("abcdef", 3));
  // A length bound does not carry the text past a zero byte: five bytes are allowed but only "ab"
  // is taken.
  expectText("ab", cstring("ab\0cd", 5));
  // A length of 0 means no bound: the whole zero-terminated text is used.
  expectText("abcdef", cstring("abcdef", 0));
  const unsigned char bytes[] = {'x', 0xE9, 0};
  expectText("x\xE9", cstring(bytes));
  expectText("std", cstring(std::string("std")));
  // The std::string form also stops at an embedded zero.
  expectText("st", cstring(std::string("st\0d", 4)));
}

TEST(CstringConstruction, CopyIsDeepAndAssignmentOfItselfIsANoOp) {
  cstring original("shared?");
  cstring copy(original);
  // Writing through the copy's buffer would show in original if the buffer were shared.
  copy.data[0] = 'S';
  EXPECT_STREQ("shared?", original.c_str());

  cstring& alias = original;
  // Assigning a string to itself through a reference must keep the text, not free the buffer it is
  // reading from.
  original = alias;
  expectText("shared?", original);

  cstring target("old");
  target = std::string("from std");
  expectText("from std", target);
  target = original;
  expectText("shared?", target);
}

// --- assignment: bounds, aliasing, failures ---------------------------------

TEST(CstringAssign, TakesAtMostNBytesWithoutReadingPastThem) {
  // The source has no terminating zero within reach: only n bytes may be read.
  const char unterminated[4] = {'w', 'x', 'y', 'z'};
  cstring s;
  EXPECT_TRUE(s.assign(unterminated, 4));
  expectText("wxyz", s);
  EXPECT_TRUE(s.assign(unterminated, 2));
  expectText("wx", s);
}

TEST(CstringAssign, LengthLimitIsTenMebibytes) {
  // MaxLength is 10 * 1024 * 1024 = 10485760 bytes, and a text of exactly that length is accepted.
  const std::string atLimit(cstring::MaxLength, 'a');
  const std::string pastLimit(cstring::MaxLength + 1, 'b');
  ASSERT_EQ(10485760u, atLimit.size());

  cstring s("keep");
  // One byte over the limit is refused, and the previous text "keep" survives.
  EXPECT_FALSE(s.assign(pastLimit.c_str()));
  expectText("keep", s);
  EXPECT_TRUE(s.assign(atLimit.c_str()));
  EXPECT_EQ(10485760u, s.length());

  // The two constructors handle the over-long source differently: the pointer form yields a null
  // string, while the std::string form throws.
  EXPECT_EQ(nullptr, cstring(pastLimit.c_str()).data);
  EXPECT_THROW(cstring{pastLimit}, VyrSystem::Exception);
  // A length bound below the limit makes the long source acceptable.
  EXPECT_EQ(5u, cstring(pastLimit.c_str(), 5).length());

  // A bound of exactly the limit over a block of that many bytes with no
  // terminating zero: the text is taken whole and nothing past it is read.
  const std::vector<char> unterminated(cstring::MaxLength, 'c');
  // Taking all MaxLength bytes must not read a terminator past the block, which has none.
  EXPECT_TRUE(s.assign(unterminated.data(), cstring::MaxLength));
  EXPECT_EQ(10485760u, s.length());
}

TEST(CstringAssign, FromInsideItsOwnBuffer) {
  cstring s("abcdef");
  // Assigning a tail of the string's own buffer works even though the new text overlaps the old
  // one.
  EXPECT_TRUE(s.assign(s.c_str() + 2));
  expectText("cdef", s);
  EXPECT_TRUE(s.assign(s.c_str() + 1, 2));
  expectText("de", s);
  // The buffer pointer itself is refused and leaves the text alone.
  EXPECT_FALSE(s.assign(s.c_str()));
  expectText("de", s);
}

TEST(CstringAssign, FailedAllocationKeepsTheOldText) {
  cstring s("precious");
  // The forced failure hits whichever allocation comes first in assign, +=, or replaceAll. Each
  // throws code 102 with the old text kept.
  EXPECT_EQ(102, errorCodeOf<VyrSystem::MemoryException>([&] {
              FailingNextAllocation failing;
              s.assign("replacement");
            }));
  expectText("precious", s);

  EXPECT_EQ(102, errorCodeOf<VyrSystem::MemoryException>([&] {
              FailingNextAllocation failing;
              s += " and more";
            }));
  expectText("precious", s);

  const cstring lower("e");
  const cstring upper("E");
  EXPECT_EQ(102, errorCodeOf<VyrSystem::MemoryException>([&] {
              FailingNextAllocation failing;
              s.replaceAll(lower, upper);
            }));
  expectText("precious", s);
}

// --- observers --------------------------------------------------------------

TEST(CstringObservers, IndexingOutsideTheTextGivesZero) {
  const cstring s("hello");
  EXPECT_EQ('h', s[0]);
  EXPECT_EQ('o', s[4u]);
  // Any index outside 0 to length-1 gives 0, including negative and LONG_MIN indices and any index
  // into a null string.
  EXPECT_EQ(0, s[5]);
  EXPECT_EQ(0, s[6ul]);
  EXPECT_EQ(0, s[-1]);
  EXPECT_EQ(0, s[LONG_MIN]);
  EXPECT_EQ(0, nullString()[0]);
  // Converting to unsigned int gives the text length, 5 here, as does bufferLength.
  EXPECT_EQ(5u, static_cast<unsigned int>(s));
  EXPECT_EQ(5u, s.bufferLength());
}

// --- edits ------------------------------------------------------------------

TEST(CstringEdits, AppendCounts) {
  struct Case {
    const char* start;
    const char* added;
    unsigned long n;
    bool result;
    const char* expected;
  };
  const Case cases[] = {
      {"ab", "cde", 0, true, "abcde"},  {"ab", "cde", 2, true, "abcd"},
      {"ab", "cde", 3, true, "abcde"},  {"ab", "cde", 99, true, "abcde"},
      {"ab", "", 0, false, "ab"},       {nullptr, "xy", 0, true, "xy"},
      {nullptr, nullptr, 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.start ? c.start : "(null)") + " + " + (c.added ? c.added : "(null)"));
    cstring s(c.start);
    EXPECT_EQ(c.result, s.append(cstring(c.added), c.n));
    EXPECT_EQ(c.expected, textOf(s));
  }
}

TEST(CstringEdits, InsertReplaceAndErasePositions) {
  struct Case {
    std::string name;
    std::function<bool(cstring&)> edit;
    const char* start;
    bool result;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"insert middle", [](cstring& s) { return s.insert(2, "XYZ", 1, 2); }, "abcd", true, "abYZcd"},
      {"insert rest of o", [](cstring& s) { return s.insert(4, "XYZ", 1); }, "abcd", true, "abcdYZ"},
      {"insert empty rest", [](cstring& s) { return s.insert(9, "XYZ", 3); }, "abcd", true, "abcd"},
      {"insert from past o", [](cstring& s) { return s.insert(0, "XYZ", 4); }, "abcd", false, "abcd"},
      {"insert past end", [](cstring& s) { return s.insert(5, "XYZ"); }, "abcd", false, "abcd"},
      {"insert n past o", [](cstring& s) { return s.insert(0, "XYZ", 2, 2); }, "abcd", false, "abcd"},
      {"insert from+n wraps", [](cstring& s) { return s.insert(0, "XYZ", 2, ULONG_MAX); }, "abcd", false,
       "abcd"},
      {"insert into null", [](cstring& s) { return s.insert(0, "xy", 0, 0); }, nullptr, true, "xy"},
      {"insert at 1 into null", [](cstring& s) { return s.insert(1, "xy"); }, nullptr, false, ""},
      {"replace middle", [](cstring& s) { return s.replace(1, 2, "XYZ"); }, "abcd", true, "aXYZd"},
      {"replace clipped", [](cstring& s) { return s.replace(2, 99, "!"); }, "abcd", true, "ab!"},
      {"replace at end appends", [](cstring& s) { return s.replace(4, 1, "!"); }, "abcd", true, "abcd!"},
      {"replace nothing", [](cstring& s) { return s.replace(1, 0, "!"); }, "abcd", false, "abcd"},
      {"replace past end", [](cstring& s) { return s.replace(5, 1, "!"); }, "abcd", false, "abcd"},
      {"replace huge n", [](cstring& s) { return s.replace(1, ULONG_MAX, "!"); }, "abcd", true, "a!"},
      {"erase", [](cstring& s) { return s.erase(1, 2); }, "abcd", true, "ad"},
      {"erase all", [](cstring& s) { return s.erase(0, 99); }, "abcd", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cstring s(c.start);
    EXPECT_EQ(c.result, c.edit(s));
    EXPECT_EQ(c.expected, textOf(s));
    // After every edit, the byte at index length must read as 0.
    EXPECT_EQ(0, s[s.length()]);
  }
}

TEST(CstringEdits, ReplaceAll) {
  struct Case {
    const char* start;
    const char* what;
    const char* with;
    bool result;
    const char* expected;
  };
  const Case cases[] = {
      {"aaa", "a", "aa", true, "aaaaaa"},        // a replacement containing what does not loop
      {"a.b.c", ".", "", true, "abc"},           {"abab", "ab", "x", true, "xx"},
      {"aaaa", "aa", "b", true, "bb"},           {"abc", "z", "y", false, "abc"},
      {"abc", "", "y", false, "abc"},            {"x%xy", "%x", "%x%x", true, "x%x%xy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " / " + c.what);
    cstring s(c.start);
    EXPECT_EQ(c.result, s.replaceAll(c.what, c.with));
    EXPECT_EQ(c.expected, textOf(s));
  }
}

TEST(CstringEdits, ArgumentsThatAreTheStringItself) {
  struct Case {
    std::string name;
    std::function<void(cstring&)> edit;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"+= itself", [](cstring& s) { s += s; }, "ab%xab%x"},
      {"append itself", [](cstring& s) { EXPECT_TRUE(s.append(s, 2)); }, "ab%xab"},
      {"+= own c_str", [](cstring& s) { s += s.c_str() + 1; }, "ab%xb%x"},
      {"insert itself", [](cstring& s) { EXPECT_TRUE(s.insert(1, s)); }, "aab%xb%x"},
      {"replace by itself", [](cstring& s) { EXPECT_TRUE(s.replace(0, 1, s)); }, "ab%xb%x"},
      {"replaceAll itself", [](cstring& s) { EXPECT_TRUE(s.replaceAll(s, "z")); }, "z"},
      {"replaceAll by itself", [](cstring& s) { EXPECT_TRUE(s.replaceAll("b", s)); }, "aab%x%x"},
      {"arg itself", [](cstring& s) { s.arg(s); }, "abab%x"},
      {"arg own c_str", [](cstring& s) { s.arg(s.c_str()); }, "abab%x"},
      {"copy-assign own substring", [](cstring& s) { s = s.substr(1, 2); }, "b%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cstring s("ab%x");
    c.edit(s);
    EXPECT_EQ(c.expected, textOf(s));
  }
}

TEST(CstringEdits, GrowthPastTheLimitIsRefused) {
  // half is 5242880 bytes, so two halves add up to exactly the limit.
  const std::string half(cstring::MaxLength / 2, 'h');
  cstring full(std::string(cstring::MaxLength, 'f'));
  const cstring one("1");

  EXPECT_FALSE(full.append(one));
  EXPECT_FALSE(full.insert(0, one));
  // Replacing at the end position appends, which would also pass the limit.
  EXPECT_FALSE(full.replace(full.length(), 1, one));
  // The operator forms throw Exception where the named methods return false. Either way the length
  // stays at MaxLength.
  EXPECT_THROW(full += one, VyrSystem::Exception);
  EXPECT_THROW(full += 'c', VyrSystem::Exception);
  EXPECT_THROW(full + "x", VyrSystem::Exception);
  EXPECT_EQ(cstring::MaxLength, full.length());

  cstring halves(half);
  EXPECT_TRUE(halves.append(cstring(half)));
  EXPECT_EQ(cstring::MaxLength, halves.length());

  // A replaceAll whose result would not fit changes nothing.
  cstring doubled(half);
  // The 2621440 pairs of "hh" would become 13107200 bytes, past the limit, so no replacement is
  // made at all.
  EXPECT_FALSE(doubled.replaceAll("hh", "hhhhh"));
  EXPECT_EQ(half.size(), doubled.length());

  cstring tmpl("%x%x");
  // After the first fill the text is half plus the remaining "%x", 5242882 bytes. A second fill
  // with half plus one byte would reach MaxLength + 1.
  tmpl.arg(half.c_str());
  EXPECT_THROW(tmpl.arg(half + "!"), VyrSystem::Exception);
  EXPECT_EQ(half.size() + 2, tmpl.length());
}

// --- new strings --------------------------------------------------------------

TEST(CstringNewStrings, Concatenation) {
  const cstring ab("ab");
  EXPECT_EQ("abcd", textOf(ab + cstring("cd")));
  EXPECT_EQ("abcd", textOf(ab + "cd"));
  EXPECT_EQ("abcd", textOf(ab + std::string("cd")));
  EXPECT_EQ("xyab", textOf("xy" + ab));
  // Adding a null pointer leaves the text as it was.
  EXPECT_EQ("ab", textOf(ab + kNullText));
  expectText("", nullString() + nullString());
  cstring s;
  s += 'c';
  // Appending a zero char adds nothing, so the result is "cd" and not three bytes.
  s += '\0';
  s += std::string("d");
  EXPECT_EQ("cd", textOf(s));
}

TEST(CstringNewStrings, Substr) {
  struct Case {
    unsigned long pos;
    long len;
    const char* expected;
  };
  const Case cases[] = {
      {2, 100, "llo"}, {5, 1, ""},  {6, 1, ""},   {1, -1, "ello"}, {1, 0, ""},
      {0, 2, "he"},    {4, -7, "o"}, {ULONG_MAX, 1, ""},
  };
  const cstring hello("hello");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pos) + "," + std::to_string(c.len));
    expectText(c.expected, hello.substr(c.pos, c.len));
  }
  expectText("", nullString().substr(0, 3));
}

TEST(CstringNewStrings, CaseAndStripDown) {
  // Case changes touch only ASCII letters. The bytes 0xE9 and 0xC9 pass through unchanged.
  EXPECT_EQ("ABC-\xE9Z", textOf(cstring("aBc-\xE9z").toUpper()));
  EXPECT_EQ("abc-\xC9z", textOf(cstring("aBc-\xC9Z").toLower()));
  // stripDown keeps ASCII letters and digits and turns a space into '_'. Other bytes become the
  // escape char followed by hex digits, so '-' (0x2D) becomes "%2D".
  EXPECT_EQ("a_b%2Dc", textOf(cstring::stripDown("a b-c", '%')));
  EXPECT_EQ("# A#FF09", textOf(cstring::stripDown("\n\xFF" "09", '#')));
  EXPECT_EQ("azAZ09", textOf(cstring::stripDown("azAZ09", '%')));
  expectText("", cstring::stripDown(nullString(), '%'));
}

// --- search and comparison ------------------------------------------------------

TEST(CstringSearch, FindAndRevFind) {
  const cstring hello("hello");
  // find returns the first index at or after the start position, or -1 when the pattern is absent.
  EXPECT_EQ(3, hello.find("lo", 0));
  EXPECT_EQ(2, hello.find("l", 2));
  EXPECT_EQ(3, hello.find("l", 3));
  EXPECT_EQ(-1, hello.find("l", 4));
  // An empty pattern is never found, and neither is a pattern longer than the text or one searched
  // from ULONG_MAX.
  EXPECT_EQ(-1, hello.find("", 0));
  EXPECT_EQ(-1, hello.find("hello!", 0));
  EXPECT_EQ(-1, hello.find("o", ULONG_MAX));
  EXPECT_EQ(-1, nullString().find("a", 0));
  EXPECT_EQ(0, hello.find("hello", 0));

  // revFind with -1 searches from the end. Otherwise the position is the last index where a match
  // may begin, so "l" from position 1 is not found.
  EXPECT_EQ(3, hello.revFind("l", -1));
  EXPECT_EQ(2, hello.revFind("l", 2));
  EXPECT_EQ(-1, hello.revFind("l", 1));
  EXPECT_EQ(0, hello.revFind("he", 6));
  EXPECT_EQ(-1, hello.revFind("he", 7));
  EXPECT_EQ(-1, hello.revFind("hello!", -1));
  EXPECT_EQ(-1, hello.revFind("", -1));
  EXPECT_EQ(4, hello.revFind("o", 5));
}

TEST(CstringSearch, StartsAndEndsWith) {
  const cstring s("prefix-body");
  EXPECT_TRUE(s.startsWith("prefix"));
  EXPECT_TRUE(s.startsWith(""));
  EXPECT_FALSE(s.startsWith("body"));
  EXPECT_FALSE(cstring("ab").startsWith("abc"));
  EXPECT_TRUE(s.endsWith("-body"));
  EXPECT_TRUE(cstring("abc").endsWith("abc"));
  EXPECT_TRUE(s.endsWith(nullString()));
  EXPECT_FALSE(s.endsWith("prefix"));
  EXPECT_FALSE(cstring("bc").endsWith("abc"));
}

TEST(CstringSearch, CompareOrdersSignedBytesThenLengths) {
  struct Case {
    const char* a;
    const char* b;
    int compare;
    int compareNoCase;
  };
  const Case cases[] = {
      {"abc", "abd", -1, -1},   {"ab", "abc", -1, -1},       {"abc", "ab", 1, 1},
      {"", nullptr, 0, 0},      {"", "a", -1, -1},           {"\xE9", "a", -1, 1},
      {"ABC", "abc", -1, 0},    {"Zeta", "alpha", -1, 1},    {"\xFF", "\x01", -1, 1},
      {"same", "same", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + (c.b ? c.b : "(null)"));
    const cstring a(c.a);
    const cstring b(c.b);
    EXPECT_EQ(c.compare, a.compare(b));
    // Each pair is also checked with its arguments swapped, so the sign must flip exactly.
    EXPECT_EQ(-c.compare, b.compare(a));
    EXPECT_EQ(c.compareNoCase, a.compareNoCase(b));
    EXPECT_EQ(-c.compareNoCase, b.compareNoCase(a));
    EXPECT_EQ(c.compare == 0, a == b);
    EXPECT_EQ(c.compare != 0, a != b);
    EXPECT_EQ(c.compare < 0, a < b);
    EXPECT_EQ(c.compare > 0, a > b);
  }
}

TEST(CstringSearch, UsableAsAnOrderedMapKeyAndAgainstLiterals) {
  // Using cstring as a std::map key needs operator<. "alpha" sorts before "beta", so begin() holds
  // 1.
  std::map<cstring, int> byName;
  byName["beta"] = 2;
  byName["alpha"] = 1;
  EXPECT_EQ(1, byName.begin()->second);
  EXPECT_TRUE(cstring("x") == "x");
  EXPECT_TRUE(cstring("x") != "y");
  const unsigned char raw[] = {'x', 0};
  EXPECT_TRUE(cstring("x") == raw);
}

// --- numbers from text ------------------------------------------------------

TEST(CstringNumbers, IntegerConversions) {
  struct Case {
    const char* text;
    bool ok;
    INT32 i32;
    UINT32 u32;
    INT64 i64;
    UINT64 u64;
  };
  const Case cases[] = {
      {nullptr, false, 0, 0, 0, 0},
      {"", false, 0, 0, 0, 0},
      {"letters", true, 0, 0, 0, 0},
      {"42abc", true, 42, 42, 42, 42},
      {"  -7", true, -7, 4294967289u, -7, UINT64_MAX - 6},
      {"\r7", true, 7, 7, 7, 7},
      {"2147483647", true, INT32_MAX, 2147483647u, 2147483647, 2147483647u},
      {"4294967295", true, INT32_MAX, UINT32_MAX, 4294967295LL, 4294967295ULL},
      {"12345678901", true, INT32_MAX, UINT32_MAX, 12345678901LL, 12345678901ULL},
      {"9223372036854775808", true, INT32_MAX, UINT32_MAX, INT64_MAX, 9223372036854775808ULL},
      {"18446744073709551615", true, INT32_MAX, UINT32_MAX, INT64_MAX, UINT64_MAX},
      {"-2147483649", true, INT32_MIN, 2147483647u, -2147483649LL, UINT64_MAX - 2147483648ULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    const cstring s(c.text);
    // Starting ok at the opposite of the expected value catches a conversion that never sets the
    // flag.
    bool ok = !c.ok;
    EXPECT_EQ(c.i32, s.toINT32(&ok));
    EXPECT_EQ(c.ok, ok);
    EXPECT_EQ(c.u32, s.toUINT32(&ok));
    EXPECT_EQ(c.ok, ok);
    EXPECT_EQ(c.i64, s.toINT64(&ok));
    EXPECT_EQ(c.ok, ok);
    EXPECT_EQ(c.u64, s.toUINT64(&ok));
    EXPECT_EQ(c.ok, ok);

    INT32 i32 = 99;
    UINT32 u32 = 99;
    UINT64 u64 = 99;
    // The static forms report success by their result and leave the output at 99 when they fail.
    EXPECT_EQ(c.ok, cstring::toINT32(s, i32));
    EXPECT_EQ(c.ok ? c.i32 : 99, i32);
    EXPECT_EQ(c.ok, cstring::toUINT32(s, u32));
    EXPECT_EQ(c.ok ? c.u32 : 99u, u32);
    EXPECT_EQ(c.ok, cstring::toUINT64(s, u64));
    EXPECT_EQ(c.ok ? c.u64 : 99u, u64);
  }
  EXPECT_EQ(5, cstring("5").toINT32());
}

TEST(CstringNumbers, RealConversion) {
  bool ok = false;
  EXPECT_FLOAT_EQ(1.5f, cstring("1.5").toREAL4(&ok));
  EXPECT_TRUE(ok);
  // Unlike the integer forms, a real conversion reports failure for "letters", and for "x1" leaves
  // the output at 7.
  EXPECT_EQ(0.0f, cstring("letters").toREAL4(&ok));
  EXPECT_FALSE(ok);
  EXPECT_EQ(0.0f, cstring("").toREAL4(&ok));
  EXPECT_FALSE(ok);
  float out = 7.0f;
  EXPECT_FALSE(cstring::toREAL4("x1", out));
  EXPECT_EQ(7.0f, out);
  EXPECT_TRUE(cstring::toREAL4("-2.25e1", out));
  EXPECT_FLOAT_EQ(-22.5f, out);
}

// --- placeholder formatting and numbers to text -----------------------------

TEST(CstringArg, FillsTheFirstPlaceholderLeft) {
  cstring s("this is %x a test");
  s.arg("hello");
  EXPECT_EQ("this is hello a test", textOf(s));
  // Once no placeholder is left, further arg calls change nothing.
  s.arg("again");
  EXPECT_EQ("this is hello a test", textOf(s));

  cstring twice("%x %x");
  // A placeholder brought in by one fill is found by the next call: "%x %x" becomes "%x %x", then
  // "a %x".
  twice.arg("%x").arg("a");
  EXPECT_EQ("a %x", textOf(twice));

  cstring removed("[%x]");
  // A null argument, given as a pointer or as a null cstring, removes the placeholder.
  removed.arg(kNullText);
  EXPECT_EQ("[]", textOf(removed));
  cstring removedToo("[%x]");
  removedToo.arg(nullString());
  EXPECT_EQ("[]", textOf(removedToo));

  cstring mixed("%x/%x/%x");
  mixed.arg(std::string("std")).arg(cstring("cs")).arg(7);
  EXPECT_EQ("std/cs/7", textOf(mixed));

  cstring untouched("no placeholder");
  untouched.arg(5);
  EXPECT_EQ("no placeholder", textOf(untouched));
  cstring fromNull = nullString();
  fromNull.arg("x");
  // Filling a null string leaves it null rather than creating text.
  EXPECT_EQ(nullptr, fromNull.data);
}

TEST(CstringArg, IntegerTypesWidthsAndBases) {
  struct Case {
    std::string name;
    std::function<void(cstring&)> fill;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"short -1 w1 b16", [](cstring& s) { s.arg(short(-1), 1, 16); }, "FFFFFFFF"},
      {"short -300 w1 b10", [](cstring& s) { s.arg(short(-300), 1, 10); }, "-300"},
      {"uchar 10 w4 b10", [](cstring& s) { s.arg((unsigned char)10, 4, 10); }, "  10"},
      {"uchar 255 w1 b16", [](cstring& s) { s.arg((unsigned char)255, 1, 16); }, "FF"},
      {"char -1 w1 b10", [](cstring& s) { s.arg(char(-1), 1, 10); }, "-1"},
      {"char -1 w1 b16", [](cstring& s) { s.arg(char(-1), 1, 16); }, "FFFFFFFF"},
      {"char 'A' w3 b10", [](cstring& s) { s.arg('A', 3, 10); }, " 65"},
      {"ushort 65535 w1 b10", [](cstring& s) { s.arg((unsigned short)65535, 1, 10); }, "65535"},
      {"ushort 0xAB w6 b16", [](cstring& s) { s.arg((unsigned short)0xAB, 6, 16); }, "    AB"},
      {"INT32 min b10", [](cstring& s) { s.arg(INT32(INT32_MIN), 1, 10); }, "-2147483648"},
      {"INT32 -2 b16", [](cstring& s) { s.arg(INT32(-2), 1, 16); }, "FFFFFFFE"},
      {"UINT32 max b10", [](cstring& s) { s.arg(UINT32_MAX, 1, 10); }, "4294967295"},
      {"UINT32 7 w3 b10", [](cstring& s) { s.arg(UINT32(7), 3, 10); }, "  7"},
      {"INT64 255 w4 b16", [](cstring& s) { s.arg(INT64(255), 4, 16); }, "  FF"},
      {"INT64 -1 w1 b16", [](cstring& s) { s.arg(INT64(-1), 1, 16); }, "FFFFFFFFFFFFFFFF"},
      {"INT64 7 w4 b10 ignores width", [](cstring& s) { s.arg(INT64(7), 4, 10); }, "7"},
      {"INT64 min b10", [](cstring& s) { s.arg(INT64(INT64_MIN), 1, 10); }, "-9223372036854775808"},
      {"UINT64 max b10", [](cstring& s) { s.arg(UINT64(UINT64_MAX), 1, 10); }, "18446744073709551615"},
      {"UINT64 5 w3 b10", [](cstring& s) { s.arg(UINT64(5), 3, 10); }, "  5"},
      {"long long -9 b10", [](cstring& s) { s.arg(-9LL, 1, 10); }, "-9"},
      {"unsigned long long 0x10 b16", [](cstring& s) { s.arg(0x10ULL, 1, 16); }, "10"},
      {"float 1.5 p2", [](cstring& s) { s.arg(1.5f, 2); }, "1.50"},
      {"double -0.125 p3", [](cstring& s) { s.arg(-0.125, 3); }, "-0.125"},
      {"double 2.5 p0", [](cstring& s) { s.arg(2.5, 0); }, "2"},
      {"int default width and base", [](cstring& s) { s.arg(-12); }, "-12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cstring s("<%x>");
    c.fill(s);
    EXPECT_EQ(std::string("<") + c.expected + ">", textOf(s));
  }
}

TEST(CstringArg, WideWidthsAndPrecisionsAreNeverTruncated) {
  cstring wide("%x");
  wide.arg(INT32(42), 5000, 10);
  // Width 5000 yields exactly 5000 characters, 4998 spaces followed by the number.
  EXPECT_EQ(5000u, wide.length());
  EXPECT_TRUE(wide.endsWith(" 42"));

  cstring precise("%x");
  precise.arg(1.0, 3000);
  // Precision 3000 on 1.0 gives "1." and 3000 zeros, 3002 characters.
  EXPECT_EQ(3002u, precise.length());

  cstring widest("%x");
  widest.arg(UINT64(1), 65535, 16);
  EXPECT_EQ(65535u, widest.length());
}

TEST(CstringArg, UnsupportedBaseThrowsBeforeChangingAnything) {
  const std::vector<std::function<void(cstring&)>> calls = {
      [](cstring& s) { s.arg(char(1), 1, 8); },
      [](cstring& s) { s.arg((unsigned char)1, 1, 2); },
      [](cstring& s) { s.arg(short(1), 1, 8); },
      [](cstring& s) { s.arg((unsigned short)1, 1, 0); },
      [](cstring& s) { s.arg(INT32(1), 1, 8); },
      [](cstring& s) { s.arg(UINT32(1), 1, 8); },
      [](cstring& s) { s.arg(INT64(1), 1, 8); },
      [](cstring& s) { s.arg(UINT64(1), 1, 36); },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    cstring s("a %x b");
    try {
      calls[i](s);
      ADD_FAILURE() << "no exception";
    } catch (const VyrSystem::StringException& e) {
      // The exception must be a StringException with code 1502, and the text must still hold its
      // placeholder afterward.
      EXPECT_EQ(1502, e.getErrorCode());
    }
    EXPECT_EQ("a %x b", textOf(s));
  }
}

TEST(CstringArg, NumberTexts) {
  // number gives ten decimal places for float and double, and prints char values as their numbers,
  // such as 'A' as 65.
  EXPECT_EQ("1.5000000000", textOf(cstring::number(1.5f)));
  EXPECT_EQ("-0.2500000000", textOf(cstring::number(-0.25)));
  EXPECT_EQ("-5", textOf(cstring::number(INT64(-5))));
  EXPECT_EQ("4294967295", textOf(cstring::number(UINT32_MAX)));
  EXPECT_EQ("-32768", textOf(cstring::number(short(-32768))));
  EXPECT_EQ("65", textOf(cstring::number('A')));
  EXPECT_EQ("200", textOf(cstring::number((unsigned char)200)));
  EXPECT_EQ("18446744073709551615", textOf(cstring::number(UINT64_MAX)));
  EXPECT_EQ("-1", textOf(cstring::number(-1LL)));
}

// --- wide text ---------------------------------------------------------------

TEST(CstringWide, ConvertsUtf16ToUtf8) {
  struct Case {
    std::string name;
    std::vector<unsigned short> units;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"ascii", {'a', 'b'}, "ab"},
      {"two-byte", {0xE9}, "\xC3\xA9"},
      {"three-byte", {0x20AC}, "\xE2\x82\xAC"},
      {"surrogate pair", {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {"lone high surrogate", {'x', 0xD83D, 'y'}, "x\xEF\xBF\xBDy"},
      {"lone high at end", {0xD83D}, "\xEF\xBF\xBD"},
      {"lone low surrogate", {0xDE00, 'z'}, "\xEF\xBF\xBDz"},
      {"lone surrogate at the top of the range", {'a', 0xDFFF, 'b'}, "a\xEF\xBF\xBD" "b"},
      {"reversed pair", {0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  // Each case is taken by value so the terminating zero can be pushed onto a copy of the const
  // table.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    c.units.push_back(0);
    expectText(c.expected, cstring(c.units.data()));
    expectText(c.expected, cstring::fromWideChar(c.units.data()));
    cstring tmpl("[%x]");
    // The pointer constructor, fromWideChar and arg with a wide pointer must all give the same
    // UTF-8.
    tmpl.arg(c.units.data());
    EXPECT_EQ("[" + c.expected + "]", textOf(tmpl));
  }
}

TEST(CstringWide, LongTextsAreSizedExactly) {
  // Lengths around 65536 units and texts of mostly three-byte characters are
  // where a buffer sized modulo 65536 goes wrong.
  for (size_t units : {size_t(32768), size_t(65535), size_t(65536), size_t(70000)}) {
    SCOPED_TRACE(units);
    std::vector<unsigned short> euros(units, 0x20AC);
    euros.push_back(0);
    const cstring s(euros.data());
    // Each 0x20AC unit becomes three bytes, so 70000 units must give exactly 210000 bytes and
    // 65536 units 196608.
    ASSERT_EQ(units * 3, s.length());
    // The last character must be complete, which shows the buffer was not cut short at its end.
    EXPECT_EQ(0, memcmp(s.c_str() + (units - 1) * 3, "\xE2\x82\xAC", 3));
  }
}
