// Drives cstring edits, searches, conversions, placeholders and
// concatenations with arbitrary positions, counts and texts, checking the
// string's invariants after every step and each result that can be known
// independently of the code (a placeholder's text, case changes, prefixes).
#include "cstring.h"
#include "errdefs.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : m_data(data), m_left(size) {}
  bool done() const { return m_left == 0; }
  uint8_t byte() {
    if (m_left == 0) return 0;
    --m_left;
    return *m_data++;
  }
  // Small positions and counts mostly, with the occasional extreme value.
  unsigned long number() {
    const uint8_t b = byte();
    if (b == 0xFF) return ~0ul;
    if (b == 0xFE) return ~0ul >> 1;
    return b % 24;
  }
  // A text of up to 15 bytes taken from the input (may hold zero bytes).
  cstring text() {
    const size_t n = byte() % 16;
    const size_t take = n < m_left ? n : m_left;
    if (take == 0) return cstring();
    cstring s(reinterpret_cast<const char*>(m_data), take);
    m_data += take;
    m_left -= take;
    return s;
  }

 private:
  const uint8_t* m_data;
  size_t m_left;
};

void checkInvariants(const cstring& s) {
  if (s.data == nullptr) {
    if (s.size != 0) std::abort();
    return;
  }
  if (s.size == 0 || s.data[s.size - 1] != 0 || s.size - 1 > cstring::MaxLength) std::abort();
  if (s.length() != s.size - 1 || std::strlen(s.c_str()) > s.length()) std::abort();
}

std::string text(const cstring& s) { return std::string(s.c_str(), s.length()); }

// Digits of v in base 10 or 16 (upper case), space-padded on the left to width.
template <typename Unsigned>
std::string digits(Unsigned v, bool negative, unsigned width, unsigned base) {
  std::string out;
  do {
    out.insert(out.begin(), "0123456789ABCDEF"[v % base]);
    v = static_cast<Unsigned>(v / base);
  } while (v != 0);
  if (negative) out.insert(out.begin(), '-');
  if (out.size() < width) out.insert(0, width - out.size(), ' ');
  return out;
}

// What arg(v, width, base) puts in place of "%x": base 10 as the type is
// signed or not, base 16 the value widened to 32 bits (64-bit types: 64).
template <typename T>
std::string expectedArg(T v, unsigned width, unsigned base) {
  if (base == 16) {
    if (sizeof(T) <= 4) return digits(static_cast<uint32_t>(static_cast<int64_t>(v)), false, width, 16);
    return digits(static_cast<uint64_t>(v), false, width, 16);
  }
  const bool negative = v < 0;
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  // The signed 64-bit decimal form applies no width.
  if (sizeof(T) == 8 && std::is_signed<T>::value) width = 0;
  return digits(magnitude, negative, width, 10);
}

// The string after arg(): "%x" (the first one) replaced by the argument's
// text, or unchanged when it holds none.
std::string filled(const std::string& before, const std::string& middle) {
  const size_t at = before.find("%x");
  if (at == std::string::npos) return before;
  return before.substr(0, at) + middle + before.substr(at + 2);
}

template <typename T>
void checkNumberArg(Input& in, cstring& s) {
  T v{};
  for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(static_cast<uint64_t>(v) << 8 | in.byte());
  const unsigned short width = static_cast<unsigned short>(in.number());
  // Mostly a valid base; now and then any value, which must be refused.
  const uint8_t choice = in.byte();
  const unsigned short base = (choice & 7) == 0 ? static_cast<unsigned short>(in.number()) : (choice & 1 ? 16 : 10);
  const bool validBase = base == 10 || base == 16;
  const std::string before = text(s);
  try {
    s.arg(v, width, base);
  } catch (const VyrSystem::StringException& e) {
    if (e.getErrorCode() != 1502 || validBase || text(s) != before) std::abort();
    return;
  }
  if (!validBase) std::abort();
  if (text(s) != filled(before, expectedArg(v, width, base))) std::abort();
}

