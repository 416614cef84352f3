// Runs of the tarnwick executable against the reference archive, its fault
// variants, small hand-built archives and files that are no archive at all.
// Expected values come from the library opened in the test, from the
// archive's writer, or are spelled out here.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "archive_writer/archive_writer.hpp"
#include "archive_writer/hostile_archives.hpp"
#include "support/bytes.hpp"
#include "support/temp_file.hpp"
#include "tarnwick_dat/lib.hpp"
#include "tool_run.hpp"

namespace tarnwick_test {
namespace {

namespace fs = std::filesystem;
using tarnwick_dat::DatDatabase;
using tarnwick_dat::DatFileEntry;

// The tests open this path through the library and pass the same path to the tool, so both sides
// describe one file. Output of the runs goes to temporary directories, never beside it.
const fs::path REFERENCE = TARNWICK_REFERENCE_ARCHIVE;

// Gives the id spelling the tool prints: 0x and eight uppercase digits, zero-padded, so 0x06000001
// keeps its leading zero. The ten characters and the terminator fit in 16. Callers drop the first
// two characters with substr(2) to get the bare form.
std::string hex_id(std::uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", id);
  return text;
}

// Formats each digest byte as two lowercase digits, so SHA-256's 32 bytes give 64 characters.
// Comparing digests keeps a failed check short where the contents themselves may be tens of
// kilobytes.
std::string sha256_hex(std::span<const std::byte> data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  char pair[3];
  for (unsigned i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    out += pair;
  }
  return out;
}

// The result only views the string's bytes, so the string must outlive it. Passing run.out is fine
// because the ToolRun is a named local in the callers.
std::span<const std::byte> as_bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Reads in binary mode so no byte is translated. A file that cannot be opened comes back as an
// empty sequence and not as an error, so a comparison with non-empty expected bytes still fails.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // The text is held in a named string because begin() and end() below come from two separate
  // views and must point into the same buffer.
  const std::string s = text.str();
  return Bytes(as_bytes(s).begin(), as_bytes(s).end());
}

// Gives each caller its own database, moved out of the open result. gtest evaluates the streamed
// text only when the check fails, which is the only time error() may be asked for.
DatDatabase open_reference() {
  auto db = DatDatabase::open(REFERENCE);
  EXPECT_TRUE(db.has_value()) << db.error().debug();
  return std::move(*db);
}

// Every entry of the archive in ascending id order, taken from the index map
// (not from the tool's own ordered view).
std::vector<DatFileEntry> sorted_entries(const DatDatabase& db) {
  std::vector<DatFileEntry> entries;
  for (const auto& [id, entry] : db.files()) entries.push_back(entry);
  // The sort makes the order independent of how the index map iterates. Ids compare as unsigned
  // numbers, so entries of one prefix stay together and 0x06 comes before 0x0A and 0x33.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return entries;
}

// Stands for a failing run: its status and both streams.
std::string shown(const ToolRun& run) {
  // Each stream is cut to 4000 characters so a run that lists a whole archive does not flood the
  // test log. substr from position 0 is valid on an empty stream too.
  return "status " + std::to_string(run.status) + (run.timed_out ? " (timed out)" : "") + "\n--- stdout\n" +
         run.out.substr(0, 4000) + "\n--- stderr\n" + run.err.substr(0, 4000);
}

// The run wrote exactly one error line "tarnwick: ..." on standard error.
void expect_one_error_line(const ToolRun& run) {
  // The line count is asserted first because lines[0] is read next. ASSERT leaves only this
  // helper, not the calling test, so the caller's later checks still run after a failure here.
  const auto lines = lines_of(run.err);
  ASSERT_EQ(lines.size(), 1u) << shown(run);
  EXPECT_TRUE(lines[0].starts_with("tarnwick: ")) << shown(run);
  EXPECT_TRUE(run.err.ends_with("\n")) << shown(run);
  // An escape byte would mean colour or cursor sequences were sent to a stream that is not a
  // terminal.
  EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << shown(run);
}

// ---------------------------------------------------------------- small archives

constexpr std::uint32_t GOOD_A = 0x06000001;
constexpr std::uint32_t UNREADABLE = 0x06000002;
// The top byte picks the output directory, so ids under 0x06 and 0x0A make extract create two
// directories, 06 and 0A. The four ids ascend in the order the node lists them, and the tests
// expect problems in that order.
constexpr std::uint32_t GOOD_B = 0x0A000003;
constexpr std::uint32_t SHORT_STREAM = 0x0A000004;

// Four entries behind one directory node: two sound ones, one whose chain
// starts past the end of the file, and a compressed one whose stream declares
// 1000 bytes but yields 26.
Bytes damaged_archive() {
  // Blocks are 64 bytes, of which the first four hold the link to the next block, leaving 60 for
  // content. The whole archive stays tiny, which is what puts the offset 0x7FFFFF00 used below far
  // past its end.
  tarnwick_tools::ArchiveImage image(64);
  const Bytes a = bytes_of("the first file's content");
  const Bytes b = bytes_of("another file, long enough to take two blocks of sixty bytes");
  Bytes stream = tarnwick_tools::compress_lrs(bytes_of("abcdefghijklmnopqrstuvwxyz"));
  // The stream begins with its declared length as four little-endian bytes. Overwriting them with
  // E8 03 00 00 (1000) leaves the compressed data intact, so decompressing still yields the 26
  // letters and only the declaration disagrees.
  const Bytes declared = le32(1000);
  std::copy(declared.begin(), declared.end(), stream.begin());
  const auto entry = [](std::uint32_t flags, std::uint32_t id, std::uint32_t offset, std::size_t size) {
    DatFileEntry e;
    e.bit_flags = flags;
    e.id = id;
    e.offset = offset;
    e.size = static_cast<std::uint32_t>(size);
    e.version = 1;
    return e;
  };
  tarnwick_tools::DirectoryNode node;
  // Elements of a braced list are evaluated left to right, so the chains are laid down in the
  // order written. Each content chain must exist before the node is serialised, since the node
  // stores the chain's starting offset.
  node.entries = {entry(0, GOOD_A, image.add_chain(a), a.size()),
                  entry(0, UNREADABLE, 0x7FFFFF00, 40),
                  entry(0, GOOD_B, image.add_chain(b), b.size()),
                  entry(1, SHORT_STREAM, image.add_chain(stream), stream.size())};
  // The root offset is known only once the node's own chain is placed, and it must be in the
  // header before finish() produces the image.
  image.header.root_offset = image.add_chain(node.bytes());
  return image.finish();
}

// Declared ahead of its definition near the end because the self-linked chain test needs the first
// archive of that list.
std::vector<std::pair<std::string, Bytes>> hand_built_hostile_archives();

// ---------------------------------------------------------------- the command line

TEST(TarnwickCommandLine, HelpOfEverySubcommandExitsZero) {
  // Help is a successful result: it goes to standard output with status 0 and leaves standard
  // error empty, unlike the usage errors further down, which use standard error and status 2.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"info", "--help"}, {"ls", "--help"}, {"cat", "--help"},
        {"extract", "--help"}, {"test", "--help"}, {"dump", "--help"}, {"pack", "--help"}}) {
    SCOPED_TRACE(args.front() + " " + args.back());
    const ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, 0) << shown(run);
    EXPECT_NE(run.out.find("Usage:"), std::string::npos) << shown(run);
    EXPECT_EQ(run.err, "");
  }
}

