// The reference archive, opened with DatDatabase: it must look like retail data
// (thousands of files of many types behind a three-level directory, fragmented
// and compressed chains, a PhysicsScript corpus with every hook type and the bit
// patterns a bit-exact codec must keep), be the same in every run, and its
// faulty copies must differ from it in exactly the named way. Scripts are
// walked here with a reader of the test's own, so the generator is not checked
// against its own writer nor against the codecs it exists to check.
#include "reference_archive/reference_archive.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>

#include "support/temp_file.hpp"
#include "tarnwick_common/text.hpp"
#include "tarnwick_dat/lib.hpp"
#include "wire_model/script.hpp"

namespace tarnwick_tools {
namespace {

using tarnwick_common::hex8;
using tarnwick_dat::DatDatabase;
using tarnwick_test::TempDir;

using tarnwick_wire::u32_at;
using tarnwick_wire::u64_at;

// ---------------------------------------------------------------- scripts walked by the wire model

struct WalkedEntry {
  std::uint64_t time_bits;
  std::size_t hook_at;  // offset of the hook record in the script
  std::uint32_t type;
  std::span<const std::byte> body;
  std::span<const std::byte> pad;
};

struct WalkedScript {
  std::uint32_t id = 0;
  std::vector<WalkedEntry> entries;
  std::size_t consumed = 0;
  // Set when a hook type above 26 stopped the walk: where its record starts.
  std::optional<std::size_t> unsupported_at;
};

// Walks `s` as a PhysicsScript: id, count, then (time, hook record) entries.
// Absent when the bytes end too early.
std::optional<WalkedScript> walk_script(std::span<const std::byte> s) {
  if (s.size() < 8) return std::nullopt;
  WalkedScript w;
  w.id = u32_at(s, 0);
  const std::uint32_t count = u32_at(s, 4);
  std::size_t at = 8;
  for (std::uint32_t k = 0; k < count; ++k) {
    if (s.size() - at < 16) return std::nullopt;
    WalkedEntry e{u64_at(s, at), at + 8, u32_at(s, at + 8), {}, {}};
    at += 16;
    if (e.type > tarnwick_wire::LAST_HOOK_TYPE) {
      w.unsupported_at = e.hook_at;
      return w;
    }
    const auto body = tarnwick_wire::hook_body_length(e.type, s.subspan(at));
    if (!body) return std::nullopt;
    const std::size_t pad = tarnwick_wire::hook_pad_length(*body);
    if (s.size() - at < *body + pad) return std::nullopt;
    e.body = s.subspan(at, *body);
    e.pad = s.subspan(at + *body, pad);
    at += *body + pad;
    w.entries.push_back(e);
  }
  w.consumed = at;
  return w;
}

std::size_t count_type(const WalkedScript& w, std::uint32_t type) {
  return static_cast<std::size_t>(
      std::count_if(w.entries.begin(), w.entries.end(), [&](const WalkedEntry& e) { return e.type == type; }));
}

bool any_nonzero(std::span<const std::byte> b) {
  return std::any_of(b.begin(), b.end(), [](std::byte x) { return x != std::byte{0}; });
}

// ---------------------------------------------------------------- the archive, once per test program

class ReferenceArchive : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    archive_ = new Bytes(generate_reference_archive());
    dir_ = new TempDir;
    path_ = new std::filesystem::path(dir_->write("client_portal.dat", *archive_));
  }
  static void TearDownTestSuite() {
    delete path_;
    delete dir_;
    delete archive_;
  }

  void SetUp() override {
    auto opened = DatDatabase::open(*path_);
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    db_.emplace(std::move(*opened));
  }

  // Every id, ascending (the index enumerates in no particular order).
  std::vector<std::uint32_t> ids() const {
    std::vector<std::uint32_t> out;
    for (const auto& [id, entry] : db_->files()) out.push_back(id);
    std::sort(out.begin(), out.end());
    return out;
  }

  Bytes content(std::uint32_t id) const {
    auto got = db_->get_file(id);
    EXPECT_TRUE(got.has_value()) << hex8(id) << ": " << got.error().debug();
    return got.value_or(Bytes{});
  }

  static Bytes* archive_;
  static TempDir* dir_;
  static std::filesystem::path* path_;
  std::optional<DatDatabase> db_;
};

Bytes* ReferenceArchive::archive_ = nullptr;
TempDir* ReferenceArchive::dir_ = nullptr;
std::filesystem::path* ReferenceArchive::path_ = nullptr;

