// The archive's decompressor for content whose entry is marked compressed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tarnwick_dat/binary.hpp"
#include "tarnwick_dat/export.hpp"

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
// output is allocated once, for at most what the stream could produce
// (lrs_max_output below), so a huge N on a few stored bytes allocates nothing
// large.
TARNWICK_DAT_EXPORT Bytes decompress_lrs(std::span<const std::byte> stored);

// The content size `stored` declares: its first four bytes, little-endian, or
// for fewer than four bytes (which decompress_lrs gives back unchanged) their
// number. decompress_lrs gives fewer bytes only when the stream ends early.
constexpr std::uint32_t lrs_declared_size(std::span<const std::byte> stored) {
  if (stored.size() < 4) return static_cast<std::uint32_t>(stored.size());
  return load_le<std::uint32_t>(stored.first<4>());
}

// The longest run one token yields: a back-reference of length 15 + 2, taken
// from two stored bytes. No token yields more per stored byte.
inline constexpr std::uint64_t LRS_MAX_MATCH = 17;
inline constexpr std::uint64_t LRS_MATCH_BYTES = 2;

// The most content bytes a stream yields per stored byte: one flag byte
// announces LRS_TOKENS_PER_FLAG tokens, so the densest stream is a flag byte
// and that many longest back-references, 136 bytes out of 17 stored. No
// entry's content is longer than LRS_MAX_EXPANSION times its stored bytes,
// nor are the contents of entries that share no blocks together longer than
// that many times the archive.
inline constexpr std::uint64_t LRS_TOKENS_PER_FLAG = 8;
inline constexpr std::uint64_t LRS_MAX_EXPANSION =
    LRS_TOKENS_PER_FLAG * LRS_MAX_MATCH / (1 + LRS_TOKENS_PER_FLAG * LRS_MATCH_BYTES);
static_assert(LRS_TOKENS_PER_FLAG * LRS_MAX_MATCH % (1 + LRS_TOKENS_PER_FLAG * LRS_MATCH_BYTES) == 0);

// The most content decompress_lrs makes of a token stream of `stream_bytes`
// (the stored bytes after the declared size): LRS_MAX_MATCH per
// LRS_MATCH_BYTES, and one byte more for a last literal; 8.5 bytes per stored
// byte. A caller bounding its memory or output by the stored size uses this.
constexpr std::uint64_t lrs_max_output(std::uint64_t stream_bytes) {
  return stream_bytes / LRS_MATCH_BYTES * LRS_MAX_MATCH + 1;
}

// The most bytes decompress_lrs(stored) gives: the declared size, capped by
// what the stream could produce (lrs_max_output), 0 when there is no stream;
// for fewer than four stored bytes, their number.
constexpr std::uint64_t lrs_output_bound(std::span<const std::byte> stored) {
  if (stored.size() < 4) return stored.size();
  const std::uint64_t stream = stored.size() - 4;
  return stream == 0 ? 0 : std::min<std::uint64_t>(lrs_declared_size(stored), lrs_max_output(stream));
}

// decompress_lrs writing into `out` instead of a buffer of its own: the same
// bytes, at the start of `out`, when it holds lrs_output_bound(stored) bytes
// or more; with less room, decoding also ends once `out` is full. Returns the
// number of bytes written; nothing past them is touched.
TARNWICK_DAT_EXPORT std::size_t decompress_lrs_into(std::span<const std::byte> stored, std::span<std::byte> out);

// Compression into the same stored form, beside its decompressor (compressor.cpp).
// Levels: 0 writes literals only (a writer stores such an entry as it is, bit 0
// clear); 1 is the fastest search and 9 the smallest stream this token grammar
// allows; 6 is the default, within 2% of 9 on the compression corpus.
inline constexpr int LRS_LEVEL_LITERALS = 0;
inline constexpr int LRS_LEVEL_DEFAULT = 6;
inline constexpr int LRS_LEVEL_BEST = 9;
// The longest content a stream can declare.
inline constexpr std::uint64_t LRS_MAX_CONTENT = UINT32_MAX;

// Returns the stored bytes of `content` (the declared size, then the token stream)
// that decompress_lrs turns back into `content` exactly. `level` is clamped to 0..9.
// Level 9 is the minimum size for literals and back-references of distance 1 to
// 4095 and length 2 to 17; no reference reaches before the output's start or has
// distance 0. At most 4 + n + ceil(n / 8) bytes for n content bytes. Content longer
// than LRS_MAX_CONTENT cannot be declared: the result is then empty (never a stream).
// Memory besides the result: two bytes per content byte at levels 3 to 9, and tables
// of at most about 600 KiB.
TARNWICK_DAT_EXPORT Bytes compress_lrs(std::span<const std::byte> content, int level = LRS_LEVEL_DEFAULT);

// For a writer: compress_lrs(content, level) when its stored bytes fill fewer blocks
// of `block_payload` content bytes each than `content` itself; otherwise nothing, and
// the content is stored as it is (bit 0 clear). Level 0, content that fits one block
// and content longer than LRS_MAX_CONTENT give nothing without compressing.
TARNWICK_DAT_EXPORT std::optional<Bytes> compress_lrs_if_smaller(std::span<const std::byte> content, int level,
                                             std::uint64_t block_payload);

}  // namespace tarnwick_dat
