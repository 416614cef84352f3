// Hostile archives: loops and deep trees in the directory, degenerate block
// sizes, chains near the top of the 32-bit offset range, sizes no file could
// hold, and paths that are not plain readable files. Each case must end with
// its chosen outcome, and the archive file must be left exactly as it was.
// Every case whose archive is a regular file is also opened from memory, with
// the same outcome to the byte.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "archive_writer/archive_writer.hpp"
#include "archive_writer/hostile_archives.hpp"
#include "support/bytes.hpp"
#include "support/temp_file.hpp"
#include "tarnwick_dat/lib.hpp"

namespace tarnwick_dat {
namespace {

namespace fs = std::filesystem;
using tarnwick_test::bytes;
using tarnwick_test::bytes_of;
using tarnwick_test::cat;
using tarnwick_test::le32;
using tarnwick_test::TempDir;
using tarnwick_tools::ArchiveBuilder;
using tarnwick_tools::ArchiveImage;
using tarnwick_tools::ArchiveOptions;
using tarnwick_tools::NodeImage;
using tarnwick_tools::entry;
using tarnwick_tools::leaf;
using tarnwick_tools::place_node;

// ---------------------------------------------------------------- preparing a case

// What a case leaves behind: the path to open, and what to do once the open
// and the reads have returned (close a descriptor the case holds).
struct Prepared {
  fs::path path;
  std::function<void()> after = [] {};
};

Prepared archive_file(const TempDir& dir, const ArchiveImage& img) {
  return {dir.write("client_portal.dat", img.finish())};
}

// The archive of the shared hostile-archive table named `name`, as a file.
Prepared shared_archive(const TempDir& dir, const std::string& name) {
  const fs::path path = dir.path() / "client_portal.dat";
  tarnwick_tools::write_archive_file(tarnwick_tools::hostile_archive(name).build(), path);
  return {path};
}

// A small well-formed archive of six files, some compressed, over a tree of
// several levels.
Bytes small_archive() {
  ArchiveOptions options;
  options.block_size = 128;
  options.max_entries_per_node = 2;
  ArchiveBuilder builder(options);
  for (std::uint32_t i = 0; i < 6; ++i) {
    Bytes content(50 + 30 * i, static_cast<std::byte>('a' + i));
    builder.add_file(0x33000010 + i, content, i % 2 == 0);
  }
  return builder.build();
}

Prepared with_mode(const TempDir& dir, fs::perms mode) {
  Prepared p{dir.write("client_portal.dat", small_archive())};
  fs::permissions(p.path, mode);
  // The directory stays searchable by anyone, so a refusal is about the file.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  return p;
}

// A FIFO whose writer sent 100 bytes and closed: the bytes wait in the FIFO,
// kept by a reader that the case holds open until the open has returned.
Prepared fifo_with_departed_writer(const TempDir& dir) {
  const fs::path fifo = dir.path() / "client_portal.dat";
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int holder = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(holder, 0);
  // With a reader present, opening for writing does not wait.
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(writer, 0);
  const std::array<char, 100> data{};
  EXPECT_EQ(::write(writer, data.data(), data.size()), 100);
  ::close(writer);
  return {fifo, [holder] { ::close(holder); }};
}

// A FIFO already holding 100 bytes from a writer that keeps it open and sends
// nothing more.
Prepared fifo_with_stalled_writer(const TempDir& dir) {
  const fs::path fifo = dir.path() / "client_portal.dat";
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened for reading and writing, a FIFO does not wait for a partner.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(writer, 0);
  const std::array<char, 100> data{};
  EXPECT_EQ(::write(writer, data.data(), data.size()), 100);
  return {fifo, [writer] { ::close(writer); }};
}

// ---------------------------------------------------------------- observing a case

enum class Read {
  OpenOnly,   // outcome: the open's error, or "opened with N files"
  OneFile,    // the open's error, get_file's error, or the content quoted
  EveryFile,  // the first failing get_file, or "fetched all N files"
};

std::string outcome_of(const std::expected<DatDatabase, DatError>& db, Read read, std::uint32_t id) {
  if (!db) return db.error().display();
  switch (read) {
    case Read::OpenOnly:
      return "opened with " + std::to_string(db->files().size()) + " files";
    case Read::OneFile: {
      const auto content = db->get_file(id);
      if (!content) return content.error().display();
      return quoted_text(std::string(reinterpret_cast<const char*>(content->data()), content->size()));
    }
    case Read::EveryFile:
      for (const auto& [file_id, e] : db->files())
        if (auto content = db->get_file(file_id); !content) return hex8(file_id) + ": " + content.error().display();
      return "fetched all " + std::to_string(db->files().size()) + " files";
  }
  return "unreachable";
}

std::string outcome(const fs::path& path, Read read, std::uint32_t id) {
  return outcome_of(DatDatabase::open(path), read, id);
}

// The outcome of opening the bytes of the regular file at `path` from memory
// (mapped read-only, so that sparse files past 4 GiB cost no memory); nullopt
// when the path is not a readable regular file.
std::optional<std::string> outcome_in_memory(const fs::path& path, Read read, std::uint32_t id) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  const auto length = static_cast<std::size_t>(st.st_size);
  void* mapped = length == 0 ? nullptr : ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) return std::nullopt;
  std::string text = outcome_of(DatDatabase::open_memory({static_cast<const std::byte*>(mapped), length}), read, id);
  if (mapped != nullptr) ::munmap(mapped, length);
  return text;
}