// Ties the help text to the limit the tool enforces. The overlap test computes the same factor as
// 8 * image.size(), so a change of the factor has to be made in the help, the tool and both tests.
TEST(TarnwickCommandLine, ExtractHelpStatesTheOverlapBound) {
  const ToolRun run = run_tool({"extract", "--help"});
  EXPECT_NE(run.out.find("--allow-overlap"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("8 times the archive's length"), std::string::npos) << run.out;
}

TEST(TarnwickCommandLine, VersionIsTheLibrarysVersion) {
  const ToolRun run = run_tool({"--version"});
  EXPECT_EQ(run.status, 0);
  // The whole output is compared, so an extra line or a missing newline fails as well as a wrong
  // number.
  EXPECT_EQ(run.out, "tarnwick " + std::string(TARNWICK_EXPECTED_VERSION) + "\n");
}

// Runs each bad command line and expects status 2, an empty standard output and one error line.
// Rows that give only a start such as "tarnwick: ls: " fix the subcommand named and leave the
// wording open; the longer ones pin the message too.
TEST(TarnwickCommandLine, BadCommandLinesAreOneLineUsageErrors) {
  const std::string archive = REFERENCE.string();
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the whole line on standard error, or its start
  };
  // The ids and prefixes fail on different edges: no hex at all (xyz), ten digits where a 32-bit
  // id has at most eight, 0x with no digits, and 0x330, which needs more than one byte. Extract
  // gets the same message for no selection and for two at once. The rows without -o check that
  // extract and pack insist on an output.
  const std::vector<Case> cases = {
      {{}, "tarnwick: usage: "},
      {{"frobnicate"}, "tarnwick: usage: "},
      {{"ls", archive, "--bogus"}, "tarnwick: ls: "},
      {{"cat", archive, "xyz"},
       "tarnwick: cat: 'xyz' is not a file id (expected a file id such as 0x330007DB or 330007DB)"},
      {{"cat", archive, "0x1234567890"},
       "tarnwick: cat: '0x1234567890' is not a file id (expected a file id such as 0x330007DB or 330007DB)"},
      {{"cat", archive, "-5"}, "tarnwick: cat: "},
      {{"dump", archive, "0x"},
       "tarnwick: dump: '0x' is not a file id (expected a file id such as 0x330007DB or 330007DB)"},
      {{"ls", archive, "--prefix", "0x330"},
       "tarnwick: ls: '0x330' is not a type prefix (expected one byte such as 0x33 or 33)"},
      {{"extract", archive, "-o", "/tmp/unused"},
       "tarnwick: extract: name what to extract: IDs, --prefix P or --all (one of them)"},
      {{"extract", archive, "-o", "/tmp/unused", "--all", "--prefix", "33"},
       "tarnwick: extract: name what to extract: IDs, --prefix P or --all (one of them)"},
      {{"extract", archive, "-o", "/tmp/unused", "--all", "-j", "0"}, "tarnwick: extract: "},
      {{"extract", archive, "--all"}, "tarnwick: extract: "},
      {{"test", archive, "-j", "many"}, "tarnwick: test: "},
      {{"pack", "script.json"}, "tarnwick: pack: "},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const ToolRun run = run_tool(c.args);
    EXPECT_EQ(run.status, 2) << shown(run);
    expect_one_error_line(run);
    EXPECT_TRUE(run.err.starts_with(c.error)) << shown(run);
    EXPECT_EQ(run.out, "");
  }
  // The rows that name this path must be rejected before extract creates its output directory.
  EXPECT_FALSE(fs::exists("/tmp/unused"));
}

// ---------------------------------------------------------------- info and ls

TEST(TarnwickInfo, ShowsLengthCountsAndATablePerPrefix) {
  // Recomputes the totals from the library's index and looks for each one as exact text in the
  // tool's output. Searching for pieces leaves the order of the sections open, but not their
  // spacing.
  const DatDatabase db = open_reference();
  const ToolRun run = run_tool({"info", REFERENCE.string()});
  ASSERT_EQ(run.status, 0) << shown(run);
  EXPECT_EQ(run.err, "");
  std::size_t compressed = 0;
  std::map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> per_prefix;  // entries, stored bytes
  for (const auto& [id, e] : db.files()) {
    compressed += e.is_compressed() ? 1 : 0;
    // The top byte is the type prefix: 0x330007DB >> 24 is 0x33. The second total adds stored
    // sizes, so a compressed entry counts with its compressed length.
    per_prefix[id >> 24].first += 1;
    per_prefix[id >> 24].second += e.size;
  }
  const auto out = run.out;
  EXPECT_NE(out.find("length          " + std::to_string(fs::file_size(REFERENCE)) + " bytes\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("block size      " + std::to_string(db.header().block_size) + "\n"), std::string::npos);
  EXPECT_NE(out.find("entries         " + std::to_string(db.files().size()) + " (" + std::to_string(compressed) +
                     " compressed)\n"),
            std::string::npos)
      << out;
  char magic[64];
  // The magic is shown twice, in hex and in decimal. At most 41 characters come out, which fits
  // the 64-byte buffer.
  std::snprintf(magic, sizeof magic, "  magic           0x%08X  %u\n", db.header().magic, db.header().magic);
  EXPECT_NE(out.find(magic), std::string::npos) << out;
  for (const auto& [prefix, totals] : per_prefix) {
    char row[64];
    // The count is right-aligned in 10 columns and the byte total in 16, so 7 entries print as
    // nine blanks and a 7. The casts match %llu on platforms where uint64_t is a different type.
    std::snprintf(row, sizeof row, "  0x%02X%10llu%16llu", prefix, static_cast<unsigned long long>(totals.first),
                  static_cast<unsigned long long>(totals.second));
    EXPECT_NE(out.find(row), std::string::npos) << row << "\n" << out;
  }
}

// Compares the listing with the independently sorted index, line by line. The counts are asserted
// first so that indexing lines cannot run past the end, and the loop stops at the first mismatch
// instead of repeating it for the rest.
TEST(TarnwickLs, ListsEveryIdInAscendingOrder) {
  const DatDatabase db = open_reference();
  const auto entries = sorted_entries(db);
  const ToolRun run = run_tool({"ls", REFERENCE.string()});
  ASSERT_EQ(run.status, 0) << shown(run);
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) ASSERT_EQ(lines[i], hex_id(entries[i].id)) << i;

  // A prefix is accepted with or without 0x and before the archive path. One that no entry has
  // gives an empty listing, not a message on standard output.
  const ToolRun scripts = run_tool({"ls", "--prefix", "33", REFERENCE.string()});
  std::vector<std::string> expected;
  for (const auto& e : entries)
    if (e.id >> 24 == 0x33) expected.push_back(hex_id(e.id));
  EXPECT_EQ(lines_of(scripts.out), expected);
  EXPECT_EQ(lines_of(run_tool({"ls", "--prefix", "0x33", REFERENCE.string()}).out), expected);
  EXPECT_EQ(run_tool({"ls", "--prefix", "0xEE", REFERENCE.string()}).out, "");
}

// Parses each output line as a JSON document of its own and matches it with the entry at the same
// position, so the order is checked along with the fields.
TEST(TarnwickLs, JsonLinesCarryEveryEntryField) {
  const DatDatabase db = open_reference();
  const auto entries = sorted_entries(db);
  const ToolRun run = run_tool({"ls", "--json", REFERENCE.string()});
  ASSERT_EQ(run.status, 0) << shown(run);
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), entries.size());
  std::size_t compressed_checked = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto line = nlohmann::json::parse(lines[i]);
    const DatFileEntry& e = entries[i];
    // Seven is the number of fields read below, so a field added to the output fails here until
    // the test covers it.
    ASSERT_EQ(line.size(), 7u) << lines[i];
    EXPECT_EQ(line.at("id"), e.id);
    EXPECT_EQ(line.at("bit_flags"), e.bit_flags);
    EXPECT_EQ(line.at("offset"), e.offset);
    EXPECT_EQ(line.at("size"), e.size);
    EXPECT_EQ(line.at("timestamp"), e.timestamp);
    EXPECT_EQ(line.at("version"), e.version);
    // An uncompressed entry declares nothing of its own, and its stored size stands in. For
    // compressed ones the expected value comes from really decompressing, which is limited to the
    // first 50 in id order to keep the test quick.
    if (!e.is_compressed()) {
      EXPECT_EQ(line.at("declared_size"), e.size);
    } else if (compressed_checked < 50) {
      // The declared size is what decompressing yields for a sound stream.
      ++compressed_checked;
      EXPECT_EQ(line.at("declared_size"), db.get_file(e.id)->size()) << hex_id(e.id);
    }
  }
  // Demands that the archive held at least 50 compressed entries; with fewer, the decompression
  // check above could have been skipped without notice.
  EXPECT_EQ(compressed_checked, 50u);
}