void checkTextArg(Input& in, cstring& s) {
  const cstring t = in.text();
  const std::string before = text(s);
  switch (in.byte() % 3) {
    case 0: s.arg(t); break;
    case 1: s.arg(t.c_str()); break;
    default: s.arg(text(t)); break;
  }
  if (text(s) != filled(before, text(t))) std::abort();
}

void checkArg(Input& in, cstring& s) {
  switch (in.byte() % 13) {
    case 0: checkNumberArg<char>(in, s); break;
    case 1: checkNumberArg<unsigned char>(in, s); break;
    case 2: checkNumberArg<short>(in, s); break;
    case 3: checkNumberArg<unsigned short>(in, s); break;
    case 4: checkNumberArg<INT32>(in, s); break;
    case 5: checkNumberArg<UINT32>(in, s); break;
    case 6: checkNumberArg<INT64>(in, s); break;
    case 7: checkNumberArg<UINT64>(in, s); break;
    case 8: checkNumberArg<long long>(in, s); break;
    case 9: checkNumberArg<unsigned long long>(in, s); break;
    case 10: {
      // Only the text around the placeholder is known exactly.
      const std::string before = text(s);
      const unsigned short precision = static_cast<unsigned short>(in.number() % 24);
      if (in.byte() & 1) s.arg(static_cast<float>(in.number()) / 7.0f, precision);
      else s.arg(static_cast<double>(in.number()) / -3.0, precision);
      const size_t at = before.find("%x");
      if (at == std::string::npos) {
        if (text(s) != before) std::abort();
      } else if (text(s).compare(0, at, before, 0, at) != 0) {
        std::abort();
      }
      break;
    }
    case 11: {
      std::vector<unsigned short> units;
      for (size_t n = in.byte() % 6; n > 0; --n) {
        const unsigned short u = static_cast<unsigned short>(in.byte() << 8 | in.byte());
        if (u != 0) units.push_back(u);
      }
      units.push_back(0);
      const std::string before = text(s);
      s.arg(units.data());
      if (text(s) != filled(before, text(cstring(units.data())))) std::abort();
      break;
    }
    default: checkTextArg(in, s); break;
  }
}

void checkCase(const cstring& s) {
  const std::string original = text(s);
  const std::string upper = text(s.toUpper());
  const std::string lower = text(s.toLower());
  if (upper.size() != original.size() || lower.size() != original.size()) std::abort();
  for (size_t i = 0; i < original.size(); ++i) {
    const char c = original[i];
    const bool isLower = c >= 'a' && c <= 'z';
    const bool isUpper = c >= 'A' && c <= 'Z';
    if (upper[i] != (isLower ? static_cast<char>(c - 32) : c)) std::abort();
    if (lower[i] != (isUpper ? static_cast<char>(c + 32) : c)) std::abort();
  }
}

void checkEnds(Input& in, const cstring& s) {
  const std::string whole = text(s);
  // Mostly a real prefix or suffix of s, so a match is tried, not only misses.
  cstring p = in.text();
  const unsigned long n = in.number();
  switch (in.byte() % 3) {
    case 0: p = s.substr(0, static_cast<long>(n)); break;
    case 1: p = s.substr(whole.size() > n ? whole.size() - n : 0); break;
    default: break;
  }
  const std::string part = text(p);
  const bool starts = whole.compare(0, part.size(), part) == 0 && part.size() <= whole.size();
  const bool ends = part.size() <= whole.size() && whole.compare(whole.size() - part.size(), part.size(), part) == 0;
  if (s.startsWith(p) != starts || s.endsWith(p) != ends) std::abort();
}

void checkConcatenation(Input& in, const cstring& s) {
  const cstring t = in.text();
  const std::string expected = text(s) + text(t);
  if (text(s + t) != expected) std::abort();
  if (text(s + t.c_str()) != expected) std::abort();
  if (text(s + text(t)) != expected) std::abort();
  if (text(s.c_str() + t) != expected) std::abort();
}

