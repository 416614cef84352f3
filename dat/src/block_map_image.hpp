// The block map made from the archive's bytes held in memory. An archive of
// at most a bound is read whole, a megabyte per positioned read, and mapped
// from there: one pass over the file in large reads, whatever the order of
// its blocks, where following its chains in the file costs a read per block
// that a chain jumps to. A longer archive is mapped from the file, its memory
// that of the map alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include "tarnwick_dat/binary.hpp"
#include "tarnwick_dat/block_map.hpp"
#include "tarnwick_dat/error.hpp"

namespace tarnwick_dat {

// Archives up to this length are read whole into memory to be mapped.
inline constexpr std::uint64_t ARCHIVE_IMAGE_BOUND = std::uint64_t{256} << 20;

// Bytes per positioned read of the image.
inline constexpr std::size_t IMAGE_READ = std::size_t{1} << 20;

// Memory for an archive's image: fresh anonymous pages, asked for as huge
// pages where the system gives them (the image is written once, and a fault
// per 4 KiB page can cost more than reading the file), released with it.
class ArchiveImage {
 public:
  ArchiveImage() = default;
  // `size` bytes, their contents undefined until written; Io (ENOMEM) when
  // the system has no room for them.
  static std::expected<ArchiveImage, DatError> allocate(std::uint64_t size);
  ArchiveImage(ArchiveImage&& other) noexcept;
  ArchiveImage& operator=(ArchiveImage&& other) noexcept;
  ArchiveImage(const ArchiveImage&) = delete;
  ArchiveImage& operator=(const ArchiveImage&) = delete;
  ~ArchiveImage();

  std::span<std::byte> bytes() { return {data_, size_}; }
  std::span<const std::byte> bytes() const { return {data_, size_}; }

 private:
  void* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

// The `length` bytes of the file `fd` from offset 0, exactly what it holds:
// Io "failed to fill whole buffer" when the file ends before `length` (it
// shrank), Other when it has another length once read (it grew or shrank
// while it was read).
std::expected<ArchiveImage, DatError> read_archive_image(int fd, std::uint64_t length);
// read_archive_image of a file whose `header` was read before: the image must
// hold that header, so that what was decided from it and everything read from
// the image come from one state of the file; Other "the archive changed while
// it was read" otherwise.
std::expected<ArchiveImage, DatError> read_archive_image(int fd, std::uint64_t length, const DatHeader& header);

// archive_layout of `path`, the archive read whole into `image` and mapped
// from it when it is at most `image_bound` bytes long (`image` is left empty
// otherwise, the map made from the file). The layout is the one mapping the
// file gives for the same bytes; the errors are archive_layout's, and
// read_archive_image's for a file that changes while it is read.
std::expected<ArchiveLayout, DatError> archive_layout(const std::filesystem::path& path, std::uint64_t image_bound,
                                                      ArchiveImage& image);

}  // namespace tarnwick_dat
