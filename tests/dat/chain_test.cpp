// Reading block chains through windows: the same bytes and errors as following
// each block's link and payload one read at a time (checked against a plain
// model of that rule over random archives), the reads it saves on contiguous,
// tiny and looping chains, and the archive length rule.
#include "chain.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "archive_writer/archive_writer.hpp"
#include "file.hpp"
#include "support/bytes.hpp"
#include "support/temp_file.hpp"
#include "tarnwick_common/text.hpp"
#include "tarnwick_dat/lib.hpp"
#include "wire_model/archive.hpp"

namespace tarnwick_dat {
namespace {

using tarnwick_test::TempDir;
using tarnwick_tools::ArchiveImage;
using tarnwick_tools::Rng;

// The chain rule as the wire model reads it, one block at a time over the
// whole file in memory: the text of the outcome ("failed to fill whole
// buffer", or the bytes in hex).
std::string model_chain(const Bytes& file, std::uint64_t block, std::uint32_t size, std::uint32_t block_size) {
  // Starts past a u32 offset are as far out of the file as any.
  const auto got = tarnwick_wire::read_chain(file, block_size, static_cast<std::uint32_t>(std::min<std::uint64_t>(block, UINT32_MAX)), size);
  if (!got) return got.error() == tarnwick_wire::Failure::Missing ? "failed to fill whole buffer" : "corrupt";
  std::string hex;
  for (std::byte b : *got) hex += tarnwick_common::hex_lower(static_cast<std::uint8_t>(b)) + " ";
  return hex;
}

// A gate that lets every block through and notes what it was told.
class Accepting final : public chain::BlockGate {
 public:
  bool enter(std::uint64_t block, std::uint64_t end) override {
    seen.push_back({block, end});
    return refuse_at != seen.size();
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  std::size_t refuse_at = 0;  // the 1-based block to refuse; 0: none
};

std::expected<Bytes, IoError> read_gated(chain::BlockReader& reader, std::uint64_t offset, std::uint32_t size,
                                         std::uint32_t block_size, chain::BlockGate& gate) {
  Bytes out;
  TW_RETURN_IF_ERROR(chain::read_chain_gated(reader, offset, size, block_size, out, gate));
  return out;
}

std::string outcome(const std::expected<Bytes, IoError>& got) {
  if (!got) return got.error().display();
  std::string hex;
  for (std::byte b : *got) hex += tarnwick_common::hex_lower(static_cast<std::uint8_t>(b)) + " ";
  return hex;
}

// Random archives of a few dozen blocks whose links go anywhere: to the next
// block, back, to themselves, to 0, into the middle of a block, past the end.
TEST(ChainReads, SameBytesAndErrorsAsTheBlockByBlockRule) {
  Rng rng(2024);
  const TempDir dir;
  for (int round = 0; round < 300; ++round) {
    // Small blocks always go through windows; large ones are read straight into
    // place once a chain jumps about.
    const std::uint32_t block_size = std::vector<std::uint32_t>{5, 6, 7, 8, 13, 64, 260, 1024}[rng.below(8)];
    ArchiveImage img(block_size);
    const auto blocks = img.allocate(1 + rng.below(40));
    const std::uint64_t end = img.size();
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      std::uint32_t link = 0;
      switch (rng.below(6)) {
        case 0: link = 0; break;
        case 1: link = i + 1 < blocks.size() ? blocks[i + 1] : 0; break;
        case 2: link = blocks[rng.below(blocks.size())]; break;
        case 3: link = blocks[i]; break;
        case 4: link = static_cast<std::uint32_t>(rng.below(end + 20)); break;  // anywhere, even past the end
        default: link = i + 1 < blocks.size() ? blocks[i + 1] : blocks[0]; break;
      }
      img.put_u32(blocks[i], link);
      Bytes payload(block_size - 4);
      for (auto& b : payload) b = static_cast<std::byte>(rng.below(256));
      img.put_bytes(blocks[i] + 4, payload);
    }
    const Bytes file = img.finish();
    const std::uint64_t start = rng.below(2) != 0 ? blocks[rng.below(blocks.size())] : rng.below(file.size() + 8);
    const auto size = static_cast<std::uint32_t>(1 + rng.below(file.size()));
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string expected = model_chain(file, start, size, block_size);

    const std::filesystem::path path = dir.write("chain.dat", file);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const bool bounded : {true, false}) {
      chain::BlockReader from_file(fd, {}, bounded ? std::optional<std::uint64_t>(file.size()) : std::nullopt);
      EXPECT_EQ(outcome(chain::read_chain(from_file, start, size, block_size)), expected);
      // Again through the same reader, whose windows and read-ahead now
      // depend on the chain it has just followed.
      EXPECT_EQ(outcome(chain::read_chain(from_file, start, size, block_size)), expected);
      chain::BlockReader from_memory(-1, file);
      EXPECT_EQ(outcome(chain::read_chain(from_memory, start, size, block_size)), expected);
      // A gate that refuses nothing changes no byte and no error.
      Accepting gate;
      chain::BlockReader gated(fd, {}, bounded ? std::optional<std::uint64_t>(file.size()) : std::nullopt);
      EXPECT_EQ(outcome(read_gated(gated, start, size, block_size, gate)), expected);
      EXPECT_EQ(outcome(read_gated(gated, start, size, block_size, gate)), expected);
      chain::BlockReader gated_memory(-1, file);
      EXPECT_EQ(outcome(read_gated(gated_memory, start, size, block_size, gate)), expected);
    }
    ::close(fd);
  }
}

// ---------------------------------------------------------------- shapes and their reads

// Block size 5 (one payload byte): one block whose link is itself, and the
// file padded to `length` bytes.
Bytes self_linked_block(std::uint64_t length, std::uint32_t& block) {
  ArchiveImage img(5);
  block = img.allocate(1)[0];
  img.put_u32(block, block);
  img.put_bytes(block + 4, tarnwick_test::bytes({'z'}));
  img.put_bytes(length - 1, tarnwick_test::bytes({0}));
  return img.finish();
}

// Block size 5: `nodes` directory nodes, each a chain of `own` blocks of its
// own that ends in one block shared by all, which links to itself.
Bytes nodes_sharing_a_looping_block(std::uint32_t nodes, std::uint32_t own, std::vector<std::uint32_t>& firsts) {
  ArchiveImage img(5);
  const std::uint32_t shared = img.allocate(1)[0];
  img.put_u32(shared, shared);
  for (std::uint32_t n = 0; n < nodes; ++n) {
    const auto blocks = img.allocate(own);
    for (std::uint32_t i = 0; i < own; ++i) img.put_u32(blocks[i], i + 1 < own ? blocks[i + 1] : shared);
    firsts.push_back(blocks[0]);
  }
  return img.finish();
}

struct Counted {
  std::string outcome;
  std::uint64_t reads;
};

Counted read_counted(const TempDir& dir, const Bytes& file, std::uint64_t offset, std::uint32_t size,
                     std::uint32_t block_size) {
  const std::filesystem::path path = dir.write("counted.dat", file);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  chain::BlockReader reader(fd, {}, file.size());
  const auto got = chain::read_chain(reader, offset, size, block_size);
  ::close(fd);
  return {got ? "read " + std::to_string(got->size()) : got.error().display(), reader.reads()};
}

TEST(ChainReads, ReadsMadeByShape) {
  const TempDir dir;
  struct Case {
    std::string name;
    Bytes file;
    std::uint64_t offset;
    std::uint32_t size;
    std::uint32_t block_size;
    std::uint64_t max_reads;
  };
  std::vector<Case> cases;
  {
    // 64 KiB written contiguously in 1 KiB blocks: one read per window, and
    // the windows grow (16, 32, then 64 KiB and more).
    ArchiveImage img(1024);
    const std::uint32_t first = img.add_chain(Bytes(65536, std::byte{7}));
    cases.push_back({"contiguous 64 KiB", img.finish(), first, 65536, 1024, 4});
  }
  {
    // A one-block file: its link and payload in one read.
    ArchiveImage img(1024);
    const std::uint32_t first = img.add_chain(Bytes(100, std::byte{7}));
    cases.push_back({"one block", img.finish(), first, 100, 1024, 1});
  }
  {
    // Blocks spread through the file: one read per block, link and payload together.
    ArchiveImage img(64);
    const auto blocks = img.allocate(4000);
    std::vector<std::uint32_t> chain;
    for (std::size_t i = 0; i < 40; ++i) chain.push_back(blocks[(i * 997) % blocks.size()]);
    img.write_chain(chain, Bytes(40 * 60, std::byte{1}));
    cases.push_back({"scattered blocks", img.finish(), chain[0], 40 * 60, 64, 40});
  }
  {
    std::uint32_t block = 0;
    const Bytes file = self_linked_block(1 << 20, block);
    cases.push_back({"block size 5 linked to itself, 1 MiB", file, block, 1 << 20, 5, 1});
  }
  {
    // The last block of a long contiguous run is read in place, not through a window.
    ArchiveImage img(64);
    const auto blocks = img.allocate(40000);
    img.put_u32(blocks[0], 0);
    cases.push_back({"last block read past its end, 2.5 MB", img.finish(), blocks[0], 2500000, 64, 2});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Counted got = read_counted(dir, c.file, c.offset, c.size, c.block_size);
    EXPECT_EQ(got.outcome, "read " + std::to_string(c.size));
    EXPECT_LE(got.reads, c.max_reads);
  }
}

TEST(ChainReads, LoopingChainGivesTheBytesOfEveryRound) {
  // Three blocks of one byte each, linked a -> b -> c -> b: "a" then "bc" repeated.
  ArchiveImage img(5);
  const auto blocks = img.allocate(3);
  img.put_u32(blocks[0], blocks[1]);
  img.put_u32(blocks[1], blocks[2]);
  img.put_u32(blocks[2], blocks[1]);
  img.put_bytes(blocks[0] + 4, tarnwick_test::bytes_of("a"));
  img.put_bytes(blocks[1] + 4, tarnwick_test::bytes_of("b"));
  img.put_bytes(blocks[2] + 4, tarnwick_test::bytes_of("c"));
  const Bytes file = img.finish();
  chain::BlockReader reader(-1, file);
  for (const std::uint32_t size : {1u, 2u, 3u, 4u, 7u, 10u, 101u}) {
    std::string expected = "a";
    while (expected.size() < size) expected += expected.size() % 2 == 1 ? "b" : "c";
    const auto got = chain::read_chain(reader, blocks[0], size, 5);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->data()), got->size()), expected);
  }
}

