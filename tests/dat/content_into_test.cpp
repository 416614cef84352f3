// Reading into a buffer of the caller's (get_file_into, read_file_data_into):
// the bytes and errors of get_file and read_file_data over the reference
// archive and every hostile archive, nothing written past the content, and a
// buffer too small for the content refused with the plain call's error first
// and the buffer left as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <variant>

#include "archive_writer/archive_writer.hpp"
#include "archive_writer/hostile_archives.hpp"
#include "reference_archive/reference_archive.hpp"
#include "support/bytes.hpp"
#include "support/temp_file.hpp"
#include "tarnwick_dat/lib.hpp"
#include "tarnwick_dat/utils.hpp"

namespace tarnwick_dat {
namespace {

using tarnwick_test::bytes;
using tarnwick_test::bytes_of;
using tarnwick_test::cat;
using tarnwick_test::le32;
using tarnwick_test::TempDir;

constexpr std::byte GUARD{0xA5};
constexpr std::size_t GUARD_BYTES = 24;

// A buffer of `room` bytes followed by guard bytes, all set to GUARD.
struct Room {
  explicit Room(std::size_t n) : bytes(n + GUARD_BYTES, GUARD), room(n) {}
  std::span<std::byte> span() { return std::span(bytes).first(room); }
  bool guard_intact() const {
    return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(room), bytes.end(),
                       [](std::byte b) { return b == GUARD; });
  }
  bool untouched() const {
    return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == GUARD; });
  }
  Bytes first(std::size_t n) const { return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)); }
  Bytes bytes;
  std::size_t room;
};

// The outcome of a read as one comparable line: the bytes, or the error's line.
std::string outcome(const std::expected<Bytes, DatError>& r) {
  if (!r) return "error " + r.error().plain_line();
  return "ok " + std::to_string(r->size()) + " " + std::string(reinterpret_cast<const char*>(r->data()), r->size());
}

// Both reads into a buffer of `room` bytes, as outcome() lines.
std::string get_file_into_outcome(const DatDatabase& db, const DatFileEntry& e, std::size_t room) {
  Room out(room);
  const auto n = db.get_file_into(e, out.span());
  EXPECT_TRUE(out.guard_intact()) << "0x" << hex8(e.id);
  if (!n) return "error " + n.error().plain_line();
  return outcome(out.first(*n));
}

std::string read_file_data_into_outcome(const DatDatabase& db, const DatFileEntry& e, std::size_t room) {
  Room out(room);
  const auto r = db.read_file_data_into(e.offset, e.size, out.span());
  EXPECT_TRUE(out.guard_intact()) << "0x" << hex8(e.id);
  if (!r) return "error " + r.error().plain_line();
  return outcome(out.first(e.size));
}

// Every entry of `db` read into a buffer of the content's size (or, for a
// content that cannot be read, of the most it could hold, up to CAP) and one
// of eight bytes more: as get_file and read_file_data give it.
constexpr std::uint64_t CAP = std::uint64_t{1} << 20;

void expect_reads_into_match(const DatDatabase& db) {
  for (const DatFileEntry& e : db.entries()) {
    SCOPED_TRACE(testing::Message() << "0x" << hex8(e.id));
    const auto content = db.get_file(e);
    const std::uint64_t claimed = e.is_compressed() ? lrs_max_output(e.size) : e.size;
    const std::size_t room = content ? content->size() : static_cast<std::size_t>(std::min(claimed, CAP));
    EXPECT_EQ(get_file_into_outcome(db, e, room), outcome(content));
    EXPECT_EQ(get_file_into_outcome(db, e, room + 8), outcome(content));
    const auto stored = db.read_file_data(e.offset, e.size);
    if (stored || e.size <= CAP) {
      EXPECT_EQ(read_file_data_into_outcome(db, e, e.size), outcome(stored));
    }
  }
}

TEST(ContentInto, ReferenceArchiveGivesWhatGetFileGives) {
  const Bytes image = tarnwick_tools::generate_reference_archive();
  TempDir dir;
  const auto path = dir.write("client_portal.dat", image);
  auto from_file = DatDatabase::open(path);
  ASSERT_TRUE(from_file.has_value()) << from_file.error().plain_line();
  expect_reads_into_match(*from_file);
  auto from_memory = DatDatabase::open_memory(image);
  ASSERT_TRUE(from_memory.has_value());
  expect_reads_into_match(*from_memory);

  // Too small by one byte, on a sample of the entries: refused, the buffer as it was.
  std::size_t k = 0;
  for (const DatFileEntry& e : from_file->entries()) {
    if (k++ % 97 != 0) continue;
    const auto content = from_file->get_file(e);
    ASSERT_TRUE(content.has_value());
    if (content->empty()) continue;
    Room out(content->size() - 1);
    const auto n = from_file->get_file_into(e, out.span());
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().plain_line(), "Other error: the content of 0x" + hex8(e.id) + " is " +
                                          std::to_string(content->size()) + " bytes, the buffer " +
                                          std::to_string(content->size() - 1));
    EXPECT_TRUE(out.untouched());
  }
}

TEST(ContentInto, EveryHostileArchiveGivesWhatGetFileGives) {
  TempDir dir;
  for (const auto& hostile : tarnwick_tools::hostile_archives()) {
    SCOPED_TRACE(hostile.name);
    const tarnwick_tools::ArchiveFile file = hostile.build();
    const auto path = dir.path() / (hostile.name + ".dat");
    tarnwick_tools::write_archive_file(file, path);
    if (auto db = DatDatabase::open(path)) expect_reads_into_match(*db);
    if (file.length == 0) {
      if (auto db = DatDatabase::open_memory(file.bytes)) expect_reads_into_match(*db);
    }
    std::filesystem::remove(path);
  }
}

