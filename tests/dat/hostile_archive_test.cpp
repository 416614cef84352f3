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
#include "archive_writer/hostile_shapes.hpp"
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
using tarnwick_tools::DirectoryNode;
using tarnwick_tools::entry;

constexpr std::uint64_t FOUR_GIB = std::uint64_t{1} << 32;
// Block size that holds a whole directory node in one block.
constexpr std::uint32_t NODE_BLOCK = DIRECTORY_NODE_SIZE + 4;
// Levels of the deep trees: a walk that recursed once per level, with a node's
// 1716 bytes in each frame, would need several times a thread's stack.
constexpr std::uint32_t DEPTH = 30000;

// Writes `node` at `offset` as a last block: link 0, then its 1716 bytes, which
// are read contiguously whatever the block size.
void place_node(ArchiveImage& img, std::uint32_t offset, const DirectoryNode& node) {
  img.put_u32(offset, 0);
  img.put_bytes(std::uint64_t{offset} + 4, node.bytes());
}

DirectoryNode leaf(std::vector<DatFileEntry> entries) {
  DirectoryNode node;
  node.entries = std::move(entries);
  return node;
}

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

// A path of DEPTH nodes, one per 1720-byte block: node k at 1720 × (k + 1),
// its only child in slot 0. With `loop_to`, the deepest node's child is node
// `loop_to` again; without it, every node indexes one entry of its own.
Prepared deep_path(const TempDir& dir, std::optional<std::uint32_t> loop_to) {
  ArchiveImage img(NODE_BLOCK);
  const auto node_at = [](std::uint32_t k) { return NODE_BLOCK * (k + 1); };
  for (std::uint32_t k = 0; k < DEPTH; ++k) {
    DirectoryNode node;
    const bool deepest = k + 1 == DEPTH;
    node.branches[0] = !deepest ? node_at(k + 1) : loop_to ? node_at(*loop_to) : 0;
    // Inner nodes with one entry visit slots 0 and 1; slot 1 stays empty.
    if (!loop_to) node.entries = {entry(0x01000000 + k, 0, 0)};
    place_node(img, node_at(k), node);
  }
  img.header.root_offset = node_at(0);
  return archive_file(dir, img);
}

// A root at 1720 whose slots 0 and 1 both lead to the leaf at 3440 (0xD70).
Prepared shared_subtree(const TempDir& dir) {
  ArchiveImage img(NODE_BLOCK);
  DirectoryNode root = leaf({entry(1, 0, 0)});
  root.branches[0] = 2 * NODE_BLOCK;
  root.branches[1] = 2 * NODE_BLOCK;
  place_node(img, NODE_BLOCK, root);
  place_node(img, 2 * NODE_BLOCK, leaf({entry(2, 0, 0)}));
  img.header.root_offset = NODE_BLOCK;
  return archive_file(dir, img);
}

// A well-formed one-node archive whose header then claims `block_size`.
Prepared claimed_block_size(const TempDir& dir, std::uint32_t block_size) {
  ArchiveImage img(NODE_BLOCK);
  place_node(img, NODE_BLOCK, leaf({entry(1, 0, 0)}));
  img.header.root_offset = NODE_BLOCK;
  img.header.block_size = block_size;
  return archive_file(dir, img);
}

// Five-byte blocks, one payload byte each: the directory node takes a chain of
// 1716 blocks and file 0x33000001 holds "five-byte blocks".
Prepared five_byte_blocks(const TempDir& dir) {
  ArchiveImage img(5);
  const std::uint32_t content = img.add_chain(bytes_of("five-byte blocks"));
  img.header.root_offset = img.add_chain(leaf({entry(0x33000001, content, 16)}).bytes());
  return archive_file(dir, img);
}

// Five-byte blocks where file 0x33000001 (`size` bytes) starts a chain whose
// blocks hold `payloads` and whose last block links back to its first.
Prepared five_byte_loop(const TempDir& dir, std::string_view payloads, std::uint32_t size) {
  ArchiveImage img(5);
  const auto blocks = img.allocate(payloads.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    img.put_u32(blocks[i], blocks[(i + 1) % blocks.size()]);
    img.put_bytes(blocks[i] + 4, bytes({static_cast<unsigned char>(payloads[i])}));
  }
  img.header.root_offset = img.add_chain(leaf({entry(0x33000001, blocks[0], size)}).bytes());
  return archive_file(dir, img);
}

