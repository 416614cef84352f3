// The archive writer against a std::map model, a simulated disk's crash
// images, injected errors, and the independent reader.
#include "tarnwick_dat/writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/temp_file.hpp"
#include "writer_support.hpp"

namespace tarnwick_test {
namespace {

using tarnwick_dat::CreateOptions;
using tarnwick_dat::DatDatabase;
using tarnwick_dat::DatError;
using tarnwick_dat::DatWriter;
using tarnwick_dat::is_writer_busy;
using tarnwick_dat::PutOptions;
using tarnwick_tools::Rng;

// A writer on a simulated disk holding a new empty archive.
struct SimArchive {
  std::shared_ptr<DiskState> disk = std::make_shared<DiskState>();
  std::optional<DatWriter> writer;

  explicit SimArchive(std::uint32_t block_size) {
    disk->reset(*DatWriter::empty_archive(CreateOptions{.block_size = block_size}));
    reopen();
  }
  void reopen() {
    writer.reset();
    auto w = DatWriter::open_file(std::make_unique<SimDisk>(disk));
    if (!w) throw std::runtime_error(w.error().plain_line());
    writer.emplace(std::move(*w));
  }
};

// Stages a random transaction on `w` and returns the model once committed.
Model stage_random(Rng& rng, DatWriter& w, Model model, std::uint32_t ids, std::size_t max_size, std::size_t ops) {
  for (std::size_t i = 0; i < ops; ++i) {
    const auto id = static_cast<std::uint32_t>(rng.between(1, ids));
    if (rng.chance(300)) {
      EXPECT_TRUE(w.remove(id).has_value());
      model.erase(id);
      continue;
    }
    ModelFile f{content_of(rng, rng.below(max_size + 1)), rng.next_u32(), rng.next_u32(),
                rng.next_u32() & 0xFFFFFFFE};
    EXPECT_TRUE(w.put(id, f.content, PutOptions{.level = 0, .timestamp = f.timestamp, .version = f.version,
                                                 .flags = f.flags | 1u}).has_value());
    model[id] = f;
  }
  return model;
}

TEST(DatWriterModel, RandomTransactionsAgreeWithTheModelAndKeepAProperBTree) {
  for (const std::uint32_t block_size : {64u, 1024u}) {
    SCOPED_TRACE(testing::Message() << "block size " << block_size);
    SimArchive a(block_size);
    Rng rng(block_size);
    Model model;
    for (int t = 0; t < 80; ++t) {
      // Grow (large transactions rebuild the tree, smaller ones beside a
      // large tree split its nodes), then shrink by removals, in transactions
      // small enough to change the tree in place (borrows and merges).
      const std::size_t ops = t < 50 ? 60 : 10;
      Model next = stage_random(rng, *a.writer, model, 3000, 40, ops);
      if (t >= 50)
        for (int r = 0; r < 30 && !next.empty(); ++r) {
          const auto it = std::next(next.begin(), static_cast<std::ptrdiff_t>(rng.below(next.size())));
          ASSERT_TRUE(a.writer->remove(it->first).has_value());
          next.erase(it);
        }
      ASSERT_TRUE(a.writer->commit().has_value());
      model = std::move(next);
      a.disk->reset(a.disk->durable);  // the log of writes is not needed here
      const Bytes& image = a.disk->durable;
      ASSERT_EQ(compare_with_model(image, model), "") << "after transaction " << t;
      ASSERT_EQ(check_btree(image), "") << "after transaction " << t;
      ASSERT_EQ(check_blocks(image), "") << "after transaction " << t;
      EXPECT_EQ(tarnwick_dat::DatDatabase::open_memory(image)->header().file_size, image.size());
      if (t % 40 == 39) a.reopen();
    }
  }
}

TEST(DatWriterModel, RemovingEveryEntryLeavesAnEmptyDirectory) {
  SimArchive a(128);
  Rng rng(7);
  Model model = stage_random(rng, *a.writer, {}, 500, 100, 400);
  for (auto it = model.begin(); it != model.end();) it = model.erase(it);
  ASSERT_TRUE(a.writer->commit().has_value());
  for (std::uint32_t id = 1; id <= 500; ++id) ASSERT_TRUE(a.writer->remove(id).has_value());
  ASSERT_TRUE(a.writer->commit().has_value());
  EXPECT_EQ(compare_with_model(a.disk->durable, model), "");
  EXPECT_EQ(u32_at(a.disk->durable, 352), 0u);
  EXPECT_EQ(check_blocks(a.disk->durable), "");
}

// The images a crash may leave while the writes of `pending` are outstanding
// over `durable`: each write applied whole, dropped, or torn at 512-byte sectors.
//
// Up to EXHAUSTIVE pending writes, every subset of whole writes is an image
// checked: for each subset of the writes to the header's sector (which pick
// the state the image names), its image is checked in full, and so is the
// longest image with it (every other write applied); every other subset is
// the same image on the bytes that state reaches (reach_of) unless one of its
// writes changes such a byte, and is checked in full only then. Writes that
// overlap, or many writes to the header's sector, are checked image by image
// (every subset up to EXHAUSTIVE_BUILT writes). Torn writes and more writes
// than that: a fixed-seed sample.
class CrashImages {
 public:
  CrashImages(const Bytes& durable, std::vector<const DiskOp*> pending, Rng& rng)
      : durable_(durable), pending_(std::move(pending)), rng_(rng) {}

