// The open archive: opening (the header, then the directory walked into the
// index), lookups in the index, and fetching content by id. The records are
// in records.cpp, the walk in walk.cpp, the index in index.cpp, chain reads
// in chain.cpp, and the overlap finder in overlaps.cpp.
#include "tarnwick_dat/lib.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "block_map_image.hpp"
#include "chain.hpp"
#include "file.hpp"
#include "header_input.hpp"
#include "index.hpp"
#include "tarnwick_dat/utils.hpp"
#include "walk.hpp"

namespace tarnwick_dat {
namespace {

// Closes the descriptor when an open fails part way.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Past 4 GiB a file holds more than the format's 32-bit offsets reach (only a
// last block's run can go on there): open_in_memory reads such a file in place
// rather than copying it whole.
constexpr std::uint64_t IN_MEMORY_BOUND = std::uint64_t{1} << 32;

// The failure of a read into a buffer of `room` bytes that `n` bytes do not fit.
DatError too_small(std::uint32_t id, std::uint64_t n, std::size_t room) {
  return DatError::Other{"the content of 0x" + hex8(id) + " is " + std::to_string(n) + " bytes, the buffer " +
                         std::to_string(room)};
}

}  // namespace

DatDatabase::DatDatabase(int fd, std::span<const std::byte> memory, std::optional<std::uint64_t> length,
                         DatHeader header)
    : fd_(fd), memory_(memory), length_(length), header_(std::move(header)) {}

DatDatabase::DatDatabase(DatDatabase&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      memory_(other.memory_),
      owned_(std::move(other.owned_)),
      length_(other.length_),
      header_(std::move(other.header_)),
      entries_(std::move(other.entries_)),
      slots_(std::move(other.slots_)) {}

DatDatabase& DatDatabase::operator=(DatDatabase&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    memory_ = other.memory_;
    owned_ = std::move(other.owned_);
    length_ = other.length_;
    header_ = std::move(other.header_);
    entries_ = std::move(other.entries_);
    slots_ = std::move(other.slots_);
  }
  return *this;
}

DatDatabase::~DatDatabase() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<DatDatabase, DatError> DatDatabase::open(const std::filesystem::path& path) {
  return open_file(path, false);
}

std::expected<DatDatabase, DatError> DatDatabase::open_in_memory(const std::filesystem::path& path) {
  return open_file(path, true);
}

std::expected<DatDatabase, DatError> DatDatabase::open_memory(std::span<const std::byte> bytes) {
  ByteReader reader(bytes);
  reader.seek(HEADER_OFFSET);
  TW_ASSIGN_OR_RETURN(DatHeader header, DatHeader::read(reader));
  DatDatabase db(-1, bytes, bytes.size(), std::move(header));
  TW_RETURN_IF_ERROR(db.build_index());
  return db;
}

std::expected<DatDatabase, DatError> DatDatabase::open_file(const std::filesystem::path& path, bool read_whole) {
  auto fd = file::open_read_only(path);
  if (!fd) return std::unexpected(DatError::PathError{path, fd.error()});
  FdGuard guard{*fd};

  // The header comes from the file first, so that a file that is no archive
  // is never read whole.
  const file::SequentialReader reader(*fd);
  TW_RETURN_IF_ERROR(reader.seek(HEADER_OFFSET));
  TW_ASSIGN_OR_RETURN(DatHeader header, read_header(reader));

  // A regular file or a block device has a length that bounds what a chain
  // can hold; a FIFO or a character device has none, and is read in place.
  const std::optional<std::uint64_t> length = file::archive_length(*fd);
  if (!read_whole || !length || *length > IN_MEMORY_BOUND) {
    DatDatabase db(guard.release(), {}, length, std::move(header));
    TW_RETURN_IF_ERROR(db.build_index());
    return db;
  }

  TW_ASSIGN_OR_RETURN(ArchiveImage read, read_archive_image(*fd, *length, header));
  auto image = std::make_shared<const ArchiveImage>(std::move(read));
  const std::span<const std::byte> bytes = image->bytes();
  DatDatabase db(-1, bytes, bytes.size(), std::move(header));
  db.owned_ = std::move(image);
  TW_RETURN_IF_ERROR(db.build_index());
  return db;
}

std::expected<void, DatError> DatDatabase::build_index() {
  chain::BlockReader reader(fd_, memory_, length_);
  TW_ASSIGN_OR_RETURN(WalkedDirectory walked, walk_directory(reader, header_.block_size, header_.root_offset));
  entries_ = index_entries(std::move(walked));
  slots_ = hash_positions(entries_);
  return {};
}

std::span<const DatFileEntry> DatDatabase::entries_with_prefix(std::uint8_t prefix) const {
  const auto first_at_or_above = [this](std::uint64_t id) {
    return std::lower_bound(entries_.begin(), entries_.end(), id,
                            [](const DatFileEntry& e, std::uint64_t key) { return e.id < key; });
  };
  const auto first = first_at_or_above(std::uint64_t{prefix} << 24);
  const auto last = first_at_or_above((std::uint64_t{prefix} + 1) << 24);
  return {first, last};
}

std::optional<DatFileEntry> DatDatabase::entry(std::uint32_t id) const {
  if (const DatFileEntry* found = find_entry(entries_, slots_, id)) return *found;
  return std::nullopt;
}

std::optional<std::uint64_t> DatDatabase::length() const { return length_; }

std::expected<std::uint32_t, DatError> DatDatabase::declared_size(const DatFileEntry& entry) const {
  if (!entry.is_compressed() || entry.size < 4) return entry.size;
  // The first bytes a chain assembles do not depend on how many are asked for.
  TW_ASSIGN_OR_RETURN(const Bytes head, read_file_data(entry.offset, 4));
  return lrs_declared_size(head);
}

std::expected<Bytes, DatError> DatDatabase::read_file_data(std::uint32_t offset, std::uint32_t size) const {
  chain::BlockReader reader(fd_, memory_, length_);
  Bytes bytes;
  TW_RETURN_IF_ERROR(chain::read_content(reader, header_.block_size, offset, size, bytes));
  return bytes;
}

Bytes content_from_stored(const DatFileEntry& entry, Bytes stored) {
  if (entry.is_compressed()) return decompress_lrs(stored);
  return stored;
}

std::expected<Bytes, DatError> DatDatabase::get_file(std::uint32_t id) const {
  const DatFileEntry* found = find_entry(entries_, slots_, id);
  if (found == nullptr) return std::unexpected(DatError::NotFound{id});
  return get_file(*found);
}

std::expected<Bytes, DatError> DatDatabase::get_file(const DatFileEntry& entry) const {
  TW_ASSIGN_OR_RETURN(Bytes stored, read_file_data(entry.offset, entry.size));
  return content_from_stored(entry, std::move(stored));
}

std::expected<void, DatError> DatDatabase::read_file_data_into(std::uint32_t offset, std::uint32_t size,
                                                               std::span<std::byte> out) const {
  if (out.size() < size) {
    TW_RETURN_IF_ERROR(read_file_data(offset, size));
    return std::unexpected(DatError::Other{std::to_string(size) + " bytes at offset 0x" + hex8(offset) +
                                           " do not fit a buffer of " + std::to_string(out.size())});
  }
  chain::BlockReader reader(fd_, memory_, length_);
  return chain::read_content(reader, header_.block_size, offset, size, out);
}

std::expected<std::size_t, DatError> DatDatabase::get_file_into(std::uint32_t id, std::span<std::byte> out) const {
  const DatFileEntry* found = find_entry(entries_, slots_, id);
  if (found == nullptr) return std::unexpected(DatError::NotFound{id});
  return get_file_into(*found, out);
}

std::expected<std::size_t, DatError> DatDatabase::get_file_into(const DatFileEntry& entry,
                                                                std::span<std::byte> out) const {
  if (!entry.is_compressed()) {
    if (out.size() < entry.size) {
      TW_RETURN_IF_ERROR(read_file_data(entry.offset, entry.size));
      return std::unexpected(too_small(entry.id, entry.size, out.size()));
    }
    TW_RETURN_IF_ERROR(read_file_data_into(entry.offset, entry.size, out));
    return entry.size;
  }
  TW_ASSIGN_OR_RETURN(const Bytes stored, read_file_data(entry.offset, entry.size));
  if (out.size() >= lrs_output_bound(stored)) return decompress_lrs_into(stored, out);
  // The stream may end before filling `out`: only decoding tells.
  const Bytes content = decompress_lrs(stored);
  if (content.size() > out.size()) return std::unexpected(too_small(entry.id, content.size(), out.size()));
  if (!content.empty()) std::memcpy(out.data(), content.data(), content.size());
  return content.size();
}

}  // namespace tarnwick_dat
