// The binary reader/writer layer: little-endian loads and stores, a read
// cursor over bytes in memory, writers into a growable buffer or a fixed
// window, and the field readers that attach "While parsing field ..." frames.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarnwick_common/field.hpp"
#include "tarnwick_common/try.hpp"
#include "tarnwick_dat/error.hpp"
#include "tarnwick_dat/export.hpp"

namespace tarnwick_dat {

using Bytes = std::vector<std::byte>;

template <std::unsigned_integral T>
constexpr T load_le(std::span<const std::byte, sizeof(T)> in) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    value = static_cast<T>(value | (static_cast<T>(static_cast<std::uint8_t>(in[i])) << (8 * i)));
  return value;
}

template <std::unsigned_integral T>
constexpr void store_le(std::span<std::byte, sizeof(T)> out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::byte>(value >> (8 * i));
}

// A read position over bytes in memory. The bytes must outlive the reader.
// A read that fails moves nothing.
class TARNWICK_DAT_EXPORT ByteReader {
 public:
  explicit ByteReader(std::span<const std::byte> bytes) : bytes_(bytes) {}

  std::uint64_t position() const { return pos_; }
  // Past the end is allowed; reads then fail.
  void seek(std::uint64_t pos) { pos_ = pos; }
  std::uint64_t remaining() const { return pos_ < bytes_.size() ? bytes_.size() - pos_ : 0; }

  template <std::unsigned_integral T>
  std::expected<T, BinReadError> read_le() {
    if (remaining() < sizeof(T)) return std::unexpected(BinReadError::short_read());
    const T value = load_le<T>(bytes_.subspan(static_cast<std::size_t>(pos_)).template first<sizeof(T)>());
    pos_ += sizeof(T);
    return value;
  }
  // Floats come back as their exact bit patterns.
  std::expected<float, BinReadError> read_f32() {
    TW_ASSIGN_OR_RETURN(const std::uint32_t bits, read_le<std::uint32_t>());
    return std::bit_cast<float>(bits);
  }
  std::expected<double, BinReadError> read_f64() {
    TW_ASSIGN_OR_RETURN(const std::uint64_t bits, read_le<std::uint64_t>());
    return std::bit_cast<double>(bits);
  }
  // The next N bytes in place, valid while the bytes live; fails with the
  // short-read error when fewer remain.
  template <std::size_t N>
  std::expected<std::span<const std::byte, N>, BinReadError> read_span() {
    if (remaining() < N) return std::unexpected(BinReadError::short_read());
    const auto out = bytes_.subspan(static_cast<std::size_t>(pos_)).template first<N>();
    pos_ += N;
    return out;
  }
  // The next n bytes as an owned buffer; fails with the short-read error when
  // fewer remain.
  std::expected<Bytes, BinReadError> read_bytes(std::uint64_t n) {
    if (remaining() < n) return std::unexpected(BinReadError::short_read());
    const auto first = bytes_.begin() + static_cast<std::ptrdiff_t>(pos_);
    Bytes out(first, first + static_cast<std::ptrdiff_t>(n));
    pos_ += n;
    return out;
  }

 private:
  std::span<const std::byte> bytes_;
  std::uint64_t pos_ = 0;
};

// Runs `read` on `r`; if it fails, puts the position back where the item began.
// Over bytes in memory the rewind cannot fail.
template <class Read>
auto read_or_rewind(ByteReader& r, Read&& read) {
  const std::uint64_t start = r.position();
  auto result = std::forward<Read>(read)(r);
  if (!result) r.seek(start);
  return result;
}

// An append position on a growable buffer. Appending cannot fail.
class TARNWICK_DAT_EXPORT ByteWriter {
 public:
  explicit ByteWriter(Bytes& out) : out_(out) {}