TEST(TarnwickLs, LongFormatShowsOneRowPerEntry) {
  const DatDatabase db = open_reference();
  const ToolRun run = run_tool({"ls", "-l", "--prefix", "33", REFERENCE.string()});
  ASSERT_EQ(run.status, 0) << shown(run);
  const auto lines = lines_of(run.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "id          flags       offset          size    declared   timestamp   version");
  // One known script stands for the row format. at() throws if the archive lacks it, which fails
  // the test before any row is compared.
  const auto moon = db.files().at(0x330007DB);
  char row[160];
  // Builds the start of the row up to the stored size, right-aligned in 10 columns. The declared
  // size that follows is left out, and the end of the row is checked on its own.
  std::snprintf(row, sizeof row, "0x330007DB  0x%08X  0x%08X%10u", moon.bit_flags, moon.offset, moon.size);
  const auto it = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("0x330007DB"); });
  ASSERT_NE(it, lines.end());
  EXPECT_TRUE(it->starts_with(row)) << *it << "\n" << row;
  // The version is right-aligned in 10 columns after the timestamp, so version 1 is preceded by
  // nine blanks. A 32-bit number has at most ten digits, so the padding length cannot go below
  // zero.
  EXPECT_TRUE(it->ends_with(std::to_string(moon.timestamp) + std::string(10 - std::to_string(moon.version).size(), ' ') +
                            std::to_string(moon.version)))
      << *it;
}

// ---------------------------------------------------------------- cat

TEST(TarnwickCat, WritesTheContentWhoseDigestTheLibraryGives) {
  const DatDatabase db = open_reference();
  // Starts with two fixed scripts and adds the first compressed entries of more than 20000 stored
  // bytes until there are four, so that both small contents and long chains with decompression
  // pass through standard output.
  std::vector<std::uint32_t> ids = {0x330007DB, 0x33000455};
  for (const auto& e : sorted_entries(db))
    if (e.is_compressed() && e.size > 20000 && ids.size() < 4) ids.push_back(e.id);
  // Fails when the archive has fewer than two such compressed entries, as the loop would then
  // check less than intended.
  ASSERT_EQ(ids.size(), 4u);
  for (const std::uint32_t id : ids) {
    SCOPED_TRACE(hex_id(id));
    const ToolRun run = run_tool({"cat", REFERENCE.string(), hex_id(id)});
    ASSERT_EQ(run.status, 0) << shown(run);
    EXPECT_EQ(sha256_hex(as_bytes(run.out)), sha256_hex(*db.get_file(id)));
    // The same id without 0x, and --raw for the stored bytes.
    EXPECT_EQ(run_tool({"cat", REFERENCE.string(), hex_id(id).substr(2)}).out, run.out);
    const auto entry = db.files().at(id);
    const ToolRun raw = run_tool({"cat", "--raw", REFERENCE.string(), hex_id(id)});
    // The library call reads the chain at the entry's offset for its stored size without
    // decompressing. For a compressed entry this differs from get_file, so --raw cannot pass by
    // returning the normal content.
    EXPECT_EQ(sha256_hex(as_bytes(raw.out)), sha256_hex(*db.read_file_data(entry.offset, entry.size)));
  }
}

// An id that is well formed but absent is a failed operation with status 1, whereas text that is
// not an id is a usage error with status 2. The message names the id in the 0x form.
TEST(TarnwickCat, MissingIdIsOneLineAndExitOne) {
  const ToolRun run = run_tool({"cat", REFERENCE.string(), "0xEE000001"});
  EXPECT_EQ(run.status, 1);
  expect_one_error_line(run);
  EXPECT_TRUE(run.err.starts_with("tarnwick: cat: 0xEE000001: ")) << run.err;
  EXPECT_EQ(run.out, "");
}

// Skipped where no pseudo-terminal can be opened, since a pipe would not trigger the refusal. The
// message is looked for in run.out, which holds what reached the terminal.
TEST(TarnwickCat, RefusesToWriteToATerminal) {
  if (!pseudo_terminals_available()) GTEST_SKIP() << "no pseudo-terminal on this system";
  const ToolRun run = run_tool_on_terminal({"cat", REFERENCE.string(), "0x330007DB"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.out.find("tarnwick: cat: refusing to write binary content to a terminal"), std::string::npos)
      << run.out;
}

// ---------------------------------------------------------------- extract

// Every regular file under `dir`, relative path -> content.
std::map<std::string, Bytes> tree_of(const fs::path& dir) {
  std::map<std::string, Bytes> tree;
  // Directories are not recorded, so an empty one goes unnoticed. Keys are paths relative to the
  // root, which lets two trees be compared with == even when they lie in different places.
  for (const auto& item : fs::recursive_directory_iterator(dir))
    if (item.is_regular_file()) tree[fs::relative(item.path(), dir).string()] = read_file(item.path());
  return tree;
}

std::string file_name_of(std::uint32_t id) {
  char name[32];
  // The layout extract uses: 0x330007DB gives 33/330007DB.bin. That is 15 characters and the
  // terminator, well within the buffer.
  std::snprintf(name, sizeof name, "%02X/%08X.bin", id >> 24, id);
  return name;
}

// Extracts with two workers into a directory that does not exist yet. Equal counts together with a
// lookup of each id prove that the tree holds exactly the archive's files, with none missing and
// none extra.
TEST(TarnwickExtract, AllWritesEveryFileUnderItsPrefixDirectory) {
  const DatDatabase db = open_reference();
  const TempDir dir;
  const fs::path out = dir.path() / "tree";
  const ToolRun run = run_tool({"extract", REFERENCE.string(), "-o", out.string(), "--all", "-j", "2"});
  ASSERT_EQ(run.status, 0) << shown(run);
  EXPECT_EQ(run.err, "");  // standard error is no terminal: no progress bar
  const auto tree = tree_of(out);
  ASSERT_EQ(tree.size(), db.files().size());
  for (const auto& [id, entry] : db.files()) {
    const auto it = tree.find(file_name_of(id));
    ASSERT_NE(it, tree.end()) << file_name_of(id);
    ASSERT_EQ(it->second, *db.get_file(id)) << file_name_of(id);
  }
}

// Covers selection by id and by prefix. The two ids are written with and without 0x in one
// command, and --raw at the end applies to both of them.
TEST(TarnwickExtract, IdsPrefixAndRawSelectWhatIsWritten) {
  const DatDatabase db = open_reference();
  const TempDir dir;
  const auto entries = sorted_entries(db);
  const auto compressed = *std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.is_compressed(); });

  const ToolRun ids = run_tool({"extract", REFERENCE.string(), "-o", (dir.path() / "ids").string(), "0x330007DB",
                                hex_id(compressed.id).substr(2), "--raw"});
  ASSERT_EQ(ids.status, 0) << shown(ids);
  const auto tree = tree_of(dir.path() / "ids");
  ASSERT_EQ(tree.size(), 2u);
  // The compressed entry shows that --raw took effect: its stored bytes are written, not the
  // decompressed content.
  EXPECT_EQ(tree.at(file_name_of(compressed.id)), *db.read_file_data(compressed.offset, compressed.size));
  EXPECT_EQ(tree.at("33/330007DB.bin"), *db.read_file_data(db.files().at(0x330007DB).offset,
                                                           db.files().at(0x330007DB).size));

  const ToolRun prefix = run_tool({"extract", REFERENCE.string(), "-o", (dir.path() / "p").string(), "--prefix", "0x33"});
  ASSERT_EQ(prefix.status, 0) << shown(prefix);
  const auto scripts = tree_of(dir.path() / "p");
  // The expected count is taken from the sorted index. The loop after it then makes sure no file
  // landed outside directory 33.
  EXPECT_EQ(scripts.size(), static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(),
                                                                   [](const auto& e) { return e.id >> 24 == 0x33; })));
  for (const auto& [name, content] : scripts) EXPECT_TRUE(name.starts_with("33/")) << name;
}