// Strings are kept to a size where each step stays cheap (thousands of runs
// a second); growth past the length limit is covered by the unit tests, as a
// text near it costs a 10 MiB copy per edit.
void keepSmall(cstring& s) {
  if (s.length() > (1u << 16)) s = s.substr(0, 256);
}

void step(Input& in, cstring& s, cstring& other) {
  switch (in.byte() % 21) {
    case 0: s.assign(in.text().c_str(), in.number()); break;
    case 1: s.append(in.text(), in.number()); break;
    case 2: {
      const unsigned long pos = in.number();
      const unsigned long from = in.number();
      s.insert(pos, other, from, in.number());
      break;
    }
    case 3: {
      const unsigned long pos = in.number();
      s.replace(pos, in.number(), in.text());
      break;
    }
    case 4: {
      const unsigned long pos = in.number();
      s.erase(pos, in.number());
      break;
    }
    case 5: s.replaceAll(in.text(), in.text()); break;
    case 6: {
      const cstring what = in.text();
      const long at = s.find(what, in.number());
      if (at >= 0 && std::memcmp(s.c_str() + at, what.c_str(), what.length()) != 0) std::abort();
      const long last = s.revFind(what, static_cast<long>(in.number()) - 1);
      if (last >= 0 && std::memcmp(s.c_str() + last, what.c_str(), what.length()) != 0) std::abort();
      break;
    }
    case 7: {
      const unsigned long pos = in.number();
      other = s.substr(pos, static_cast<long>(in.number()) - 1);
      break;
    }
    case 8: checkArg(in, s); break;
    case 9: {
      const std::string before = text(s);
      s += s;
      if (text(s) != before + before) std::abort();
      break;
    }
    case 10: s += "%x"; break;
    case 11: other = cstring::stripDown(s, '%'); break;
    case 12: {
      const char a = s.compare(other);
      if (a != -other.compare(s) || (a == 0) != (s == other)) std::abort();
      const char b = s.compareNoCase(other);
      if (b != -other.compareNoCase(s)) std::abort();
      break;
    }
    case 13: {
      std::vector<unsigned short> units;
      for (size_t n = in.byte() % 8; n > 0; --n) {
        const unsigned short u = static_cast<unsigned short>(in.byte() << 8 | in.byte());
        if (u != 0) units.push_back(u);
      }
      units.push_back(0);
      other = cstring(units.data());
      break;
    }
    case 14: s.toINT32(); s.toUINT32(); s.toINT64(); s.toUINT64(); s.toREAL4(); break;
    case 15: checkCase(s); break;
    case 16: checkEnds(in, s); break;
    case 17: checkConcatenation(in, s); break;
    case 18: {
      const std::string before = text(s);
      const char c = static_cast<char>(in.byte());
      s += c;
      if (text(s) != (c ? before + c : before)) std::abort();
      break;
    }
    case 19: {
      // An assignment from inside the string's own buffer; its very start
      // is refused as a self-assignment.
      const std::string before = text(s);
      const size_t from = in.number() % (before.size() + 1);
      const unsigned long n = in.number();
      const bool own = from == 0 && s.data != nullptr;
      if (s.assign(s.c_str() + from, n) == own) std::abort();
      const std::string expected = own ? before : before.substr(from, n == 0 ? std::string::npos : n);
      if (text(s) != expected) std::abort();
      break;
    }
    default: std::swap(s, other); break;
  }
  keepSmall(s);
  keepSmall(other);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  cstring s("seed %x text");
  cstring other(static_cast<const char*>(nullptr));
  for (int steps = 0; steps < 64 && !in.done(); ++steps) {
    try {
      step(in, s, other);
    } catch (const VyrSystem::Exception&) {
      // Refusals past the length limit are allowed; the invariants still hold.
    }
    checkInvariants(s);
    checkInvariants(other);
  }
  return 0;
}