TEST_F(ReferenceArchive, HeaderDescribesTheFile) {
  EXPECT_EQ(db_->header().block_size, REFERENCE_BLOCK_SIZE);
  EXPECT_EQ(db_->header().file_size, archive_->size());
  EXPECT_NE(db_->header().root_offset, 0u);
  EXPECT_EQ(db_->header().root_offset % REFERENCE_BLOCK_SIZE, 0u);
}

TEST_F(ReferenceArchive, DirectoryIsABalancedTreeOfAtLeastThreeLevels) {
  // Walks the nodes from the root; node layout: 62 u32 branches, u32
  // entry_count at 248, 24-byte entries from 252 (id at +4).
  std::size_t nodes = 0, leaves = 0, entries = 0;
  std::set<std::size_t> leaf_depths;
  std::vector<std::uint32_t> in_order;  // entries in key order if the tree is a B-tree
  const auto walk = [&](const auto& self, std::uint32_t offset, std::size_t depth) -> void {
    auto node = db_->read_file_data(offset, tarnwick_dat::DIRECTORY_NODE_SIZE);
    ASSERT_TRUE(node.has_value()) << node.error().debug();
    ++nodes;
    const std::uint32_t count = u32_at(*node, 248);
    ASSERT_LE(count, tarnwick_dat::NODE_ENTRIES);
    entries += count;
    const bool leaf = u32_at(*node, 0) == 0;
    for (std::uint32_t slot = 0; slot <= count; ++slot) {
      if (!leaf) self(self, u32_at(*node, 4 * slot), depth + 1);
      if (slot < count) in_order.push_back(u32_at(*node, 252 + 24 * slot + 4));
    }
    if (leaf) {
      ++leaves;
      leaf_depths.insert(depth);
    }
  };
  walk(walk, db_->header().root_offset, 1);

  EXPECT_EQ(leaf_depths, (std::set<std::size_t>{3}));  // every leaf on the third level
  EXPECT_EQ(entries, db_->files().size());
  EXPECT_GT(nodes, 100u);
  EXPECT_GT(leaves, nodes / 2);
  EXPECT_TRUE(std::is_sorted(in_order.begin(), in_order.end()));
}

TEST_F(ReferenceArchive, HoldsThousandsOfFilesOfManyTypesAndSizes) {
  EXPECT_GE(db_->files().size(), 5000u);
  std::map<std::uint32_t, std::size_t> by_prefix;
  std::uint64_t total = 0;
  std::size_t smallest = SIZE_MAX, largest = 0;
  for (const std::uint32_t id : ids()) {
    ++by_prefix[id >> 24];
    const std::size_t size = content(id).size();
    total += size;
    smallest = std::min(smallest, size);
    largest = std::max(largest, size);
  }
  for (const std::uint32_t prefix : {0x01u, 0x02u, 0x03u, 0x04u, 0x05u, 0x06u, 0x08u, 0x0Au, 0x0Du, 0x0Eu, 0x12u, 0x13u,
                                     0x20u, 0x32u, 0x33u, 0x34u}) {
    SCOPED_TRACE(testing::Message() << "prefix " << prefix);
    EXPECT_GE(by_prefix[prefix], 1u);
  }
  EXPECT_GE(by_prefix.size(), 20u);
  EXPECT_GE(by_prefix[0x33], 500u);
  EXPECT_GE(by_prefix[0x32], 500u);
  EXPECT_LE(smallest, 16u);
  EXPECT_GE(largest, 256u * 1024);
  EXPECT_GE(total, 20u * 1000 * 1000);
  EXPECT_LE(total, 80u * 1000 * 1000);
}

TEST_F(ReferenceArchive, EveryFileReadsBackAsGeneratedAndStoredAsDeclared) {
  const std::vector<ReferenceFile> files = reference_files({});
  ASSERT_EQ(files.size(), db_->files().size());
  std::size_t compressed_scripts = 0, compressed_others = 0;
  for (const ReferenceFile& f : files) {
    SCOPED_TRACE(hex8(f.id));
    const auto entry = db_->files().find(f.id);
    ASSERT_NE(entry, db_->files().end());
    EXPECT_EQ(entry->second.is_compressed(), f.compressed);
    EXPECT_EQ(entry->second.timestamp, f.timestamp);
    EXPECT_EQ(entry->second.version, f.version);
    EXPECT_EQ(content(f.id), f.content);
    if (f.compressed) {
      // A compressed entry declares the content's length in its first four stored bytes.
      auto stored = db_->read_file_data(entry->second.offset, entry->second.size);
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(u32_at(*stored, 0), f.content.size());
      ++((f.id >> 24) == 0x33 ? compressed_scripts : compressed_others);
    }
  }
  EXPECT_GE(compressed_scripts, 50u);
  EXPECT_GE(compressed_others, 50u);
}