// Three runs over one output directory: the first fills it, the second must leave each existing
// file alone and report it, and the third with --force must bring back the original contents. One
// file is edited in between so that keeping and overwriting can be told apart.
TEST(TarnwickExtract, ExistingFilesAreKeptUnlessForced) {
  const TempDir dir;
  const fs::path out = dir.path() / "tree";
  const std::vector<std::string> args = {"extract", REFERENCE.string(), "-o", out.string(), "--prefix", "33"};
  ASSERT_EQ(run_tool(args).status, 0);
  const auto first = tree_of(out);
  const fs::path moon = out / "33" / "330007DB.bin";
  { std::ofstream(moon, std::ios::binary | std::ios::trunc) << "edited by hand"; }

  const ToolRun again = run_tool(args);
  EXPECT_EQ(again.status, 1) << shown(again);
  const auto lines = lines_of(again.err);
  EXPECT_EQ(lines.size(), first.size());  // one line per file that exists
  EXPECT_NE(again.err.find("tarnwick: extract: 33/330007DB.bin: exists (use --force to overwrite)\n"),
            std::string::npos);
  EXPECT_EQ(read_file(moon), bytes_of("edited by hand"));

  // The lambda is called on the spot to extend a copy of the arguments, leaving args as it was for
  // the earlier runs.
  const ToolRun forced = run_tool([&] {
    auto a = args;
    a.push_back("--force");
    return a;
  }());
  EXPECT_EQ(forced.status, 0) << shown(forced);
  // Comparing whole trees covers both the contents and the set of names, so a leftover under any
  // name makes them differ.
  EXPECT_EQ(tree_of(out), first);  // restored, and no temporary file left beside them
}

TEST(TarnwickExtract, AnUnreadableEntryIsReportedAndTheRestGoOn) {
  const TempDir dir;
  const fs::path archive = dir.write("damaged.dat", damaged_archive());
  const fs::path out = dir.path() / "tree";
  // One worker and two must give the same report and the same files. The output is removed before
  // each pass, as files from the previous one would be reported as existing.
  for (const std::string threads : {"1", "2"}) {
    SCOPED_TRACE("-j " + threads);
    fs::remove_all(out);
    const ToolRun run = run_tool({"extract", archive.string(), "-o", out.string(), "--all", "-j", threads});
    EXPECT_EQ(run.status, 1) << shown(run);
    const auto lines = lines_of(run.err);
    ASSERT_EQ(lines.size(), 1u) << shown(run);
    EXPECT_TRUE(lines[0].starts_with("tarnwick: extract: 06/06000002.bin: ")) << lines[0];
    const auto tree = tree_of(out);
    // Three of the four entries are written. The stream that declares 1000 bytes is among them:
    // extract writes the 26 bytes it yields and does not report it, while the test subcommand
    // counts it as a problem.
    EXPECT_EQ(tree.size(), 3u);
    EXPECT_FALSE(tree.contains("06/06000002.bin"));
    EXPECT_EQ(tree.at("06/06000001.bin"), bytes_of("the first file's content"));
    EXPECT_EQ(tree.at("0A/0A000004.bin"), bytes_of("abcdefghijklmnopqrstuvwxyz"));
  }
}

// A missing id does not stop the run. It comes first on the command line here, so the file written
// afterwards shows that the work went on, and the status is still 1.
TEST(TarnwickExtract, MissingIdIsReportedAndTheOthersWritten) {
  const TempDir dir;
  const fs::path out = dir.path() / "tree";
  const ToolRun run = run_tool({"extract", REFERENCE.string(), "-o", out.string(), "0xEE000001", "0x330007DB"});
  EXPECT_EQ(run.status, 1) << shown(run);
  expect_one_error_line(run);
  EXPECT_TRUE(run.err.starts_with("tarnwick: extract: 0xEE000001: ")) << run.err;
  EXPECT_EQ(tree_of(out).size(), 1u);
}

// The output path is part of the command line, so a plain file in its place gives status 2 and not
// the status 1 used for failures on single entries.
TEST(TarnwickExtract, AnOutputPathThatIsAFileIsAUsageError) {
  const TempDir dir;
  const fs::path file = dir.write("plain", bytes_of("x"));
  const ToolRun run = run_tool({"extract", REFERENCE.string(), "-o", file.string(), "--all"});
  EXPECT_EQ(run.status, 2) << shown(run);
  expect_one_error_line(run);
}