  // Calls check(image) for each image checked in full; returns the number of
  // images found the same as one of those on every byte that matters.
  template <class Check>
  std::uint64_t each(Check check) {
    const std::size_t w = pending_.size();
    std::uint64_t same = 0;
    if (w <= EXHAUSTIVE && by_reach(check, same)) {
    } else if (w <= EXHAUSTIVE_BUILT) {
      for (std::uint64_t mask = 0; mask < (std::uint64_t{1} << w); ++mask) check(image_of(durable_, mask, all()));
    } else {
      for (int k = 0; k < SAMPLED; ++k) check(random_image(w));
      return same;
    }
    for (std::size_t torn = 0; torn < w; ++torn)
      for (int variant = 0; variant < 3; ++variant) check(random_image(torn));
    return same;
  }

  static constexpr std::size_t EXHAUSTIVE = 14;
  static constexpr std::size_t EXHAUSTIVE_BUILT = 10;
  static constexpr int SAMPLED = 200;

 private:
  std::vector<std::size_t> all() const {
    std::vector<std::size_t> out(pending_.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = i;
    return out;
  }
  // `base` with the writes pending_[which[k]] for each bit k of `mask` applied, in log order.
  Bytes image_of(const Bytes& base, std::uint64_t mask, const std::vector<std::size_t>& which) const {
    Bytes image = base;
    for (std::size_t k = 0; k < which.size(); ++k)
      if ((mask >> k) & 1) DiskState::apply(image, pending_[which[k]]->offset, pending_[which[k]]->bytes);
    return image;
  }

  template <class Check>
  bool by_reach(Check& check, std::uint64_t& same) {
    std::vector<std::size_t> header;
    std::vector<std::size_t> rest;
    for (std::size_t i = 0; i < pending_.size(); ++i)
      (pending_[i]->offset < 400 ? header : rest).push_back(i);
    if (header.size() > 3) return false;
    for (const std::size_t i : header)
      if (pending_[i]->offset + pending_[i]->bytes.size() > 400) return false;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    for (const std::size_t i : rest) spans.push_back({pending_[i]->offset, pending_[i]->offset + pending_[i]->bytes.size()});
    std::sort(spans.begin(), spans.end());
    for (std::size_t k = 1; k < spans.size(); ++k)
      if (spans[k].first < spans[k - 1].second) return false;

    for (std::uint64_t h = 0; h < (std::uint64_t{1} << header.size()); ++h) {
      const Bytes base = image_of(durable_, h, header);
      check(base);
      check(image_of(base, ~std::uint64_t{0}, rest));
      // The writes that change a byte the state named by `base` reaches.
      const std::vector<bool> reach = reach_of(base);
      std::uint64_t changing = 0;
      for (std::size_t k = 0; k < rest.size(); ++k) {
        const DiskOp& op = *pending_[rest[k]];
        for (std::uint64_t at = op.offset; at < std::min<std::uint64_t>(op.offset + op.bytes.size(), base.size()); ++at)
          if (reach[at] && op.bytes[at - op.offset] != base[at]) {
            changing |= std::uint64_t{1} << k;
            break;
          }
      }
      for (std::uint64_t mask = 1; mask + 1 < (std::uint64_t{1} << rest.size()); ++mask) {
        if ((mask & changing) == 0)
          ++same;
        else
          check(image_of(base, mask, rest));
      }
    }
    return true;
  }

  // Each write whole, dropped or torn; the write `torn` (when one) torn for sure.
  Bytes random_image(std::size_t torn) {
    Bytes image = durable_;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      const DiskOp& op = *pending_[i];
      const std::uint64_t choice = i == torn ? 2 : rng_.below(3);
      if (choice == 0) continue;
      if (choice == 1) {
        DiskState::apply(image, op.offset, op.bytes);
        continue;
      }
      // Torn: each 512-byte sector the write touches lands or not.
      for (std::uint64_t at = op.offset; at < op.offset + op.bytes.size();) {
        const std::uint64_t end = std::min<std::uint64_t>(op.offset + op.bytes.size(), (at / 512 + 1) * 512);
        if (rng_.chance(500))
          DiskState::apply(image, at, std::span(op.bytes).subspan(at - op.offset, end - at));
        at = end;
      }
    }
    return image;
  }

