// Opening archives: the header, block chains, the directory walk, and fetching
// files by id. Every archive is built in the test.
#include "tarnwick_dat/lib.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <map>
#include <string>

#include "archive_writer/archive_writer.hpp"
#include "support/bytes.hpp"
#include "support/temp_file.hpp"

namespace tarnwick_dat {
namespace {

using tarnwick_test::bytes;
using tarnwick_test::bytes_of;
using tarnwick_test::cat;
using tarnwick_test::le32;
using tarnwick_test::TempDir;
using tarnwick_tools::ArchiveImage;
using tarnwick_tools::NodeImage;
using tarnwick_tools::entry;

// The line `frame` points at, read from the repository's sources.
std::string source_line(const ContextFrame& frame) {
  // std::get throws when the frame is of another kind, which fails the calling test.
  const auto& at = std::get<ContextFrame::Located>(frame.variant());
  std::ifstream in(std::string(TARNWICK_SOURCE_DIR) + "/" + at.file);
  std::string line;
  // Lines count from 1: the loop reads at.line lines and leaves the last one in `line`, so 3
  // yields the third. When the source file cannot be opened, `line` stays empty and the caller's
  // search for a TW_FIELD text finds nothing.
  for (std::uint32_t i = 0; i < at.line && std::getline(in, line); ++i) {
  }
  return line;
}

// The outcome of opening the same bytes from a file and from memory must be
// the same: the same error texts, or the same header and index.
void expect_same_open(const std::expected<DatDatabase, DatError>& from_file,
                      const std::expected<DatDatabase, DatError>& from_memory) {
  // A failed ASSERT leaves this helper only; the calling test goes on. The message shows the error
  // of whichever side failed, since only one of them has an error when the two disagree.
  ASSERT_EQ(from_file.has_value(), from_memory.has_value())
      << (from_file ? from_memory.error().debug() : from_file.error().debug());
  if (!from_file) {
    // The display text and the debug text are compared separately, because they are different
    // renderings and one could match while the other differs.
    EXPECT_EQ(from_memory.error().display(), from_file.error().display());
    EXPECT_EQ(from_memory.error().debug(), from_file.error().debug());
    return;
  }
  EXPECT_EQ(from_memory->header(), from_file->header());
  // The entries are compared pairwise in iteration order, so the two opens must agree on order as
  // well as on content.
  EXPECT_TRUE(std::ranges::equal(from_memory->entries(), from_file->entries()));
  EXPECT_EQ(from_memory->length(), from_file->length());
}

// Fixture for archives opened both ways. `open` runs the same image through a file and through
// memory, compares the two results and hands back the one from the file, so a test that goes
// through it checks both routes. Tests about paths call DatDatabase::open themselves, since there
// is no image to hold in memory.
class Archive : public testing::Test {
 protected:
  std::filesystem::path write(const Bytes& image) { return dir_.write("client_portal.dat", image); }
  // Opens `image` from a file, and checks that opening it from memory ends the same way.
  std::expected<DatDatabase, DatError> open(const Bytes& image) {
    // The database from the file is the one returned; the one from memory lives only for the
    // comparison, though its bytes stay in kept_ until the fixture is destroyed.
    auto from_file = DatDatabase::open(write(image));
    expect_same_open(from_file, open_in_memory(image));
    return from_file;
  }
  // Opens a copy of `image` held by the fixture.
  std::expected<DatDatabase, DatError> open_in_memory(const Bytes& image) {
    // Callers often pass a temporary such as img.finish(), which is gone at the end of the call.
    // The copy is held through a unique_ptr, so the Bytes object keeps its address when kept_
    // grows, and it lasts as long as the fixture, beyond any database that is local to a test.
    return DatDatabase::open_memory(*kept_.emplace_back(std::make_unique<Bytes>(image)));
  }

  // Writes `node` into freshly allocated blocks; returns its first block.
  static std::uint32_t add_node(ArchiveImage& img, const NodeImage& node) { return img.add_chain(node.bytes()); }

