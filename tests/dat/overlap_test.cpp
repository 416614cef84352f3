// Finding entries whose contents share bytes of the archive: hand-built
// archives that overlap in each way a chain can, sound archives that do not,
// and the bomb shape of many entries over one chain.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "archive_writer/archive_writer.hpp"
#include "support/bytes.hpp"
#include "support/temp_file.hpp"
#include "tarnwick_dat/lib.hpp"

namespace tarnwick_dat {
namespace {

using tarnwick_test::TempDir;
using tarnwick_tools::ArchiveImage;

DatFileEntry entry(std::uint32_t id, std::uint32_t offset, std::uint32_t size) {
  DatFileEntry e{};
  e.id = id;
  e.offset = offset;
  e.size = size;
  return e;
}

// Block size 64 (60 payload bytes). `place` writes chains into the image and
// returns the entries of the root node.
using Place = std::function<std::vector<DatFileEntry>(ArchiveImage&)>;

Bytes archive(const Place& place) {
  ArchiveImage img(64);
  tarnwick_tools::DirectoryNode root;
  root.entries = place(img);
  // The root node goes in a block of its own at the end, read contiguously.
  const std::uint32_t at = img.allocate(1)[0];
  img.put_u32(at, 0);
  img.put_bytes(std::uint64_t{at} + 4, root.bytes());
  img.header.root_offset = at;
  return img.finish();
}

// Links blocks[i] to blocks[i + 1] and the last to `last_link`.
void link_in_order(ArchiveImage& img, const std::vector<std::uint32_t>& blocks, std::uint32_t last_link = 0) {
  for (std::size_t i = 0; i < blocks.size(); ++i)
    img.put_u32(blocks[i], i + 1 < blocks.size() ? blocks[i + 1] : last_link);
}

std::string text(const std::vector<Overlap>& overlaps) {
  std::string out;
  for (const Overlap& o : overlaps)
    out += (out.empty() ? "" : ", ") + std::to_string(o.id) + "@" + std::to_string(o.block) + " by " +
           std::to_string(o.claimed_by);
  return out.empty() ? "none" : out;
}

struct Case {
  std::string name;
  Place place;
  std::string expected;  // "<id>@<block> by <id>", or "none"
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> cases() {
  return {
      {"separate chains",
       [](ArchiveImage& img) {
         const auto a = img.allocate(2), b = img.allocate(3);
         link_in_order(img, a);
         link_in_order(img, b);
         return std::vector{entry(1, a[0], 120), entry(2, b[0], 180)};
       },
       "none"},
      {"second entry at the first one's offset",
       [](ArchiveImage& img) {
         const auto a = img.allocate(2);
         link_in_order(img, a);
         return std::vector{entry(1, a[0], 120), entry(2, a[0], 10)};
       },
       "2@448 by 1"},
      {"chain that joins another's tail",
       [](ArchiveImage& img) {
         const auto a = img.allocate(3), b = img.allocate(1);
         link_in_order(img, a);
         img.put_u32(b[0], a[1]);
         return std::vector{entry(1, a[0], 180), entry(2, b[0], 120)};
       },
       "2@512 by 1"},
      {"chain that loops back to itself",
       [](ArchiveImage& img) {
         const auto a = img.allocate(2);
         link_in_order(img, a, a[0]);
         return std::vector{entry(7, a[0], 300)};
       },
       "7@448 by 7"},
      {"block starting inside another entry's payload",
       [](ArchiveImage& img) {
         const auto a = img.allocate(2);
         link_in_order(img, a);
         img.put_u32(a[0] + 30, 0);  // a last block 30 bytes into a[0]
         return std::vector{entry(1, a[0], 120), entry(2, a[0] + 30, 10)};
       },
       "2@478 by 1"},
      {"last block read past its end over another chain",
       [](ArchiveImage& img) {
         const auto a = img.allocate(1), b = img.allocate(2);
         img.put_u32(a[0], 0);
         link_in_order(img, b);
         return std::vector{entry(1, a[0], 100), entry(2, b[0], 120)};
       },
       "2@512 by 1"},
      {"only the payload bytes taken are claimed",
       [](ArchiveImage& img) {
         // Entry 1 takes 10 bytes of its last block; entry 2 starts right after them.
         const auto a = img.allocate(1);
         img.put_u32(a[0], 0);
         img.put_u32(a[0] + 14, 0);
         return std::vector{entry(1, a[0], 10), entry(2, a[0] + 14, 20)};
       },
       "none"},
      {"entries of size 0 claim nothing",
       [](ArchiveImage& img) {
         const auto a = img.allocate(1);
         img.put_u32(a[0], 0);
         return std::vector{entry(1, a[0], 0), entry(2, a[0], 0), entry(3, a[0], 8)};
       },
       "none"},
      {"chain past the end is followed as far as it reads",
       [](ArchiveImage& img) {
         const auto a = img.allocate(1);
         img.put_u32(a[0], 0x00100000);
         return std::vector{entry(1, a[0], 200), entry(2, 0x00200000, 5)};
       },
       "none"},
      {"many entries over one chain: every one after the first",
       [](ArchiveImage& img) {
         const auto a = img.allocate(5);
         link_in_order(img, a);
         std::vector<DatFileEntry> entries;
         for (std::uint32_t id = 10; id < 15; ++id) entries.push_back(entry(id, a[0], 300));
         return entries;
       },
       "11@448 by 10, 12@448 by 10, 13@448 by 10, 14@448 by 10"},
  };
}

class Overlaps : public testing::TestWithParam<Case> {};

TEST_P(Overlaps, AreFoundTheSameWayFromAFileAndFromMemory) {
  const Case& c = GetParam();
  const Bytes image = archive(c.place);
  const TempDir dir;
  const auto from_file = DatDatabase::open(dir.write("client_portal.dat", image));
  const auto from_memory = DatDatabase::open_memory(image);
  ASSERT_TRUE(from_file.has_value() && from_memory.has_value());
  for (const DatDatabase* db : {&*from_file, &*from_memory}) {
    const auto overlaps = db->find_overlaps();
    ASSERT_TRUE(overlaps.has_value()) << overlaps.error().display();
    EXPECT_EQ(text(*overlaps), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Overlaps, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& param) {
                           std::string name;
                           for (char ch : param.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

TEST(OverlapsOfSoundArchives, NoneInArchivesOfEveryTreeShapeAndLayout) {
  for (const std::uint64_t scatter : {0ull, 17ull}) {
    tarnwick_tools::ArchiveOptions options;
    options.block_size = 64;
    options.max_entries_per_node = 3;
    options.scatter_seed = scatter;
    tarnwick_tools::ArchiveBuilder builder(options);
    for (std::uint32_t i = 0; i < 120; ++i)
      builder.add_file(0x33000000 + i, Bytes(1 + (i * 37) % 400, static_cast<std::byte>(i)), i % 3 == 0);
    const Bytes image = builder.build();
    const auto db = DatDatabase::open_memory(image);
    ASSERT_TRUE(db.has_value()) << db.error().display();
    const auto overlaps = db->find_overlaps();
    ASSERT_TRUE(overlaps.has_value());
    EXPECT_EQ(text(*overlaps), "none") << "scatter " << scatter;
  }
}

}  // namespace
}  // namespace tarnwick_dat
