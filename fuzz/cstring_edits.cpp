// Drives cstring edits, searches and conversions with arbitrary positions,
// counts and texts, checking the string's invariants after every step.
#include "cstring.h"
#include "errdefs.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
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

void step(Input& in, cstring& s, cstring& other) {
  switch (in.byte() % 16) {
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
    case 8: s.arg(in.text()); break;
    case 9: s += s; break;
    case 10: s.arg(static_cast<INT64>(in.number()) - 3, static_cast<unsigned short>(in.number()), 16); break;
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
    default: std::swap(s, other); break;
  }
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