  TempDir dir_;
  std::vector<std::unique_ptr<Bytes>> kept_;  // bytes behind the archives opened in memory
};

// ---------------------------------------------------------------- header

TEST_F(Archive, HeaderTruncationNamesTheFirstFieldNotReadInFull) {
  // One cut of the header: how many bytes of the image are kept, the field whose read must fail,
  // and the text of the root error under the frame.
  struct Case {
    std::size_t length;
    std::string field;
    std::string inner;
  };
  // The header starts at byte 320 and its integers take 4 bytes each. Length 324 holds magic and
  // nothing of block_size; 355 holds three of the four bytes of root_offset at 352; 395 holds 15
  // of the 16 bytes of version_string at 380. That 16-byte field reports a short read with a text
  // of its own. At 400 the header is complete, so 399 is the longest length that fails here.
  const Case cases[] = {
      {0, "magic", "failed to fill whole buffer"},
      {320, "magic", "failed to fill whole buffer"},
      {323, "magic", "failed to fill whole buffer"},
      {324, "block_size", "failed to fill whole buffer"},
      {355, "root_offset", "failed to fill whole buffer"},
      {379, "game_version", "failed to fill whole buffer"},
      {380, "version_string", "not enough bytes in reader"},
      {395, "version_string", "not enough bytes in reader"},
      {396, "version_minor", "failed to fill whole buffer"},
      {399, "version_minor", "failed to fill whole buffer"},
  };
  ArchiveImage img(1024);
  const Bytes full = img.finish();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    auto db = open(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(c.length)));
    ASSERT_FALSE(db.has_value());
    // get_if gives null for any other kind of error, so the check below can print what came
    // instead of throwing.
    const auto* bin = std::get_if<DatError::BinRead>(&db.error().variant());
    ASSERT_NE(bin, nullptr) << db.error().debug();
    EXPECT_EQ(bin->error.root().display(), c.inner);
    // One failed field adds one frame: nothing above the header read wraps the error again.
    ASSERT_EQ(bin->error.frames().size(), 1u);
    EXPECT_EQ(bin->error.frames()[0].message(), "While parsing field '" + c.field + "' in DatHeader");
  }
}

// The first n bytes of b. n must not exceed b.size(), since the iterator range is not checked.
Bytes first(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

TEST_F(Archive, HeaderFrameRecordsTheFieldsDeclarationAndTheWholeText) {
  // 326 bytes end two bytes into block_size, which occupies 324 to 327, so magic is read in full
  // and block_size is the field that fails.
  auto db = open(first(ArchiveImage(1024).finish(), 326));
  ASSERT_FALSE(db.has_value());
  const BinReadError& chain = std::get<DatError::BinRead>(db.error().variant()).error;
  const auto& at = std::get<ContextFrame::Located>(chain.frames().at(0).variant());
  EXPECT_EQ(at.file, "dat/include/tarnwick_dat/lib.hpp");
  // The recorded line number is looked up in the real source, which ties it to the declaration of
  // block_size. The comparison of the whole text below can then take the number from the frame and
  // still hold when the header file gains or loses lines.
  EXPECT_NE(source_line(chain.frames()[0]).find("TW_FIELD(block_size, "), std::string::npos);
  // Terminal sequences: the first turns bold on, the second returns to normal weight. They nest in
  // the expected text, so some appear twice in a row.
  const std::string b = "\x1b[1m", r = "\x1b[22m";
  EXPECT_EQ(db.error().display(),
            "Binary read error: \n \u257A" + std::string("\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501"
                                                         "\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501") +
                "\u2505 Backtrace \u2505" +
                "\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501"
                "\u2501\u2501\u2501\u2578\n\n 0: " +
                b + b + "Error: failed to fill whole buffer" + r + "\n           " + b +
                "While parsing field 'block_size' in DatHeader" + r + r + "\n     at dat/include/tarnwick_dat/lib.hpp:" +
                std::to_string(at.line) + "\n\n \u257A" + [] {
                  std::string line;
                  // The closing rule is as wide as the opening one: 20 bars, 13 characters for the
                  // title with its two dashes, and 20 bars again make 53.
                  for (int i = 0; i < 53; ++i) line += "\u2501";
                  return line;
                }() + "\u2578\n\n");
}

TEST_F(Archive, EveryHeaderFrameLineHoldsItsField) {
  const Bytes full = ArchiveImage(1024).finish();
  // The names must stand in the order the header is read, because the loop derives each field's
  // offset by adding up the sizes of the ones before it.
  const char* const fields[] = {"magic",     "block_size", "file_size",   "dataset",       "subset",
                                "free_head", "free_tail",  "free_count",  "root_offset",   "new_lru",
                                "old_lru",   "use_lru",    "master_map_id", "engine_version", "game_version",
                                "version_string", "version_minor"};
  std::size_t field_offset = 320;
  // The copy into a std::string is what lets the messages below be joined with +.
  for (const std::string field : fields) {
    SCOPED_TRACE(field);
    // Cut the file one byte into the field.
    auto db = open(first(full, field_offset + 1));
    ASSERT_FALSE(db.has_value());
    const auto& chain = std::get<DatError::BinRead>(db.error().variant()).error;
    ASSERT_EQ(chain.frames().at(0).message(), "While parsing field '" + field + "' in DatHeader");
    EXPECT_NE(source_line(chain.frames()[0]).find("TW_FIELD(" + field + ", "), std::string::npos);
    // version_string takes 16 bytes and the others 4: fifteen integers lead from 320 to 380, the
    // string to 396 and version_minor to 400, the end of the header.
    field_offset += field == "version_string" ? 16 : 4;
  }
}

TEST_F(Archive, FileOfExactlyFourHundredBytesWithNoRootOpensEmpty) {
  ArchiveImage img(1024);
  img.header.magic = 0;  // no value of magic is refused
  img.header.engine_version = 0xFFFFFFFF;
  // The header ends exactly at byte 400, so nothing follows it. With no root there is no node to
  // read, and the open succeeds with an empty index.
  const Bytes image = first(img.finish(), 400);
  auto db = open(image);
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  EXPECT_TRUE(db->files().empty());
  EXPECT_EQ(db->header().block_size, 1024u);
  EXPECT_EQ(db->header().engine_version, 0xFFFFFFFFu);
  EXPECT_EQ(db->header().version_string.size(), 16u);
  auto missing = db->get_file(0x330007DB);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "File ID 330007DB not found in provider");
  // The debug text gives the id in decimal, the display text in hexadecimal: 0x330007DB is
  // 855640027.
  EXPECT_EQ(missing.error().debug(), "NotFound(855640027)");
}

