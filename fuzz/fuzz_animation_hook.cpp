// Fuzz target: arbitrary bytes as a run of animation hook records. Each record
// that AnimationHook::read accepts writes back to exactly the bytes it
// consumed; a failed read leaves the position at the record's first byte. The
// replace-object body reader is held to the same layout.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "properties.hpp"
#include "tarnwick_dat/file_type/setup_model.hpp"
#include "wire_model/script.hpp"

namespace {

using tarnwick_dat::ByteReader;
using tarnwick_dat::Bytes;
using tarnwick_dat::ByteWriter;
using tarnwick_dat::file_type::setup_model::AnimationHook;

// read_replace_object_payload at the input's front: 3 bytes, or 5 when bit 15
// of the word at bytes 1-2 is set; nothing consumed when the input is short.
void check_replace_object_body(std::span<const std::byte> bytes) {
  ByteReader r{bytes};
  const auto body = tarnwick_dat::file_type::setup_model::read_replace_object_payload(r);
  const auto length = tarnwick_wire::hook_body_length(tarnwick_wire::REPLACE_OBJECT_HOOK_TYPE, bytes);
  const std::size_t expected = length.value_or(0);
  if (!length || bytes.size() < expected) {
    TW_FUZZ_CHECK(!body.has_value() && r.position() == 0);
    return;
  }
  TW_FUZZ_CHECK(body.has_value() && r.position() == expected);
  TW_FUZZ_CHECK(std::ranges::equal(*body, bytes.first(expected)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> bytes{reinterpret_cast<const std::byte*>(data), size};
  check_replace_object_body(bytes);

  ByteReader r{bytes};
  while (r.remaining() > 0) {
    const auto start = static_cast<std::size_t>(r.position());
    const auto expected = tarnwick_wire::hook_record_length(bytes.subspan(start));
    const auto hook = AnimationHook::read(r);
    TW_FUZZ_CHECK(hook.has_value() == expected.has_value());
    if (!hook) {
      TW_FUZZ_CHECK(r.position() == start);
      TW_FUZZ_CHECK(!hook.error().display().empty());
      break;
    }
    TW_FUZZ_CHECK(r.position() - start == *expected);
    Bytes written;
    ByteWriter w{written};
    TW_FUZZ_CHECK(hook->write(w).has_value());
    TW_FUZZ_CHECK(std::ranges::equal(written, bytes.subspan(start, *expected)));
    tarnwick_fuzz::check_create_particle(*hook);
  }
  return 0;
}