TEST(ChainReads, GateIsToldEachBlocksBytesBeforeItsPayloadAndCanStopTheRead) {
  // Block size 8: a -> b -> a, payloads "abcd" and "efgh"; 10 bytes asked
  // for. A third block gives a last block's bytes room to run on.
  ArchiveImage img(8);
  const auto blocks = img.allocate(3);
  img.put_u32(blocks[0], blocks[1]);
  img.put_bytes(blocks[0] + 4, tarnwick_test::bytes_of("abcd"));
  img.put_u32(blocks[1], blocks[0]);
  img.put_bytes(blocks[1] + 4, tarnwick_test::bytes_of("efgh"));
  const Bytes file = img.finish();
  const std::uint64_t a = blocks[0], b = blocks[1];
  struct Case {
    std::size_t refuse_at;
    std::string bytes;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  };
  // Every block of the loop is offered, its last one with the 2 bytes still missing.
  for (const Case& c : {Case{0, "abcdefghab", {{a, a + 8}, {b, b + 8}, {a, a + 6}}},
                        Case{3, "abcdefgh", {{a, a + 8}, {b, b + 8}, {a, a + 6}}},
                        Case{1, "", {{a, a + 8}}}}) {
    SCOPED_TRACE("refuse at " + std::to_string(c.refuse_at));
    Accepting gate;
    gate.refuse_at = c.refuse_at;
    chain::BlockReader reader(-1, file);
    const auto got = read_gated(reader, a, 10, 8, gate);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->data()), got->size()), c.bytes);
    EXPECT_EQ(gate.seen, c.seen);
  }
  // A last block (link 0) is offered with everything still missing.
  img.put_u32(blocks[1], 0);
  const Bytes ending = img.finish();
  Accepting gate;
  chain::BlockReader reader(-1, ending);
  ASSERT_TRUE(read_gated(reader, a, 10, 8, gate).has_value());
  EXPECT_EQ(gate.seen, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{a, a + 8}, {b, b + 10}}));
}

