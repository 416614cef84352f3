// Finding entries whose contents share bytes of the archive: hand-built
// archives that overlap in each way a chain can, sound archives that do not,
// and the bomb shape of many entries over one chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive_writer/archive_writer.hpp"
#include "support/bytes.hpp"
#include "support/temp_file.hpp"
#include "tarnwick_dat/integrity.hpp"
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
  tarnwick_tools::NodeImage root;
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
      {"a block that overlaps claims none of its bytes",
       [](ArchiveImage& img) {
         // Entry 2's block overlaps entry 1's bytes; entry 3 lies in the rest of that block.
         const auto a = img.allocate(1);
         img.put_u32(a[0], 0);
         img.put_u32(a[0] + 30, 0);
         img.put_u32(a[0] + 50, 0);
         return std::vector{entry(1, a[0] + 30, 10), entry(2, a[0], 60), entry(3, a[0] + 50, 5)};
       },
       "2@448 by 1"},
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

// Each case's archive, opened from a file and from bytes in memory.
class Overlaps : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    image_ = archive(GetParam().place);
    auto from_file = DatDatabase::open(dir_.write("client_portal.dat", image_));
    auto from_memory = DatDatabase::open_memory(image_);
    ASSERT_TRUE(from_file.has_value() && from_memory.has_value());
    opened_.reserve(2);
    opened_.push_back(std::move(*from_file));
    opened_.push_back(std::move(*from_memory));
  }

  TempDir dir_;
  Bytes image_;
  std::vector<DatDatabase> opened_;
};

TEST_P(Overlaps, AreFoundTheSameWayFromAFileAndFromMemory) {
  for (const DatDatabase& db : opened_) {
    const auto overlaps = db.find_overlaps();
    ASSERT_TRUE(overlaps.has_value()) << overlaps.error().display();
    EXPECT_EQ(text(*overlaps), GetParam().expected);
  }
}

// Read in ascending id order through one BlockClaims, the entries whose
// reads stop, and where, are those find_overlaps reports; every other read
// gives what read_file_data gives, content or error.
TEST_P(Overlaps, ReadingWhileClaimingInIdOrderStopsWhereTheyAreFound) {
  for (const DatDatabase& db : opened_) {
    const auto overlaps = db.find_overlaps();
    ASSERT_TRUE(overlaps.has_value());
    std::string expected;
    for (const Overlap& o : *overlaps) expected += std::to_string(o.id) + "@" + std::to_string(o.block) + " ";
    BlockClaims claims;
    std::string stopped;
    for (const DatFileEntry& e : db.entries()) {
      const auto claimed = db.read_file_data_claiming(e.offset, e.size, claims);
      const auto plain = db.read_file_data(e.offset, e.size);
      if (claimed && claimed->overlap_block) {
        stopped += std::to_string(e.id) + "@" + std::to_string(*claimed->overlap_block) + " ";
        EXPECT_TRUE(claimed->bytes.empty());
      } else if (claimed) {
        ASSERT_TRUE(plain.has_value()) << plain.error().display();
        EXPECT_EQ(claimed->bytes, *plain) << "entry " << e.id;
      } else {
        ASSERT_FALSE(plain.has_value());
        EXPECT_EQ(claimed.error().debug(), plain.error().debug()) << "entry " << e.id;
      }
    }
    EXPECT_EQ(stopped, expected);
  }
}

