// write_compacted into a simulated disk: the image holds every entry's stored
// bytes and fields, the tree is proper and filled, nothing is free; a failing
// write or sync, and an entry whose chain cannot be read, each come back as
// the failure they are. The source mapped from its bytes read into memory and
// mapped from the file come to the same map, index and compacted bytes, or
// the same failure, whatever the file holds; the image is exactly the file's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "archive_writer/archive_writer.hpp"
#include "archive_writer/hostile_archives.hpp"
#include "block_map_image.hpp"
#include "compact_file.hpp"
#include "support/temp_file.hpp"
#include "tarnwick_common/text.hpp"
#include "writer_support.hpp"

namespace tarnwick_test {
namespace {

namespace fs = std::filesystem;
using tarnwick_dat::ArchiveLayout;
using tarnwick_dat::DatDatabase;

Bytes source_image(std::uint32_t files, std::uint32_t block_size) {
  tarnwick_tools::ArchiveOptions options;
  options.block_size = block_size;
  options.scatter_seed = 5;
  options.max_entries_per_node = 4;
  tarnwick_tools::ArchiveBuilder builder(options);
  for (std::uint32_t k = 0; k < files; ++k)
    builder.add_file(0x0A000000 + 5 * k, Bytes(k % 7 == 0 ? 0 : k * 13 % 700 + 1, std::byte{static_cast<unsigned char>(k)}),
                     k % 3 == 0, 100 + k, k % 4);
  return builder.build();
}

TEST(WriteCompacted, HoldsEveryEntryInAProperTreeWithNothingFree) {
  for (const std::uint32_t block_size : {64u, 1024u, 4096u}) {
    SCOPED_TRACE(block_size);
    const Bytes source = source_image(500, block_size);
    const auto db = DatDatabase::open_memory(source);
    ASSERT_TRUE(db.has_value());
    auto disk = std::make_shared<DiskState>();
    SimDisk file(disk);
    ASSERT_TRUE(tarnwick_dat::write_compacted(*db, file).has_value());
    ASSERT_FALSE(disk->log.empty());
    EXPECT_TRUE(disk->log.back().sync);  // synced last, after every write
    const Bytes& image = disk->durable;
    Model model;
    for (const auto& e : db->entries())
      model[e.id] = {db->get_file(e).value(), e.timestamp, e.version, e.bit_flags & ~1u};
    EXPECT_EQ(compare_with_model(image, model), "");
    EXPECT_EQ(check_btree(image), "");
    EXPECT_EQ(check_blocks(image), "");
    const auto out = DatDatabase::open_memory(image);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->header().free_count, 0u);
    EXPECT_EQ(out->header().file_size, image.size());
    for (std::size_t k = 0; k < db->entries().size(); ++k) {
      const auto& was = db->entries()[k];
      const auto& now = out->entries()[k];
      EXPECT_EQ(now.bit_flags, was.bit_flags);
      EXPECT_EQ(out->read_file_data(now.offset, now.size).value(), db->read_file_data(was.offset, was.size).value());
    }
  }
}

TEST(WriteCompacted, AnEmptyArchiveIsItsHeaderArea) {
  const Bytes source = tarnwick_dat::DatWriter::empty_archive({.block_size = 256, .kept = {}}).value();
  const auto db = DatDatabase::open_memory(source);
  ASSERT_TRUE(db.has_value());
  auto disk = std::make_shared<DiskState>();
  SimDisk file(disk);
  ASSERT_TRUE(tarnwick_dat::write_compacted(*db, file).has_value());
  EXPECT_EQ(disk->durable.size(), 512u);  // the header area up to the first block of the grid
  const auto out = DatDatabase::open_memory(disk->durable);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->header().root_offset, 0u);
  EXPECT_TRUE(out->entries().empty());
}