TEST(ChainReads, ReadsMadeUnderAGate) {
  const TempDir dir;
  ArchiveImage img(1024);
  const std::uint32_t first = img.add_chain(Bytes(65536, std::byte{7}));
  const Bytes file = img.finish();
  const std::filesystem::path path = dir.write("gated.dat", file);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct Case {
    std::size_t refuse_at;
    std::size_t bytes;
    std::uint64_t max_reads;
  };
  // Let through: the first block on its own, then windows that grow as
  // without a gate. Refused at once: one read of the first block alone.
  for (const Case& c : {Case{0, 65536, 5}, Case{1, 0, 1}}) {
    SCOPED_TRACE("refuse at " + std::to_string(c.refuse_at));
    Accepting gate;
    gate.refuse_at = c.refuse_at;
    chain::BlockReader reader(fd, {}, file.size());
    const auto got = read_gated(reader, first, 65536, 1024, gate);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), c.bytes);
    EXPECT_LE(reader.reads(), c.max_reads);
  }
  ::close(fd);
}

TEST(ChainReads, DirectoryOfNodesSharingALoopingBlockIsReadOnce) {
  const TempDir dir;
  std::vector<std::uint32_t> firsts;
  const Bytes file = nodes_sharing_a_looping_block(200, 3, firsts);
  const std::filesystem::path path = dir.write("nodes.dat", file);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // One reader for all the nodes, as the walk has.
  chain::BlockReader reader(fd, {}, file.size());
  for (const std::uint32_t first : firsts) {
    const auto node = chain::read_chain(reader, first, DIRECTORY_NODE_SIZE, 5);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->size(), DIRECTORY_NODE_SIZE);
  }
  ::close(fd);
  // 4 KB of blocks: a handful of windows, not thousands of reads per node.
  EXPECT_LE(reader.reads(), 4u);
}