  const Bytes& durable_;
  std::vector<const DiskOp*> pending_;
  Rng& rng_;
};

// Every crash image of the commit recorded in `log` over `base` reads as
// `before` or `after` (and as `after` once the last sync is made when
// `committed`); its blocks check out; and a writer reopened on a sample of
// them recovers and commits.
void check_crashes(const Bytes& base, const std::vector<DiskOp>& log, const Model& before, const Model& after,
                   bool committed, Rng& rng, std::size_t& images) {
  Bytes durable = base;
  std::vector<const DiskOp*> pending;
  const auto boundary = [&](bool last) {
    images += CrashImages(durable, pending, rng).each([&](const Bytes& image) {
      ++images;
      const std::string as_before = compare_with_model(image, before);
      const std::string as_after = as_before.empty() && !(last && committed) ? "" : compare_with_model(image, after);
      ASSERT_TRUE(as_before.empty() || as_after.empty()) << "before: " << as_before << "; after: " << as_after;
      if (last && committed) {
        ASSERT_EQ(as_after, "");
      }
      ASSERT_EQ(check_blocks(image), "");
      if (images % 97 != 0) return;
      // Reopened after the crash: the writer reclaims what it left behind and goes on.
      SimArchive again(64);
      again.disk->reset(image);
      again.reopen();
      Model expected = as_before.empty() ? before : after;
      expected[0x7777] = ModelFile{bytes_of("after the crash"), 1, 2, 0};
      ASSERT_TRUE(again.writer->put(0x7777, expected[0x7777].content, {.level = 0, .timestamp = 1, .version = 2})
                      .has_value());
      ASSERT_TRUE(again.writer->commit().has_value());
      ASSERT_EQ(compare_with_model(again.disk->durable, expected), "");
      ASSERT_EQ(check_blocks(again.disk->durable), "");
    });
  };
  for (const DiskOp& op : log) {
    if (op.sync) {
      boundary(false);
      for (const DiskOp* p : pending) DiskState::apply(durable, p->offset, p->bytes);
      pending.clear();
      continue;
    }
    pending.push_back(&op);
  }
  boundary(true);
}

TEST(DatWriterCrash, EveryCrashImageIsTheStateBeforeOrAfterTheCommit) {
  std::size_t images = 0;
  // Tiny blocks, so chains and node splits happen with little data; and
  // 512-byte blocks (a node in four), whose small transactions make some ten
  // to fifteen writes before a sync, all of whose subsets are checked.
  for (const std::uint32_t block_size : {64u, 256u, 512u}) {
    SCOPED_TRACE(testing::Message() << "block size " << block_size);
    SimArchive a(block_size);
    Rng rng(block_size * 31);
    Model model;
    const int transactions = block_size == 512 ? 30 : 20;
    for (int t = 0; t < transactions; ++t) {
      SCOPED_TRACE(testing::Message() << "transaction " << t);
      // Sometimes a reader holds the archive: freed blocks then wait.
      a.disk->readers = rng.chance(250);
      // The log starts before the puts, which may write their contents at once.
      const Bytes base = a.disk->durable;
      a.disk->reset(base);
      const std::size_t ops = t < 6 ? 25 : block_size == 512 ? rng.between(1, 2) : rng.between(1, 4);
      Model next = stage_random(rng, *a.writer, model, 150, block_size == 512 ? 500 : 700, ops);
      ASSERT_TRUE(a.writer->commit().has_value());
      check_crashes(base, a.disk->log, model, next, true, rng, images);
      if (HasFatalFailure()) return;
      model = std::move(next);
    }
  }
  EXPECT_GT(images, 1000u);
}

TEST(DatWriterCrash, ImagesWhoseWritesChangeWhatTheStateReachesAreCheckedInFull) {
  // The harness itself: twelve harmless writes past the end of the file and
  // one over a content's bytes; every subset holding that one is checked in
  // full (and read wrong), the others are the durable image on every byte
  // that matters.
  SimArchive a(256);
  const Model model{{1, ModelFile{Bytes(600, std::byte{7}), 0, 0, 0}}};
  ASSERT_TRUE(a.writer->put(1, model.at(1).content, {.level = 0}).has_value());
  ASSERT_TRUE(a.writer->commit().has_value());
  const Bytes durable = a.disk->durable;
  std::vector<DiskOp> ops;
  for (std::size_t k = 0; k < 12; ++k) ops.push_back({false, durable.size() + 256 * k, Bytes(256, std::byte{0xAA})});
  ops.push_back({false, a.writer->entry(1)->offset + 4u, bytes_of("XXXX")});
  std::vector<const DiskOp*> pending;
  for (const DiskOp& op : ops) pending.push_back(&op);
  Rng rng(1);
  std::size_t wrong = 0;
  const std::uint64_t same = CrashImages(durable, pending, rng).each([&](const Bytes& image) {
    if (!compare_with_model(image, model).empty()) ++wrong;
  });
  EXPECT_EQ(same, (std::uint64_t{1} << 12) - 1);
  EXPECT_GE(wrong, std::size_t{1} << 12);
}

TEST(DatWriterErrors, AFailedWriteOrSyncLeavesTheStateBeforeAndTheWriterMustBeReopened) {
  for (const int err : {ENOSPC, EIO}) {
    // The workload's commit makes some number of writes and syncs; fail each in turn.
    for (std::size_t k = 0;; ++k) {
      SCOPED_TRACE(testing::Message() << "errno " << err << ", operation " << k);
      SimArchive a(128);
      Rng rng(99);
      Model model = stage_random(rng, *a.writer, {}, 200, 300, 80);
      ASSERT_TRUE(a.writer->commit().has_value());
      Model next = stage_random(rng, *a.writer, model, 200, 300, 12);
      a.disk->ops = 0;
      a.disk->fail_at = k;
      a.disk->fail_errno = err;
      a.disk->reset(a.disk->durable);
      auto committed = a.writer->commit();
      if (committed) {
        EXPECT_GT(k, 2u);
        break;
      }
      EXPECT_EQ(committed.error().plain_line(), "IO error: " + IoError::from_os(err).display());
      // What readers see now is the state before. A crash image is the state
      // before or, when only the last sync failed, possibly the state after
      // (the header may have reached the disk before the failure was seen).
      EXPECT_EQ(compare_with_model(a.disk->view(), model), "");
      std::size_t images = 0;
      check_crashes(a.disk->durable, a.disk->log, model, next, false, rng, images);
      a.disk->fail_at.reset();
      auto again = a.writer->put(5, bytes_of("x"));
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().plain_line(),
                "Other error: the writer must be reopened after a failed write or sync");
      EXPECT_FALSE(a.writer->commit().has_value());
      a.reopen();
      // The same transaction again, on the reopened writer.
      for (const auto& [id, f] : next) {
        const PutOptions o{.level = 0, .timestamp = f.timestamp, .version = f.version, .flags = f.flags};
        ASSERT_TRUE(a.writer->put(id, f.content, o).has_value());
      }
      for (const auto& [id, f] : model) {
        if (!next.contains(id)) {
          ASSERT_TRUE(a.writer->remove(id).has_value());
        }
      }
      ASSERT_TRUE(a.writer->commit().has_value());
      EXPECT_EQ(compare_with_model(a.disk->durable, next), "");
      EXPECT_EQ(check_blocks(a.disk->durable), "");
    }
  }
}

TEST(DatWriterPut, ContentIsCompressedOnlyWhenThatSavesABlockUnlessTheCallerInsists) {
  Rng rng(3);
  const Bytes repetitive(3000, std::byte{'a'});
  Bytes noise(3000);
  for (std::byte& b : noise) b = static_cast<std::byte>(rng.below(256));
  struct Case {
    std::string name;
    Bytes content;
    PutOptions options;
    bool compressed;
  };
  for (const Case& c : {Case{"repetitive, default level", repetitive, {}, true},
                        Case{"repetitive, level 9", repetitive, {.level = 9}, true},
                        Case{"repetitive, level 0", repetitive, {.level = 0}, false},
                        Case{"noise, default level", noise, {}, false},
                        Case{"noise, compression insisted on", noise, {.force_compressed = true}, true},
                        Case{"a few bytes in one block", bytes_of("abababab"), {}, false},
                        Case{"empty", Bytes{}, {}, false}}) {
    SCOPED_TRACE(c.name);
    SimArchive a(256);
    ASSERT_TRUE(a.writer->put(42, c.content, c.options).has_value());
    ASSERT_TRUE(a.writer->commit().has_value());
    EXPECT_EQ(compare_with_model(a.disk->durable, {{42, ModelFile{c.content, 0, 0, 0}}}), "");
    EXPECT_EQ(a.writer->entry(42)->is_compressed(), c.compressed);
    if (c.compressed && !c.options.force_compressed) {
      EXPECT_LT(a.writer->entry(42)->size, c.content.size());
    }
  }
}

TEST(DatWriterSpace, ReplacingOneFileAThousandTimesReusesItsBlocks) {
  SimArchive a(1024);
  Rng rng(5);
  Model model = stage_random(rng, *a.writer, {}, 3000, 2000, 2000);
  ASSERT_TRUE(a.writer->commit().has_value());
  const std::size_t start = a.disk->durable.size();
  const Bytes content = content_of(rng, 10 * 1020);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(a.writer->put(1234567, content, {.level = 0, .timestamp = static_cast<std::uint32_t>(i)}).has_value());
    ASSERT_TRUE(a.writer->commit().has_value());
  }
  model[1234567] = ModelFile{content, 999, 0, 0};
  EXPECT_EQ(compare_with_model(a.disk->durable, model), "");
  EXPECT_EQ(check_blocks(a.disk->durable), "");
  // Twice the file's blocks, and the path's nodes (two blocks each) in two
  // generations of a three-level tree.
  EXPECT_LE(a.disk->durable.size(), start + 2 * 10 * 1024 + 2 * 3 * 2 * 1024);
}