// The costly shapes of the archive writer, at a size that keeps the case fast.
Prepared five_byte_block_as_long_as_the_file(const TempDir& dir, std::uint32_t length) {
  const ArchiveImage img = tarnwick_tools::self_linked_block(length);
  EXPECT_GT(length, img.header.root_offset) << "the root ends before the padding";
  return archive_file(dir, img);
}

Prepared nodes_sharing_a_looping_block(const TempDir& dir, std::uint32_t nodes, std::uint64_t length) {
  return archive_file(dir, tarnwick_tools::nodes_sharing_a_looping_block(nodes, length));
}

// Five-byte blocks where the root node's own chain is two zero blocks at 400
// (0x190) and 405 linked to each other: 1716 zero bytes, an empty leaf. With
// `padding` the file grows past 1716 bytes; without it the file is 410 bytes.
Prepared looping_node_chain(const TempDir& dir, bool padding) {
  ArchiveImage img(5);
  const auto blocks = img.allocate(2);
  img.put_u32(blocks[0], blocks[1]);
  img.put_u32(blocks[1], blocks[0]);
  if (padding) img.allocate(400);
  img.header.root_offset = blocks[0];
  return archive_file(dir, img);
}

// The archive `img` extended to 4 GiB + 4 KiB (sparse: the gap costs no disk),
// with `high` written at offsets past the 32-bit range of the low part.
Prepared past_four_gib(const TempDir& dir, const ArchiveImage& img,
                       const std::vector<std::pair<std::uint64_t, Bytes>>& high) {
  Prepared p = archive_file(dir, img);
  const int fd = ::open(p.path.c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(FOUR_GIB + 0x1000)), 0);
  for (const auto& [offset, data] : high)
    EXPECT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(data.size()));
  ::close(fd);
  return p;
}

// Block size 64. File 0x33000001 (`size` bytes) starts at 0xFFFFFFFF, a last
// block whose payload begins at 4 GiB + 3 and holds the alphabet.
Prepared chain_at_top_of_range(const TempDir& dir, std::uint32_t size) {
  ArchiveImage img(64);
  img.header.root_offset = img.add_chain(leaf({entry(0x33000001, 0xFFFFFFFF, size)}).bytes());
  return past_four_gib(dir, img, {{FOUR_GIB + 3, bytes_of("abcdefghijklmnopqrstuvwxyz")}});
}

// Block size 64. File 0x33000001 (64 bytes): a low block of 60 digits whose
// link is 0xFFFFFFFE; that block's link straddles 4 GiB (two bytes each side,
// all zero: the last block) and its payload at 4 GiB + 2 reads "high".
Prepared link_across_four_gib(const TempDir& dir) {
  ArchiveImage img(64);
  const auto low = img.allocate(1);
  img.put_u32(low[0], 0xFFFFFFFE);
  Bytes digits;
  for (int i = 0; i < 60; ++i) digits.push_back(static_cast<std::byte>('0' + i % 10));
  img.put_bytes(low[0] + 4, digits);
  img.header.root_offset = img.add_chain(leaf({entry(0x33000001, low[0], 64)}).bytes());
  return past_four_gib(dir, img, {{FOUR_GIB + 2, bytes_of("high")}});
}

// Block size 64: the header to 448, then the root as one last block at 448
// (0x1C0) ending at 2168, holding file 0x33000001 compressed, stored size
// 0xFFFFFFFF, at 448.
Prepared stored_size_beyond_the_file(const TempDir& dir) {
  ArchiveImage img(64);
  place_node(img, 448, leaf({entry(0x33000001, 448, 0xFFFFFFFF, 1)}));
  img.header.root_offset = 448;
  return archive_file(dir, img);
}