TEST(TarnwickExtract, ProgressBarDrawsOnATerminalAndEndsItsLine) {
  if (!pseudo_terminals_available()) GTEST_SKIP() << "no pseudo-terminal on this system";
  const TempDir dir;
  // The terminal run gathers the tool's output in run.out, so the bar is searched for there and
  // not in run.err.
  const ToolRun run =
      run_tool_on_terminal({"extract", REFERENCE.string(), "-o", (dir.path() / "tree").string(), "--all"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find(" files  "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("/s  done in "), std::string::npos) << run.out;
  const std::string count = std::to_string(open_reference().files().size());
  // The final state of the bar must show the full count on both sides, such as 300/300 for an
  // archive of 300 files. The trailing newline checked next keeps a shell prompt off the bar's
  // line.
  EXPECT_NE(run.out.find("] " + count + "/" + count + " files"), std::string::npos) << run.out;
  EXPECT_TRUE(run.out.ends_with("\n")) << run.out;

  // With -q the same successful run on a terminal prints nothing at all.
  const ToolRun quiet =
      run_tool_on_terminal({"extract", REFERENCE.string(), "-o", (dir.path() / "quiet").string(), "--all", "-q"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
}

// Sixty entries whose content is the same 4000-byte chain: an archive of a
// few KiB that would extract to 240,000 bytes.
constexpr std::uint32_t SHARED_ENTRIES = 60;
constexpr std::uint32_t SHARED_SIZE = 4000;
Bytes overlapping_archive() {
  tarnwick_tools::ArchiveImage image(1024);
  Bytes content(SHARED_SIZE);
  // The cast keeps the low eight bits, so the values step by 7 and wrap: index 37 gives 259,
  // stored as 3. The pattern repeats only after 256 bytes, so blocks put together in the wrong
  // order would not look alike.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::byte>(i * 7);
  const std::uint32_t chain = image.add_chain(content);
  tarnwick_tools::DirectoryNode node;
  // The ids run from 0x06000000 to 0x0600003B, and all sixty entries carry the same chain offset
  // and size. The content is stored once, so the blocks cannot belong to more than one entry
  // without overlap.
  for (std::uint32_t k = 0; k < SHARED_ENTRIES; ++k)
    node.entries.push_back(tarnwick_tools::entry(0x06000000 + k, chain, SHARED_SIZE));
  image.header.root_offset = image.add_chain(node.bytes());
  return image.finish();
}

// With --allow-overlap the run may start but is cut off at 8 times the archive's length. The
// message, status and number of files must not depend on the number of workers.
TEST(TarnwickExtract, WithOverlapAllowedStopsPastTheBoundLeavingOnlyWholeFiles) {
  const TempDir dir;
  const Bytes image = overlapping_archive();
  const fs::path archive = dir.write("bomb.dat", image);
  const fs::path out = dir.path() / "tree";
  const std::uint64_t bound = 8 * image.size();
  // The case works only while the archive is under 30,000 bytes, since 8 times that equals the
  // 240,000 bytes the entries add up to. A larger image would never reach the bound.
  ASSERT_LT(bound, std::uint64_t{SHARED_ENTRIES} * SHARED_SIZE);
  for (const std::string threads : {"1", "2"}) {
    SCOPED_TRACE("-j " + threads);
    fs::remove_all(out);
    const ToolRun run =
        run_tool({"extract", archive.string(), "-o", out.string(), "--all", "--allow-overlap", "-j", threads});
    EXPECT_EQ(run.status, 1) << shown(run);
    expect_one_error_line(run);
    EXPECT_EQ(run.err, "tarnwick: extract: stopped: the files would exceed " + std::to_string(bound) +
                           " bytes, 8 times the archive's length (entries share blocks)\n");
    const auto tree = tree_of(out);
    // Integer division gives the number of whole 4000-byte files that fit: a bound of 50,000 would
    // allow 12. The file that would cross the bound must not be started, so none is left cut
    // short.
    EXPECT_EQ(tree.size(), bound / SHARED_SIZE);
    for (const auto& [name, content] : tree) EXPECT_EQ(content.size(), SHARED_SIZE) << name;
  }
}

// The default is to refuse before anything is written, which is why the output directory must not
// exist afterwards.
TEST(TarnwickExtract, RefusesAnArchiveWhoseEntriesShareBlocks) {
  const TempDir dir;
  const fs::path archive = dir.write("bomb.dat", overlapping_archive());
  const fs::path out = dir.path() / "tree";
  const ToolRun run = run_tool({"extract", archive.string(), "-o", out.string(), "--all"});
  EXPECT_EQ(run.status, 1) << shown(run);
  expect_one_error_line(run);
  // The count is 59, not 60: the first entry in id order keeps the blocks and the later ones are
  // said to share them. The first one named is therefore 0x06000001.
  EXPECT_EQ(run.err, "tarnwick: extract: " + archive.string() + ": " + std::to_string(SHARED_ENTRIES - 1) +
                         " entries share blocks with others (first 0x06000001); not extracting without "
                         "--allow-overlap\n");
  EXPECT_FALSE(fs::exists(out));
}

// ---------------------------------------------------------------- test

TEST(TarnwickTest, CleanArchivePassesWithASummary) {
  // Works out each number of the summary from the index. The byte total adds stored sizes, not
  // decompressed ones, and the scripts are the entries with prefix 0x33.
  const DatDatabase db = open_reference();
  std::uint64_t bytes = 0;
  std::size_t scripts = 0;
  for (const auto& [id, e] : db.files()) {
    bytes += e.size;
    scripts += id >> 24 == 0x33 ? 1 : 0;
  }
  // The whole output is compared for one worker and for two, so the summary must not vary with the
  // way the work is split.
  for (const std::string threads : {"1", "2"}) {
    const ToolRun run = run_tool({"test", REFERENCE.string(), "-j", threads});
    EXPECT_EQ(run.status, 0) << shown(run);
    const std::string n = std::to_string(db.files().size());
    EXPECT_EQ(run.out, "tested " + n + " entries: " + n + " read, " + std::to_string(bytes) + " bytes, " +
                           std::to_string(scripts) + " PhysicsScripts round-tripped, 0 problems\n");
    EXPECT_EQ(run.err, "");
  }
}

// Has the generator write one archive per fault and runs the test subcommand on each. A fault in
// an entry is reported on standard output and one in the file as a whole on standard error, and
// both give status 1.
TEST(TarnwickTest, EachFaultArchiveNamesItsProblem) {
  struct Case {
    std::string fault;
    int status;
    std::string line;    // a line of standard output ("" for none)
    std::string error;   // start of the line on standard error ("" for none)
  };
  // Two faults leave a sound archive (a fourth CreateParticle hook, a script
  // left out): only the checker's parity rules see them.
  const std::vector<Case> cases = {
      {"unsupported-hook-type", 1,
       "0x33000153: PhysicsScript does not decode: Unsupported AnimationHook type: 0x0000001B at 0x", ""},
      {"trailing-bytes-in-known-script", 1, "0x33000007: PhysicsScript re-encodes to 204 bytes, not its 216", ""},
      {"truncated-header", 1, "", "tarnwick: test: "},
      {"moon-fourth-create-particle", 0, "", ""},
      {"missing-known-script", 0, "", ""},
  };
  const TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const fs::path archive = dir.path() / (c.fault + ".dat");
    const std::string command =
        std::string(TARNWICK_GENERATOR) + " " + archive.string() + " --fault " + c.fault + " --files 300";
    // A failed generator run ends the test here; otherwise the tool's complaint about a missing
    // archive could be taken for the expected fault.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const ToolRun run = run_tool({"test", archive.string()});
    EXPECT_EQ(run.status, c.status) << shown(run);
    if (!c.line.empty()) {
      EXPECT_TRUE(run.out.starts_with(c.line)) << shown(run);
      // Exactly one problem is expected, in the singular form. Combined with starts_with above,
      // this shows the named line is the only finding.
      EXPECT_NE(run.out.find(", 1 problem\n"), std::string::npos) << run.out;
    }
    if (c.error.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      expect_one_error_line(run);
      EXPECT_TRUE(run.err.starts_with(c.error)) << run.err;
    }
  }
}

// Runs the damaged archive in text and JSON form. Problems come in id order: the unreadable entry
// 0x06000002 first, then the short stream 0x0A000004, then the summary.
TEST(TarnwickTest, UnreadableAndShortEntriesAreProblems) {
  const TempDir dir;
  const fs::path archive = dir.write("damaged.dat", damaged_archive());
  const ToolRun run = run_tool({"test", archive.string()});
  EXPECT_EQ(run.status, 1) << shown(run);
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 3u) << run.out;
  EXPECT_TRUE(lines[0].starts_with("0x06000002: cannot read: ")) << lines[0];
  EXPECT_EQ(lines[1], "0x0A000004: decompresses to 26 bytes, 1000 declared");
  // Three of the four count as read, because the short stream could be read and decompressed. It
  // is a problem for its length, which makes two problems with only one entry unread.
  EXPECT_TRUE(lines[2].starts_with("tested 4 entries: 3 read, ")) << lines[2];
  EXPECT_TRUE(lines[2].ends_with(", 2 problems")) << lines[2];

  const ToolRun json = run_tool({"test", "--json", archive.string()});
  EXPECT_EQ(json.status, 1);
  const auto report = nlohmann::json::parse(json.out);
  EXPECT_EQ(report.at("entries"), 4);
  EXPECT_EQ(report.at("entries_read"), 3);
  ASSERT_EQ(report.at("problems").size(), 2u);
  // Index 1 relies on the same id order as the text output. Here the id is a JSON number, not a
  // hex string.
  EXPECT_EQ(report.at("problems")[1].at("id"), SHORT_STREAM);
  EXPECT_EQ(report.at("problems")[1].at("problem"), "decompresses to 26 bytes, 1000 declared");
}

TEST(TarnwickTest, EntriesSharingBlocksAreProblemsAndAreNotRead) {
  const TempDir dir;
  const fs::path archive = dir.write("bomb.dat", overlapping_archive());
  const ToolRun run = run_tool({"test", archive.string()});
  EXPECT_EQ(run.status, 1) << shown(run);
  const auto lines = lines_of(run.out);
  // Sixty lines are 59 problem lines plus the summary, which happens to equal the number of
  // entries. Entry k therefore reports on line k - 1, and entry 0 has no line.
  ASSERT_EQ(lines.size(), SHARED_ENTRIES) << run.out;
  for (std::uint32_t k = 1; k < SHARED_ENTRIES; ++k)
    EXPECT_TRUE(lines[k - 1].starts_with(hex_id(0x06000000 + k) + ": content shares blocks with 0x06000000 from block 0x"))
        << lines[k - 1];
  // Only the first entry is read, so the total is 4000 bytes and not 240,000. Work on an
  // overlapping archive stays in proportion to what is stored.
  EXPECT_EQ(lines.back(), "tested 60 entries: 1 read, 4000 bytes, 0 PhysicsScripts round-tripped, 59 problems");
}

TEST(TarnwickTest, AChainThatComesBackToItselfIsAProblem) {
  const TempDir dir;
  // Takes the archive by position, so the self-linked block has to stay first in the hand-built
  // list.
  const fs::path archive = dir.write("loop.dat", hand_built_hostile_archives().at(0).second);
  const ToolRun run = run_tool({"test", archive.string()});
  EXPECT_EQ(run.status, 1) << shown(run);
  EXPECT_TRUE(run.out.starts_with("0x33000001: chain comes back to its own bytes at block 0x")) << run.out;
}

// ---------------------------------------------------------------- dump and pack

TEST(TarnwickDumpPack, JsonRoundTripGivesBackEveryScriptByteForByte) {
  // Sends each script through two separate processes, dump then pack, and compares the result with
  // the library's bytes. Equality means the JSON form loses nothing, float bit patterns included.
  const DatDatabase db = open_reference();
  const TempDir dir;
  const fs::path json = dir.path() / "script.json";
  const fs::path packed = dir.path() / "script.bin";
  std::size_t scripts = 0;
  for (const auto& e : sorted_entries(db)) {
    if (e.id >> 24 != 0x33) continue;
    ++scripts;
    const ToolRun dump = run_tool({"dump", REFERENCE.string(), hex_id(e.id), "--json"});
    ASSERT_EQ(dump.status, 0) << hex_id(e.id) << shown(dump);
    { std::ofstream(json, std::ios::binary | std::ios::trunc) << dump.out; }
    // The braces above close the stream, so the JSON is on disk before pack opens it. Both file
    // names are reused on each pass, so pack must replace an output that already exists.
    const ToolRun pack = run_tool({"pack", json.string(), "-o", packed.string()});
    ASSERT_EQ(pack.status, 0) << hex_id(e.id) << shown(pack);
    ASSERT_EQ(read_file(packed), *db.get_file(e.id)) << hex_id(e.id);
  }
  // Without this check an archive with no scripts would pass, having compared nothing.
  EXPECT_GT(scripts, 0u);
}

TEST(TarnwickDumpPack, PackReadsStandardInput) {
  const TempDir dir;
  const ToolRun dump = run_tool({"dump", REFERENCE.string(), "0x330007DB", "--json"});
  const fs::path json = dir.write("moon.json", as_bytes(dump.out));
  // The file passed as the second argument becomes the tool's standard input, and "-" tells pack
  // to read from there.
  const ToolRun pack = run_tool({"pack", "-", "-o", (dir.path() / "moon.bin").string()}, json);
  ASSERT_EQ(pack.status, 0) << shown(pack);
  EXPECT_EQ(read_file(dir.path() / "moon.bin"), *open_reference().get_file(0x330007DB));
}

TEST(TarnwickDumpPack, BitPatternsAndShortestDecimalsPackExactly) {
  // One CreateParticle entry and one Sound entry, every float in a form the
  // dump writes: bit patterns for NaN, infinity and negative zero, decimals
  // for the rest (0.1 is the float nearest 0.1, not the double).
  const std::string json = R"({"id": "0x33000001", "entries": [
    {"time": "0x7FF4000000000123", "hook": {"hook_type": "CreateParticle", "hook_aux": 7, "payload": {
      "emitter_info_id": "0x32000002", "aux_word": 4294967295,
      "offset": {"origin": {"x": 0.1, "y": "0x80000000", "z": 1e-45},
                 "orientation": {"w": "0x7FC0DEAD", "x": "0xFF800000", "y": -2.5, "z": 3.4028235e+38}},
      "emitter_id": 9}}},
    {"time": -0.25, "hook": {"hook_type": 1, "hook_aux": 0, "payload": "a701000a"}}]})";
  // Spells out 84 bytes: 8 for the id and entry count, 56 for the particle entry and 20 for the
  // Sound entry. 1e-45 rounds to the smallest positive float, whose bits are 1. The NaN patterns
  // must be copied as integers, since a floating-point conversion could alter their bits, and hook
  // type 1 given as a number must encode as Sound.
  const Bytes expected = cat({le32(0x33000001), le32(2),
                              le64(0x7FF4000000000123), le32(13), le32(7),  // time, type, hook_aux
                              le32(0x32000002), le32(0xFFFFFFFF),           // emitter_info_id, aux_word
                              le32(std::bit_cast<std::uint32_t>(0.1f)), le32(0x80000000), le32(1),
                              le32(0x7FC0DEAD), le32(0xFF800000), le32(std::bit_cast<std::uint32_t>(-2.5f)),
                              le32(0x7F7FFFFF), le32(9),                    // z = largest float, emitter_id
                              le64(std::bit_cast<std::uint64_t>(-0.25)), le32(1), le32(0),
                              bytes({0xa7, 0x01, 0x00, 0x0a})});
  const TempDir dir;
  const fs::path input = dir.write("s.json", as_bytes(json));
  const ToolRun run = run_tool({"pack", input.string(), "-o", (dir.path() / "s.bin").string()});
  ASSERT_EQ(run.status, 0) << shown(run);
  EXPECT_EQ(read_file(dir.path() / "s.bin"), expected);
}