TEST_F(Archive, HeaderFieldsAreReadInOrder) {
  Bytes image(320);
  // Field i is filled with the byte i + 1, so a field read out of place shows up as another
  // field's value: the ninth, root_offset, becomes 0x09090909. These values read the same in
  // either byte order; version_minor, 0xCAFEF00D, is the one that would expose a swap.
  for (std::uint32_t i = 0; i < 15; ++i) image = cat({image, le32(0x01010101u * (i + 1))});
  image = cat({image, bytes_of("version 16 bytes"), le32(0xCAFEF00D)});
  // root_offset is 0x09090909: a 1716-byte root node cannot fit in a 400-byte file.
  auto db = open(image);
  ASSERT_FALSE(db.has_value());
  EXPECT_NE(db.error().display().find("Corruption detected"), std::string::npos) << db.error().display();
  // root_offset is the ninth integer, at 320 + 8 × 4 = 352. Once it is zero there is no directory
  // to walk, and the open accepts the odd values in the other fields.
  std::copy_n(le32(0).begin(), 4, image.begin() + 352);  // root_offset = 0
  db = open(image);
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  const DatHeader& h = db->header();
  EXPECT_EQ(h.magic, 0x01010101u);
  EXPECT_EQ(h.block_size, 0x02020202u);
  EXPECT_EQ(h.free_count, 0x08080808u);
  EXPECT_EQ(h.use_lru, 0x0C0C0C0Cu);
  EXPECT_EQ(h.game_version, 0x0F0F0F0Fu);
  EXPECT_EQ(h.version_string, bytes_of("version 16 bytes"));
  EXPECT_EQ(h.version_minor, 0xCAFEF00Du);
}

TEST_F(Archive, MissingFileIsAPathErrorWithTheCallersPath) {
  // The parent directory is missing too, which gives the same system error as a missing file. The
  // error must carry the path just as the caller wrote it.
  const std::filesystem::path path = dir_.path() / "nowhere" / "client_portal.dat";
  auto db = DatDatabase::open(path);
  ASSERT_FALSE(db.has_value());
  const auto* e = std::get_if<DatError::PathError>(&db.error().variant());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->path, path);
  EXPECT_EQ(e->source.kind(), IoErrorKind::NotFound);
  EXPECT_EQ(db.error().display(),
            "Failed to open file at " + path.string() + ": No such file or directory (os error 2)");
}

