// Compacting an archive: a fresh file holding exactly an open archive's
// entries (their stored bytes as they are, flags, timestamps and versions),
// the directory a balanced B-tree in the blocks right after the header area,
// then every content in ascending id order, each chain in consecutive blocks,
// and no free or unreachable block. Contents are read and written one at a
// time: memory is the largest entry's stored bytes and a megabyte of writes,
// and, for a CompactSource held in memory, the archive's bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "tarnwick_dat/block_map.hpp"
#include "tarnwick_dat/error.hpp"
#include "tarnwick_dat/export.hpp"
#include "tarnwick_dat/lib.hpp"

namespace tarnwick_dat {

namespace writer {
class File;
}
class ArchiveImage;

// The archive's one-writer lock, held without reading the archive (a
// DatWriter reads its whole directory and every chain when it opens): while
// it is held no DatWriter opens the archive, so none commits a change that a
// compacted copy renamed over it would lose.
class TARNWICK_DAT_EXPORT WriterLock {
 public:
  // Fails as DatWriter::open does before reading: PathError for a path that
  // cannot be opened for writing, Other "another writer holds the archive".
  static std::expected<WriterLock, DatError> take(const std::filesystem::path& path);
  WriterLock(WriterLock&&) noexcept;
  WriterLock& operator=(WriterLock&&) noexcept;
  ~WriterLock();

 private:
  TARNWICK_DAT_NO_EXPORT explicit WriterLock(std::unique_ptr<writer::File> file);
  std::unique_ptr<writer::File> file_;
};

// Why compacting failed: the entry whose stored bytes could not be read, or
// nothing for a failure of the new file itself (creating, writing, syncing,
// or an archive that would outgrow its 32-bit offsets).
struct TARNWICK_DAT_EXPORT CompactFailure {
  std::optional<std::uint32_t> id;
  DatError error;
};

// Writes the compacted copy of `source` to a new file at `path`, which must
// not exist (it appears under that name whole, as DatWriter::create makes
// archives), and syncs it. On failure the new file is removed. The caller
// renames it over the old archive to compact in place.
TARNWICK_DAT_EXPORT std::expected<void, CompactFailure> write_compacted(const DatDatabase& source, const std::filesystem::path& path);

// An archive about to be compacted, mapped in one pass over its bytes. An
// archive of at most 256 MiB is read whole into memory, a megabyte per
// positioned read, and mapped, indexed and copied from there: compacting it
// reads the file once, in large reads, however its chains are scattered.
// A longer archive is mapped, indexed and copied from the file, block by
// block, its memory bounded as write_compacted's. The map is the one
// archive_layout gives and the index the one DatDatabase::open gives for the
// same bytes, whichever way they are read.
class TARNWICK_DAT_EXPORT CompactSource {
 public:
  // Maps the archive at `path`. Fails as archive_layout does, and with Io
  // "failed to fill whole buffer" or Other when the file changes length
  // while it is read into memory (a compaction in place holds the writer
  // lock first, so that no writer changes it).
  static std::expected<CompactSource, DatError> map(const std::filesystem::path& path);

  CompactSource(CompactSource&&) noexcept;
  CompactSource& operator=(CompactSource&&) noexcept;
  ~CompactSource();

  const ArchiveLayout& layout() const { return layout_; }
  // Whether the archive's bytes are held in memory.
  bool in_memory() const { return in_memory_; }
  // The archive opened, as DatDatabase::open opens it, from the bytes held
  // (the DatDatabase then reads them: it must not outlive this source) or
  // from the file. Fails as DatDatabase::open does.
  std::expected<DatDatabase, DatError> open() const;
  // Writes the compacted copy of the archive, `db` being what open() gave,
  // as write_compacted does: the contents are copied straight from the bytes
  // held when they are (a chain that cannot be followed there whole is read
  // through `db`, whose reading says why or copes), else read through `db`.
  std::expected<void, CompactFailure> write(const DatDatabase& db, const std::filesystem::path& path) const;
  // The same into the writer's file interface (tests write to a simulated disk).
  TARNWICK_DAT_NO_EXPORT std::expected<void, CompactFailure> write(const DatDatabase& db, writer::File& out) const;

 private:
  friend std::expected<CompactSource, DatError> map_for_compacting(const std::filesystem::path& path,
                                                                   std::uint64_t image_bound);
  CompactSource(std::filesystem::path path, ArchiveLayout layout, std::unique_ptr<ArchiveImage> image);
  std::filesystem::path path_;
  ArchiveLayout layout_;
  std::unique_ptr<ArchiveImage> image_;  // the archive's bytes when in_memory_
  bool in_memory_ = false;
};

}  // namespace tarnwick_dat