// File 0x33000001, compressed, whose stream declares 0xFFFFFFFF bytes and
// holds one literal and one back-reference.
Prepared declared_size_beyond_the_stream(const TempDir& dir) {
  const Bytes stored = cat({
      le32(0xFFFFFFFF),  // declared size
      bytes({0x40,       // flags: literal, back-reference
             'a',        // literal
             0x01, 0x0F}),  // distance 1, length 17
  });
  ArchiveImage img(64);
  const std::uint32_t at = img.add_chain(stored);
  img.header.root_offset =
      img.add_chain(leaf({entry(0x33000001, at, static_cast<std::uint32_t>(stored.size()), 1)}).bytes());
  return archive_file(dir, img);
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
      {"DeepPathLoopsBackToAnAncestor", [](const TempDir& d) { return deep_path(d, DEPTH / 2); }, Read::OpenOnly, 0,
       // node 15000 sits at 1720 × 15001 = 0x0189B3F8
       corruption("directory node at offset 0x0189B3F8 is reached a second time")},
      {"DeepPathIndexesEveryLevel", [](const TempDir& d) { return deep_path(d, std::nullopt); }, Read::OpenOnly, 0,
       "opened with 30000 files"},
      {"SubtreeSharedByTwoBranches", shared_subtree, Read::OpenOnly, 0,
       corruption("directory node at offset 0x00000D70 is reached a second time")},

      // Block sizes: 4 or less leaves no payload; 5 carries one byte per block.
      {"BlockSizeZero", [](const TempDir& d) { return claimed_block_size(d, 0); }, Read::OpenOnly, 0,
       corruption("block size 0 leaves no room for block payload")},
      {"BlockSizeOne", [](const TempDir& d) { return claimed_block_size(d, 1); }, Read::OpenOnly, 0,
       corruption("block size 1 leaves no room for block payload")},
      {"BlockSizeFour", [](const TempDir& d) { return claimed_block_size(d, 4); }, Read::OpenOnly, 0,
       corruption("block size 4 leaves no room for block payload")},
      {"BlockSizeFiveCarriesTreeAndContent", five_byte_blocks, Read::OneFile, 0x33000001, "\"five-byte blocks\""},
      {"BlockSizeFiveChainThatLoops", [](const TempDir& d) { return five_byte_loop(d, "xy", 7); }, Read::OneFile,
       0x33000001, "\"xyxyxyx\""},
      {"BlockSizeFiveBlockLinkedToItself", [](const TempDir& d) { return five_byte_loop(d, "z", 1000); },
       Read::OneFile, 0x33000001, "\"" + std::string(1000, 'z') + "\""},
      // A tiny block that loops costs one read, whatever the size asked of it.
      {"BlockSizeFiveBlockLinkedToItselfAsLongAsTheFile",
       [](const TempDir& d) { return five_byte_block_as_long_as_the_file(d, 1 << 16); }, Read::OneFile, 0x33000001,
       "\"" + std::string(1 << 16, 'z') + "\""},
      {"NodesWhoseChainsShareOneLoopingBlock",
       [](const TempDir& d) { return nodes_sharing_a_looping_block(d, 100, 100 * DIRECTORY_NODE_SIZE); },
       Read::OpenOnly, 0, "opened with 0 files"},
      // One byte short of the nodes' bytes: the walk reaches the last node.
      {"NodesWhoseChainsShareOneLoopingBlockOneByteShort",
       [](const TempDir& d) { return nodes_sharing_a_looping_block(d, 100, 100 * DIRECTORY_NODE_SIZE - 1); },
       Read::OpenOnly, 0, corruption("directory nodes need more than the archive's 171599 bytes")},
      {"DirectoryNodeChainThatLoops", [](const TempDir& d) { return looping_node_chain(d, true); },
       Read::OpenOnly, 0, "opened with 0 files"},
      // A looping chain could repeat its bytes past the file's length; any
      // size beyond that length is refused before anything is allocated.
      {"LoopingChainLongerThanTheFile", [](const TempDir& d) { return looping_node_chain(d, false); },
       Read::OpenOnly, 0, corruption("content of 1716 bytes at offset 0x00000190 exceeds the archive's 410 bytes")},

      // Offsets at the top of the 32-bit range, in a file longer than 4 GiB.
      {"ChainStartsAtTheLastOffset", [](const TempDir& d) { return chain_at_top_of_range(d, 26); }, Read::OneFile,
       0x33000001, "\"" + alphabet + "\""},
      {"LinkStraddlesFourGiB", link_across_four_gib, Read::OneFile, 0x33000001, "\"" + digits + "high\""},
      {"LastBlockRunsOffTheEndPastFourGiB", [](const TempDir& d) { return chain_at_top_of_range(d, 0x1100); },
       Read::OneFile, 0x33000001, "IO error: failed to fill whole buffer"},

      // Sizes beyond what the input holds.
      {"StoredSizeBeyondTheFile", stored_size_beyond_the_file, Read::OneFile, 0x33000001,
       corruption("content of 4294967295 bytes at offset 0x000001C0 exceeds the archive's 2168 bytes")},
      {"DeclaredSizeBeyondTheStream", declared_size_beyond_the_stream, Read::OneFile, 0x33000001,
       "\"" + std::string(18, 'a') + "\""},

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
  const Prepared prepared = c.prepare(dir);
  const auto before = file_state(prepared.path);

  const auto got = c.as_unprivileged_user ? outcome_unprivileged(prepared.path, c.read, c.id)
                                          : std::optional(outcome(prepared.path, c.read, c.id));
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
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileArchive, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& param) { return param.param.name; });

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