TEST(DatWriterSpace, WhileAReaderHoldsTheArchiveFreedBlocksWaitAndTheFileGrows) {
  SimArchive a(256);
  ASSERT_TRUE(a.writer->put(1, Bytes(1000, std::byte{1})).has_value());
  ASSERT_TRUE(a.writer->commit().has_value());
  const Bytes snapshot = a.disk->durable;
  a.disk->readers = true;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(a.writer->put(1, Bytes(1000, static_cast<std::byte>(i + 2)), {.level = 0}).has_value());
    ASSERT_TRUE(a.writer->commit().has_value());
    // The reader's snapshot, read through today's file, is unchanged.
    Bytes seen = a.disk->durable;
    std::copy(snapshot.begin() + 320, snapshot.begin() + 400, seen.begin() + 320);
    EXPECT_EQ(compare_with_model(seen, {{1, ModelFile{Bytes(1000, std::byte{1}), 0, 0, 0}}}), "");
  }
  const std::size_t grown = a.disk->durable.size();
  a.disk->readers = false;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(a.writer->put(1, Bytes(1000, std::byte{9}), {.level = 0}).has_value());
    ASSERT_TRUE(a.writer->commit().has_value());
  }
  EXPECT_EQ(a.disk->durable.size(), grown);
  EXPECT_EQ(check_blocks(a.disk->durable), "");
}

