// Echoed outside text kept on one line and short: an error line quotes what it
// refuses, never a control character that would break the line or reach the
// terminal, and never more than a few dozen bytes, however long the input was.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tarnwick_common/text.hpp"

namespace tarnwick_cli {

// Bytes of echoed input an error line keeps.
inline constexpr std::size_t EXCERPT_BYTES = 48;

// A byte an error line never writes as it is: a control character or DEL.
constexpr bool needs_escape(unsigned char u) { return u < 0x20 || u == 0x7F; }

// `text` with every control character (and DEL) written as \xHH: for a path or
// any other outside text put on the terminal.
inline std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (needs_escape(u)) {
      out += "\\x";
      out += tarnwick_common::hex_digit(u >> 4, tarnwick_common::HexCase::Upper);
      out += tarnwick_common::hex_digit(u, tarnwick_common::HexCase::Upper);
    } else {
      out += c;
    }
  }
  return out;
}

// `text` escaped when that fits in EXCERPT_BYTES; otherwise as much of it as
// fits once escaped (cut before a UTF-8 sequence rather than inside it), "...",
// and the length. The bound is on what is written: a control character costs
// the four bytes of its escape.
inline std::string excerpt(std::string_view text) {
  std::size_t cut = 0;
  std::size_t width = 0;
  while (cut < text.size()) {
    const std::size_t cost = needs_escape(static_cast<unsigned char>(text[cut])) ? 4 : 1;
    if (width + cost > EXCERPT_BYTES) break;
    width += cost;
    ++cut;
  }
  if (cut == text.size()) return escaped(text);
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return escaped(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace tarnwick_cli