TEST_F(ReferenceArchive, ChainsAreFragmentedAcrossTheFile) {
  // A chain is fragmented when a block's link leads backwards in the file.
  std::size_t multi_block = 0, backwards = 0;
  const std::uint32_t payload = REFERENCE_BLOCK_SIZE - 4;
  for (const auto& [id, entry] : db_->files()) {
    if (entry.size <= payload) continue;
    ++multi_block;
    const std::uint32_t next = u32_at(*archive_, entry.offset);
    ASSERT_NE(next, 0u) << hex8(id);
    if (next < entry.offset) ++backwards;
  }
  EXPECT_GE(multi_block, 1000u);
  EXPECT_GE(backwards, multi_block / 4);
}

TEST_F(ReferenceArchive, PhysicsScriptsCoverEveryHookTypeAndOddBitPattern) {
  std::set<std::uint32_t> emitter_infos;
  for (const std::uint32_t id : ids())
    if ((id >> 24) == 0x32) emitter_infos.insert(id);

  std::array<std::size_t, 27> by_type{};
  std::set<std::size_t> replace_bodies_with_pad_bytes;
  std::set<std::uint32_t> emitter_prefixes;
  std::set<std::uint32_t> frame_patterns;
  std::set<std::uint64_t> time_patterns;
  std::size_t scripts = 0, multi_block_plain = 0, multi_block_compressed = 0;
  for (const std::uint32_t id : ids()) {
    if ((id >> 24) != 0x33) continue;
    SCOPED_TRACE(hex8(id));
    ++scripts;
    const Bytes bytes = content(id);
    const auto walked = walk_script(bytes);
    ASSERT_TRUE(walked.has_value());
    ASSERT_FALSE(walked->unsupported_at.has_value());
    EXPECT_EQ(walked->id, id);
    EXPECT_EQ(walked->consumed, bytes.size());  // nothing after the last entry
    const tarnwick_dat::DatFileEntry& entry = db_->files().at(id);
    if (entry.size > REFERENCE_BLOCK_SIZE - 4) ++(entry.is_compressed() ? multi_block_compressed : multi_block_plain);
    for (const WalkedEntry& e : walked->entries) {
      ++by_type[e.type];
      time_patterns.insert(e.time_bits);
      if (e.type == 5 && any_nonzero(e.pad)) replace_bodies_with_pad_bytes.insert(e.body.size());
      if (e.type == 13 || e.type == 26) {
        const std::uint32_t emitter = u32_at(e.body, 0);
        emitter_prefixes.insert(emitter >> 24);
        if (emitter != 0) {
          EXPECT_TRUE(emitter_infos.contains(emitter)) << "names no file: " << hex8(emitter);
        }
        for (std::size_t k = 0; k < 7; ++k) frame_patterns.insert(u32_at(e.body, 8 + 4 * k));
      }
    }
  }
  EXPECT_GE(scripts, 500u);
  for (std::uint32_t type = 0; type < by_type.size(); ++type) EXPECT_GE(by_type[type], 1u) << "hook type " << type;
  EXPECT_GE(by_type[13], 5u);
  EXPECT_EQ(replace_bodies_with_pad_bytes, (std::set<std::size_t>{3, 5}));
  EXPECT_EQ(emitter_prefixes, (std::set<std::uint32_t>{0x00, 0x32}));
  for (const std::uint32_t bits :
       {0x7FA00001u /* signalling NaN, payload */, 0x80000000u /* -0 */, 0x00000001u /* denormal */})
    EXPECT_TRUE(frame_patterns.contains(bits)) << hex8(bits);
  for (const std::uint64_t bits : {0x7FF4000000000123ull /* signalling NaN, payload */, 0x8000000000000000ull /* -0 */,
                                   0x0000000000000001ull /* denormal */})
    EXPECT_TRUE(time_patterns.contains(bits)) << bits;
  EXPECT_GE(multi_block_plain, 5u);
  EXPECT_GE(multi_block_compressed, 5u);
}

