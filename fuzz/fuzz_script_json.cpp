// Fuzz target: arbitrary bytes as the JSON text pack reads. Reading never
// throws and never aborts: it gives a script or one short line naming the
// fault. A script it gives is written back as JSON that reads as the same
// script (the same stored bytes) and is written again as the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "properties.hpp"
#include "script_json.hpp"

namespace {

// The longest fault line: a JSON path of nested fields with an entry index,
// and a cause that quotes at most a short excerpt of the input.
constexpr std::size_t LONGEST_FAULT = 400;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto script = tarnwick_cli::script_from_json(text);
  if (!script) {
    TW_FUZZ_CHECK(!script.error().empty());
    TW_FUZZ_CHECK(script.error().find('\n') == std::string::npos);
    TW_FUZZ_CHECK(script.error().size() <= LONGEST_FAULT);
    return 0;
  }
  const auto bytes = script->pack();
  TW_FUZZ_CHECK(bytes.has_value());
  const std::string json = tarnwick_cli::script_to_json(*script);
  const auto again = tarnwick_cli::script_from_json(json);
  TW_FUZZ_CHECK(again.has_value());
  const auto again_bytes = again->pack();
  TW_FUZZ_CHECK(again_bytes.has_value() && *again_bytes == *bytes);
  TW_FUZZ_CHECK(tarnwick_cli::script_to_json(*again) == json);
  return 0;
}
