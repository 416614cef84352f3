// The records' bytes: an entry decoded, read with its checks and written back,
// and a directory node's fields read in place as the walk reads them.
#include <gtest/gtest.h>

#include <string>

#include "support/bytes.hpp"
#include "tarnwick_dat/lib.hpp"

namespace tarnwick_dat {
namespace {

using tarnwick_test::bytes;
using tarnwick_test::cat;
using tarnwick_test::le32;

const Bytes ENTRY = bytes({
    0x01, 0x00, 0x00, 0x00,  // bit_flags = 1: compressed
    0xDB, 0x07, 0x00, 0x33,  // id = 0x330007DB
    0x00, 0x10, 0x00, 0x00,  // offset = 0x1000
    0x28, 0x00, 0x00, 0x00,  // size = 40
    0x78, 0x56, 0x34, 0x12,  // timestamp = 0x12345678
    0x02, 0x00, 0x00, 0xFF,  // version = 0xFF000002
});
const DatFileEntry EXPECTED{.bit_flags = 1, .id = 0x330007DB, .offset = 0x1000, .size = 40,
                            .timestamp = 0x12345678, .version = 0xFF000002};

TEST(DatFileEntryRecord, DecodeReadAndWriteAgree) {
  EXPECT_EQ(DatFileEntry::decode(std::span<const std::byte, DatFileEntry::SIZE>(ENTRY.data(), DatFileEntry::SIZE)),
            EXPECTED);

  const Bytes two = cat({ENTRY, ENTRY});
  ByteReader r(two);
  r.seek(DatFileEntry::SIZE);
  const auto read = DatFileEntry::read(r);
  ASSERT_TRUE(read.has_value()) << read.error().debug();
  EXPECT_EQ(*read, EXPECTED);
  EXPECT_EQ(r.position(), 2 * DatFileEntry::SIZE);

  Bytes out;
  ByteWriter w(out);
  EXPECTED.write(w);
  EXPECT_EQ(out, ENTRY);
}

TEST(DatFileEntryRecord, TruncationNamesTheFirstFieldNotThereInFull) {
  struct Case {
    std::size_t keep;
    std::string field;
  };
  for (const Case& c : {Case{0, "bit_flags"}, Case{3, "bit_flags"}, Case{4, "id"}, Case{11, "offset"},
                        Case{12, "size"}, Case{16, "timestamp"}, Case{20, "version"}, Case{23, "version"}}) {
    SCOPED_TRACE(testing::Message() << "keep=" << c.keep);
    ByteReader r(std::span<const std::byte>(ENTRY).first(c.keep));
    const auto entry = DatFileEntry::read(r);
    ASSERT_FALSE(entry.has_value());
    EXPECT_EQ(r.position(), 0u) << "a failed read moves nothing";
    EXPECT_EQ(entry.error().plain_line(),
              "While parsing field '" + c.field + "' in DatFileEntry: failed to fill whole buffer");
    const auto& at = std::get<ContextFrame::Located>(entry.error().frames().at(0).variant());
    EXPECT_EQ(at.file, "dat/include/tarnwick_dat/lib.hpp");
  }
}

// A node's fields in place: branches by slot, the count as stored (even above
// 61), and each entry slot through the entry's one decoder.
TEST(DirectoryNodeRecord, FieldsInPlaceMatchTheRecordRead) {
  Bytes node;
  for (std::uint32_t k = 0; k < NODE_BRANCHES; ++k) tarnwick_test::append(node, le32(k == 1 ? 0 : 0x400 * (k + 1)));
  tarnwick_test::append(node, le32(2));  // entry_count
  tarnwick_test::append(node, ENTRY);
  tarnwick_test::append(node, cat({le32(0), le32(7), le32(8), le32(9), le32(10), le32(11)}));
  node.resize(DIRECTORY_NODE_SIZE, std::byte{0xEE});  // the slots not in use hold anything
  const std::span<const std::byte, DirectoryNode::SIZE> view(node.data(), DirectoryNode::SIZE);

  ByteReader r(node);
  const auto record = DirectoryNode::read(r);
  ASSERT_TRUE(record.has_value()) << record.error().debug();
  EXPECT_EQ(DirectoryNode::entry_count_in(view), 2u);
  for (std::size_t k = 0; k < NODE_BRANCHES; ++k) EXPECT_EQ(DirectoryNode::branch_in(view, k), record->branches[k]);
  EXPECT_EQ(DirectoryNode::branch_in(view, 1), 0u);
  EXPECT_EQ(DirectoryNode::branch_in(view, 61), 0x400u * 62);
  ASSERT_EQ(record->entries.size(), 2u);
  EXPECT_EQ(DirectoryNode::entry_in(view, 0), EXPECTED);
  EXPECT_EQ(DirectoryNode::entry_in(view, 1), record->entries[1]);
  EXPECT_EQ(record->entries[1].id, 7u);

  // A count above the slots is read as stored; the record reader refuses it.
  node[DirectoryNode::ENTRY_COUNT_AT] = std::byte{62};
  EXPECT_EQ(DirectoryNode::entry_count_in(view), 62u);
}

}  // namespace
}  // namespace tarnwick_dat