// ---------------------------------------------------------------- archive length

std::int64_t seek_end_at_2560(int) { return 2560; }
std::int64_t seek_end_fails(int) { return -1; }
std::int64_t seek_end_never(int) {
  ADD_FAILURE() << "only a block device is sought";
  return -1;
}

TEST(ArchiveLength, KnownForRegularFilesAndBlockDevicesOnly) {
  struct Case {
    std::string name;
    unsigned mode;
    std::int64_t stat_size;
    std::int64_t (*seek_end)(int);
    std::optional<std::uint64_t> length;
  };
  const Case cases[] = {
      {"regular file", S_IFREG | 0644, 4096, seek_end_never, 4096},
      {"empty regular file", S_IFREG | 0644, 0, seek_end_never, 0},
      {"block device: its end", S_IFBLK | 0600, 0, seek_end_at_2560, 2560},
      {"block device that cannot seek", S_IFBLK | 0600, 0, seek_end_fails, std::nullopt},
      {"FIFO", S_IFIFO | 0600, 0, seek_end_never, std::nullopt},
      {"character device", S_IFCHR | 0666, 0, seek_end_never, std::nullopt},
      {"socket", S_IFSOCK | 0600, 0, seek_end_never, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(file::length_of(c.mode, c.stat_size, c.seek_end, -1), c.length);
  }
}

TEST(ArchiveLength, CharacterDeviceOpensWithoutABound) {
  // /dev/zero reads as an all-zero header: block size 0, no root, no length.
  const auto db = DatDatabase::open("/dev/zero");
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  EXPECT_EQ(db->length(), std::nullopt);
  EXPECT_TRUE(db->entries().empty());
}

}  // namespace
}  // namespace tarnwick_dat
