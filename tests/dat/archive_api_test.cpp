// The archive API beside fetching: the index in id order, one entry by id,
// entries by type prefix, declared sizes, the archive's length, hook type
// names and one-line error texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "archive_writer/archive_writer.hpp"
#include "support/bytes.hpp"
#include "support/temp_file.hpp"
#include "tarnwick_dat/file_type/physics_script.hpp"
#include "tarnwick_dat/file_type/setup_model.hpp"
#include "tarnwick_dat/lib.hpp"

namespace tarnwick_dat {
namespace {

using tarnwick_test::bytes;
using tarnwick_test::cat;
using tarnwick_test::le32;
using tarnwick_test::TempDir;
// The test-side node builder; the library's record is named in full.
using tarnwick_tools::ArchiveImage;
using tarnwick_tools::NodeImage;

// Unnamed fields stay zero. Where no content is read, the offset only serves as a mark that tells
// two entries with one id apart.
DatFileEntry entry(std::uint32_t id, std::uint32_t offset, std::uint32_t size = 0, std::uint32_t flags = 0) {
  DatFileEntry e{};
  e.bit_flags = flags;
  e.id = id;
  e.offset = offset;
  e.size = size;
  return e;
}

// Keeps order and repeats, so one comparison with a vector checks sorting, missing ids and
// duplicates together.
std::vector<std::uint32_t> ids(std::span<const DatFileEntry> entries) {
  std::vector<std::uint32_t> out;
  for (const DatFileEntry& e : entries) out.push_back(e.id);
  return out;
}

// A root whose entries are out of order, and a child that repeats one of its
// ids: the child's entry (visited later) is the one kept.
Bytes unordered_tree() {
  ArchiveImage img(256);
  NodeImage child;
  // Offset 0x2222 here against 0x1111 in the root shows which of the two entries for 0x33000005
  // was kept.
  child.entries = {entry(0x33000005, 0x2222), entry(0xFF000001, 1), entry(0x32000000, 2)};
  NodeImage root;
  root.entries = {entry(0x33000005, 0x1111), entry(0x01000000, 3), entry(0x33000001, 4)};
  // The child goes in first because the root must hold the offset that add_chain() returns for it.
  root.branches[0] = img.add_chain(child.bytes());
  img.header.root_offset = img.add_chain(root.bytes());
  return img.finish();
}

TEST(Index, EntriesComeInIdOrderWithTheLastVisitedKept) {
  const Bytes image = unordered_tree();
  const auto db = DatDatabase::open_memory(image);
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  // Six entries are stored but five ids come out, sorted as unsigned numbers: 0xFF000001 is last,
  // where a signed comparison would put it first.
  EXPECT_EQ(ids(db->entries()),
            (std::vector<std::uint32_t>{0x01000000, 0x32000000, 0x33000001, 0x33000005, 0xFF000001}));
  EXPECT_EQ(db->entries().data(), db->entries().data()) << "the index is viewed, not copied";
  EXPECT_EQ(db->entry(0x33000005)->offset, 0x2222u);
  EXPECT_EQ(db->files().at(0x33000005).offset, 0x2222u);

  std::vector<std::uint32_t> enumerated;
  for (const auto& [id, e] : db->files()) {
    EXPECT_EQ(id, e.id);
    enumerated.push_back(id);
  }
  EXPECT_EQ(enumerated, ids(db->entries()));
}

// Two-level trees: in key order or not, with a repeated id, an empty middle
// slot, a leaf whose later slots hold junk. The index holds each id once, in
// order, the entry visited last (pre-order: a node before its children) kept.
TEST(Index, TwoLevelTreesInAndOutOfKeyOrder) {
  struct Case {
    std::string name;
    std::vector<std::uint32_t> root;
    std::vector<std::vector<std::uint32_t>> children;  // by slot; empty: no child
    std::vector<std::uint32_t> expected_ids;
    std::uint32_t repeated = 0;  // an id whose child entry must win
  };
  // In the last case slot 0 holds 30 and slot 1 holds 10, so walking the tree in key order would
  // give 30, 20, 10, 40, 50; the index has to sort.
  const Case cases[] = {
      {"in key order", {20, 40}, {{10, 11}, {30}, {50}}, {10, 11, 20, 30, 40, 50}},
      {"empty middle slot", {20, 40}, {{10}, {}, {50}}, {10, 20, 40, 50}},
      {"child repeats its parent's id", {20, 40}, {{10}, {40}, {50}}, {10, 20, 40, 50}, 40},
      {"child out of its range", {20, 40}, {{30}, {10}, {50}}, {10, 20, 30, 40, 50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveImage img(512);
    NodeImage root;
    // Root entries are marked 0x100 and child entries 0x200, so the offset tells which one won a
    // repeated id.
    for (std::uint32_t id : c.root) root.entries.push_back(entry(id, 0x100));
    for (std::size_t slot = 0; slot < c.children.size(); ++slot) {
      // Leaves the branch unset, which makes the empty middle slot of the second case.
      if (c.children[slot].empty()) continue;
      NodeImage child;
      for (std::uint32_t id : c.children[slot]) child.entries.push_back(entry(id, 0x200));
      root.branches[slot] = img.add_chain(child.bytes());
    }
    img.header.root_offset = img.add_chain(root.bytes());
    const Bytes image = img.finish();
    const auto db = DatDatabase::open_memory(image);
    ASSERT_TRUE(db.has_value()) << db.error().debug();
    EXPECT_EQ(ids(db->entries()), c.expected_ids);
    // Zero means that the case repeats no id, so 0 itself can't be used as the repeated one.
    if (c.repeated != 0) {
      EXPECT_EQ(db->entry(c.repeated)->offset, 0x200u);
    }
  }

  // A leaf (slot 0 empty) whose slot 1 names a node: that node is not walked.
  ArchiveImage img(512);
  NodeImage stray;
  stray.entries = {entry(5, 0x200)};
  NodeImage leaf;
  leaf.entries = {entry(7, 0x100)};
  // Slot 0 stays unset, which alone makes the node a leaf, so the valid node in slot 1 must be
  // ignored. Finding id 5 would mean that the branch was followed.
  leaf.branches[1] = img.add_chain(stray.bytes());
  img.header.root_offset = img.add_chain(leaf.bytes());
  const Bytes image = img.finish();
  const auto db = DatDatabase::open_memory(image);
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  EXPECT_EQ(ids(db->entries()), std::vector<std::uint32_t>{7});
}

TEST(Index, LookupsAndPrefixRanges) {
  const Bytes image = unordered_tree();
  const auto db = DatDatabase::open_memory(image);
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  struct Case {
    std::uint32_t id;
    bool present;
  };
  // The lowest and highest stored ids, a gap between 0x33000001 and 0x33000005, and the two ends
  // of the 32-bit range, both outside the stored ids.
  for (const Case c : {Case{0x01000000, true}, Case{0xFF000001, true}, Case{0x33000003, false},
                       Case{0x00000000, false}, Case{0xFFFFFFFF, false}}) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(db->contains(c.id), c.present);
    EXPECT_EQ(db->entry(c.id).has_value(), c.present);
    EXPECT_EQ(db->files().find(c.id) != db->files().end(), c.present);
    if (c.present) {
      EXPECT_EQ(db->entry(c.id)->id, c.id);
    }
  }
  // files() behaves like a map here: at() throws for a missing id, where entry() gives back
  // nothing.
  EXPECT_THROW((void)db->files().at(0x33000003), std::out_of_range);

  struct Prefix {
    std::uint8_t prefix;
    std::vector<std::uint32_t> ids;
  };
  // The prefix is the id's top byte. 0x00 lies before all stored ids, 0x34 falls in a gap, and
  // 0xFF has no next prefix: an end computed as 0x100 shifted by 24 would not fit in 32 bits.
  const Prefix prefixes[] = {
      {0x00, {}},
      {0x01, {0x01000000}},
      {0x32, {0x32000000}},
      {file_type_prefix(0x33000005), {0x33000001, 0x33000005}},
      {0x34, {}},
      {0xFF, {0xFF000001}},
  };
  for (const Prefix& p : prefixes) {
    SCOPED_TRACE(int{p.prefix});
    EXPECT_EQ(ids(db->entries_with_prefix(p.prefix)), p.ids);
  }
}

// Thousands of ids, clustered as real archives cluster them (runs within a
// type, strides, the extremes): every id is found as itself through entry,
// contains and files(), and no id next to them is found.
TEST(Index, EveryIdOfALargeIndexIsFoundAndNoOther) {
  std::vector<std::uint32_t> wanted;
  for (std::uint32_t k = 0; k < 3000; ++k) wanted.push_back(0x01000000 + k);
  // A stride of 64 leaves gaps, so the neighbours tried below are absent here, while those inside
  // the first run are present.
  for (std::uint32_t k = 0; k < 2000; ++k) wanted.push_back(0x33000000 + 64 * k);
  // The product wraps at 32 bits: k = 256 gives 0x300. So these ids are spread over the whole
  // range.
  for (std::uint32_t k = 0; k < 1000; ++k) wanted.push_back(k * 0x01000003u);
  wanted.push_back(0xFFFFFFFF);
  std::sort(wanted.begin(), wanted.end());
  // Needed because k = 1, 257, 513 and 769 give ids that the first run already holds; 5997 of the
  // 6001 remain.
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());

  tarnwick_tools::ArchiveBuilder builder(tarnwick_tools::ArchiveOptions{});
  for (std::uint32_t id : wanted) builder.add_file(id, bytes({'x'}));
  const Bytes image = builder.build();
  const auto db = DatDatabase::open_memory(image);
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  ASSERT_EQ(ids(db->entries()), wanted);

  const std::set<std::uint32_t> present(wanted.begin(), wanted.end());
  for (std::uint32_t id : wanted) {
    ASSERT_EQ(db->entry(id).value_or(DatFileEntry{}).id, id);
    ASSERT_EQ(db->files().find(id)->first, id);
    // The neighbours wrap: below 0 comes 0xFFFFFFFF and above that comes 0, both stored. Asking
    // the set gives the right answer there and within the runs too.
    for (std::uint32_t near : {id - 1, id + 1})
      ASSERT_EQ(db->contains(near), present.contains(near)) << std::hex << near;
  }
}

TEST(Index, DeclaredSize) {
  // Six-byte blocks carry two payload bytes each, so a stream's first four
  // bytes span two blocks.
  ArchiveImage img(6);
  // Four length bytes and two more make six, which fill three blocks. Entries 1 and 2 share this
  // stream, so only the flag decides between 123456 and 6.
  const std::uint32_t stream = img.add_chain(cat({le32(123456), bytes({0x00, 'a'})}));
  // Three bytes cannot hold a u32, which sends entry 3 back to its stored size.
  const std::uint32_t short_stream = img.add_chain(bytes({0x01, 0x02, 0x03}));
  NodeImage root;
  root.entries = {
      entry(1, stream, 6, 1),         // compressed: the stream's u32
      entry(2, stream, 6, 0),         // stored as is: the stored size
      entry(3, short_stream, 3, 1),   // compressed, fewer than 4 bytes: the stored size
      entry(4, 0x00100000, 16, 1),    // compressed, chain past the end: the read error
      entry(5, 0x00100000, 0, 1),     // compressed, nothing stored
  };
  img.header.root_offset = img.add_chain(root.bytes());
  const Bytes image = img.finish();
  const auto db = DatDatabase::open_memory(image);
  ASSERT_TRUE(db.has_value()) << db.error().debug();

  struct Case {
    std::uint32_t id;
    std::string expected;
  };
  // Sizes are held as text so that one column can hold an error as well. Entry 5 has the same bad
  // offset as entry 4 but stores nothing, so 0 must be found without reading the chain.
  const Case cases[] = {
      {1, "123456"}, {2, "6"}, {3, "3"}, {4, "IO error: failed to fill whole buffer"}, {5, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto size = db->declared_size(*db->entry(c.id));
    EXPECT_EQ(size ? std::to_string(*size) : size.error().display(), c.expected);
  }
}

TEST(Index, LengthOfAFileAndOfBytesInMemory) {
  const Bytes image = unordered_tree();
  const TempDir dir;
  const auto from_file = DatDatabase::open(dir.write("client_portal.dat", image));
  const auto from_memory = DatDatabase::open_memory(image);
  ASSERT_TRUE(from_file.has_value() && from_memory.has_value());
  EXPECT_EQ(from_file->length(), image.size());
  EXPECT_EQ(from_memory->length(), image.size());
}

// Read whole into memory, an archive is the file as it was when opened: the
// same index, header, length and contents as open(), and none of it changed
// by what happens to the file afterwards.
TEST(Index, ReadWholeIntoMemoryTheArchiveIsTheFileAsOpened) {
  ArchiveImage img(256);
  // A 256-byte block carries 252 bytes after its 4-byte link, so 1000 bytes take four blocks and
  // get_file() has to follow the chain.
  Bytes long_content(1000);
  // The pattern repeats every 256 bytes, not every 252, so a block lost or taken twice changes the
  // content.
  for (std::size_t i = 0; i < long_content.size(); ++i) long_content[i] = static_cast<std::byte>(i * 7);
  const Bytes short_content = bytes({1, 2, 3});
  NodeImage root;
  root.entries = {entry(0x33000001, img.add_chain(long_content), 1000),
                  entry(0x33000002, img.add_chain(short_content), 3)};
  img.header.root_offset = img.add_chain(root.bytes());
  const Bytes image = img.finish();
  const TempDir dir;
  const auto path = dir.write("client_portal.dat", image);

  // Opened before the file is zeroed. Its header and index serve for comparison afterwards, while
  // the contents are checked against the vectors above.
  const auto from_file = DatDatabase::open(path);
  auto whole = DatDatabase::open_in_memory(path);
  ASSERT_TRUE(from_file.has_value() && whole.has_value()) << whole.error().debug();
  dir.write("client_portal.dat", Bytes(image.size()));  // the file is zeroed: nothing left to read there
  const DatDatabase moved = std::move(*whole);          // the memory moves with the archive

  EXPECT_EQ(moved.header(), from_file->header());
  EXPECT_EQ(moved.length(), image.size());
  EXPECT_EQ(ids(moved.entries()), ids(from_file->entries()));
  EXPECT_EQ(moved.get_file(0x33000001), long_content);
  EXPECT_EQ(moved.get_file(0x33000002), short_content);

  const auto missing = DatDatabase::open_in_memory(dir.path() / "missing.dat");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().debug(), DatDatabase::open(dir.path() / "missing.dat").error().debug());
}

// ---------------------------------------------------------------- records

TEST(Records, DirectoryNodeWritesAndReadsBack) {
  tarnwick_dat::DirectoryNode inner;
  // Slots 0 and 61 are the first and last of the 62 branches.
  inner.branches[0] = 0x400;
  inner.branches[61] = 0xFFFFFFFF;
  for (std::uint32_t k = 0; k < NODE_ENTRIES; ++k) inner.entries.push_back(entry(0x33000000 + k, k, 2 * k, k % 2));
  inner.entry_count = NODE_ENTRIES;
  tarnwick_dat::DirectoryNode leaf;
  leaf.entries = {entry(7, 8, 9)};
  leaf.entry_count = 1;
  // An empty, a partly filled and a full node all take the same size when written: 252 bytes of
  // branches and count plus 61 entries of 24 bytes, 1716 in all.
  for (const tarnwick_dat::DirectoryNode& node : {tarnwick_dat::DirectoryNode{}, leaf, inner}) {
    Bytes out;
    ByteWriter w(out);
    node.write(w);
    ASSERT_EQ(out.size(), DIRECTORY_NODE_SIZE);
    ByteReader r(out);
    const auto back = tarnwick_dat::DirectoryNode::read(r);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, node);
    EXPECT_EQ(back->is_leaf(), node.branches[0] == 0);
  }
}

TEST(Records, DirectoryNodeFailures) {
  struct Case {
    std::string name;
    std::uint32_t entry_count;
    std::size_t length;  // bytes given to the reader
    std::string inner;
    std::vector<std::string> frames;
  };
  // With a count of 62 the reader passes 61 entries and finds no bytes for the next one's first
  // field. With 3 entries in 286 bytes the first is whole; the second has 10 bytes, enough for two
  // 4-byte fields, and breaks off in offset.
  const Case cases[] = {
      {"count above 61 fails at slot 61", 62, DIRECTORY_NODE_SIZE, "failed to fill whole buffer",
       {"While parsing field 'bit_flags' in DatFileEntry"}},
      {"count far above 61", 0xFFFFFFFF, DIRECTORY_NODE_SIZE, "failed to fill whole buffer",
       {"While parsing field 'bit_flags' in DatFileEntry"}},
      {"bytes end inside an entry", 3, 252 + 24 + 10, "failed to fill whole buffer",
       {"While parsing field 'offset' in DatFileEntry"}},
      {"bytes end inside the branches", 0, 100, "failed to fill whole buffer", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarnwick_dat::DirectoryNode node;
    node.entry_count = c.entry_count;
    // All slots are filled whatever the count says, so only the count or the cut length can cause
    // the failure.
    node.entries.assign(NODE_ENTRIES, entry(1, 2, 3));
    Bytes out;
    ByteWriter w(out);
    node.write(w);
    out.resize(c.length);
    ByteReader r(out);
    r.seek(0);
    const auto got = tarnwick_dat::DirectoryNode::read(r);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().root().display(), c.inner);
    std::vector<std::string> frames;
    for (const ContextFrame& f : got.error().frames()) frames.push_back(f.message());
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(r.position(), 0u) << "the position goes back to the node's start";
  }
}

TEST(Records, HeaderReadsBackWhatItWrote) {
  DatHeader h;
  h.magic = 0x5442;
  h.block_size = 1024;
  h.root_offset = 0x1234;
  h.use_lru = 0xFFFFFFFF;
  h.version_string = tarnwick_test::bytes_of("sixteen bytes!!!");
  h.version_minor = 9;
  Bytes out = le32(0xAAAAAAAA);  // the header need not start at position 0
  ByteWriter w(out);
  h.write(w);
  ASSERT_EQ(out.size(), 4 + DatHeader::SIZE);
  ByteReader r(out);
  r.seek(4);
  const auto back = DatHeader::read(r);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, h);
  EXPECT_EQ(r.position(), 4 + DatHeader::SIZE);

