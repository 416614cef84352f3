// The archive's decompressor for content whose entry is marked compressed.
#pragma once

#include <span>

#include "tarnwick_dat/binary.hpp"

namespace tarnwick_dat {

// Decompresses `stored`: a u32 little-endian declared size N, then a token
// stream (a flag byte announcing the next eight tokens, most significant bit
// first; 0 = one literal byte, 1 = a two-byte back-reference of distance
// b0 + 256 * (b1 >> 4) and length (b1 & 0x0F) + 2). A distance beyond the
// output copies from position 0.
//
// Never fails: the result holds at most N bytes, fewer when the stream ends
// early or holds a zero distance. Input shorter than 4 bytes comes back
// unchanged. A back-reference while the output is still empty, or a flag byte
// that is the stream's last byte, ends decoding with the output so far. The
// output is allocated once, for at most what the stream could produce (17
// bytes per two stored bytes), so a huge N on a few stored bytes allocates
// nothing large.
Bytes decompress_lrs(std::span<const std::byte> stored);

}  // namespace tarnwick_dat