// Proving an archive sound gives find_overlaps' list, on one thread or
// several, and hands over the stored bytes of every entry the list does not
// name exactly once, as read_file_data reads them.
TEST_P(Overlaps, ProvingSoundGivesTheOverlapsAndEveryOtherEntryOnce) {
  const IndexRunner two_threads = [](std::size_t count, const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    const auto drain = [&] {
      for (std::size_t i; (i = next.fetch_add(1)) < count;) work(i);
    };
    std::jthread helper(drain);
    drain();
  };
  for (const DatDatabase& db : opened_) {
    for (const IndexRunner& run : {IndexRunner(run_in_order), two_threads}) {
      const std::span<const DatFileEntry> entries = db.entries();
      std::vector<std::atomic<int>> visits(entries.size());
      std::vector<std::optional<std::expected<Bytes, DatError>>> given(entries.size());
      const auto proved = prove_sound(db, run, [&](std::size_t i, std::expected<Bytes, DatError> stored) {
        ++visits[i];
        given[i] = std::move(stored);
      });
      ASSERT_TRUE(proved.has_value()) << proved.error().display();
      EXPECT_EQ(text(*proved), GetParam().expected);
      const auto unvisited = prove_sound(db, run);
      ASSERT_TRUE(unvisited.has_value());
      EXPECT_EQ(*unvisited, *proved);
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const bool named = std::ranges::any_of(*proved, [&](const Overlap& o) { return o.id == entries[i].id; });
        if (named) {
          EXPECT_LE(visits[i].load(), 1) << "entry " << entries[i].id;
          continue;
        }
        ASSERT_EQ(visits[i].load(), 1) << "entry " << entries[i].id;
        const auto plain = db.read_file_data(entries[i].offset, entries[i].size);
        ASSERT_EQ(given[i]->has_value(), plain.has_value()) << "entry " << entries[i].id;
        if (plain)
          EXPECT_EQ(**given[i], *plain);
        else
          EXPECT_EQ(given[i]->error().debug(), plain.error().debug());
      }
    }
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

TEST(OverlapProblem, NamesTheBlockAndTheEntryThatClaimedItFirst) {
  EXPECT_EQ(overlap_problem({.id = 7, .block = 0xC000, .claimed_by = 7}),
            "chain comes back to its own bytes at block 0x0000C000");
  EXPECT_EQ(overlap_problem({.id = 0x06000001, .block = 0x400, .claimed_by = 0x06000000}),
            "content shares blocks with 0x06000000 from block 0x00000400");
}

// Claims that begin and end anywhere: at either end of a KiB or inside one,
// over whole KiBs, and the one byte that two claims share wherever it sits.
TEST(BlockClaimsClaim, FalseExactlyWhenAByteWasClaimedBefore) {
  struct Step {
    std::uint64_t begin, end;
    bool fresh;
  };
  const std::vector<Step> steps = {
      {0, 10, true},           // the start of a KiB
      {10, 1024, true},        // the rest of it
      {1023, 1024, false},     // its last byte again
      {1024, 17408, true},     // sixteen KiBs whole
      {17407, 17410, false},   // the last byte of those, and two more
      {17408, 17410, true},    // those two: a claim that fails claims nothing
      {17412, 17420, true},    // inside a KiB, a little after them
      {17414, 17415, false},   // inside that
      {17410, 17412, true},    // between the two
      {5000, 5001, false},     // a byte inside the whole KiBs
      {2000, 2000, true},      // empty
      {17420, 30000, true},    // from inside a KiB, over whole ones, into another
      {29999, 30001, false},   // sharing its last byte
      {30001, 30002, true},
      {0, 1, false},
      {(std::uint64_t{1} << 33) - 10, (std::uint64_t{1} << 33) + 100, true},  // the farthest a chain reaches
      {(std::uint64_t{1} << 33) + 3, (std::uint64_t{1} << 33) + 4, false},
  };
  BlockClaims claims;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.begin) + ".." + std::to_string(s.end));
    EXPECT_EQ(claims.claim(s.begin, s.end), s.fresh);
  }
}

TEST(BlockClaimsClaim, AgreesWithABitPerByteOverRandomRanges) {
  tarnwick_tools::Rng rng(99);
  for (int round = 0; round < 200; ++round) {
    BlockClaims claims;
    std::vector<bool> model(8192, false);
    for (int k = 0; k < 80; ++k) {
      const std::uint64_t begin = rng.below(2) != 0 ? rng.below(8) * 1024 : rng.below(8000);
      const std::uint64_t end = begin + rng.below(std::vector<std::uint64_t>{8, 300, 2500}[rng.below(3)]);
      const std::uint64_t stop = std::min<std::uint64_t>(end, model.size());
      bool fresh = true;
      std::optional<std::uint64_t> first;
      for (std::uint64_t at = begin; at < stop; ++at)
        if (model[at] && !first) first = at;
      fresh = !first;
      ASSERT_EQ(claims.first_claimed(begin, stop), first) << "round " << round << " look " << begin << ".." << stop;
      if (fresh)
        for (std::uint64_t at = begin; at < stop; ++at) model[at] = true;
      ASSERT_EQ(claims.claim(begin, stop), fresh) << "round " << round << " claim " << begin << ".." << stop;
    }
  }
}

// Claims far apart, in pages of their own: a look across the pages between
// them finds the first claimed byte, and nothing before it.
TEST(BlockClaimsFirstClaimed, AcrossPagesNotMade) {
  BlockClaims claims;
  const std::uint64_t far = std::uint64_t{3} << 30;
  ASSERT_TRUE(claims.claim(far + 100, far + 200));
  ASSERT_TRUE(claims.claim(far + 5000, far + 5001));
  EXPECT_EQ(claims.first_claimed(0, std::uint64_t{1} << 33), far + 100);
  EXPECT_EQ(claims.first_claimed(far + 150, far + 6000), far + 150);
  EXPECT_EQ(claims.first_claimed(far + 200, far + 6000), far + 5000);
  EXPECT_EQ(claims.first_claimed(0, far + 100), std::nullopt);
  EXPECT_EQ(claims.first_claimed(far + 5001, std::uint64_t{1} << 34), std::nullopt);
}

