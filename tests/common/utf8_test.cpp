// UTF-8 validation and lossy conversion at the edges of each lead byte's
// range: the smallest and largest second bytes (C2, E0 A0, ED 9F, F0 90,
// F4 8F), overlong forms, surrogates, values past U+10FFFF, and sequences cut
// short, each of which becomes one U+FFFD per maximal subpart.
#include "tarnwick_common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick_common::utf8 {
namespace {

const std::string FFFD = "\xEF\xBF\xBD";

TEST(Utf8, BoundariesOfEveryLeadByte) {
  struct Case {
    std::string name;
    std::string in;
    bool valid;
    std::string lossy;  // for valid input, the input itself
  };
  const Case cases[] = {
      {"ASCII", "A\x7F", true, "A\x7F"},
      {"C2 80, the first two-byte value", "\xC2\x80", true, "\xC2\x80"},
      {"DF BF, the last two-byte value", "\xDF\xBF", true, "\xDF\xBF"},
      {"C1 BF, an overlong two-byte form", "\xC1\xBF", false, FFFD + FFFD},
      {"C0 80, an overlong NUL", "\xC0\x80", false, FFFD + FFFD},
      {"E0 A0 80, the first three-byte value", "\xE0\xA0\x80", true, "\xE0\xA0\x80"},
      {"E0 80 80, an overlong three-byte form", "\xE0\x80\x80", false, FFFD + FFFD + FFFD},
      {"E0 9F BF, the last overlong three-byte form", "\xE0\x9F\xBF", false, FFFD + FFFD + FFFD},
      {"ED 9F BF, the last value before the surrogates", "\xED\x9F\xBF", true, "\xED\x9F\xBF"},
      {"ED A0 80, the first surrogate", "\xED\xA0\x80", false, FFFD + FFFD + FFFD},
      {"ED BF BF, the last surrogate", "\xED\xBF\xBF", false, FFFD + FFFD + FFFD},
      {"EE 80 80, past the surrogates", "\xEE\x80\x80", true, "\xEE\x80\x80"},
      {"F0 90 80 80, the first four-byte value", "\xF0\x90\x80\x80", true, "\xF0\x90\x80\x80"},
      {"F0 8F BF BF, an overlong four-byte form", "\xF0\x8F\xBF\xBF", false, FFFD + FFFD + FFFD + FFFD},
      {"F4 8F BF BF, U+10FFFF", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
      {"F4 90 80 80, past U+10FFFF", "\xF4\x90\x80\x80", false, FFFD + FFFD + FFFD + FFFD},
      {"F5 80 80 80, no lead byte", "\xF5\x80\x80\x80", false, FFFD + FFFD + FFFD + FFFD},
      {"a lone continuation byte", "a\x80z", false, "a" + FFFD + "z"},
      // A sequence cut short is one maximal subpart: one U+FFFD however far it got.
      {"C2 at the end", "a\xC2", false, "a" + FFFD},
      {"E0 A0 at the end", "\xE0\xA0", false, FFFD},
      {"E2 82 before ASCII", "\xE2\x82x", false, FFFD + "x"},
      {"F0 90 80 before ASCII", "\xF0\x90\x80" "A", false, FFFD + "A"},
      {"F4 8F BF cut, then a whole sequence", "\xF4\x8F\xBF\xC2\x80", false, FFFD + "\xC2\x80"},
      {"ED A0 cut: the surrogate's bytes are not a subpart", "\xED\xA0", false, FFFD + FFFD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid(c.in), c.valid);
    EXPECT_EQ(to_lossy(c.in), c.lossy);
    EXPECT_TRUE(is_valid(to_lossy(c.in)));
  }
}

}  // namespace
}  // namespace tarnwick_common::utf8