TEST_F(ReferenceArchive, KnownScriptsArePresentAndTheMoonHasThreeCreateParticleHooks) {
  std::size_t create_particle = 0;
  for (const std::uint32_t id : KNOWN_SCRIPT_IDS) {
    SCOPED_TRACE(hex8(id));
    const Bytes bytes = content(id);
    const auto walked = walk_script(bytes);
    ASSERT_TRUE(walked.has_value());
    EXPECT_EQ(walked->consumed, bytes.size());
    create_particle += count_type(*walked, 13);
    for (const WalkedEntry& e : walked->entries) {
      // The known-scripts check rejects any other emitter-info prefix in a type-13 hook.
      const std::uint32_t prefix = e.type == 13 ? u32_at(e.body, 0) >> 24 : 0;
      EXPECT_TRUE(prefix == 0 || prefix == 0x32) << hex8(u32_at(e.body, 0));
    }
  }
  EXPECT_GE(create_particle, 5u);

  const auto moon = walk_script(content(MOON_SCRIPT_ID));
  ASSERT_TRUE(moon.has_value());
  EXPECT_EQ(count_type(*moon, 13), 3u);
  EXPECT_EQ(count_type(*moon, 26), 1u);  // not counted as CreateParticle by the check
  EXPECT_GT(moon->entries.size(), 3u);
  // The sky chain is stored compressed across several blocks.
  const tarnwick_dat::DatFileEntry& sky = db_->files().at(SKY_CHAIN_SCRIPT_ID);
  EXPECT_TRUE(sky.is_compressed());
  EXPECT_GT(sky.size, REFERENCE_BLOCK_SIZE - 4);
}

TEST(ReferenceArchiveGeneration, IsTheSameInEveryRun) {
  EXPECT_TRUE(generate_reference_archive() == generate_reference_archive());
  const ReferenceOptions scaled{.fault = ReferenceFault::None, .files = 400};
  EXPECT_TRUE(generate_reference_archive(scaled) == generate_reference_archive(scaled));
}

TEST(ReferenceArchiveGeneration, ScaledArchivesKeepTheProportionsAndTheKnownScripts) {
  struct Case {
    std::uint32_t files;
  };
  for (const Case c : {Case{300}, Case{20000}}) {
    SCOPED_TRACE(c.files);
    const std::vector<ReferenceFile> files = reference_files({.fault = ReferenceFault::None, .files = c.files});
    std::map<std::uint32_t, std::size_t> by_prefix;
    for (const ReferenceFile& f : files) {
      ++by_prefix[f.id >> 24];
      // Content of every type but the scripts (written whole) fits one block.
      if ((f.id >> 24) != 0x33) {
        EXPECT_LE(f.content.size(), REFERENCE_BLOCK_SIZE - 4) << hex8(f.id);
      }
    }
    // About the number asked for; the fixed ids come on top of the planned ones.
    EXPECT_GE(files.size(), c.files * 99 / 100);
    EXPECT_LE(files.size(), c.files * 101 / 100 + 30);
    EXPECT_EQ(by_prefix.size(), 23u);
    // GfxObj meshes are a quarter of the reference, PhysicsScripts about a tenth.
    EXPECT_NEAR(static_cast<double>(by_prefix[0x01]) / files.size(), 0.25, 0.03);
    EXPECT_NEAR(static_cast<double>(by_prefix[0x33]) / files.size(), 0.105, 0.03);
    for (const std::uint32_t id : KNOWN_SCRIPT_IDS)
      EXPECT_TRUE(std::any_of(files.begin(), files.end(), [&](const ReferenceFile& f) { return f.id == id; }));
  }
  // The directory of a scaled archive opens, every file where the list says.
  const TempDir dir;
  const Bytes archive = generate_reference_archive({.fault = ReferenceFault::None, .files = 3000});
  auto db = DatDatabase::open(dir.write("client_portal.dat", archive));
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  EXPECT_EQ(db->entries().size(), reference_files({.fault = ReferenceFault::None, .files = 3000}).size());
  EXPECT_TRUE(db->get_file(MOON_SCRIPT_ID).has_value());
}

// ---------------------------------------------------------------- faults

std::map<std::uint32_t, Bytes> contents_of(ReferenceFault fault) {
  std::map<std::uint32_t, Bytes> out;
  for (ReferenceFile& f : reference_files({.fault = fault, .files = std::nullopt})) out.emplace(f.id, std::move(f.content));
  return out;
}