// A small archive: a plain entry over several blocks, a compressed one, one
// whose stream ends before its declared size, an empty one, and one whose
// chain runs past the end of the file.
class SmallArchive : public testing::Test {
 protected:
  static constexpr std::uint32_t PLAIN = 0x01000001;
  static constexpr std::uint32_t SQUEEZED = 0x01000002;
  static constexpr std::uint32_t SHORT_STREAM = 0x01000003;
  static constexpr std::uint32_t EMPTY = 0x01000004;
  static constexpr std::uint32_t BROKEN = 0x01000005;

  void SetUp() override {
    tarnwick_tools::ArchiveOptions options;
    options.block_size = 64;
    tarnwick_tools::ArchiveBuilder builder(options);
    builder.add_file(PLAIN, bytes_of(std::string(300, 'p')));
    builder.add_file(SQUEEZED, bytes_of(std::string(500, 's')), true);
    builder.add_file(EMPTY, {});
    Bytes image = builder.build();
    // Entries laid over the file by hand: a stream declaring 100 bytes that
    // yields 6 (three literals, then a back-reference of 3), and a chain
    // reaching past the end.
    const Bytes stream = cat({le32(100), bytes({0x10, 'a', 'b', 'c', 3, 1})});
    const std::uint32_t at = static_cast<std::uint32_t>(image.size());
    const Bytes block = cat({le32(0), stream});
    image.insert(image.end(), block.begin(), block.end());
    image_ = image;
    auto db = DatDatabase::open_memory(image_);
    ASSERT_TRUE(db.has_value()) << db.error().plain_line();
    db_.emplace(std::move(*db));
    short_stream_ = DatFileEntry{};
    short_stream_.bit_flags = 1;
    short_stream_.id = SHORT_STREAM;
    short_stream_.offset = at;
    short_stream_.size = static_cast<std::uint32_t>(stream.size());
    broken_ = DatFileEntry{};
    broken_.id = BROKEN;
    broken_.offset = at;
    broken_.size = static_cast<std::uint32_t>(image_.size() - at);  // the link and the stream: 4 bytes too many
  }

  Bytes image_;
  std::optional<DatDatabase> db_;
  DatFileEntry short_stream_;
  DatFileEntry broken_;
};

TEST_F(SmallArchive, BuffersOfEverySizeAroundTheContent) {
  struct Case {
    std::uint32_t id;
    std::size_t content;
  };
  for (const Case c : {Case{PLAIN, 300}, Case{SQUEEZED, 500}, Case{EMPTY, 0}}) {
    const Bytes content = *db_->get_file(c.id);
    ASSERT_EQ(content.size(), c.content);
    for (std::size_t room = c.content == 0 ? 0 : c.content - 2; room <= c.content + 2; ++room) {
      SCOPED_TRACE(testing::Message() << "0x" << hex8(c.id) << " room " << room);
      Room out(room);
      const auto n = db_->get_file_into(c.id, out.span());
      EXPECT_TRUE(out.guard_intact());
      if (room >= c.content) {
        ASSERT_TRUE(n.has_value()) << n.error().plain_line();
        EXPECT_EQ(*n, c.content);
        EXPECT_EQ(out.first(*n), content);
      } else {
        ASSERT_FALSE(n.has_value());
        EXPECT_EQ(n.error().plain_line(), "Other error: the content of 0x" + hex8(c.id) + " is " +
                                              std::to_string(c.content) + " bytes, the buffer " + std::to_string(room));
        EXPECT_TRUE(std::holds_alternative<DatError::Other>(n.error().variant()));
        EXPECT_TRUE(out.untouched());
      }
    }
  }
}

TEST_F(SmallArchive, StreamEndingEarlyFitsABufferSmallerThanItsDeclaredSize) {
  const Bytes content = *db_->get_file(short_stream_);
  ASSERT_EQ(content, bytes_of("abcabc"));
  for (const std::size_t room : {std::size_t{100}, std::size_t{50}, std::size_t{6}}) {
    Room out(room);
    const auto n = db_->get_file_into(short_stream_, out.span());
    ASSERT_TRUE(n.has_value()) << room;
    EXPECT_EQ(out.first(*n), content);
    EXPECT_TRUE(out.guard_intact());
  }
  Room out(5);
  const auto n = db_->get_file_into(short_stream_, out.span());
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().plain_line(),
            "Other error: the content of 0x" + hex8(SHORT_STREAM) + " is 6 bytes, the buffer 5");
  EXPECT_TRUE(out.untouched());
}

TEST_F(SmallArchive, TheReadsErrorComesBeforeATooSmallBuffer) {
  const auto expected = db_->get_file(broken_);
  ASSERT_FALSE(expected.has_value());
  for (const std::size_t room : {std::size_t{0}, std::size_t{3}, std::size_t{broken_.size}}) {
    Room out(room);
    const auto n = db_->get_file_into(broken_, out.span());
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().plain_line(), expected.error().plain_line()) << room;
    const auto r = db_->read_file_data_into(broken_.offset, broken_.size, out.span());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().plain_line(), expected.error().plain_line()) << room;
  }
  Room out(4);
  const auto missing = db_->get_file_into(0x7F000000, out.span());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().plain_line(), "File ID 7F000000 not found in provider");
}

TEST_F(SmallArchive, StoredBytesIntoABufferTooSmall) {
  const DatFileEntry e = *db_->entry(PLAIN);
  Room out(e.size - 1);
  const auto r = db_->read_file_data_into(e.offset, e.size, out.span());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().plain_line(),
            "Other error: 300 bytes at offset 0x" + hex8(e.offset) + " do not fit a buffer of 299");
  EXPECT_TRUE(out.untouched());
}

}  // namespace
}  // namespace tarnwick_dat