// The outcome as an unprivileged user sees it. Root is not stopped by file
// modes, so as root the open runs in a child process that has become the
// user nobody (65534); nullopt when it could not.
std::optional<std::string> outcome_unprivileged(const fs::path& path, Read read, std::uint32_t id) {
  if (::geteuid() != 0) return outcome(path, read, id);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const std::string text = outcome(path, read, id);
    const bool sent = ::write(pipe_fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(sent ? 0 : 4);
  }
  ::close(pipe_fds[1]);
  std::string text;
  std::array<char, 512> chunk{};
  for (ssize_t n; (n = ::read(pipe_fds[0], chunk.data(), chunk.size())) > 0;)
    text.append(chunk.data(), static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  return text;
}

// Length, modification time and (up to 256 MiB, when readable) the bytes of a
// regular file, so that a case can show the archive was not written.
struct FileState {
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::optional<std::uint64_t> digest;  // FNV-1a of the bytes
  friend bool operator==(const FileState&, const FileState&) = default;
};

std::optional<FileState> file_state(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileState s{static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, std::nullopt};
  if (s.size > (std::uint64_t{256} << 20)) return s;
  std::ifstream in(path, std::ios::binary);
  if (!in) return s;
  std::uint64_t hash = 0xCBF29CE484222325ull;
  std::vector<char> chunk(1 << 16);
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0)
    for (std::streamsize i = 0; i < in.gcount(); ++i)
      hash = (hash ^ static_cast<unsigned char>(chunk[static_cast<std::size_t>(i)])) * 0x100000001B3ull;
  s.digest = hash;
  return s;
}

// ---------------------------------------------------------------- the table

