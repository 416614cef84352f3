// The writer in real processes: a writer killed with SIGKILL at random points
// of a loop of commits, and readers in other threads and processes reading
// every entry while a writer commits. Each run is bounded to a few seconds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "support/temp_file.hpp"
#include "tarnwick_dat/writer.hpp"
#include "writer_support.hpp"

namespace tarnwick_test {
namespace {

using tarnwick_dat::CreateOptions;
using tarnwick_dat::DatDatabase;
using tarnwick_dat::DatWriter;
using tarnwick_tools::Rng;

constexpr std::uint32_t COUNTER_ID = 0;  // holds the number of the last transaction

// The model after transaction n of the fixed workload, made by going forward
// from the last one asked for (a reader's snapshots only move forward).
class Workload {
 public:
  // Transaction `n` (from 1) stages its changes on `w`.
  static void stage(DatWriter& w, std::uint64_t n) {
    for (const auto& [id, file] : changes(n)) {
      if (file)
        static_cast<void>(w.put(id, file->content, {.level = 0, .timestamp = file->timestamp}));
      else
        static_cast<void>(w.remove(id));
    }
  }
  const Model& after(std::uint64_t n) {
    if (n < at_) {
      at_ = 0;
      model_.clear();
    }
    for (; at_ < n;) {
      for (const auto& [id, file] : changes(++at_)) {
        if (file)
          model_[id] = *file;
        else
          model_.erase(id);
      }
    }
    return model_;
  }

 private:
  static std::vector<std::pair<std::uint32_t, std::optional<ModelFile>>> changes(std::uint64_t n) {
    std::vector<std::pair<std::uint32_t, std::optional<ModelFile>>> out;
    if (n == 0) return out;
    Rng rng(n);
    for (int k = 0; k < 3; ++k) {
      const auto id = static_cast<std::uint32_t>(rng.between(1, 90));
      if (rng.chance(250))
        out.push_back({id, std::nullopt});
      else
        out.push_back({id, ModelFile{content_of(rng, rng.below(2500)), static_cast<std::uint32_t>(n), 0, 0}});
    }
    out.push_back({COUNTER_ID, ModelFile{le64(n), static_cast<std::uint32_t>(n), 0, 0}});
    return out;
  }
  std::uint64_t at_ = 0;
  Model model_;
};

std::uint64_t counter_of(const DatDatabase& db) {
  auto c = db.get_file(COUNTER_ID);
  return c && c->size() == 8 ? u64_at(*c, 0) : 0;
}

Bytes read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bytes_of(text);
}

TEST(DatWriterProcess, AWriterKilledAtAnyMomentLeavesTheLastCommitOrTheNext) {
  TempDir dir;
  const auto path = dir.path() / "killed.dat";
  ASSERT_TRUE(DatWriter::create(path, CreateOptions{.block_size = 256}).has_value());
  Workload workload;
  Rng rng(2024);
  // At least 25 kills, for about 8 s; never more than 30 s on a busy machine.
  const auto start = std::chrono::steady_clock::now();
  const auto go_on = [&start](int kills) {
    const auto spent = std::chrono::steady_clock::now() - start;
    return spent < std::chrono::seconds(30) && (spent < std::chrono::seconds(8) || kills < 25);
  };
  int kills = 0;
  std::uint64_t last = 0;  // the transaction the archive held before the writer started
  while (go_on(kills)) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The writer: goes on from the archive's last transaction, reporting
      // each commit once it has returned.
      ::close(report[0]);
      auto w = DatWriter::open(path, {.wait_for_lock = true});
      if (!w) ::_exit(3);
      std::uint64_t n = 0;
      {
        // Closed before the loop: an open database would keep the writer from reusing blocks.
        auto db = DatDatabase::open(path);
        if (!db) ::_exit(4);
        n = counter_of(*db);
      }
      for (;;) {
        Workload::stage(*w, ++n);
        if (!w->commit()) ::_exit(5);
        if (::write(report[1], &n, sizeof n) != sizeof n) ::_exit(6);
      }
    }
    ::close(report[1]);
    std::uint64_t reported = last;
    // Mostly killed once the writer has committed at least once (so that the
    // archive moves on however slowly the writer starts), sometimes sooner.
    if (rng.chance(750))
      if (std::uint64_t n = 0; ::read(report[0], &n, sizeof n) == sizeof n) reported = n;
    std::this_thread::sleep_for(std::chrono::microseconds(rng.between(200, 20000)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself with status " << WEXITSTATUS(status);
    for (std::uint64_t n = 0; ::read(report[0], &n, sizeof n) == sizeof n;) reported = n;
    ::close(report[0]);
    ++kills;

    auto db = DatDatabase::open(path);
    ASSERT_TRUE(db.has_value()) << db.error().plain_line();
    const std::uint64_t found = counter_of(*db);
    ASSERT_TRUE(found == reported || found == reported + 1) << "reported " << reported << ", found " << found;
    const Bytes image = read_all(path);
    ASSERT_EQ(compare_with_model(image, workload.after(found)), "") << "after transaction " << found;
    ASSERT_EQ(check_blocks(image), "");
    ASSERT_EQ(check_btree(image), "");
    last = found;
  }
  EXPECT_GE(kills, 25);
  EXPECT_GT(last, 5u);
}

TEST(DatWriterProcess, ReadersInThreadsAndProcessesNeverSeeAWrongByteWhileAWriterCommits) {
  TempDir dir;
  const auto path = dir.path() / "read.dat";
  {
    auto w = DatWriter::create(path, CreateOptions{.block_size = 256});
    ASSERT_TRUE(w.has_value());
  }
  Workload workload;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);

  // Each reader opens a snapshot, reads every entry several times while
  // commits go on, and compares with the model of the snapshot's transaction.
  const auto read_loop = [&path, until](Workload& models) -> std::string {
    std::uint64_t rounds = 0;
    while (std::chrono::steady_clock::now() < until) {
      auto db = DatDatabase::open(path);
      if (!db) return "open: " + db.error().plain_line();
      const Model& model = models.after(counter_of(*db));
      for (int pass = 0; pass < 3; ++pass) {
        if (db->files().size() != model.size()) return "a snapshot lists another number of entries";
        for (const auto& [id, file] : model) {
          auto content = db->get_file(id);
          if (!content || *content != file.content)
            return "entry " + std::to_string(id) + " of transaction " + std::to_string(counter_of(*db)) + " differs";
        }
      }
      ++rounds;
    }
    return rounds > 0 ? "" : "no round";
  };

  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Workload own;
      ::_exit(read_loop(own).empty() ? 0 : 1);
    }
    children.push_back(child);
  }
  std::string thread_result;
  std::thread reader([&] {
    Workload own;
    thread_result = read_loop(own);
  });

  auto w = DatWriter::open(path);
  ASSERT_TRUE(w.has_value());
  std::uint64_t n = 0;
  while (std::chrono::steady_clock::now() < until) {
    Workload::stage(*w, ++n);
    ASSERT_TRUE(w->commit().has_value());
  }
  reader.join();
  EXPECT_EQ(thread_result, "");
  for (const pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a reading process saw a wrong byte";
  }
  EXPECT_GT(n, 50u);
  auto db = DatDatabase::open(path);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(compare_with_model(read_all(path), workload.after(n)), "");
}

}  // namespace
}  // namespace tarnwick_test