TEST(DatWriterSpace, RemovingIdsTheDirectoryDoesNotHoldRewritesNoNode) {
  // A transaction of such removals changes nothing, however small the tree:
  // repair relies on it to commit a free list without touching the directory.
  SimArchive a(256);
  for (std::uint32_t id = 1; id <= 3; ++id)
    ASSERT_TRUE(a.writer->put(id, Bytes(300, static_cast<std::byte>(id)), {.level = 0}).has_value());
  ASSERT_TRUE(a.writer->commit().has_value());
  const Bytes before = a.disk->durable;
  ASSERT_TRUE(a.writer->remove(99).has_value());
  ASSERT_TRUE(a.writer->remove(100).has_value());
  ASSERT_TRUE(a.writer->commit().has_value());
  ASSERT_EQ(a.disk->durable.size(), before.size());
  EXPECT_TRUE(std::equal(before.begin() + 400, before.end(), a.disk->durable.begin() + 400));
  EXPECT_EQ(check_blocks(a.disk->durable), "");
}

TEST(DatWriterCreate, CreatesAnEmptyArchiveOnceAndRefusesASecondWriter) {
  TempDir dir;
  const auto path = dir.path() / "new.dat";
  auto created = DatWriter::create(path, CreateOptions{.block_size = 512});
  ASSERT_TRUE(created.has_value()) << created.error().plain_line();
  std::optional<DatWriter> w(std::move(*created));
  auto db = DatDatabase::open(path);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(db->header().block_size, 512u);
  EXPECT_EQ(db->header().file_size, 400u);
  EXPECT_TRUE(db->files().empty());

  auto again = DatWriter::create(path);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().plain_line(), "Failed to open file at " + path.string() + ": File exists (os error 17)");
  auto second = DatWriter::open(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().plain_line(), "Other error: another writer holds the archive");
  EXPECT_TRUE(is_writer_busy(second.error()));
  EXPECT_FALSE(is_writer_busy(again.error()));
  EXPECT_FALSE(is_writer_busy(DatError::Other{"another writer holds the archive, twice"}));

  ASSERT_TRUE(w->put(0x33000001, bytes_of("hello"), {.timestamp = 7, .version = 3}).has_value());
  ASSERT_TRUE(w->commit().has_value());
  w.reset();
  auto reopened = DatWriter::open(path);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->entry(0x33000001)->version, 3u);
  auto now = DatDatabase::open(path);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(*now->get_file(0x33000001), bytes_of("hello"));
  // The database opened before the commit still reads its snapshot: empty.
  EXPECT_TRUE(db->files().empty());
}