// Builds scripts with one fault each from small text templates. Pack must exit with 2, name the
// place in the JSON and create no output, so a bad script never leaves a partial file.
TEST(TarnwickDumpPack, PackFaultsNameTheJsonPathAndWriteNothing) {
  const std::string hook = R"({"hook_type": "Sound", "hook_aux": 0, "payload": "a701000a"})";
  const std::string particle =
      R"({"hook_type": "CreateParticle", "hook_aux": 0, "payload": {"emitter_info_id": "0x32000002", "aux_word": 0,
          "offset": {"origin": {"x": 0, "y": 0, "z": 0}, "orientation": {"w": 1, "x": 0, "y": 0, "z": 0}},
          "emitter_id": EMITTER}})";
  // The templates nest: script wraps entries, entry wraps a time and a hook. The time goes in as
  // raw JSON text, so a caller passes 0 for a number and adds the quotes itself for a string.
  const auto script = [&](const std::string& entries) { return R"({"id": "0x33000001", "entries": [)" + entries + "]}"; };
  const auto entry = [](const std::string& time, const std::string& h) {
    return R"({"time": )" + time + R"(, "hook": )" + h + "}";
  };
  const auto with_emitter = [&](const std::string& value) {
    std::string p = particle;
    // The placeholder is seven characters long and the search is case-sensitive, so it skips the
    // lowercase emitter_info_id and emitter_id names.
    p.replace(p.find("EMITTER"), 7, value);
    return p;
  };
  const std::string ok = entry("0", hook);
  struct Case {
    std::string json;
    std::string cause;  // the text after "tarnwick: pack: <file>: "
  };
  // Paths count entries from zero, so the bad fourth entry is entries[3]. Limits are tried just
  // outside the range: 4294967296 is one more than 32 bits hold, and hook type 27 is one past 26.
  // The payload offset counts hex characters, so zz in "a70100zz" is at 6.
  const std::vector<Case> cases = {
      {"{", "not JSON: parse error at line 1, column 2: "},
      {"[]", "(top level): expected an object"},
      {R"({"entries": []})", "id: missing"},
      {R"({"id": "0x33000001", "entries": [], "extra": 1})", "extra: unknown field"},
      {R"({"id": "moon", "entries": []})", "id: expected a file id such as 0x330007DB or 330007DB"},
      {R"({"id": 1, "entries": {}})", "entries: expected an array"},
      {script(ok + "," + entry("\"soon\"", hook)),
       "entries[1].time: expected a number or a bit pattern such as \"0x7FF8000000000000\""},
      {script(ok + "," + ok + "," + ok + "," + entry("0", with_emitter("4294967296"))),
       "entries[3].hook.payload.emitter_id: out of range: expected an integer from 0 to 4294967295"},
      {script(entry("0", with_emitter("-1"))),
       "entries[0].hook.payload.emitter_id: out of range: expected an integer from 0 to 4294967295"},
      {script(entry("0", with_emitter("1.5"))), "entries[0].hook.payload.emitter_id: expected an integer from 0 to 4294967295"},
      {script(entry("0", R"({"hook_type": "Teleport", "hook_aux": 0, "payload": ""})")),
       "entries[0].hook.hook_type: unknown hook type \"Teleport\""},
      {script(entry("0", R"({"hook_type": 27, "hook_aux": 0, "payload": ""})")),
       "entries[0].hook.hook_type: unknown hook type: expected a name such as \"CreateParticle\" or a number from 0 to 26"},
      {script(entry("0", R"({"hook_type": "Sound", "hook_aux": 0, "payload": "a7010"})")),
       "entries[0].hook.payload: an odd number of hex digits"},
      {script(entry("0", R"({"hook_type": "Sound", "hook_aux": 0, "payload": "a70100zz"})")),
       "entries[0].hook.payload: not a hex digit pair at offset 6"},
      {script(entry("0", R"({"hook_type": "Sound", "hook_aux": 0, "payload": "a701"})")),
       "entries[0].hook.payload: 2 bytes do not form a Sound payload"},
      {script(entry("0", R"({"hook_type": "Sound", "hook_aux": 0, "payload": {"emitter_id": 1}})")),
       "entries[0].hook.payload: a payload object is for CreateParticle hooks; write this payload as hex"},
      {script(entry("0", R"({"hook_type": "Sound", "payload": "a701000a"})")), "entries[0].hook.hook_aux: missing"},
      {[&] {
         // find returns the first "x": 0, which belongs to origin because that comes before
         // orientation. 1e39 is a valid double but lies above the largest float, about 3.4e38.
         std::string p = with_emitter("1");
         p.replace(p.find("\"x\": 0"), 6, "\"x\": 1e39");
         return script(entry("0", p));
       }(),
       "entries[0].hook.payload.offset.origin.x: out of range for a 32-bit float (write infinities as bit patterns)"},
      {[&] {
         // Four digits are too few for a 32-bit pattern, which takes eight. The same field would
         // accept "0x7FC00000".
         std::string p = with_emitter("1");
         p.replace(p.find("\"w\": 1"), 6, "\"w\": \"0x7FC0\"");
         return script(entry("0", p));
       }(),
       "entries[0].hook.payload.offset.orientation.w: expected a number or a bit pattern such as \"0x7FC00000\""},
  };
  const TempDir dir;
  const fs::path out = dir.path() / "out.bin";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // The same input name is written anew for each case, so the directory should hold just this
    // one file when the loop ends.
    const fs::path input = dir.write("s.json", as_bytes(c.json));
    const ToolRun run = run_tool({"pack", input.string(), "-o", out.string()});
    EXPECT_EQ(run.status, 2) << shown(run);
    expect_one_error_line(run);
    EXPECT_TRUE(run.err.starts_with("tarnwick: pack: " + input.string() + ": " + c.cause)) << run.err;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(fs::directory_iterator(dir.path()) == fs::directory_iterator(), false);
  }
  // Only the input is left in the directory: no temporary file either.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Checks landmarks of the text form and not the full layout: the title with the id, a hook shown
