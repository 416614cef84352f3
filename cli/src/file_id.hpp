// File ids and type prefixes as the tool writes and reads them: "0x330007DB"
// or "330007DB", "0x33" or "33". Shared by the tool and the script JSON.
//
// Every output writes an id as "0x" and eight upper-case hexadecimal digits,
// in text and in JSON alike, and every command reads that form back. A bare
// number is read as hexadecimal only when it has exactly eight digits (the
// form extract's file names and the library's messages use); any other bare
// number could be meant as decimal, so it is refused, and the refusal names
// what it would be read either way.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick_common/text.hpp"

namespace tarnwick_cli {

// The usage error for a value that is not a file id, naming the value.
inline constexpr std::string_view ID_FORMS = "expected a file id such as 0x330007DB or 330007DB";

// `text` as one to `max_digits` hexadecimal digits, with or without 0x.
inline std::optional<std::uint32_t> parse_hex(std::string_view text, std::size_t max_digits) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A file id written as 0x330007DB (0x and one to eight hexadecimal digits) or
// 330007DB (exactly eight digits). Nothing else: signs, spaces, more digits,
// or a bare number of another length.
inline std::optional<std::uint32_t> parse_id(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) return parse_hex(text, 8);
  if (text.size() != 8) return std::nullopt;
  return parse_hex(text, 8);
}

// "0x" followed by eight upper-case hexadecimal digits.
inline std::string id_text(std::uint32_t id) { return "0x" + tarnwick_common::hex8(id); }

// Why `text` is not a file id, as one line's cause: a bare number that could
// be meant as decimal names its readings; anything else gets ID_FORMS.
inline std::string id_fault(std::string_view text, std::string_view shown) {
  const bool decimal = !text.empty() && text.size() <= 10 &&
                       text.find_first_not_of("0123456789") == std::string_view::npos;
  std::uint32_t value = 0;
  const bool fits =
      decimal && std::from_chars(text.data(), text.data() + text.size(), value, 10).ec == std::errc{};
  if (fits && text.size() < 8)
    return "'" + std::string(text) + "' is ambiguous: as hexadecimal it is " + id_text(*parse_hex(text, 8)) +
           ", as decimal " + id_text(value) + "; write the id with 0x";
  if (fits && text.size() > 8)
    return "'" + std::string(text) + "' is not a file id: ids are hexadecimal (" + std::string(ID_FORMS) +
           "); as a decimal number it would be " + id_text(value);
  return "'" + std::string(shown) + "' is not a file id (" + std::string(ID_FORMS) + ")";
}

// A type prefix written as 0x33 or 33: one or two hexadecimal digits.
inline std::optional<std::uint8_t> parse_prefix(std::string_view text) {
  const auto value = parse_hex(text, 2);
  if (!value) return std::nullopt;
  return static_cast<std::uint8_t>(*value);
}

// Two upper-case hexadecimal digits.
inline std::string prefix_text(std::uint8_t prefix) { return tarnwick_common::hex8(prefix).substr(6); }

}  // namespace tarnwick_cli