struct Case {
  std::string name;
  // Makes the case's archive; when empty, the archive of the shared table
  // with the case's name.
  std::function<Prepared(const TempDir&)> prepare;
  Read read;
  std::uint32_t id;  // the file fetched with Read::OneFile
  std::string expected;  // "<dir>" stands for the case's directory
  bool as_unprivileged_user = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string corruption(const std::string& message) { return "Corruption detected: " + message; }

std::vector<Case> cases() {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
  std::string digits;
  for (int i = 0; i < 60; ++i) digits += static_cast<char>('0' + i % 10);
  return {
      // Directory shape.
      {"DeepPathLoopsBackToAnAncestor",
       {},
       Read::OpenOnly,
       0,
       // node 15000 sits at 1720 × 15001 = 0x0189B3F8
       corruption("directory node at offset 0x0189B3F8 is reached a second time")},
      {"DeepPathIndexesEveryLevel", {}, Read::OpenOnly, 0, "opened with 30000 files"},
      {"SubtreeSharedByTwoBranches",
       {},
       Read::OpenOnly,
       0,
       corruption("directory node at offset 0x00000D70 is reached a second time")},

      // Block sizes: 4 or less leaves no payload; 5 carries one byte per block.
      {"BlockSizeZero", {}, Read::OpenOnly, 0, corruption("block size 0 leaves no room for block payload")},
      {"BlockSizeOne", {}, Read::OpenOnly, 0, corruption("block size 1 leaves no room for block payload")},
      {"BlockSizeFour", {}, Read::OpenOnly, 0, corruption("block size 4 leaves no room for block payload")},
      {"BlockSizeFiveCarriesTreeAndContent", {}, Read::OneFile, 0x33000001, "\"five-byte blocks\""},
      {"BlockSizeFiveChainThatLoops", {}, Read::OneFile, 0x33000001, "\"xyxyxyx\""},
      {"BlockSizeFiveBlockLinkedToItself", {}, Read::OneFile, 0x33000001, "\"" + std::string(1000, 'z') + "\""},
      // A tiny block that loops costs one read, whatever the size asked of it.
      {"BlockSizeFiveBlockLinkedToItselfAsLongAsTheFile",
       {},
       Read::OneFile,
       0x33000001,
       "\"" + std::string(1 << 16, 'z') + "\""},
      {"NodesWhoseChainsShareOneLoopingBlock", {}, Read::OpenOnly, 0, "opened with 0 files"},
      // One byte short of the nodes' bytes: the walk reaches the last node.
      {"NodesWhoseChainsShareOneLoopingBlockOneByteShort",
       {},
       Read::OpenOnly,
       0,
       corruption("directory nodes need more than the archive's 171599 bytes")},
      {"DirectoryNodeChainThatLoops", {}, Read::OpenOnly, 0, "opened with 0 files"},
      // A looping chain could repeat its bytes past the file's length; any
      // size beyond that length is refused before anything is allocated.
      {"LoopingChainLongerThanTheFile",
       {},
       Read::OpenOnly,
       0,
       corruption("content of 1716 bytes at offset 0x00000190 exceeds the archive's 410 bytes")},

      // Offsets at the top of the 32-bit range, in a file longer than 4 GiB.
      {"ChainStartsAtTheLastOffset", {}, Read::OneFile, 0x33000001, "\"" + alphabet + "\""},
      {"LinkStraddlesFourGiB", {}, Read::OneFile, 0x33000001, "\"" + digits + "high\""},
      {"LastBlockRunsOffTheEndPastFourGiB", {}, Read::OneFile, 0x33000001, "IO error: failed to fill whole buffer"},

      // Sizes beyond what the input holds.
      {"StoredSizeBeyondTheFile",
       {},
       Read::OneFile,
       0x33000001,
       corruption("content of 4294967295 bytes at offset 0x000001C0 exceeds the archive's 2168 bytes")},
      {"DeclaredSizeBeyondTheStream", {}, Read::OneFile, 0x33000001, "\"" + std::string(18, 'a') + "\""},
      // 2,440 entries, each claiming the file's length from a block in its
      // last KiB: every read fails, having made room for no more than the
      // block holds (bench/checker_hostile.sh's failing_tail times it).
      {"EntriesClaimingTheFileFromItsLastKiB", {}, Read::EveryFile, 0,
       "33000000: IO error: failed to fill whole buffer"},

      // Paths that are not plain readable files.
      {"UnreadableFile", [](const TempDir& d) { return with_mode(d, fs::perms::none); }, Read::OpenOnly, 0,
       "Failed to open file at <dir>/client_portal.dat: Permission denied (os error 13)", true},
      {"FifoWhoseWriterSentAFewBytesAndClosed", fifo_with_departed_writer, Read::OpenOnly, 0,
       "IO error: Illegal seek (os error 29)"},
      {"FifoHoldingBytesFromAStalledWriter", fifo_with_stalled_writer, Read::OpenOnly, 0,
       "IO error: Illegal seek (os error 29)"},
      {"ReadOnlyFileOpensAndReadsFully",
       [](const TempDir& d) {
         return with_mode(d, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
       },
       Read::EveryFile, 0, "fetched all 6 files"},
  };
}

class HostileArchive : public testing::TestWithParam<Case> {};

TEST_P(HostileArchive, EndsWithItsOutcomeAndLeavesTheFileUnchanged) {
  const Case& c = GetParam();
  const TempDir dir;
  const Prepared prepared = c.prepare ? c.prepare(dir) : shared_archive(dir, c.name);
  const auto before = file_state(prepared.path);

  const auto got = c.as_unprivileged_user ? outcome_unprivileged(prepared.path, c.read, c.id)
                                          : std::optional(outcome(prepared.path, c.read, c.id));
  // A regular file read whole into memory first ends the same way, to the
  // byte (one too long to read whole in a test is left out; one past 4 GiB
  // is read in place, so it is in).
  std::optional<std::string> read_whole;
  if (!c.as_unprivileged_user && before &&
      (before->size <= (std::uint64_t{64} << 20) || before->size > (std::uint64_t{1} << 32)))
    read_whole = outcome_of(DatDatabase::open_in_memory(prepared.path), c.read, c.id);
  prepared.after();
  if (!got) GTEST_SKIP() << "cannot take the identity of an unprivileged user";

  std::string text = *got;
  const std::string dir_text = dir.path().string();
  if (const auto at = text.find(dir_text); at != std::string::npos) text.replace(at, dir_text.size(), "<dir>");
  EXPECT_EQ(text, c.expected);
  EXPECT_EQ(file_state(prepared.path), before) << "the archive file changed";

  // The same bytes opened from memory end the same way, to the byte.
  if (c.as_unprivileged_user) return;
  const auto in_memory = outcome_in_memory(prepared.path, c.read, c.id);
  ASSERT_EQ(in_memory.has_value(), before.has_value()) << "every regular file is opened from memory too";
  if (in_memory) {
    EXPECT_EQ(*in_memory, c.expected);
  }
  if (read_whole) {
    std::string whole = *read_whole;
    if (const auto at = whole.find(dir_text); at != std::string::npos) whole.replace(at, dir_text.size(), "<dir>");
    EXPECT_EQ(whole, c.expected) << "read whole into memory";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileArchive, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& param) { return param.param.name; });

// Every archive of the shared table, which the tool's tests run too, is held
// to an outcome here; the self-linked block's file is padded past its root.
TEST(HostileArchiveTable, EverySharedArchiveHasACase) {
  std::vector<std::string> names;
  for (const Case& c : cases()) names.push_back(c.name);
  for (const tarnwick_tools::HostileArchive& a : tarnwick_tools::hostile_archives())
    EXPECT_NE(std::find(names.begin(), names.end(), a.name), names.end()) << a.name;

  const auto padded = tarnwick_tools::hostile_archive("BlockSizeFiveBlockLinkedToItselfAsLongAsTheFile").build();
  ByteReader r(padded.bytes);
  r.seek(HEADER_OFFSET);
  const auto header = DatHeader::read(r);
  ASSERT_TRUE(header.has_value());
  EXPECT_GT(padded.bytes.size(), header->root_offset) << "the root ends before the padding";
}

// The output of `command`'s standard output, or nullopt when it fails.
std::optional<std::string> run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  std::array<char, 256> chunk{};
  for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) out.append(chunk.data(), n);
  if (::pclose(pipe) != 0) return std::nullopt;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A 2,560-byte archive whose entries claim 1 GiB each, opened as a read-only
// loop device: the device's length bounds its chains as a file's does, so
// each fetch is refused before anything is allocated. Needs root and loop
// devices; skipped otherwise.
TEST(HostileDevice, BlockDeviceChainsAreBoundedByTheDevicesLength) {
  const TempDir dir;
  ArchiveImage img(64);
  std::vector<DatFileEntry> entries;
  for (std::uint32_t i = 0; i < 5; ++i) entries.push_back(entry(0x33000001 + i, 448, 1u << 30));
  place_node(img, 448, leaf(entries));
  img.header.root_offset = 448;
  img.put_bytes(2559, bytes({0}));
  const Prepared image = archive_file(dir, img);
  const auto before = file_state(image.path);
  ASSERT_EQ(before->size, 2560u);

  const auto device = ::geteuid() == 0 ? run("losetup --find --show --read-only '" + image.path.string() + "' 2>/dev/null")
                                       : std::nullopt;
  if (!device || device->empty()) GTEST_SKIP() << "no loop device could be attached";
  const auto db = DatDatabase::open(*device);
  const std::string fetched = outcome(*device, Read::EveryFile, 0);
  run("losetup -d '" + *device + "'");

  ASSERT_TRUE(db.has_value()) << db.error().display();
  EXPECT_EQ(db->length(), 2560u);
  EXPECT_EQ(fetched, "33000001: " + corruption("content of 1073741824 bytes at offset 0x000001C0 exceeds the archive's "
                                               "2560 bytes"));
  EXPECT_EQ(file_state(image.path), before) << "the archive file changed";
}

}  // namespace
}  // namespace tarnwick_dat
