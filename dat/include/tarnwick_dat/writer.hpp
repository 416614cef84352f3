// Writing archives: transactions that add, replace and remove files. A commit
// writes its new blocks only where the committed state does not reach, syncs
// them, then flips the header in one write inside one sector and syncs again,
// so a crash at any moment leaves the archive as it was before the commit or
// as it is after it, and a reader that opened before keeps its snapshot.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "tarnwick_dat/binary.hpp"
#include "tarnwick_dat/error.hpp"
#include "tarnwick_dat/export.hpp"
#include "tarnwick_dat/lib.hpp"

namespace tarnwick_dat {

namespace writer {
class File;
}

// The message of the Other error that refuses a second writer while the first
// holds the archive: the one failure a caller may wait out and try again.
inline constexpr std::string_view WRITER_BUSY = "another writer holds the archive";

// Whether `error` is that refusal.
TARNWICK_DAT_EXPORT bool is_writer_busy(const DatError& error);

// How a writer is opened.
struct TARNWICK_DAT_EXPORT WriterOptions {
  // When another writer holds the archive: wait for it to close (true), or
  // fail at once with "Other error: another writer holds the archive" (false).
  bool wait_for_lock = false;
};

// A new archive: its block size and the header fields it keeps unchanged
// (magic, dataset, subset, the lru fields, master_map_id, the versions and
// version_string); the writer owns block_size, file_size, the free list and
// root_offset.
struct TARNWICK_DAT_EXPORT CreateOptions {
  std::uint32_t block_size = 1024;  // 5 to 16 MiB
  DatHeader kept{};
};

// One file's content as put() stores it.
struct TARNWICK_DAT_EXPORT PutOptions {
  // 0: stored as given (bit 0 of bit_flags clear); 1 (fastest) to 9 (smallest):
  // compressed, unless compression saves no block of the chain.
  int level = 6;
  // Keeps the compressed form even when it saves no block.
  bool force_compressed = false;
  std::uint32_t timestamp = 0;
  std::uint32_t version = 0;
  std::uint32_t flags = 0;  // the entry's bit_flags except bit 0, which the writer sets
};

// The one writer of an archive. An advisory lock keeps a second writer out
// for the writer's whole life; readers are never blocked. put() and remove()
// stage changes; commit() makes them durable all at once, discard() drops
// them. Not for use by several threads at once.
//
// Errors are DatError values with one plain line each (plain_line()): Io for
// a failed system call, Corruption for an archive the writer refuses to change
// (blocks used twice, chains off the block grid or past the end of the file),
// BinRead for a header or node that cannot be read, Other for a busy lock, an
// archive that has outgrown 32-bit offsets, or a writer that must be reopened.
class TARNWICK_DAT_EXPORT DatWriter {
 public:
  // Opens the archive at `path` for writing. Reads its whole directory and
  // follows every chain once, to know which blocks are in use.
  static std::expected<DatWriter, DatError> open(const std::filesystem::path& path, WriterOptions options = {});
  // Creates a new empty archive at `path` (which must not exist; it appears
  // whole or not at all) and opens it for writing.
  static std::expected<DatWriter, DatError> create(const std::filesystem::path& path, CreateOptions options = {});
  // The writer over any File (writer_file.hpp, for tests and other storage).
  static std::expected<DatWriter, DatError> open_file(std::unique_ptr<writer::File> file, WriterOptions options = {});
  // The bytes of a new empty archive: 320 zero bytes and the header.
  static std::expected<Bytes, DatError> empty_archive(const CreateOptions& options);

  DatWriter(DatWriter&&) noexcept;
  DatWriter& operator=(DatWriter&&) noexcept;
  DatWriter(const DatWriter&) = delete;
  DatWriter& operator=(const DatWriter&) = delete;
  ~DatWriter();

  // Stages `content` (as users see it) under `id`, replacing what a file of
  // that id holds. The content's chain is written at once (in large batched
  // writes) into blocks the committed state does not reach, and the writer
  // keeps only the entry, so a transaction's memory follows the number of
  // ids it changes, not its bytes. Fails for a writer that must be reopened,
  // or when a write fails or the archive would outgrow 32-bit offsets (the
  // archive stays as it was committed, and the writer must be reopened).
  std::expected<void, DatError> put(std::uint32_t id, std::span<const std::byte> content, const PutOptions& options = {});
  // Stages the removal of `id`; removing an id that is not there does nothing.
  std::expected<void, DatError> remove(std::uint32_t id);
  // Drops every staged change; the blocks their puts wrote are unused again.
  void discard();
  // Makes every staged change durable: new blocks, fdatasync, the header in one
  // write, fdatasync. On failure nothing staged is applied: the archive stays
  // as it was (a header already written is put back), and the writer must be
  // reopened (a failed sync is never retried).
  std::expected<void, DatError> commit();

  // The committed header and entries (staged changes not included).
  const DatHeader& header() const;
  std::optional<DatFileEntry> entry(std::uint32_t id) const;
  std::size_t size() const;
  // Staged changes not yet committed (the ids changed, each once).
  std::size_t staged() const;

 private:
  struct State;
  explicit DatWriter(std::unique_ptr<State> state);
  // Reads the directory and every chain of the archive behind `file`.
  TARNWICK_DAT_NO_EXPORT static std::expected<std::unique_ptr<State>, DatError> load(
      std::unique_ptr<writer::File> file);
  std::unique_ptr<State> state_;
};

}  // namespace tarnwick_dat