TEST_F(Archive, DirectoryFailsReadingTheHeader) {
  // On Linux a directory can be opened for reading and only the read fails. The error therefore
  // comes from the first header field and not as a PathError.
  auto db = DatDatabase::open(dir_.path());
  ASSERT_FALSE(db.has_value());
  const auto& chain = std::get<DatError::BinRead>(db.error().variant()).error;
  EXPECT_EQ(chain.root().display(), "Is a directory (os error 21)");
  EXPECT_EQ(chain.frames().at(0).message(), "While parsing field 'magic' in DatHeader");
}

// Opening a FIFO for reading normally waits until a writer appears, so an open that waited would
// hang this test rather than fail it. The expected error is the one for seeking on something that
// cannot seek, and it comes before any header field is parsed.
TEST_F(Archive, FifoWithoutWriterFailsInsteadOfWaiting) {
  const std::filesystem::path fifo = dir_.path() / "client_portal.dat";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto db = DatDatabase::open(fifo);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().display(), "IO error: Illegal seek (os error 29)");
}

// ---------------------------------------------------------------- block chains

class Chains : public Archive {
 protected:
  // The image opened from a file and from memory, in that order.
  std::vector<DatDatabase> open_both(const ArchiveImage& img) {
    // One image serves both routes, so a difference between the two databases can only come from
    // how they were opened.
    const Bytes image = img.finish();
    std::vector<DatDatabase> out;
    for (const bool in_memory : {false, true}) {
      auto db = in_memory ? open_in_memory(image) : DatDatabase::open(write(image));
      EXPECT_TRUE(db.has_value()) << db.error().debug();
      // ASSERT cannot be used in a function that returns a value. A failed open is recorded by the
      // EXPECT and left out of the result, so the callers' loops simply run over fewer databases.
      if (db) out.push_back(std::move(*db));
    }
    return out;
  }
};

TEST_F(Chains, SizeZeroReturnsNothingWithoutReading) {
  ArchiveImage img(64);
  for (const DatDatabase& db : open_both(img)) {
    // No block can be read at this offset, so success shows that a size of zero returns before the
    // offset is used.
    auto data = db.read_file_data(0xFFFFFFFF, 0);
    ASSERT_TRUE(data.has_value()) << data.error().debug();
    EXPECT_TRUE(data->empty());
  }
}

TEST_F(Chains, ContentAcrossBlocksFollowsTheLinks) {
  ArchiveImage img(64);  // 60 payload bytes per block
  Bytes content(150);
  // The cast keeps the low 8 bits. Since 7 is odd, the values repeat only after 256 bytes, so all
  // 150 differ and a block put in the wrong place cannot go unnoticed.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::byte>(i * 7);
  // Blocks out of order: the chain runs c -> a -> b.
  const auto blocks = img.allocate(3);
  // The 150 bytes split into 60, 60 and 30 over this order, and the read must start at blocks[2],
  // the head of the chain.
  const std::uint32_t order[] = {blocks[2], blocks[0], blocks[1]};
  img.write_chain(order, content);
  for (const DatDatabase& db : open_both(img)) {
    auto data = db.read_file_data(blocks[2], 150);
    ASSERT_TRUE(data.has_value()) << data.error().debug();
    EXPECT_EQ(*data, content);
  }
}

TEST_F(Chains, ReadingStopsOnceSizeBytesAreAssembled) {
  ArchiveImage img(64);
  const auto blocks = img.allocate(1);
  // Seven bytes fit in the 60 of the first block. A reader that followed the link before checking
  // whether it was done would fail here.
  img.put_u32(blocks[0], 0xFFFFFFF0);  // a link that leads nowhere, never followed
  img.put_bytes(blocks[0] + 4, bytes_of("payload"));
  for (const DatDatabase& db : open_both(img)) {
    auto data = db.read_file_data(blocks[0], 7);
    ASSERT_TRUE(data.has_value()) << data.error().debug();
    EXPECT_EQ(*data, bytes_of("payload"));
  }
}

