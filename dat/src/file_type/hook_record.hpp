// Reading a hook record on the path where it is whole, for decoders of many hooks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "tarnwick_dat/binary.hpp"
#include "tarnwick_dat/file_type/setup_model.hpp"

namespace tarnwick_dat::file_type::setup_model {

// Reads the hook record at the start of `bytes` into `hook` exactly as
// AnimationHook::read does when it succeeds, and returns the record's length. Where
// AnimationHook::read would fail it returns 0 (no record is shorter than its 8 header
// bytes), `hook` then unspecified, building no error: the caller then calls
// AnimationHook::read for the error. A script of millions of hooks so costs no error
// value per hook, and a payload is allocated only when it has bytes.
std::uint64_t read_whole_hook(std::span<const std::byte> bytes, AnimationHook& hook);

}  // namespace tarnwick_dat::file_type::setup_model