TEST(WriteCompacted, FailuresNameTheEntryOrTheNewFile) {
  const Bytes source = source_image(300, 256);
  const auto db = DatDatabase::open_memory(source);
  ASSERT_TRUE(db.has_value());
  for (const std::size_t fail_at : {0u, 1u}) {  // the one write of under a megabyte, then the sync
    SCOPED_TRACE(fail_at);
    auto disk = std::make_shared<DiskState>();
    disk->fail_at = fail_at;
    SimDisk file(disk);
    const auto done = tarnwick_dat::write_compacted(*db, file);
    ASSERT_FALSE(done.has_value());
    EXPECT_FALSE(done.error().id.has_value());
    EXPECT_EQ(done.error().error.plain_line(), tarnwick_dat::DatError(IoError::from_os(EIO)).plain_line());
  }
  // An entry of several blocks whose first block links past the end of the file.
  const tarnwick_dat::DatFileEntry* long_entry = nullptr;
  for (const auto& e : db->entries())
    if (e.size > 2 * 252) long_entry = &e;
  ASSERT_NE(long_entry, nullptr);
  Bytes broken = source;
  const std::uint32_t past = long_entry->offset + 256 * 100'000;
  for (int k = 0; k < 4; ++k) broken[long_entry->offset + static_cast<std::uint32_t>(k)] = std::byte{static_cast<unsigned char>(past >> (8 * k))};
  const auto broken_db = DatDatabase::open_memory(broken);
  ASSERT_TRUE(broken_db.has_value());
  auto disk = std::make_shared<DiskState>();
  SimDisk file(disk);
  const auto done = tarnwick_dat::write_compacted(*broken_db, file);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().id, long_entry->id);
}

// Compacting the archive at `path` with the source's image bound `bound`, as
// the tool does: mapped, refused when entries share blocks, opened, written.
struct Compacted {
  bool in_memory = false;
  std::optional<ArchiveLayout> layout;
  std::string failure;  // the step that failed and its error
  std::vector<tarnwick_dat::DatFileEntry> entries;
  Bytes bytes;  // the compacted archive
};

Compacted compact_with_bound(const fs::path& path, std::uint64_t bound) {
  Compacted out;
  const auto source = tarnwick_dat::map_for_compacting(path, bound);
  if (!source) {
    out.failure = "map: " + source.error().debug();
    return out;
  }
  out.in_memory = source->in_memory();
  out.layout = source->layout();
  if (source->layout().overlapping) return out;
  const auto db = source->open();
  if (!db) {
    out.failure = "open: " + db.error().debug();
    return out;
  }
  out.entries.assign(db->entries().begin(), db->entries().end());
  auto disk = std::make_shared<DiskState>();
  SimDisk file(disk);
  const auto done = source->write(*db, file);
  if (!done) {
    out.failure = "write " + (done.error().id ? tarnwick_common::hex8(*done.error().id) : std::string("file")) + ": " +
                  done.error().error.debug();
    return out;
  }
  out.bytes = disk->durable;
  return out;
}

void expect_same_layout(const ArchiveLayout& a, const ArchiveLayout& b) {
  EXPECT_TRUE(a.header == b.header);
  EXPECT_EQ(a.length, b.length);
  EXPECT_EQ(a.grid_start, b.grid_start);
  EXPECT_TRUE(a.runs == b.runs);
  const auto totals = [](const tarnwick_dat::BlockTotals& t) {
    return std::vector<std::uint64_t>{t.header, t.directory, t.content, t.free, t.unreachable, t.shared};
  };
  EXPECT_EQ(totals(a.totals), totals(b.totals));
  EXPECT_EQ(a.nodes, b.nodes);
  EXPECT_EQ(a.depth, b.depth);
  EXPECT_EQ(a.entries, b.entries);
  EXPECT_EQ(a.free_blocks, b.free_blocks);
  EXPECT_EQ(a.unreachable_blocks, b.unreachable_blocks);
  EXPECT_EQ(a.problems, b.problems);
  EXPECT_EQ(a.more_problems, b.more_problems);
  EXPECT_EQ(a.overlapping, b.overlapping);
  EXPECT_EQ(a.notes, b.notes);
}

// The archive at `path` compacted from the file (a bound of 0) and from its
// image in memory: the same outcome step by step.
void expect_both_paths_agree(const fs::path& path) {
  const std::uint64_t length = fs::file_size(path);
  ASSERT_LE(length, tarnwick_dat::ARCHIVE_IMAGE_BOUND);
  const Compacted streamed = compact_with_bound(path, 0);
  const Compacted held = compact_with_bound(path, length);
  EXPECT_EQ(held.failure, streamed.failure);
  ASSERT_EQ(held.layout.has_value(), streamed.layout.has_value());
  if (held.layout) {
    EXPECT_FALSE(streamed.in_memory);
    EXPECT_TRUE(held.in_memory);
    expect_same_layout(*held.layout, *streamed.layout);
  }
  EXPECT_TRUE(held.entries == streamed.entries);
  EXPECT_TRUE(held.bytes == streamed.bytes) << "the compacted archives differ";
}

