// UTF-8 validation and lossy conversion of byte strings (file-system paths,
// environment values) into text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick_common::utf8 {

// Checks the UTF-8 sequence that starts at s[i]. Returns its length when it is
// valid; otherwise 0, and `subpart` receives the length of the maximal prefix
// of a valid sequence found there (at least 1), which is what one replacement
// character stands for. Overlong forms, surrogates and values above U+10FFFF
// are invalid.
constexpr std::size_t check_sequence(std::string_view s, std::size_t i, std::size_t& subpart) {
  const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = at(i);
  subpart = 1;
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const std::uint8_t b = at(i + k);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    subpart = k + 1;
  }
  return len;
}

constexpr bool is_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t subpart = 0;
    const std::size_t n = check_sequence(s, i, subpart);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Copies `s`, replacing each maximal invalid subpart with U+FFFD.
inline std::string to_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t subpart = 0;
    if (const std::size_t n = check_sequence(s, i, subpart); n != 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += subpart;
    }
  }
  return out;
}

}  // namespace tarnwick_common::utf8