TEST_F(Chains, LastBlockIsReadContiguouslyPastItsEnd) {
  ArchiveImage img(16);  // 12 payload bytes per block
  const auto blocks = img.allocate(3);
  img.put_u32(blocks[0], 0);  // link 0: the last block
  Bytes content(30);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::byte>(0xA0 + i);
  // With 12 payload bytes in the block, 30 bytes starting at offset 4 end at 34, inside the third
  // block. They cover the link words of the two blocks after the first, and those bytes must come
  // back as content.
  img.put_bytes(blocks[0] + 4, content);  // runs over the following blocks
  for (const DatDatabase& db : open_both(img)) {
    auto data = db.read_file_data(blocks[0], 30);
    ASSERT_TRUE(data.has_value()) << data.error().debug();
    EXPECT_EQ(*data, content);
  }
}

TEST_F(Chains, ChainThatLoopsKeepsReturningItsBytes) {
  ArchiveImage img(8);  // 4 payload bytes per block
  const auto blocks = img.allocate(2);
  img.put_u32(blocks[0], blocks[1]);
  img.put_bytes(blocks[0] + 4, bytes_of("abcd"));
  img.put_u32(blocks[1], blocks[0]);  // back to the first block
  img.put_bytes(blocks[1] + 4, bytes_of("efgh"));
  for (const DatDatabase& db : open_both(img)) {
    // 18 bytes take four full visits of 4 bytes, abcd efgh abcd efgh, and then 2 bytes of the
    // first block again. The size is below the archive's length, so the length check does not
    // refuse it.
    auto data = db.read_file_data(blocks[0], 18);
    ASSERT_TRUE(data.has_value()) << data.error().debug();
    EXPECT_EQ(*data, bytes_of("abcdefghabcdefghab"));
  }
}