// by name and number, and two particle fields on indented lines of their own.
TEST(TarnwickDumpPack, DumpTextShowsHookNamesAndParticleFields) {
  const ToolRun run = run_tool({"dump", REFERENCE.string(), "0x330007DB"});
  ASSERT_EQ(run.status, 0) << shown(run);
  const auto lines = lines_of(run.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with("PhysicsScript 0x330007DB: ")) << lines[0];
  EXPECT_NE(run.out.find(" CreateParticle (type 13)  hook_aux "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\n      emitter_info_id 0x32"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\n      origin ("), std::string::npos) << run.out;
}

TEST(TarnwickDumpPack, DumpOfANonScriptIsOneLineAndExitOne) {
  const DatDatabase db = open_reference();
  const auto entries = sorted_entries(db);
  // The lowest id of the reference archive must not belong to a script, or this dump would
  // succeed. A script's prefix is 0x33, so an entry with a smaller prefix serves.
  const ToolRun run = run_tool({"dump", REFERENCE.string(), hex_id(entries.front().id)});
  EXPECT_EQ(run.status, 1) << shown(run);
  expect_one_error_line(run);
  EXPECT_TRUE(run.err.starts_with("tarnwick: dump: " + hex_id(entries.front().id) + ": not a PhysicsScript: "))
      << run.err;
}

// ---------------------------------------------------------------- not archives

TEST(TarnwickBadInput, EverySubcommandOnNonArchivesGivesOneLineAndExitOneOrTwo) {
  // Gives each of five unusable inputs to eight commands, 40 runs in all. Each must fail with one
  // error line and no output, whatever the kind of input.
  const TempDir dir;
  const fs::path empty = dir.write("empty", Bytes{});
  Bytes noise(5000);
  // The fixed seed makes the noise the same on each run, so a failure can be repeated.
  tarnwick_tools::Rng rng(7);
  for (auto& b : noise) b = static_cast<std::byte>(rng.next_u32());
  const fs::path random = dir.write("random", noise);
  const fs::path directory = dir.path() / "directory";
  fs::create_directory(directory);
  const fs::path fifo = dir.path() / "fifo";
  // Nothing ever writes to this pipe. A plain blocking open for reading would wait forever on it,
  // which the time limit below turns into a failure.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path missing = dir.path() / "missing";
  const fs::path out = dir.path() / "out";

  for (const fs::path& input : {empty, random, directory, fifo, missing}) {
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"info", input.string()},
          {"ls", input.string(), "-l"},
          {"ls", input.string(), "--json"},
          {"cat", input.string(), "0x330007DB"},
          {"extract", input.string(), "-o", out.string(), "--all"},
          {"test", input.string()},
          {"dump", input.string(), "0x330007DB", "--json"},
          {"pack", input.string(), "-o", out.string()}}) {
      SCOPED_TRACE(command[0] + " " + input.filename().string());
      // The empty path means no standard input file is supplied, and the limit is 20 seconds for a
      // run that should end at once.
      const ToolRun run = run_tool(command, {}, std::chrono::seconds(20));
      EXPECT_FALSE(run.timed_out);
      EXPECT_TRUE(run.status == 1 || run.status == 2) << shown(run);
      expect_one_error_line(run);
      EXPECT_EQ(run.out, "");
    }
  }
  // Both extract and pack were pointed at this path. No script directory may appear under it and
  // no regular file in its place; an empty directory is tolerated.
  EXPECT_FALSE(fs::exists(out / "33"));
  EXPECT_FALSE(fs::is_regular_file(out));
}