// A transaction past the megabyte its batch holds: its puts write contents
// before the commit. Returns the model after it.
Model stage_large(DatWriter& w, Model model, std::uint32_t first_id) {
  Rng rng(first_id);
  for (std::uint32_t k = 0; k < 1100; ++k) {
    ModelFile f{content_of(rng, 1000), k, 0, 0};
    auto put = w.put(first_id + k, f.content, {.level = 0, .timestamp = k});
    if (!put) return {};
    model[first_id + k] = std::move(f);
  }
  return model;
}

Model small_base(SimArchive& a) {
  Rng rng(17);
  Model model = stage_random(rng, *a.writer, {}, 400, 3000, 60);
  EXPECT_TRUE(a.writer->commit().has_value());
  a.disk->reset(a.disk->durable);
  return model;
}

TEST(DatWriterLarge, PutsWriteBeforeTheCommitAndEveryCrashImageIsBeforeOrAfter) {
  SimArchive a(1024);
  const Model before = small_base(a);
  const Bytes base = a.disk->durable;
  const Model after = stage_large(*a.writer, before, 0x1000);
  ASSERT_EQ(after.size(), before.size() + 1100);
  // Contents reached the file while the transaction was open, and nothing
  // reaches them: readers still see the state before.
  EXPECT_FALSE(a.disk->log.empty());
  EXPECT_EQ(a.disk->synced, 0u);
  EXPECT_EQ(compare_with_model(a.disk->view(), before), "");
  EXPECT_EQ(a.writer->staged(), 1100u);
  ASSERT_TRUE(a.writer->commit().has_value());
  EXPECT_EQ(compare_with_model(a.disk->durable, after), "");
  EXPECT_EQ(check_btree(a.disk->durable), "");
  std::size_t images = 0;
  Rng rng(23);
  check_crashes(base, a.disk->log, before, after, true, rng, images);
}