  template <std::unsigned_integral T>
  void put_le(T value) {
    const std::size_t at = out_.size();
    out_.resize(at + sizeof(T));
    store_le<T>(std::span<std::byte, sizeof(T)>(out_.data() + at, sizeof(T)), value);
  }
  void put_f32(float value) { put_le(std::bit_cast<std::uint32_t>(value)); }
  void put_f64(double value) { put_le(std::bit_cast<std::uint64_t>(value)); }
  void put_bytes(std::span<const std::byte> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

 private:
  Bytes& out_;
};

// A write position in a fixed-capacity window onto a caller-owned array. A value
// that does not fit in what is left fails with Io "failed to write whole
// buffer" and writes nothing; what was written before stays written.
class TARNWICK_DAT_EXPORT FixedWriter {
 public:
  explicit FixedWriter(std::span<std::byte> window) : window_(window) {}

  std::uint64_t position() const { return pos_; }
  std::uint64_t remaining() const { return window_.size() - pos_; }

  template <std::unsigned_integral T>
  std::expected<void, BinReadError> put_le(T value) {
    if (remaining() < sizeof(T)) return std::unexpected(BinReadError(IoError::write_whole_buffer()));
    store_le<T>(window_.subspan(static_cast<std::size_t>(pos_)).template first<sizeof(T)>(), value);
    pos_ += sizeof(T);
    return {};
  }
  std::expected<void, BinReadError> put_f32(float value) { return put_le(std::bit_cast<std::uint32_t>(value)); }

 private:
  std::span<std::byte> window_;
  std::uint64_t pos_ = 0;
};

// The Located frame "While parsing field '<name>' in <type>" at the field's
// declaration.
inline ContextFrame located_frame(std::string_view type_name, const tarnwick_common::FieldSite& site) {
  return ContextFrame::Located{
      "While parsing field '" + std::string(site.name) + "' in " + std::string(type_name),
      site.where.file_name(),
      static_cast<std::uint32_t>(site.where.line()),
      std::nullopt,
  };
}

// Reads one scalar field of `Record` (an unsigned integer, or a float carried
// as its bit pattern); on failure adds the field's frame.
template <class Record, class T>
std::expected<void, BinReadError> read_field(ByteReader& r, T& out, const tarnwick_common::FieldSite& site) {
  auto value = [&]() -> std::expected<T, BinReadError> {
    if constexpr (std::is_same_v<T, float>)
      return r.read_f32();
    else if constexpr (std::is_same_v<T, double>)
      return r.read_f64();
    else
      return r.template read_le<T>();
  }();
  if (!value) return std::unexpected(add_context(std::move(value).error(), located_frame(Record::TYPE_NAME, site)));
  out = *value;
  return {};
}

// Reads one nested-record field of `Record` with `read` (which rewinds on its
// own failure); on failure adds the field's frame after the nested ones.
template <class Record, class T, class Read>
std::expected<void, BinReadError> read_record_field(ByteReader& r, T& out, const tarnwick_common::FieldSite& site,
                                                    Read&& read) {
  auto value = std::forward<Read>(read)(r);
  if (!value) return std::unexpected(add_context(std::move(value).error(), located_frame(Record::TYPE_NAME, site)));
  out = std::move(*value);
  return {};
}

}  // namespace tarnwick_dat

// Reads field `name` of `record` from `reader` in the enclosing function
// (which returns std::expected<_, BinReadError>), or returns the field's error.
#define TW_READ_FIELD(reader, record, name)                                                            \
  TW_RETURN_IF_ERROR(::tarnwick_dat::read_field<std::remove_cvref_t<decltype(record)>>(               \
      reader, record.name, std::remove_cvref_t<decltype(record)>::name##_site))

// Same for a field that is itself a record, read with `read_fn`.
#define TW_READ_RECORD_FIELD(reader, record, name, read_fn)                                            \
  TW_RETURN_IF_ERROR(::tarnwick_dat::read_record_field<std::remove_cvref_t<decltype(record)>>(        \
      reader, record.name, std::remove_cvref_t<decltype(record)>::name##_site, read_fn))