TEST(ReferenceArchiveFaults, EachChangesOnlyWhatItNames) {
  const std::map<std::uint32_t, Bytes> good = contents_of(ReferenceFault::None);
  struct Case {
    ReferenceFault fault;
    std::set<std::uint32_t> changed;  // present in both, with different content
    std::set<std::uint32_t> removed;
  };
  for (const Case& c : {
           Case{ReferenceFault::MoonFourthCreateParticle, {MOON_SCRIPT_ID}, {}},
           Case{ReferenceFault::MissingKnownScript, {}, {MISSING_KNOWN_SCRIPT_ID}},
           Case{ReferenceFault::TrailingBytesInKnownScript, {TRAILING_BYTES_SCRIPT_ID}, {}},
           Case{ReferenceFault::UnsupportedHookType, {UNSUPPORTED_HOOK_SCRIPT_ID}, {}},
           Case{ReferenceFault::TruncatedHeader, {}, {}},
       }) {
    SCOPED_TRACE(std::string(fault_name(c.fault)));
    const std::map<std::uint32_t, Bytes> faulty = contents_of(c.fault);
    std::set<std::uint32_t> changed, removed;
    for (const auto& [id, bytes] : good) {
      const auto other = faulty.find(id);
      if (other == faulty.end())
        removed.insert(id);
      else if (other->second != bytes)
        changed.insert(id);
    }
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(removed, c.removed);
    EXPECT_EQ(faulty.size() + removed.size(), good.size());  // nothing added
  }
}

TEST(ReferenceArchiveFaults, FaultyScriptsBreakTheWayTheChecksReport) {
  const auto good = contents_of(ReferenceFault::None);

  const auto moon = walk_script(contents_of(ReferenceFault::MoonFourthCreateParticle).at(MOON_SCRIPT_ID));
  ASSERT_TRUE(moon.has_value());
  EXPECT_EQ(count_type(*moon, 13), 4u);

  // 12 bytes after the last entry, the entries untouched.
  const Bytes trailing = contents_of(ReferenceFault::TrailingBytesInKnownScript).at(TRAILING_BYTES_SCRIPT_ID);
  const Bytes& clean = good.at(TRAILING_BYTES_SCRIPT_ID);
  ASSERT_EQ(trailing.size(), clean.size() + TRAILING_BYTE_COUNT);
  EXPECT_TRUE(std::equal(clean.begin(), clean.end(), trailing.begin()));
  EXPECT_EQ(walk_script(trailing)->consumed, clean.size());

  // The twelfth of 22 hooks has type 27, its record at 488: a reader stops at
  // 488 + 8 = 0x1F0, after the two header words.
  const Bytes unsupported = contents_of(ReferenceFault::UnsupportedHookType).at(UNSUPPORTED_HOOK_SCRIPT_ID);
  const auto walked = walk_script(unsupported);
  ASSERT_TRUE(walked.has_value());
  EXPECT_EQ(walked->unsupported_at, std::optional<std::size_t>(488));
  EXPECT_EQ(u32_at(unsupported, 488), UNSUPPORTED_HOOK_TYPE);
  EXPECT_EQ(u32_at(unsupported, 4), 22u);
  EXPECT_EQ(walked->entries.size(), 11u);
}

TEST(ReferenceArchiveFaults, TruncatedArchiveIsThePrefixOfTheReference) {
  const Bytes cut = generate_reference_archive({.fault = ReferenceFault::TruncatedHeader, .files = std::nullopt});
  const Bytes whole = generate_reference_archive();
  ASSERT_EQ(cut.size(), TRUNCATED_ARCHIVE_LENGTH);
  EXPECT_TRUE(std::equal(cut.begin(), cut.end(), whole.begin()));
}

TEST(ReferenceArchiveFaults, NamesRoundTrip) {
  ASSERT_EQ(all_faults().size(), 5u);
  for (const ReferenceFault fault : all_faults()) {
    SCOPED_TRACE(std::string(fault_name(fault)));
    EXPECT_EQ(fault_from_name(fault_name(fault)), fault);
  }
  EXPECT_EQ(fault_from_name("none"), ReferenceFault::None);
  EXPECT_EQ(fault_from_name("moon"), std::nullopt);
}

}  // namespace
}  // namespace tarnwick_tools