TEST(DatWriterLarge, AFailedWriteDuringThePutsOrTheCommitLeavesTheStateBefore) {
  bool failed_in_a_put = false;
  for (std::size_t run = 0;; ++run) {
    // Each write and sync of the transaction fails in turn, with EIO, then ENOSPC.
    const std::size_t k = run / 2;
    const int err = run % 2 == 0 ? EIO : ENOSPC;
    SCOPED_TRACE(testing::Message() << "operation " << k << ", errno " << err);
    SimArchive a(1024);
    const Model before = small_base(a);
    a.disk->ops = 0;
    a.disk->fail_at = k;
    a.disk->fail_errno = err;
    Rng rng(k);
    std::optional<DatError> error;
    for (std::uint32_t i = 0; i < 1100 && !error; ++i)
      if (auto put = a.writer->put(0x1000 + i, content_of(rng, 1000), {.level = 0}); !put) error = put.error();
    failed_in_a_put |= error.has_value();
    if (!error)
      if (auto committed = a.writer->commit(); !committed) error = committed.error();
    if (!error) {
      EXPECT_GT(k, 2u);
      break;
    }
    EXPECT_EQ(error->plain_line(), "IO error: " + IoError::from_os(err).display());
    EXPECT_EQ(compare_with_model(a.disk->view(), before), "");
    a.disk->fail_at.reset();
    auto again = a.writer->put(5, bytes_of("x"));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().plain_line(), "Other error: the writer must be reopened after a failed write or sync");
    // Reopened, the writer finds what the failed transaction left and goes on.
    a.reopen();
    Model next = before;
    next[9] = ModelFile{bytes_of("after the failure"), 0, 0, 0};
    ASSERT_TRUE(a.writer->put(9, next[9].content, {.level = 0}).has_value());
    ASSERT_TRUE(a.writer->commit().has_value());
    EXPECT_EQ(compare_with_model(a.disk->durable, next), "");
    EXPECT_EQ(check_blocks(a.disk->durable), "");
  }
  EXPECT_TRUE(failed_in_a_put);
}