TEST(BlockClaimsClaim, OfTwoThreadsClaimingOneByteOneSeesTheOther) {
  // Pairs of ranges sharing a byte, in every way two claims can meet within
  // a KiB: over all of it, from its start, to its end, inside it. Each round
  // both threads claim at once, in a fresh 4 KiB.
  struct Meeting {
    std::string name;
    std::uint64_t a_begin, a_end, b_begin, b_end;
  };
  const std::vector<Meeting> meetings = {
      {"whole, whole", 0, 1024, 0, 2048},          {"whole, inside", 0, 1024, 10, 20},
      {"start, inside", 0, 100, 50, 60},           {"end, inside", 900, 1024, 910, 920},
      {"start, end", 0, 600, 500, 1024},           {"inside, inside", 10, 20, 15, 30},
      {"whole run, start", 0, 4096, 2048, 2100},   {"end and more, whole", 1300, 4096, 3072, 4096},
  };
  constexpr std::uint64_t ROUNDS = 500;
  for (const Meeting& m : meetings) {
    SCOPED_TRACE(m.name);
    BlockClaims claims;
    std::vector<int> fresh(ROUNDS, 0);
    const auto run = [&](std::uint64_t begin, std::uint64_t end) {
      for (std::uint64_t r = 0; r < ROUNDS; ++r)
        if (claims.claim(r * 4096 + begin, r * 4096 + end)) std::atomic_ref<int>(fresh[r]).fetch_add(1);
    };
    {
      std::jthread other(run, m.b_begin, m.b_end);
      run(m.a_begin, m.a_end);
    }
    for (std::uint64_t r = 0; r < ROUNDS; ++r) ASSERT_LE(fresh[r], 1) << "round " << r;
  }
}

// Entries read on two threads through one BlockClaims: in a sound archive no
// read stops and every content is read_file_data's; in a bomb of entries over
// one chain exactly one entry reads it and every other stops at its first block.
TEST(ReadWhileClaiming, SoundArchiveAndBombOnTwoThreads) {
  tarnwick_tools::ArchiveOptions options;
  options.block_size = 64;
  options.max_entries_per_node = 3;
  options.scatter_seed = 17;
  tarnwick_tools::ArchiveBuilder builder(options);
  for (std::uint32_t i = 0; i < 120; ++i)
    builder.add_file(0x33000000 + i, Bytes(1 + (i * 37) % 400, static_cast<std::byte>(i)), i % 3 == 0);
  const Bytes sound = builder.build();
  const Bytes bomb = archive([](ArchiveImage& img) {
    const auto a = img.allocate(5);
    link_in_order(img, a);
    std::vector<DatFileEntry> entries;
    for (std::uint32_t id = 10; id < 40; ++id) entries.push_back(entry(id, a[0], 300));
    return entries;
  });
  struct Shape {
    std::string name;
    const Bytes& image;
    std::size_t stopped;
  };
  for (const Shape& c : {Shape{"sound", sound, 0}, Shape{"bomb", bomb, 29}}) {
    SCOPED_TRACE(c.name);
    const auto db = DatDatabase::open_memory(c.image);
    ASSERT_TRUE(db.has_value()) << db.error().display();
    const auto entries = db->entries();
    std::vector<std::expected<ClaimedContent, DatError>> got(entries.size(), ClaimedContent{});
    BlockClaims claims;
    std::atomic<std::size_t> next{0};
    const auto drain = [&] {
      for (std::size_t i = next++; i < entries.size(); i = next++)
        got[i] = db->read_file_data_claiming(entries[i].offset, entries[i].size, claims);
    };
    {
      std::jthread other(drain);
      drain();
    }
    std::size_t stopped = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      ASSERT_TRUE(got[i].has_value()) << got[i].error().display();
      if (got[i]->overlap_block) {
        ++stopped;
        EXPECT_EQ(*got[i]->overlap_block, entries[i].offset);
      } else {
        EXPECT_EQ(got[i]->bytes, *db->read_file_data(entries[i].offset, entries[i].size));
      }
    }
    EXPECT_EQ(stopped, c.stopped);
  }
}

}  // namespace
}  // namespace tarnwick_dat