// The contents of the archive held in `bytes` copied from them directly and
// read through its DatDatabase: the same compacted bytes or the same failure,
// whether its entries share blocks or not (write_compacted refuses nothing).
void expect_image_copy_agrees(std::span<const std::byte> bytes) {
  const auto db = DatDatabase::open_memory(bytes);
  if (!db) return;
  std::string failures[2];
  Bytes written[2];
  for (int k = 0; k < 2; ++k) {
    auto disk = std::make_shared<DiskState>();
    SimDisk file(disk);
    const auto done = tarnwick_dat::write_compacted(*db, k == 0 ? std::optional(bytes) : std::nullopt, file);
    if (!done)
      failures[k] = (done.error().id ? tarnwick_common::hex8(*done.error().id) : std::string("file")) + ": " +
                    done.error().error.debug();
    written[k] = disk->durable;
  }
  EXPECT_EQ(failures[0], failures[1]);
  EXPECT_TRUE(written[0] == written[1]) << "the compacted archives differ";
}

Bytes file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return tarnwick_test::bytes_of(std::string(std::istreambuf_iterator<char>(in), {}));
}

fs::path write_file(const fs::path& path, std::span<const std::byte> bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

TEST(CompactSource, FromMemoryAndFromTheFileAgreeOnEveryHostileArchive) {
  const TempDir dir;
  for (const tarnwick_tools::HostileArchive& hostile : tarnwick_tools::hostile_archives()) {
    SCOPED_TRACE(hostile.name);
    const tarnwick_tools::ArchiveFile file = hostile.build();
    // Files past the bound (the sparse ones over 4 GiB) are never held.
    if (std::max<std::uint64_t>(file.length, file.bytes.size()) > tarnwick_dat::ARCHIVE_IMAGE_BOUND) continue;
    const fs::path path = dir.path() / "hostile.dat";
    tarnwick_tools::write_archive_file(file, path);
    expect_both_paths_agree(path);
    expect_image_copy_agrees(file_bytes(path));
  }
}

// Files shorter than their header claims, cut inside the header, the
// directory or a content, and a chain linking past the end of the file.
TEST(CompactSource, FromMemoryAndFromTheFileAgreeOnCutFiles) {
  const TempDir dir;
  const Bytes source = source_image(300, 256);
  const auto db = DatDatabase::open_memory(source);
  ASSERT_TRUE(db.has_value());
  std::vector<Bytes> cases;
  for (const std::size_t length : {std::size_t{0}, std::size_t{100}, tarnwick_dat::HEADER_OFFSET + 10,
                                   std::size_t{db->header().root_offset} + 300, source.size() / 3, source.size() / 2,
                                   source.size() - 1})
    cases.emplace_back(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(length));
  for (const auto& e : db->entries())
    if (e.size > 2 * 252) {
      Bytes broken = source;
      const std::uint32_t past = static_cast<std::uint32_t>(source.size()) + 256 * 3;
      for (int k = 0; k < 4; ++k)
        broken[e.offset + static_cast<std::uint32_t>(k)] = std::byte{static_cast<unsigned char>(past >> (8 * k))};
      cases.push_back(std::move(broken));
      break;
    }
  cases.push_back(source);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE("case " + std::to_string(k) + " of " + std::to_string(cases[k].size()) + " bytes");
    expect_both_paths_agree(write_file(dir.path() / "cut.dat", cases[k]));
    expect_image_copy_agrees(cases[k]);
  }
  // The whole source compacts, from memory, to what write_compacted makes of it.
  const Compacted whole = compact_with_bound(write_file(dir.path() / "whole.dat", source), tarnwick_dat::ARCHIVE_IMAGE_BOUND);
  ASSERT_EQ(whole.failure, "");
  auto disk = std::make_shared<DiskState>();
  SimDisk file(disk);
  ASSERT_TRUE(tarnwick_dat::write_compacted(*db, file).has_value());
  EXPECT_TRUE(whole.bytes == disk->durable);
}