TEST(DatWriterLarge, DiscardAfterPutsThatWroteKeepsTheCommittedStateAndTheFileLength) {
  SimArchive a(1024);
  const Model before = small_base(a);
  const std::size_t committed_length = a.disk->durable.size();
  ASSERT_EQ(stage_large(*a.writer, before, 0x1000).size(), before.size() + 1100);
  a.writer->discard();
  EXPECT_EQ(a.writer->staged(), 0u);
  EXPECT_GT(a.disk->view().size(), committed_length);  // the puts grew the file
  EXPECT_EQ(compare_with_model(a.disk->view(), before), "");
  // The next transaction writes over what the discarded one left, and the
  // header's file_size still holds the file's length.
  Model next = before;
  next[3] = ModelFile{Bytes(5000, std::byte{3}), 0, 0, 0};
  ASSERT_TRUE(a.writer->put(3, next[3].content, {.level = 0}).has_value());
  ASSERT_TRUE(a.writer->commit().has_value());
  EXPECT_EQ(compare_with_model(a.disk->durable, next), "");
  EXPECT_EQ(check_blocks(a.disk->durable), "");
  EXPECT_EQ(u32_at(a.disk->durable, 328), a.disk->durable.size());
  // A large transaction after it lands whole too.
  next = stage_large(*a.writer, next, 0x9000);
  ASSERT_TRUE(a.writer->commit().has_value());
  EXPECT_EQ(compare_with_model(a.disk->durable, next), "");
  EXPECT_EQ(check_blocks(a.disk->durable), "");
  EXPECT_EQ(u32_at(a.disk->durable, 328), a.disk->durable.size());
}

TEST(DatWriterPut, AnIdChangedManyTimesInOneTransactionKeepsTheLastChangeAndItsBlocksComeBack) {
  SimArchive a(256);
  Rng rng(31);
  Model model = stage_random(rng, *a.writer, {}, 100, 600, 100);
  ASSERT_TRUE(a.writer->commit().has_value());
  // Ids 1 to 3 put, removed and put again, 5,000 changes in all (past the
  // point where the writer folds repeated changes), ending in a removal of 2.
  for (int i = 0; i < 5000; ++i) {
    const auto id = static_cast<std::uint32_t>(1 + i % 3);
    if (i % 7 == 3) {
      ASSERT_TRUE(a.writer->remove(id).has_value());
      model.erase(id);
      continue;
    }
    ModelFile f{content_of(rng, 1 + rng.below(2000)), static_cast<std::uint32_t>(i), 0, 0};
    ASSERT_TRUE(a.writer->put(id, f.content, {.level = 0, .timestamp = f.timestamp}).has_value());
    model[id] = std::move(f);
  }
  ASSERT_TRUE(a.writer->remove(2).has_value());
  model.erase(2);
  EXPECT_EQ(a.writer->staged(), 3u);
  ASSERT_TRUE(a.writer->commit().has_value());
  EXPECT_EQ(compare_with_model(a.disk->durable, model), "");
  EXPECT_EQ(check_blocks(a.disk->durable), "");
  // The superseded chains are free after the commit: later transactions
  // reuse them instead of growing the file.
  const std::size_t grown = a.disk->durable.size();
  for (int t = 0; t < 20; ++t) {
    Model next = stage_random(rng, *a.writer, model, 100, 2000, 20);
    ASSERT_TRUE(a.writer->commit().has_value());
    model = std::move(next);
  }
  EXPECT_EQ(a.disk->durable.size(), grown);
  EXPECT_EQ(compare_with_model(a.disk->durable, model), "");
  EXPECT_EQ(check_blocks(a.disk->durable), "");
}

}  // namespace
}  // namespace tarnwick_test