  // Cut inside version_string: its own short-read text, and the position back at the header's start.
  ByteReader cut(std::span<const std::byte>(out).first(4 + 70));
  // Starting at 4 tells a reader that returns to where the header began from one that merely goes
  // back to 0.
  cut.seek(4);
  const auto failed = DatHeader::read(cut);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().plain_line(), "While parsing field 'version_string' in DatHeader: not enough bytes in reader");
  EXPECT_EQ(cut.position(), 4u);
}

// ---------------------------------------------------------------- hook types

TEST(HookTypes, NamesByNumber) {
  using namespace file_type::setup_model;
  struct Case {
    std::uint32_t value;
    std::string_view name;
  };
  // 26 is the last type and 27 the first number past it; 0xFFFFFFFF tries the far end of the
  // range.
  const Case cases[] = {
      {0, "NoOp"},           {5, "ReplaceObject"},       {13, "CreateParticle"}, {19, "CallPES"},
      {25, "SetLight"},      {26, "CreateBlockingParticle"}, {27, "Unknown"},     {0xFFFFFFFF, "Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(hook_type_name(c.value), c.name);
    // Numbers past the last type have no HookType at all, while hook_type_name() still answers
    // with Unknown.
    EXPECT_EQ(to_hook_type(c.value).has_value(), c.value <= LAST_HOOK_TYPE);
  }
  std::set<std::string_view> names;
  // Ties the views of a type together: number to enum, enum back to number, and the same name by
  // either.
  for (std::uint32_t v = 0; v <= LAST_HOOK_TYPE; ++v) {
    const HookType type = *to_hook_type(v);
    EXPECT_EQ(static_cast<std::uint32_t>(type), v);
    EXPECT_EQ(name(type), hook_type_name(v));
    names.insert(name(type));
  }
  // The set drops repeats, so 27 names for the numbers 0 to 26 means that no two share one.
  EXPECT_EQ(names.size(), 27u) << "every type has a name of its own";
  EXPECT_EQ(file_type::physics_script::PHYSICS_SCRIPT_PREFIX, file_type_prefix(0x330007DB));
}

// ---------------------------------------------------------------- one-line error texts

ContextFrame field_frame(std::string field, std::string type) {
  // Carries a file, a line and a code excerpt besides the message, so that the expected lines show
  // plain_line() leaving them out.
  return ContextFrame::Located{"While parsing field '" + field + "' in " + type, "dat/x.hpp", 7, "code\n"};
}

TEST(PlainLine, OneLineForEveryKindOfError) {
  // Built from inside out: the short read gets x first, then origin, then offset, and plain_line()
  // prints the frame added last first.
  const BinReadError nested = add_context(
      add_context(add_context(BinReadError::short_read(), field_frame("x", "Vector3")), field_frame("origin", "Frame")),
      field_frame("offset", "CreateParticleHookPayload"));
  struct Case {
    std::string name;
    DatError error;
    std::string line;
  };
  // Positions are printed in hex, so 16 becomes 0x10 and 20 becomes 0x14. In the last path the
  // newline and the escape byte each turn into one space.
  const Case cases[] = {
      {"io", IoError::fill_whole_buffer(), "IO error: failed to fill whole buffer"},
      {"not found", DatError::NotFound{0x330007DB}, "File ID 330007DB not found in provider"},
      {"header field", add_context(BinReadError::short_read(), field_frame("block_size", "DatHeader")),
       "Binary read error: While parsing field 'block_size' in DatHeader: failed to fill whole buffer"},
      {"nested frames, outermost first", nested,
       "Binary read error: While parsing field 'offset' in CreateParticleHookPayload: While parsing field 'origin' "
       "in Frame: While parsing field 'x' in Vector3: failed to fill whole buffer"},
      {"rewind failure", combine_rewind_failure(add_context(BinReadError::short_read(), field_frame("magic", "DatHeader")),
                                                IoError::from_os(29)),
       "Binary read error: While parsing field 'magic' in DatHeader: failed to fill whole buffer: rewinding after a "
       "failure: Illegal seek (os error 29)"},
      {"all variants failed",
       BinReadError(BinReadError::AllVariantsFailed{
           16, {{"A", BinReadError::short_read()}, {"B", BinReadError::NoVariantMatched{20}}}}),
       "Binary read error: no variants matched at 0x10: A: failed to fill whole buffer; B: no variants matched at 0x14"},
      {"control characters in a path", DatError::PathError{"/tmp/a\nb\x1b[1m", IoError::from_os(2)},
       "Failed to open file at /tmp/a b [1m: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.plain_line(), c.line);
  }
}

}  // namespace
}  // namespace tarnwick_dat