// A chain that loops, copied from the image, takes more steps than the image
// has blocks before its content is whole: the megabyte and more already put
// in the stream (and written) is taken back and the content read through the
// DatDatabase, which copes with loops. The file is mostly padding, so that
// its blocks number fewer than the content's steps.
TEST(WriteCompacted, ALoopingChainCopiedFromTheImageIsTakenBackAndReadAgain) {
  tarnwick_tools::ArchiveImage img(64);
  const auto loop = img.allocate(3);
  for (std::size_t k = 0; k < loop.size(); ++k) {
    img.put_u32(loop[k], loop[(k + 1) % loop.size()]);
    img.put_bytes(loop[k] + 4, Bytes(60, static_cast<std::byte>('a' + k)));
  }
  img.allocate((std::size_t{2} << 20) / 64);
  const auto size = static_cast<std::uint32_t>(img.size());
  img.header.root_offset = img.add_chain(tarnwick_tools::leaf({tarnwick_tools::entry(0x06000001, loop[0], size)}).bytes());
  const Bytes bytes = img.finish();
  ASSERT_LT(bytes.size() / 64 * 60, size) << "the content must outrun the image's blocks";
  const auto db = DatDatabase::open_memory(bytes);
  ASSERT_TRUE(db.has_value());
  auto disk = std::make_shared<DiskState>();
  SimDisk file(disk);
  ASSERT_TRUE(tarnwick_dat::write_compacted(*db, std::optional(std::span<const std::byte>(bytes)), file).has_value());
  const auto out = DatDatabase::open_memory(disk->durable);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->entries().size(), 1u);
  const Bytes content = out->get_file(out->entries()[0]).value();
  ASSERT_EQ(content.size(), size);
  for (std::size_t k = 0; k < content.size(); ++k)
    ASSERT_EQ(content[k], static_cast<std::byte>('a' + k / 60 % 3)) << k;
  expect_image_copy_agrees(bytes);
}

// An archive one byte longer than the bound is read from the file; one as
// long as the bound is held.
TEST(CompactSource, AnArchiveLongerThanTheBoundIsReadFromTheFile) {
  const TempDir dir;
  const fs::path path = write_file(dir.path() / "a.dat", source_image(200, 512));
  const std::uint64_t length = fs::file_size(path);
  const Compacted streamed = compact_with_bound(path, length - 1);
  const Compacted held = compact_with_bound(path, length);
  EXPECT_FALSE(streamed.in_memory);
  EXPECT_TRUE(held.in_memory);
  EXPECT_EQ(streamed.failure, "");
  EXPECT_TRUE(held.bytes == streamed.bytes);
  const auto source = tarnwick_dat::CompactSource::map(path);
  ASSERT_TRUE(source.has_value());
  EXPECT_TRUE(source->in_memory());
  // The public block map is the same whichever way it was made.
  const auto layout = tarnwick_dat::archive_layout(path);
  ASSERT_TRUE(layout.has_value());
  expect_same_layout(*layout, *streamed.layout);
}

// The image holds exactly the file's bytes, read a megabyte at a time; a file
// that ends before the length it was found to have, or that has another
// length once read, gives an error, never a partly filled image.
TEST(ArchiveImage, IsTheFilesBytesOrAnError) {
  const TempDir dir;
  Bytes bytes(tarnwick_dat::IMAGE_READ * 2 + 12345);
  for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<std::byte>(k * 7 + k / 251);
  const fs::path path = write_file(dir.path() / "f", bytes);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto whole = tarnwick_dat::read_archive_image(fd, bytes.size());
  ASSERT_TRUE(whole.has_value()) << whole.error().debug();
  EXPECT_TRUE(std::ranges::equal(std::as_const(*whole).bytes(), bytes));
  // Shrunk: the file ends before the length known.
  const auto shrunk = tarnwick_dat::read_archive_image(fd, bytes.size() + 1);
  ASSERT_FALSE(shrunk.has_value());
  EXPECT_EQ(shrunk.error().debug(), tarnwick_dat::DatError(IoError::fill_whole_buffer()).debug());
  // Grown: the file is longer than the length known.
  const auto grown = tarnwick_dat::read_archive_image(fd, bytes.size() - 1);
  ASSERT_FALSE(grown.has_value());
  EXPECT_EQ(grown.error().debug(),
            tarnwick_dat::DatError(tarnwick_dat::DatError::Other{"the archive changed length while it was read"}).debug());
  ::close(fd);
}

}  // namespace
}  // namespace tarnwick_test