TEST_F(Chains, FailuresOfTheChain) {
  struct Case {
    const char* name;
    std::uint32_t block_size;
    std::uint32_t offset;  // 0: the fixture's first block
    std::uint32_t link;
    std::uint32_t size;
    std::string error;
  };
  // The size decides which step fails. 100 is more than the 60 bytes of one block, so the link is
  // followed; 8 is not, so only the first block matters. With 200 and link 0, the read starts at
  // 448 + 4 and finds 124 bytes before the end at 576, although 200 passes the check against the
  // archive's length. The two offsets near the top would wrap around to the start of the file if
  // they were added up in 32 bits.
  const Case cases[] = {
      {"first block past the end", 64, 0x00100000, 0, 8, "IO error: failed to fill whole buffer"},
      {"link past the end", 64, 0, 0x00100000, 100, "IO error: failed to fill whole buffer"},
      {"link near the top of the 32-bit range", 64, 0, 0xFFFFFFFE, 100, "IO error: failed to fill whole buffer"},
      {"offset near the top of the 32-bit range", 64, 0xFFFFFFFD, 0, 8, "IO error: failed to fill whole buffer"},
      {"last block runs past the end", 64, 0, 0, 200, "IO error: failed to fill whole buffer"},
      {"block size 4", 4, 0, 0, 8, "Corruption detected: block size 4 leaves no room for block payload"},
      {"block size 0", 0, 0, 0, 8, "Corruption detected: block size 0 leaves no room for block payload"},
      {"size beyond the file", 64, 0, 0, 0xFFFFFFFF,
       "Corruption detected: content of 4294967295 bytes at offset 0x000001C0 exceeds the archive's 576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveImage img(64);
    const auto blocks = img.allocate(2);
    img.put_u32(blocks[0], c.link);
    // The blocks are already allocated at 64, so only the value in the header changes. These
    // archives have no root, which is why even block size 0 opens and the failure waits until
    // content is read.
    img.header.block_size = c.block_size;
    for (const DatDatabase& db : open_both(img)) {
      auto data = db.read_file_data(c.offset != 0 ? c.offset : blocks[0], c.size);
      ASSERT_FALSE(data.has_value());
      EXPECT_EQ(data.error().display(), c.error);
    }
  }
}

// ---------------------------------------------------------------- directory walk

TEST_F(Archive, WalkIsPreOrderAndTheLastVisitedEntryWins) {
  ArchiveImage img(256);
  // Leaves first, so that their parents can point at them.
  NodeImage grandchild;
  // The second argument is the entry's offset, used here only as a mark of which node an entry
  // came from; no content is ever read from it.
  grandchild.entries = {entry(7, 0x70)};
  NodeImage child0;  // inner: its own entry 7 is replaced by the grandchild's
  child0.entries = {entry(7, 0x07), entry(8, 0x08)};
  child0.branches[0] = add_node(img, grandchild);
  NodeImage child1;
  child1.entries = {entry(8, 0x18), entry(9, 0x19)};  // a later subtree replaces 8
  NodeImage root;
  root.entries = {entry(9, 0x09), entry(10, 0x0A), entry(10, 0x1A)};  // slot 2 replaces slot 1
  root.branches[0] = add_node(img, child0);
  root.branches[1] = add_node(img, child1);
  img.header.root_offset = add_node(img, root);

  auto db = open(img.finish());
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  std::map<std::uint32_t, std::uint32_t> offsets;
  for (const auto& [id, e] : db->files()) offsets[id] = e.offset;
  // The root sets 9 to 0x09 and 10 to 0x0A, then 0x1A. child0 sets 7 to 0x07 and 8 to 0x08, and
  // its grandchild turns 7 into 0x70. child1 comes last and turns 8 into 0x18 and 9 into 0x19. A
  // walk that took children before their parent would leave 7 at 0x07.
  const std::map<std::uint32_t, std::uint32_t> expected{{7, 0x70}, {8, 0x18}, {9, 0x19}, {10, 0x1A}};
  EXPECT_EQ(offsets, expected);
  EXPECT_EQ(db->files().at(9).timestamp, 0x5EEDu);
  EXPECT_EQ(db->files().at(9).version, 3u);
}

TEST_F(Archive, LeafIgnoresItsOtherBranchSlots) {
  ArchiveImage img(256);
  // Branch slot 0 stays zero, and that alone makes the node a leaf, whatever the other slots hold.
  NodeImage leaf;
  leaf.entries = {entry(1)};
  leaf.branches[1] = 0xDEAD0000;  // would fail if visited
  leaf.branches[61] = 0xBEEF0000;
  img.header.root_offset = add_node(img, leaf);
  auto db = open(img.finish());
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  EXPECT_EQ(db->files().size(), 1u);
}

TEST_F(Archive, InnerNodeVisitsSlotsZeroToEntryCount) {
  ArchiveImage img(256);
  NodeImage a, c;
  a.entries = {entry(100)};
  c.entries = {entry(102)};
  NodeImage root;
  root.entries = {entry(1), entry(2)};  // entry_count 2: slots 0, 1 and 2
  root.branches[0] = add_node(img, a);
  root.branches[1] = 0;  // skipped, slot 2 still visited
  root.branches[2] = add_node(img, c);
  root.branches[3] = 0xDEAD0000;  // beyond entry_count: ignored
  img.header.root_offset = add_node(img, root);
  auto db = open(img.finish());
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  // Ids 1 and 2 come from the root, 100 from slot 0 and 102 from slot 2. An inner node with n
  // entries has n + 1 branches.
  EXPECT_EQ(db->files().size(), 4u);
  EXPECT_TRUE(db->files().contains(102));

  // With entry_count 0 only slot 0 is visited.
  ArchiveImage img0(256);
  NodeImage only;
  only.entries = {entry(5)};
  NodeImage root0;
  root0.branches[0] = add_node(img0, only);
  root0.branches[1] = 0xDEAD0000;
  img0.header.root_offset = add_node(img0, root0);
  auto db0 = open(img0.finish());
  ASSERT_TRUE(db0.has_value()) << db0.error().debug();
  EXPECT_EQ(db0->files().size(), 1u);
}

TEST_F(Archive, EntryCountAboveSixtyOneFailsAtSlotSixtyOne) {
  for (const std::uint32_t count : {61u, 62u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(count);
    // A block of 2048 bytes holds a whole node, so the chain itself reads without trouble and only
    // the parsing of the entries can fail.
    ArchiveImage img(2048);
    NodeImage leaf;
    for (std::uint32_t i = 0; i < 61; ++i) leaf.entries.push_back(entry(1000 + i));
    // The count is set apart from the 61 entries really stored. With 62 or more, the parser uses
    // up the node after slot 60 and fails on the first field of the next entry, bit_flags; the
    // huge count must end in the same way.
    leaf.entry_count = count;
    img.header.root_offset = add_node(img, leaf);
    auto db = open(img.finish());
    if (count == 61) {
      ASSERT_TRUE(db.has_value()) << db.error().debug();
      EXPECT_EQ(db->files().size(), 61u);
      continue;
    }
    ASSERT_FALSE(db.has_value());
    const auto& chain = std::get<DatError::BinRead>(db.error().variant()).error;
    EXPECT_EQ(chain.root().display(), "failed to fill whole buffer");
    ASSERT_EQ(chain.frames().size(), 1u);
    EXPECT_EQ(chain.frames()[0].message(), "While parsing field 'bit_flags' in DatFileEntry");
    EXPECT_NE(source_line(chain.frames()[0]).find("TW_FIELD(bit_flags, "), std::string::npos);
  }
}

TEST_F(Archive, FirstFailingChildEndsTheWalkUnchanged) {
  ArchiveImage img(256);
  NodeImage bad_count;
  bad_count.entry_count = 62;  // would fail with BinRead if it were reached
  NodeImage root;
  root.entries = {entry(1), entry(2)};
  root.branches[0] = 0x00F00000;  // past the end of the file
  root.branches[1] = add_node(img, bad_count);
  img.header.root_offset = add_node(img, root);
  auto db = open(img.finish());
  ASSERT_FALSE(db.has_value());
  // An Io error belongs to the child in slot 0. Had the walk gone on to slot 1, or visited it
  // first, the error would be a BinRead.
  EXPECT_EQ(db.error().debug(), "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })");
}

TEST_F(Archive, DirectoryThatReachesANodeTwiceIsRefused) {
  struct Case {
    const char* name;
    int loop_slot;  // which node the bad branch points back at: 0 root, 1 child
  };
  for (const Case c : {Case{"child points at the root", 0}, Case{"child points at itself", 1}}) {
    SCOPED_TRACE(c.name);
    ArchiveImage img(256);
    const std::size_t per_node = img.blocks_for(DIRECTORY_NODE_SIZE);
    // Both chains are allocated before either node is written, because each node may hold the
    // offset of the other or its own.
    const auto root_blocks = img.allocate(per_node);
    const auto child_blocks = img.allocate(per_node);
    NodeImage child;
    child.entries = {entry(2)};
    // A nonzero slot 0 also makes the child an inner node, so the walk does follow the branch
    // back.
    child.branches[0] = c.loop_slot == 0 ? root_blocks[0] : child_blocks[0];
    img.write_chain(child_blocks, child.bytes());
    NodeImage root;
    root.entries = {entry(1)};
    root.branches[0] = child_blocks[0];
    img.write_chain(root_blocks, root.bytes());
    img.header.root_offset = root_blocks[0];
    auto db = open(img.finish());
    ASSERT_FALSE(db.has_value());
    const std::uint32_t again = c.loop_slot == 0 ? root_blocks[0] : child_blocks[0];
    EXPECT_EQ(db.error().display(),
              "Corruption detected: directory node at offset 0x" + hex8(again) + " is reached a second time");
  }
}

TEST_F(Archive, DirectoryNeedingMoreNodeBytesThanTheFileIsRefused) {
  // 62 leaves whose chains each start in a block of their own and then share
  // one block that links to itself: every leaf reads 1716 bytes out of a few
  // hundred stored ones. Nodes are never stored on top of one another in a real
  // archive, so the walk stops once the nodes read exceed the file's length.
  ArchiveImage img(64);
  const auto tail = img.allocate(1);
  img.put_u32(tail[0], tail[0]);  // links to itself; zero payload
  NodeImage root;
  // A full set of entries makes the walk visit all the branches, as it takes one more branch than
  // there are entries.
  for (std::uint32_t i = 0; i < NODE_ENTRIES; ++i) root.entries.push_back(entry(i + 1));
  for (std::uint32_t j = 0; j < NODE_BRANCHES; ++j) {
    // Each leaf gets a first block of its own, so no offset is reached twice and the check for
    // repeated nodes stays silent. The 64-byte blocks add up to 448 + 64 + 62 × 64 + 29 × 64 =
    // 6336 bytes, while the root and three leaves already need 4 × 1716 = 6864.
    const auto head = img.allocate(1);
    img.put_u32(head[0], tail[0]);  // payload zero: branch slot 0 is 0, a leaf with no entries
    root.branches[j] = head[0];
  }
  img.header.root_offset = add_node(img, root);
  const Bytes image = img.finish();
  auto db = open(image);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().display(),
            "Corruption detected: directory nodes need more than the archive's " + std::to_string(image.size()) +
                " bytes");
}

TEST_F(Archive, VeryDeepTreeOpensWithoutExhaustingTheStack) {
  // 20,000 levels, each node one block with one child, built bottom-up.
  ArchiveImage img(DIRECTORY_NODE_SIZE + 4);
  std::uint32_t below = 0;
  constexpr std::uint32_t DEPTH = 20000;
  // The levels run from 19999 down to 0, so the leaf is written first and each parent can take the
  // offset of the node made just before it.
  for (std::uint32_t level = DEPTH; level-- > 0;) {
    NodeImage node;
    node.entries = {entry(level)};
    node.entry_count = below == 0 ? 1 : 0;  // inner nodes: entry_count 0, child in slot 0
    node.branches[0] = below;
    below = add_node(img, node);
  }
  // After the loop `below` is the node of level 0, the top of the tree.
  img.header.root_offset = below;
  auto db = open(img.finish());
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  EXPECT_EQ(db->files().size(), 1u);  // only the leaf counts its entry
}

// ---------------------------------------------------------------- fetching files

TEST_F(Archive, GetFileReturnsPlainAndDecompressedContent) {
  // Trees from one entry per node (deep) to full nodes (shallow).
  for (const std::uint32_t per_node : {1u, 3u, 61u}) {
    SCOPED_TRACE(per_node);
    tarnwick_tools::ArchiveOptions options;
    options.block_size = 64;
    options.max_entries_per_node = per_node;
    options.scatter_seed = 99;
    tarnwick_tools::ArchiveBuilder builder(options);
    std::map<std::uint32_t, Bytes> contents;
    // A fixed seed gives the same archive on each run, so a failure can be repeated.
    tarnwick_tools::Rng rng(5);
    for (std::uint32_t i = 0; i < 200; ++i) {
      const std::uint32_t id = 0x33000000u + static_cast<std::uint32_t>(rng.below(5000));
      Bytes content(rng.below(700));
      // Four distinct byte values leave plenty of repetition for the files that are stored
      // compressed.
      for (auto& b : content) b = static_cast<std::byte>(rng.below(4));
      builder.add_file(id, content, i % 3 == 0);
      // With 200 draws from 5000 ids, an id can come up again. The map keeps the last content, so
      // the archive must do so too for the counts and the bytes below to match.
      contents[id] = content;
    }
    auto db = open(builder.build());
    ASSERT_TRUE(db.has_value()) << db.error().debug();
    EXPECT_EQ(db->files().size(), contents.size());
    for (const auto& [id, content] : contents) {
      auto got = db->get_file(id);
      ASSERT_TRUE(got.has_value()) << got.error().debug();
      EXPECT_EQ(*got, content) << hex8(id);
    }
  }
}

TEST_F(Archive, GetFileTakesStoredBytesAsTheyAreWhenNotCompressed) {
  ArchiveImage img(64);
  // Bytes that look like a compressed stream, but bit 0 of bit_flags is clear.
  const Bytes stored = cat({le32(3), bytes({0x00, 'a', 'b', 'c'})});
  NodeImage leaf;
  // Both entries store the same 8 bytes: a length of 3, a zero byte and abc. 0xFFFFFFFE has every
  // bit set except bit 0, so the stream comes back untouched; flag 1 has it decompressed to abc.
  leaf.entries = {entry(1, img.add_chain(stored), 8, 0xFFFFFFFE), entry(2, img.add_chain(stored), 8, 1)};
  img.header.root_offset = add_node(img, leaf);
  auto db = open(img.finish());
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  EXPECT_EQ(*db->get_file(1), stored);
  EXPECT_EQ(*db->get_file(2), bytes_of("abc"));
  // A chain that cannot be read: the read error, unchanged.
  auto absent = db->get_file(3);
  EXPECT_EQ(absent.error().debug(), "NotFound(3)");
}

TEST_F(Archive, UnreadableContentChainIsAnIoError) {
  ArchiveImage img(64);
  NodeImage leaf;
  // Opening reads the directory only, so a bad content offset goes unnoticed until the file is
  // fetched. The size of 16 is within the archive's length, so the fetch passes that check and
  // fails on the read itself.
  leaf.entries = {entry(0x33000001, 0x7FFFFF00, 16)};
  img.header.root_offset = add_node(img, leaf);
  auto db = open(img.finish());
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  auto got = db->get_file(0x33000001);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), "IO error: failed to fill whole buffer");
}

}  // namespace
}  // namespace tarnwick_dat
