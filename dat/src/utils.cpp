// The archive's decompressor (see utils.hpp). The output is sized once; tokens that
// cannot run out of input or output decode without bounds checks, literal runs and
// back-references are copied in wide moves. The last few tokens decode one byte at a time.
#include "tarnwick_dat/utils.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace tarnwick_dat {
namespace {

// A back-reference takes two stored bytes and yields at most 17.
constexpr std::size_t MAX_MATCH = LRS_MAX_MATCH;
// A group is one flag byte and eight tokens of at most two bytes each.
constexpr std::size_t MAX_GROUP_INPUT = 1 + 8 * 2;

// Copies a back-reference of `length` (2 to 17) bytes from `distance` (at least 1)
// bytes behind `dst`, all of them already produced. Writes up to 16 bytes, so the
// caller leaves that much room after `dst`. Where the source and the target overlap
// the moves repeat the pattern, exactly as a forward byte-by-byte copy would.
inline void copy_match(std::byte* dst, std::size_t distance, std::size_t length) {
  const std::byte* src = dst - distance;
  if (distance >= 16) {
    // The source ends before the target begins: one 16-byte move (and the 17th byte).
    std::memcpy(dst, src, 16);
  } else if (distance >= 8) {
    // Each 8-byte move reads only bytes that are final: the first move's target lies
    // wholly behind the second move's source end.
    std::memcpy(dst, src, 8);
    std::memcpy(dst + 8, src + 8, 8);
  } else if (distance == 1) {
    std::memset(dst, static_cast<int>(*src), length);
    return;
  } else {
    // A pattern of 2 to 7 bytes repeated: forward copy, each byte from one already written.
    for (std::size_t n = 0; n < length; ++n) dst[n] = src[n];
    return;
  }
  if (length > 16) dst[16] = src[16];
}

}  // namespace

Bytes decompress_lrs(std::span<const std::byte> stored) {
  // The output never exceeds N, nor what the stream can produce, so a huge N on a few
  // stored bytes allocates nothing large. Sized once here, cut to what was produced at
  // the end.
  Bytes out(static_cast<std::size_t>(lrs_output_bound(stored)));
  out.resize(decompress_lrs_into(stored, out));
  return out;
}

std::size_t decompress_lrs_into(std::span<const std::byte> stored, std::span<std::byte> out) {
  if (stored.size() < 4) {
    const std::size_t n = std::min(stored.size(), out.size());
    if (n != 0) std::memcpy(out.data(), stored.data(), n);
    return n;
  }
  const std::span<const std::byte> s = stored.subspan(4);
  // Every write below stays under `limit`: N, what the stream can produce, and the room given.
  const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(lrs_output_bound(stored), out.size()));
  if (limit == 0) return 0;
  std::byte* const o = out.data();
  const std::byte* const in = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  std::size_t pos = 0;
  // The current group: its flag bits with the next token's in bit 7, and how many of
  // its tokens are left.
  unsigned flags = 0;
  unsigned left = 0;

  // Tokens without bounds checks while a group can neither read past the stream (checked
  // as each group begins, with room for a 17-byte read at its last token) nor a token
  // write past the limit (checked per token). The stream cannot end inside such a group,
  // only after its last token.
  //
  // A run of literal tokens is one move from the stream; a back-reference 17 bytes moved
  // from the output. Back-references closer than 16 bytes, reaching beyond the output, or
  // ending decoding take their own branch.
  for (;;) {
    if (left == 0) {
      if (n - i < MAX_GROUP_INPUT + MAX_MATCH) break;
      flags = static_cast<unsigned>(in[i++]);
      left = 8;
    }
    if (limit - pos < MAX_MATCH) break;
    const bool is_match = (flags & 0x80u) != 0;
    const auto b0 = static_cast<std::size_t>(in[i]);
    const auto b1 = static_cast<std::size_t>(in[i + 1]);
    const std::size_t distance = b0 + 256u * (b1 >> 4);
    const std::size_t length = (b1 & 0x0Fu) + 2u;
    if (is_match && (distance < 16 || distance > pos)) [[unlikely]] {
      // A zero distance, or a back-reference with no output yet, ends decoding.
      if (distance == 0 || pos == 0) return pos;
      if (distance <= pos) {
        copy_match(o + pos, distance, length);
      } else {
        // A distance beyond the output copies from position 0 until the output has
        // grown to the distance, then from `distance` behind.
        for (std::size_t k = 0; k < length; ++k) o[pos + k] = o[pos + k < distance ? 0 : pos + k - distance];
      }
    } else if (!is_match) {
      // A run of literals, up to the group's end, in one 16-byte move (the group
      // check leaves that much stream, the limit check that much output).
      const unsigned run =
          std::min(left, static_cast<unsigned>(std::countl_zero(static_cast<std::uint8_t>(flags))));
      std::memcpy(o + pos, in + i, 16);
      pos += run;
      i += run;
      flags <<= run;
      left -= run;
      continue;
    } else {
      // The source ends at or before the target's start, so one 16-byte move reads only
      // final bytes; the 17th byte is then final too.
      const std::byte* const src = o + pos - distance;
      std::memcpy(o + pos, src, 16);
      o[pos + 16] = src[16];
    }
    pos += length;
    i += 2;
    flags <<= 1;
    --left;
  }
  // A token that used up the stream or reached the limit ends decoding.
  if (i >= n || pos >= limit) return pos;

  // The rest, token by token with every check: the output may reach the limit, the
  // stream run out, or a flag byte be the stream's last byte.
  for (;;) {
    if (left == 0) {
      flags = static_cast<unsigned>(in[i++]);
      left = 8;
      // A flag byte with nothing after it announces a token that is not there.
      if (i == n) break;
    }
    if ((flags & 0x80u) != 0) {
      if (n - i < 2) break;
      const auto b0 = static_cast<std::size_t>(in[i]);
      const auto b1 = static_cast<std::size_t>(in[i + 1]);
      const std::size_t distance = b0 + 256u * (b1 >> 4);
      if (distance == 0 || pos == 0) break;
      i += 2;
      const std::size_t length = (b1 & 0x0Fu) + 2u;
      // Forward one byte at a time: an overlapping match repeats the bytes it has just produced.
      for (std::size_t k = 0; k < length && pos < limit; ++k, ++pos) o[pos] = o[distance > pos ? 0 : pos - distance];
    } else {
      o[pos++] = in[i++];
    }
    if (pos >= limit) break;
    flags <<= 1;
    --left;
    if (i >= n) break;
  }
  return pos;
}

}  // namespace tarnwick_dat
