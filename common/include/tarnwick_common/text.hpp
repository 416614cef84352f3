// Small text renderings shared by error texts and reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick_common {

enum class HexCase { Lower, Upper };

// The hexadecimal digit of the low four bits of `n`.
constexpr char hex_digit(std::uint64_t n, HexCase letters = HexCase::Lower) {
  return (letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef")[n & 0xF];
}

// n as exactly eight upper-case hexadecimal digits, zero-padded, no prefix.
inline std::string hex8(std::uint32_t n) {
  std::string out(8, '0');
  for (std::size_t i = 8; i-- > 0; n >>= 4) out[i] = hex_digit(n, HexCase::Upper);
  return out;
}

// n in lower-case hexadecimal digits, no leading zeros, no prefix.
inline std::string hex_lower(std::uint64_t n) {
  std::string out;
  do {
    out.insert(out.begin(), hex_digit(n));
    n >>= 4;
  } while (n != 0);
  return out;
}

// s between double quotes, with backslash, double quote, \n, \r and \t escaped
// and every other control character written \u{hex}.
inline std::string quoted_text(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20 || u == 0x7F)
          out += "\\u{" + hex_lower(u) + "}";
        else
          out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace tarnwick_common