// Hostile shapes built by hand, one fault each, beside the shared
// hostile-archive table.
std::vector<std::pair<std::string, Bytes>> hand_built_hostile_archives() {
  using tarnwick_tools::ArchiveImage;
  using tarnwick_tools::DirectoryNode;
  using tarnwick_tools::entry;
  const auto leaf = [](std::vector<DatFileEntry> entries) {
    DirectoryNode node;
    node.entries = std::move(entries);
    return node;
  };
  std::vector<std::pair<std::string, Bytes>> out;
  {  // a script whose one five-byte block links to itself, as long as the file
    // A block of five bytes holds a four-byte link and one byte of content. The entry claims 1 <<
    // 20 bytes, so following the chain would visit the same block 1,048,576 times.
    ArchiveImage img(5);
    const std::uint32_t block = img.allocate(1)[0];
    img.put_u32(block, block);
    img.put_bytes(block + 4, bytes_of("z"));
    img.header.root_offset = img.add_chain(leaf({entry(0x33000001, block, 1 << 20)}).bytes());
    // Writing the last byte stretches the image to 1 MiB. The claimed size then does not exceed
    // the file, so comparing the size with the file length is not enough to reject the entry.
    img.put_bytes((1u << 20) - 1, bytes({0}));
    out.emplace_back("self-linked five-byte block", img.finish());
  }
  {  // a directory node whose slot 0 names itself
    ArchiveImage img(64);
    // The blocks are allocated before the node is built because the node has to contain its own
    // address. write_chain then fills those same blocks.
    const auto blocks = img.allocate(img.blocks_for(tarnwick_dat::DIRECTORY_NODE_SIZE));
    DirectoryNode node = leaf({entry(0x33000001, blocks[0], 8)});
    node.branches[0] = blocks[0];
    img.write_chain(blocks, node.bytes());
    img.header.root_offset = blocks[0];
    out.emplace_back("directory loop", img.finish());
  }
  {  // sizes beyond the file, a compressed stream declaring 4 GiB, a chain at the top of the range
    ArchiveImage img(64);
    const std::uint32_t small = img.add_chain(bytes_of("tiny"));
    // The stream is 7 bytes: a declared length of 0xFFFFFFFF, one byte short of 4 GiB, and three
    // bytes of data. A reader that reserves the declared length up front would ask for all of it.
    const std::uint32_t bomb = img.add_chain(cat({le32(0xFFFFFFFF), bytes({0x00, 'a', 'b'})}));
    // The third entry tests address arithmetic: 0xFFFFFFF0 + 64 wraps to 0x30 in 32 bits, so a
    // bounds check done in that width would see an offset inside the file.
    img.header.root_offset = img.add_chain(leaf({entry(0x06000001, small, 0xFFFFFFF0),
                                                 entry(0x33000002, bomb, 7, 1),
                                                 entry(0x33000003, 0xFFFFFFF0, 64)})
                                               .bytes());
    out.emplace_back("sizes and offsets out of range", img.finish());
  }
  {  // block size 0
    ArchiveImage img(64);
    const std::uint32_t content = img.add_chain(bytes_of("content"));
    img.header.root_offset = img.add_chain(leaf({entry(0x33000001, content, 7)}).bytes());
    // Changed only after the chains are laid out with 64-byte blocks, so the header alone is
    // wrong. Unsigned 0 minus the 4-byte link would give 0xFFFFFFFC content bytes per block.
    img.header.block_size = 0;
    out.emplace_back("block size 0", img.finish());
  }
  return out;
}

// The archives every subcommand runs over: the hand-built shapes above and
// every archive of the library's hostile-archive table, built when its turn
// comes (some are tens of MB, some sparse files past 4 GiB).
struct HostileCase {
  std::string name;
  std::function<tarnwick_tools::ArchiveFile()> build;
};

std::vector<HostileCase> every_hostile_archive() {
  std::vector<HostileCase> out;
  // The image is captured by copy because the list it comes from is gone once this function
  // returns, while the builder is called later.
  for (auto& [name, image] : hand_built_hostile_archives())
    out.push_back({name, [image] { return tarnwick_tools::ArchiveFile{image, 0, {}}; }});
  for (tarnwick_tools::HostileArchive& a : tarnwick_tools::hostile_archives())
    out.push_back({a.name, std::move(a.build)});
  return out;
}

// Each file extract left under `out` is a whole file: no temporary name, and
// exactly the content the library gives for the id it is named after.
void expect_only_whole_files(const fs::path& out, const fs::path& archive) {
  // A missing output directory is fine, as extract may refuse the archive before creating it.
  if (!fs::exists(out)) return;
  const auto db = DatDatabase::open(archive);
  for (const auto& item : fs::recursive_directory_iterator(out)) {
    const std::string name = item.path().filename().string();
    // Tested before directories are skipped, so a temporary directory with a leading dot is caught
    // too.
    EXPECT_FALSE(name.starts_with(".")) << "a temporary file is left: " << item.path();
    if (!item.is_regular_file()) continue;
    ASSERT_TRUE(db.has_value()) << "extract wrote " << item.path() << " from an archive that does not open";
    // Twelve characters are eight hex digits and ".bin". The check comes before stoul, which
    // throws on text that does not start with a number; 330007DB.bin then gives back the id
    // 0x330007DB.
    ASSERT_TRUE(name.size() == 12 && name.ends_with(".bin")) << item.path();
    const auto id = static_cast<std::uint32_t>(std::stoul(name.substr(0, 8), nullptr, 16));
    const auto content = db->get_file(id);
    ASSERT_TRUE(content.has_value()) << "extract wrote " << item.path() << " whose content cannot be read";
    // Compares with == inside EXPECT_TRUE so that a mismatch reports the path and not the bytes of
    // both files.
    EXPECT_TRUE(read_file(item.path()) == *content) << "a partial file: " << item.path();
  }
}

// Every subcommand ends on every hostile archive: by itself (no signal)
// within its time limit, with status 0, 1 or 2; what it writes on standard
// error is lines "tarnwick: ..."; a subcommand that fails as a whole says so
// in one such line; extract leaves only whole files.
TEST(TarnwickBadInput, EverySubcommandEndsOnHostileArchives) {
  const TempDir dir;
  for (const HostileCase& hostile : every_hostile_archive()) {
    const fs::path archive = dir.path() / "hostile.dat";
    // Builds one archive at a time and writes it to the same path, so only the current one takes
    // up memory and disk space.
    tarnwick_tools::write_archive_file(hostile.build(), archive);
    const fs::path out = dir.path() / "out";
    // Ids the archive holds, when it opens: its first entry, and its first
    // PhysicsScript for dump.
    std::string id = "0x33000001";
    std::string script_id = id;
    // Archives that do not open, or that have no entries, keep the default id, and the commands
    // still run on them. The database goes out of scope after this block, before the tool is
    // started.
    if (const auto db = DatDatabase::open(archive); db && !db->entries().empty()) {
      id = script_id = hex_id(db->entries().front().id);
      if (const auto scripts = db->entries_with_prefix(0x33); !scripts.empty()) script_id = hex_id(scripts.front().id);
    }
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"info", archive.string()},
          {"ls", archive.string()},
          {"ls", archive.string(), "-l"},
          {"ls", archive.string(), "--json"},
          {"cat", archive.string(), id},
          {"cat", archive.string(), id, "--raw"},
          {"cat", archive.string(), "0x33000002"},
          {"extract", archive.string(), "-o", out.string(), "--all", "--force"},
          {"test", archive.string()},
          {"test", archive.string(), "--json"},
          {"dump", archive.string(), script_id},
          {"dump", archive.string(), script_id, "--json"}}) {
      SCOPED_TRACE(hostile.name + ": " + command[0] + (command.size() > 3 ? " " + command.back() : ""));
      // The limit applies to each command separately, so a hang is tied to one archive and one
      // subcommand by the trace above.
      const ToolRun run = run_tool(command, {}, std::chrono::seconds(20));
      EXPECT_FALSE(run.timed_out);
      EXPECT_TRUE(run.status == 0 || run.status == 1 || run.status == 2) << shown(run);
      for (const std::string& line : lines_of(run.err)) EXPECT_TRUE(line.starts_with("tarnwick: ")) << line;
      EXPECT_EQ(run.err.find('\x1b'), std::string::npos);
      // A whole-command failure: exit 2, or exit 1 with nothing on standard
      // output (test reports its problems there; extract reports each file
      // on a line of its own).
      const bool per_file_lines = command[0] == "extract";
      // A status of 1 with text on standard output is left alone, because test lists its findings
      // there. Extract is exempt as it may print one line per file and still fail as a whole.
      if (!per_file_lines && (run.status == 2 || (run.status == 1 && run.out.empty()))) expect_one_error_line(run);
      // Checked right after extract, while the archive that the files came from is still at this
      // path.
      if (command[0] == "extract") expect_only_whole_files(out, archive);
    }
    // Clears the output before the next archive is written, as files left from this one would be
    // compared with the wrong contents.
    fs::remove_all(out);
  }
}

}  // namespace
}  // namespace tarnwick_test
