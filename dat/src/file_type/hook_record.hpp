// Reading a hook record on the path where it is whole, for decoders of many hooks.
#pragma once

#include "tarnwick_dat/binary.hpp"
#include "tarnwick_dat/file_type/setup_model.hpp"

namespace tarnwick_dat::file_type::setup_model {

// Reads one hook record into `hook` exactly as AnimationHook::read does when it
// succeeds, and returns true. Where AnimationHook::read would fail it returns false
// with the position unchanged and `hook` unspecified, building no error: the caller
// then calls AnimationHook::read for the error. A script of millions of hooks then
// costs no error object per hook, and a payload is allocated only when it has bytes.
bool read_whole_hook(ByteReader& r, AnimationHook& hook);

}  // namespace tarnwick_dat::file_type::setup_model
