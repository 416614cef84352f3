// Runs of the tarnwick executable against the reference archive, its fault
// variants, small hand-built archives and files that are no archive at all.
// Expected values come from the library opened in the test, from the
// archive's writer, or are spelled out here.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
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

// The path comes from a build-time macro. The tests only read this archive: it is passed to info,
// ls, cat, extract, test and dump, and output goes into a temporary directory. Checks against it
// work the same way, running the tool and asking the library about the same file, so both must see
// the same bytes.
const fs::path REFERENCE = TARNWICK_REFERENCE_ARCHIVE;

// Hashes with EVP in one call and prints two lower-case hex digits per byte, so a 32-byte digest
// gives 64 characters. The digest buffer has room for the longest digest EVP can give, and
// `length` says how much of it was filled.
std::string sha256_hex(std::span<const std::byte> data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  // Two hex digits and the terminating NUL that snprintf writes.
  char pair[3];
  for (unsigned i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    out += pair;
  }
  return out;
}

// The result is a view, not a copy: it borrows the string's storage, so the string must outlive
// the span. A temporary such as the one `sound_script` returns is fine as long as the span is used
// up within the same full expression.
std::span<const std::byte> as_bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// A path that cannot be opened gives an empty result, not an error, because the insertion from a
// failed stream adds nothing. Comparisons with non-empty content therefore still fail for a
// missing file, but a test that expects empty content has to check that the file exists as well.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  // Both iterators come from separate spans over the same string `s`, so they form a valid pair.
  // `s` has to be a named local: with `text.str()` written twice they would point into two
  // different temporaries.
  return Bytes(as_bytes(s).begin(), as_bytes(s).end());
}

DatDatabase open_reference() {
  auto db = DatDatabase::open(REFERENCE);
  EXPECT_TRUE(db.has_value()) << db.error().debug();
  // `db` wraps the database together with a possible error, so the value inside is moved out
  // rather than the wrapper returned.
  return std::move(*db);
}

// Every entry of the archive in ascending id order, taken from the index map
// (not from the tool's own ordered view).
std::vector<DatFileEntry> sorted_entries(const DatDatabase& db) {
  // Entries are copied out of the index map, so sorting leaves the database alone. Ids are the
  // map's keys and therefore unique, which means an unstable sort still gives one fixed order. Ids
  // compare as unsigned numbers, so everything under prefix 0x06 comes before everything under
  // 0x0A.
  std::vector<DatFileEntry> entries;
  for (const auto& [id, entry] : db.files()) entries.push_back(entry);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return entries;
}

// ---------------------------------------------------------------- small archives

constexpr std::uint32_t GOOD_A = 0x06000001;
// The tests over this archive also spell these ids out as text, for instance "06/06000002.bin" and
// "0x0A000004: ", so a changed value must be changed there too. None of the four has prefix 0x33,
// which keeps the checks for PhysicsScripts out of the picture.
constexpr std::uint32_t UNREADABLE = 0x06000002;
constexpr std::uint32_t GOOD_B = 0x0A000003;
constexpr std::uint32_t SHORT_STREAM = 0x0A000004;

// Four entries behind one directory node: two sound ones, one whose chain
// starts past the end of the file, and a compressed one whose stream declares
// 1000 bytes but yields 26.
Bytes damaged_archive() {
  // Blocks are 64 bytes long, of which four hold the link to the next block and sixty hold
  // content.
  tarnwick_tools::ArchiveImage image(64);
  const Bytes a = bytes_of("the first file's content");
  const Bytes b = bytes_of("another file, long enough to take two blocks of sixty bytes");
  Bytes stream = tarnwick_tools::compress_lrs(bytes_of("abcdefghijklmnopqrstuvwxyz"));
  // A compressed stream starts with its decompressed length as four little-endian bytes.
  // Overwriting just those changes 26 into 1000 and leaves the compressed data intact, so the
  // stream still decodes to the alphabet and disagrees with its own header alone.
  const Bytes declared = le32(1000);
  std::copy(declared.begin(), declared.end(), stream.begin());
  // Takes the flags first, unlike `tarnwick_tools::entry`, which takes id, offset and size and has
  // the flags as an optional last argument. Flag value 1 marks the entry as compressed. The
  // timestamp keeps its default.
  const auto entry = [](std::uint32_t flags, std::uint32_t id, std::uint32_t offset, std::size_t size) {
    DatFileEntry e;
    e.bit_flags = flags;
    e.id = id;
    e.offset = offset;
    e.size = static_cast<std::uint32_t>(size);
    e.version = 1;
    return e;
  };
  tarnwick_tools::NodeImage node;
  // The entries stand in ascending id order. Elements of a braced list are evaluated from left to
  // right, so the chains are laid into the image in the order written here. The offset 0x7FFFFF00
  // lies far beyond the end of this small image, so the read of that entry fails at its first
  // block.
  node.entries = {entry(0, GOOD_A, image.add_chain(a), a.size()),
                  entry(0, UNREADABLE, 0x7FFFFF00, 40),
                  entry(0, GOOD_B, image.add_chain(b), b.size()),
                  entry(1, SHORT_STREAM, image.add_chain(stream), stream.size())};
  // The node goes in last because its entries hold the offsets that the earlier `add_chain` calls
  // returned. The header can name the root only once the node itself has a place.
  image.header.root_offset = image.add_chain(node.bytes());
  return image.finish();
}

// Declared here because a test further up than the definition needs the first archive of the list.
std::vector<std::pair<std::string, Bytes>> hand_built_hostile_archives();

// ---------------------------------------------------------------- the command line

TEST(TarnwickCommandLine, HelpOfEverySubcommandExitsZero) {
  // Just the first element spells out its type. The element type of the list is deduced from it,
  // and the nested braces after it are then converted to the same vector type.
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

// The factor 8 in the help text is the same one the overlap tests multiply the archive's length
// by, so a changed bound has to be changed here and in those tests together.
TEST(TarnwickCommandLine, ExtractHelpStatesTheOverlapBound) {
  const ToolRun run = run_tool({"extract", "--help"});
  EXPECT_NE(run.out.find("--allow-overlap"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("8 times the archive's length"), std::string::npos) << run.out;
}

TEST(TarnwickCommandLine, VersionIsTheLibrarysVersion) {
  const ToolRun run = run_tool({"--version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "tarnwick " + std::string(TARNWICK_EXPECTED_VERSION) + "\n");
}

TEST(TarnwickCommandLine, BadCommandLinesAreOneLineUsageErrors) {
  const std::string archive = REFERENCE.string();
  // `args` is what follows the executable's name. The comparison is `starts_with`, so an entry can
  // pin the complete message where the wording matters, or stop after the subcommand's name where
  // it does not.
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the whole line on standard error, or its start
  };
  // The cases cover what is refused before any archive work: no subcommand or an unknown one, ids
  // that are not hex or have too many digits for 32 bits ("0x1234567890" has ten, eight fit), a
  // prefix wider than one byte (0x330 is 816, the largest is 255), missing -o, and worker counts
  // that are zero or not a number. For extract, naming no selection and naming two are the same
  // error.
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
    // Status 2 is the tool's answer to a command line it cannot use. A well-formed command that
    // fails on its data, such as an id the archive lacks, gives 1 instead.
    EXPECT_EQ(run.status, 2) << shown(run);
    expect_one_error_line(run);
    EXPECT_TRUE(run.err.starts_with(c.error)) << shown(run);
    EXPECT_EQ(run.out, "");
  }
  // Several rejected commands name this output directory and are sound apart from one argument.
  // None of them may get as far as creating it.
  EXPECT_FALSE(fs::exists("/tmp/unused"));
}

// ---------------------------------------------------------------- info and ls

TEST(TarnwickInfo, ShowsLengthCountsAndATablePerPrefix) {
  const DatDatabase db = open_reference();
  const ToolRun run = run_tool({"info", REFERENCE.string()});
  ASSERT_EQ(run.status, 0) << shown(run);
  EXPECT_EQ(run.err, "");
  // The expected totals are counted from the library's index map. The top byte of an id is its
  // prefix, for example 0x330007DB >> 24 = 0x33, and `e.size` is the stored size, so compressed
  // entries count with their compressed length.
  std::size_t compressed = 0;
  std::map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> per_prefix;  // entries, stored bytes
  for (const auto& [id, e] : db.files()) {
    compressed += e.is_compressed() ? 1 : 0;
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
  // The magic is expected twice on its line, in hex and in decimal, both printed from the header
  // the library read.
  std::snprintf(magic, sizeof magic, "  magic           0x%08X  %u\n", db.header().magic, db.header().magic);
  EXPECT_NE(out.find(magic), std::string::npos) << out;
  for (const auto& [prefix, totals] : per_prefix) {
    char row[64];
    // The column widths are part of the check. Prefix 0x33 with 12 entries and 3400 stored bytes
    // gives "  0x33", then 12 right-aligned in ten columns, then 3400 right-aligned in sixteen.
    // Searching for the row as a substring leaves whatever follows it on the line open.
    std::snprintf(row, sizeof row, "  0x%02X%10llu%16llu", prefix, static_cast<unsigned long long>(totals.first),
                  static_cast<unsigned long long>(totals.second));
    EXPECT_NE(out.find(row), std::string::npos) << row << "\n" << out;
  }
}

TEST(TarnwickLs, ListsEveryIdInAscendingOrder) {
  const DatDatabase db = open_reference();
  const auto entries = sorted_entries(db);
  const ToolRun run = run_tool({"ls", REFERENCE.string()});
  ASSERT_EQ(run.status, 0) << shown(run);
  const auto lines = lines_of(run.out);
  // This has to be an assertion that ends the test: the loop below indexes `lines` by positions in
  // `entries`, which is valid only when both have the same length.
  ASSERT_EQ(lines.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) ASSERT_EQ(lines[i], hex_id(entries[i].id)) << i;

  const ToolRun scripts = run_tool({"ls", "--prefix", "33", REFERENCE.string()});
  // The expected list keeps the order of `entries`, so the filtered listing is checked for
  // ascending order as well as for its content. Both spellings of the prefix, "33" and "0x33",
  // must select the same ids.
  std::vector<std::string> expected;
  for (const auto& e : entries)
    if (e.id >> 24 == 0x33) expected.push_back(hex_id(e.id));
  EXPECT_EQ(lines_of(scripts.out), expected);
  EXPECT_EQ(lines_of(run_tool({"ls", "--prefix", "0x33", REFERENCE.string()}).out), expected);
  // A prefix under which the archive has nothing gives an empty listing rather than a message on
  // standard output.
  EXPECT_EQ(run_tool({"ls", "--prefix", "0xEE", REFERENCE.string()}).out, "");
}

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
    // The seven fields are id, bit_flags, offset, size, timestamp, version and declared_size.
    // Fixing the count makes the test fail when a field is added to the output without a check for
    // it below.
    ASSERT_EQ(line.size(), 7u) << lines[i];
    EXPECT_EQ(line.at("id"), hex_id(e.id));
    EXPECT_EQ(line.at("bit_flags"), e.bit_flags);
    EXPECT_EQ(line.at("offset"), e.offset);
    EXPECT_EQ(line.at("size"), e.size);
    EXPECT_EQ(line.at("timestamp"), e.timestamp);
    EXPECT_EQ(line.at("version"), e.version);
    // For an entry that is not compressed the declared size is simply the stored size. For a
    // compressed one the library has to decompress the content to give a value to compare with, so
    // that is done for the first fifty by id and the rest have just their other fields checked.
    if (!e.is_compressed()) {
      EXPECT_EQ(line.at("declared_size"), e.size);
    } else if (compressed_checked < 50) {
      // The declared size is what decompressing yields for a sound stream.
      ++compressed_checked;
      EXPECT_EQ(line.at("declared_size"), db.get_file(e.id)->size()) << hex_id(e.id);
    }
  }
  // Guards against a loop that checked nothing: the reference archive must hold at least fifty
  // compressed entries for this to pass.
  EXPECT_EQ(compressed_checked, 50u);
}

TEST(TarnwickLs, LongFormatShowsOneRowPerEntry) {
  const DatDatabase db = open_reference();
  const ToolRun run = run_tool({"ls", "-l", "--prefix", "33", REFERENCE.string()});
  ASSERT_EQ(run.status, 0) << shown(run);
  const auto lines = lines_of(run.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "id          flags       offset          size    declared  date (UTC)            timestamp   version");
  // `at` throws when the id is missing, which ends the test with an error instead of comparing
  // against a default entry.
  const auto moon = db.files().at(0x330007DB);
  char row[160];
  // The row is pinned from both ends. This prefix covers id, flags, offset and the size
  // right-aligned in ten columns; the declared size and the date between the two ends are left
  // unchecked here.
  std::snprintf(row, sizeof row, "0x330007DB  0x%08X  0x%08X%10u", moon.bit_flags, moon.offset, moon.size);
  const auto it = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("0x330007DB"); });
  ASSERT_NE(it, lines.end());
  EXPECT_TRUE(it->starts_with(row)) << *it << "\n" << row;
  // The version is right-aligned in ten columns directly after the timestamp. A version of 1 has
  // one digit, so nine spaces are expected between the timestamp and the 1.
  EXPECT_TRUE(it->ends_with(std::to_string(moon.timestamp) + std::string(10 - std::to_string(moon.version).size(), ' ') +
                            std::to_string(moon.version)))
      << *it;
}

// ---------------------------------------------------------------- cat

TEST(TarnwickCat, WritesTheContentWhoseDigestTheLibraryGives) {
  const DatDatabase db = open_reference();
  // Two fixed PhysicsScripts, then the first compressed entries by id with more than 20000 stored
  // bytes until four ids are collected. The assertion after the loop makes sure the archive really
  // supplied two such entries, so decompression of larger content is covered.
  std::vector<std::uint32_t> ids = {0x330007DB, 0x33000455};
  for (const auto& e : sorted_entries(db))
    if (e.is_compressed() && e.size > 20000 && ids.size() < 4) ids.push_back(e.id);
  ASSERT_EQ(ids.size(), 4u);
  for (const std::uint32_t id : ids) {
    SCOPED_TRACE(hex_id(id));
    const ToolRun run = run_tool({"cat", REFERENCE.string(), hex_id(id)});
    ASSERT_EQ(run.status, 0) << shown(run);
    // Digests are compared instead of the contents, so a mismatch prints two short strings and not
    // thousands of binary bytes.
    EXPECT_EQ(sha256_hex(as_bytes(run.out)), sha256_hex(*db.get_file(id)));
    // The same id without 0x, and --raw for the stored bytes.
    EXPECT_EQ(run_tool({"cat", REFERENCE.string(), hex_id(id).substr(2)}).out, run.out);
    const auto entry = db.files().at(id);
    const ToolRun raw = run_tool({"cat", "--raw", REFERENCE.string(), hex_id(id)});
    // `read_file_data` is given the entry's offset and size and returns what is stored there,
    // without decompressing. For the compressed ids this is what separates --raw from the plain
    // command.
    EXPECT_EQ(sha256_hex(as_bytes(raw.out)), sha256_hex(*db.read_file_data(entry.offset, entry.size)));
  }
}

TEST(TarnwickCat, MissingIdIsOneLineAndExitOne) {
  const ToolRun run = run_tool({"cat", REFERENCE.string(), "0xEE000001"});
  EXPECT_EQ(run.status, 1);
  expect_one_error_line(run);
  // The id is repeated in the message, so a caller that runs cat for several ids can tell which
  // one failed.
  EXPECT_TRUE(run.err.starts_with("tarnwick: cat: 0xEE000001: ")) << run.err;
  EXPECT_EQ(run.out, "");
}

TEST(TarnwickCat, RefusesToWriteToATerminal) {
  // The refusal depends on standard output being a terminal, so the test needs a pseudo-terminal
  // and is skipped where the system offers none.
  if (!pseudo_terminals_available()) GTEST_SKIP() << "no pseudo-terminal on this system";
  const ToolRun run = run_tool_on_terminal({"cat", REFERENCE.string(), "0x330007DB"});
  EXPECT_EQ(run.status, 2);
  // On a terminal run the tool's messages are looked up in `out`. A search is used rather than an
  // exact comparison because a terminal commonly adds a carriage return to each line end.
  EXPECT_NE(run.out.find("tarnwick: cat: refusing to write binary content to a terminal"), std::string::npos)
      << run.out;
}

// ---------------------------------------------------------------- extract

// Every regular file under `dir`, relative path -> content.
std::map<std::string, Bytes> tree_of(const fs::path& dir) {
  // Files whose names start with a dot are included, so a leftover temporary file shows up as an
  // extra key and breaks the size checks made on the result. The iterator does not descend into
  // linked directories, and constructing it throws when `dir` does not exist.
  std::map<std::string, Bytes> tree;
  for (const auto& item : fs::recursive_directory_iterator(dir))
    if (item.is_regular_file()) tree[fs::relative(item.path(), dir).string()] = read_file(item.path());
  return tree;
}

std::string file_name_of(std::uint32_t id) {
  char name[32];
  // Both parts are upper-case hex with leading zeros: id 0x0A000003 becomes "0A/0A000003.bin".
  std::snprintf(name, sizeof name, "%02X/%08X.bin", id >> 24, id);
  return name;
}

TEST(TarnwickExtract, AllWritesEveryFileUnderItsPrefixDirectory) {
  const DatDatabase db = open_reference();
  const TempDir dir;
  const fs::path out = dir.path() / "tree";
  // The output directory does not exist beforehand, so extract has to create it together with the
  // prefix directories.
  const ToolRun run = run_tool({"extract", REFERENCE.string(), "-o", out.string(), "--all", "-j", "2"});
  ASSERT_EQ(run.status, 0) << shown(run);
  EXPECT_EQ(run.err, "");  // standard error is no terminal: no progress bar
  const auto tree = tree_of(out);
  // Equal counts together with the lookup of each id below mean the two sets are identical: there
  // is a file for each entry and no file beyond them.
  ASSERT_EQ(tree.size(), db.files().size());
  for (const auto& [id, entry] : db.files()) {
    const auto it = tree.find(file_name_of(id));
    ASSERT_NE(it, tree.end()) << file_name_of(id);
    ASSERT_EQ(it->second, *db.get_file(id)) << file_name_of(id);
  }
}

TEST(TarnwickExtract, IdsPrefixAndRawSelectWhatIsWritten) {
  const DatDatabase db = open_reference();
  const TempDir dir;
  const auto entries = sorted_entries(db);
  // The result of the search is dereferenced directly, so the reference archive must hold at least
  // one compressed entry. It is the one for which --raw and the default differ.
  const auto compressed = *std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.is_compressed(); });

  // One id is given with 0x and one without. With --raw both files must hold the stored bytes,
  // whether the entry is compressed or not.
  const ToolRun ids = run_tool({"extract", REFERENCE.string(), "-o", (dir.path() / "ids").string(), "0x330007DB",
                                hex_id(compressed.id).substr(2), "--raw"});
  ASSERT_EQ(ids.status, 0) << shown(ids);
  const auto tree = tree_of(dir.path() / "ids");
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree.at(file_name_of(compressed.id)), *db.read_file_data(compressed.offset, compressed.size));
  EXPECT_EQ(tree.at("33/330007DB.bin"), *db.read_file_data(db.files().at(0x330007DB).offset,
                                                           db.files().at(0x330007DB).size));

  const ToolRun prefix = run_tool({"extract", REFERENCE.string(), "-o", (dir.path() / "p").string(), "--prefix", "0x33"});
  ASSERT_EQ(prefix.status, 0) << shown(prefix);
  const auto scripts = tree_of(dir.path() / "p");
  EXPECT_EQ(scripts.size(), static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(),
                                                                   [](const auto& e) { return e.id >> 24 == 0x33; })));
  for (const auto& [name, content] : scripts) EXPECT_TRUE(name.starts_with("33/")) << name;
}

TEST(TarnwickExtract, ExistingFilesAreKeptUnlessForced) {
  const TempDir dir;
  const fs::path out = dir.path() / "tree";
  const std::vector<std::string> args = {"extract", REFERENCE.string(), "-o", out.string(), "--prefix", "33"};
  ASSERT_EQ(run_tool(args).status, 0);
  const auto first = tree_of(out);
  // The edited content stands for a change the user would lose. The stream is a temporary, so the
  // file is flushed and closed by the end of the statement, before the tool runs again.
  const fs::path moon = out / "33" / "330007DB.bin";
  { std::ofstream(moon, std::ios::binary | std::ios::trunc) << "edited by hand"; }

  const ToolRun again = run_tool(args);
  EXPECT_EQ(again.status, 1) << shown(again);
  const auto lines = lines_of(again.err);
  // Nothing in the tree is missing on the second run, so each selected file is refused and the
  // number of lines equals the number of files from the first run.
  EXPECT_EQ(lines.size(), first.size());  // one line per file that exists
  EXPECT_NE(again.err.find("tarnwick: extract: 33/330007DB.bin: exists (use --force to overwrite)\n"),
            std::string::npos);
  EXPECT_EQ(read_file(moon), bytes_of("edited by hand"));

  // The lambda is called on the spot and returns a copy of `args` with the extra flag, so `args`
  // itself stays as it was.
  const ToolRun forced = run_tool([&] {
    auto a = args;
    a.push_back("--force");
    return a;
  }());
  EXPECT_EQ(forced.status, 0) << shown(forced);
  // The comparison covers names as well as contents. The hand-edited file must be back to the
  // archive's version, and a temporary file would appear as an additional name.
  EXPECT_EQ(tree_of(out), first);  // restored, and no temporary file left beside them
}

TEST(TarnwickExtract, AnUnreadableEntryIsReportedAndTheRestGoOn) {
  const TempDir dir;
  const fs::path archive = dir.write("damaged.dat", damaged_archive());
  const fs::path out = dir.path() / "tree";
  // The same expectations hold for one worker and for two, so neither the error line nor the set
  // of written files may depend on how entries are spread over threads.
  for (const std::string threads : {"1", "2"}) {
    SCOPED_TRACE("-j " + threads);
    // Without this the second round would find the files of the first and report each as existing,
    // which is a different error.
    fs::remove_all(out);
    const ToolRun run = run_tool({"extract", archive.string(), "-o", out.string(), "--all", "-j", threads});
    EXPECT_EQ(run.status, 1) << shown(run);
    const auto lines = lines_of(run.err);
    ASSERT_EQ(lines.size(), 1u) << shown(run);
    EXPECT_TRUE(lines[0].starts_with("tarnwick: extract: 06/06000002.bin: ")) << lines[0];
    const auto tree = tree_of(out);
    // The stream that declares 1000 bytes counts as written: extract stores the 26 bytes it really
    // yields and reports nothing. The mismatch between the two numbers is a finding of the test
    // subcommand.
    EXPECT_EQ(tree.size(), 3u);
    EXPECT_FALSE(tree.contains("06/06000002.bin"));
    EXPECT_EQ(tree.at("06/06000001.bin"), bytes_of("the first file's content"));
    EXPECT_EQ(tree.at("0A/0A000004.bin"), bytes_of("abcdefghijklmnopqrstuvwxyz"));
  }
}

TEST(TarnwickExtract, MissingIdIsReportedAndTheOthersWritten) {
  const TempDir dir;
  const fs::path out = dir.path() / "tree";
  const ToolRun run = run_tool({"extract", REFERENCE.string(), "-o", out.string(), "0xEE000001", "0x330007DB"});
  EXPECT_EQ(run.status, 1) << shown(run);
  // The id that is missing is named first, so this also shows that a failure does not end the run
  // before the ids after it are handled.
  expect_one_error_line(run);
  EXPECT_TRUE(run.err.starts_with("tarnwick: extract: 0xEE000001: ")) << run.err;
  EXPECT_EQ(tree_of(out).size(), 1u);
}

TEST(TarnwickExtract, AnOutputPathThatIsAFileIsAUsageError) {
  const TempDir dir;
  const fs::path file = dir.write("plain", bytes_of("x"));
  const ToolRun run = run_tool({"extract", REFERENCE.string(), "-o", file.string(), "--all"});
  // A target that cannot serve as a directory gives status 2, like a bad argument, and a single
  // line however many entries --all selects.
  EXPECT_EQ(run.status, 2) << shown(run);
  expect_one_error_line(run);
}

TEST(TarnwickExtract, ProgressBarDrawsOnATerminalAndEndsItsLine) {
  if (!pseudo_terminals_available()) GTEST_SKIP() << "no pseudo-terminal on this system";
  const TempDir dir;
  const ToolRun run =
      run_tool_on_terminal({"extract", REFERENCE.string(), "-o", (dir.path() / "tree").string(), "--all"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find(" files  "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("/s  done in "), std::string::npos) << run.out;
  // The finished bar must show the full count on both sides, so an archive of 1200 entries would
  // end with "] 1200/1200 files". The line must also be closed with a newline, so the shell prompt
  // does not land on it.
  const std::string count = std::to_string(open_reference().files().size());
  EXPECT_NE(run.out.find("] " + count + "/" + count + " files"), std::string::npos) << run.out;
  EXPECT_TRUE(run.out.ends_with("\n")) << run.out;

  // With -q the terminal receives nothing at all, not even an empty line. A separate output
  // directory is used because the files of the first run would otherwise be reported as existing.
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
  // The conversion keeps the low eight bits, so the pattern wraps: i = 37 gives 259, stored as 3.
  // Neighbouring bytes differ, which a block full of one value would not offer.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::byte>(i * 7);
  // The chain is added once and its offset used for all entries. This sharing is what makes the
  // total of the entry sizes larger than the archive.
  const std::uint32_t chain = image.add_chain(content);
  tarnwick_tools::NodeImage node;
  for (std::uint32_t k = 0; k < SHARED_ENTRIES; ++k)
    node.entries.push_back(tarnwick_tools::entry(0x06000000 + k, chain, SHARED_SIZE));
  image.header.root_offset = image.add_chain(node.bytes());
  return image.finish();
}

TEST(TarnwickExtract, WithOverlapAllowedStopsPastTheBoundLeavingOnlyWholeFiles) {
  const TempDir dir;
  const Bytes image = overlapping_archive();
  const fs::path archive = dir.write("bomb.dat", image);
  const fs::path out = dir.path() / "tree";
  // The limit extract applies under --allow-overlap is eight times the length of the archive file.
  // The assertion after it checks that the sixty entries together, 240000 bytes, really cross that
  // limit; if the writer ever produced a larger image, the test would otherwise prove nothing.
  const std::uint64_t bound = 8 * image.size();
  ASSERT_LT(bound, std::uint64_t{SHARED_ENTRIES} * SHARED_SIZE);
  for (const std::string threads : {"1", "2"}) {
    SCOPED_TRACE("-j " + threads);
    fs::remove_all(out);
    const ToolRun run =
        run_tool({"extract", archive.string(), "-o", out.string(), "--all", "--allow-overlap", "-j", threads});
    EXPECT_EQ(run.status, 1) << shown(run);
    expect_one_error_line(run);
    // The message is compared as a whole, including the computed limit, and must appear once even
    // when two workers run into the bound.
    EXPECT_EQ(run.err, "tarnwick: extract: stopped: the files would exceed " + std::to_string(bound) +
                           " bytes, 8 times the archive's length (entries share blocks)\n");
    const auto tree = tree_of(out);
    // Integer division gives the number of complete files that fit. An image of 7168 bytes, for
    // example, gives a bound of 57344, so 14 files of 4000 bytes are kept and the fifteenth, which
    // would reach 60000, is not written.
    EXPECT_EQ(tree.size(), bound / SHARED_SIZE);
    for (const auto& [name, content] : tree) EXPECT_EQ(content.size(), SHARED_SIZE) << name;
  }
}

TEST(TarnwickExtract, RefusesAnArchiveWhoseEntriesShareBlocks) {
  const TempDir dir;
  const fs::path archive = dir.write("bomb.dat", overlapping_archive());
  const fs::path out = dir.path() / "tree";
  const ToolRun run = run_tool({"extract", archive.string(), "-o", out.string(), "--all"});
  EXPECT_EQ(run.status, 1) << shown(run);
  expect_one_error_line(run);
  // The first entry to claim the blocks is not counted as sharing, so 59 of the 60 entries are
  // reported and the first one named is 0x06000001.
  EXPECT_EQ(run.err, "tarnwick: extract: " + archive.string() + ": " + std::to_string(SHARED_ENTRIES - 1) +
                         " entries share blocks with others (first 0x06000001); not extracting without "
                         "--allow-overlap\n");
  // The refusal comes before any output is prepared: not even the directory is created.
  EXPECT_FALSE(fs::exists(out));
}

// ---------------------------------------------------------------- test

TEST(TarnwickTest, CleanArchivePassesWithASummary) {
  const DatDatabase db = open_reference();
  // The summary's byte count is the sum of stored sizes, not of decompressed ones. The scripts are
  // counted by prefix 0x33, and in a sound archive all of them must survive decoding and encoding.
  std::uint64_t bytes = 0;
  std::size_t scripts = 0;
  for (const auto& [id, e] : db.files()) {
    bytes += e.size;
    scripts += id >> 24 == 0x33 ? 1 : 0;
  }
  for (const std::string threads : {"1", "2"}) {
    const ToolRun run = run_tool({"test", REFERENCE.string(), "-j", threads});
    EXPECT_EQ(run.status, 0) << shown(run);
    const std::string n = std::to_string(db.files().size());
    EXPECT_EQ(run.out, "tested " + n + " entries: " + n + " read, " + std::to_string(bytes) + " bytes, " +
                           std::to_string(scripts) + " PhysicsScripts round-tripped, 0 problems\n");
    EXPECT_EQ(run.err, "");
  }
}

TEST(TarnwickTest, EachFaultArchiveNamesItsProblem) {
  struct Case {
    // `fault` is passed to the generator and also names the archive file. An empty `line` leaves
    // standard output unchecked, while an empty `error` demands that standard error is empty.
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
    // The generator must succeed before the tool is judged, so a failure here ends the test and
    // shows the command that was run.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const ToolRun run = run_tool({"test", archive.string()});
    EXPECT_EQ(run.status, c.status) << shown(run);
    if (!c.line.empty()) {
      EXPECT_TRUE(run.out.starts_with(c.line)) << shown(run);
      // The summary uses the singular for one problem. Finding it also shows that the single fault
      // does not set off further reports.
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

TEST(TarnwickTest, UnreadableAndShortEntriesAreProblems) {
  const TempDir dir;
  const fs::path archive = dir.write("damaged.dat", damaged_archive());
  const ToolRun run = run_tool({"test", archive.string()});
  EXPECT_EQ(run.status, 1) << shown(run);
  const auto lines = lines_of(run.out);
  // Two problem lines in ascending id order, then the summary. Three of four entries count as read
  // because the short stream can be read; it just yields fewer bytes than it declares.
  ASSERT_EQ(lines.size(), 3u) << run.out;
  EXPECT_TRUE(lines[0].starts_with("0x06000002: cannot read: ")) << lines[0];
  EXPECT_EQ(lines[1], "0x0A000004: decompresses to 26 bytes, 1000 declared");
  EXPECT_TRUE(lines[2].starts_with("tested 4 entries: 3 read, ")) << lines[2];
  EXPECT_TRUE(lines[2].ends_with(", 2 problems")) << lines[2];

  const ToolRun json = run_tool({"test", "--json", archive.string()});
  EXPECT_EQ(json.status, 1);
  // The JSON report must agree with the text form: the same counts and the same wording of the
  // problem, with the id in a field of its own rather than at the start of a line.
  const auto report = nlohmann::json::parse(json.out);
  EXPECT_EQ(report.at("entries"), 4);
  EXPECT_EQ(report.at("entries_read"), 3);
  ASSERT_EQ(report.at("problems").size(), 2u);
  EXPECT_EQ(report.at("problems")[1].at("id"), hex_id(SHORT_STREAM));
  EXPECT_EQ(report.at("problems")[1].at("problem"), "decompresses to 26 bytes, 1000 declared");
}

TEST(TarnwickTest, EntriesSharingBlocksAreProblemsAndAreNotRead) {
  const TempDir dir;
  const fs::path archive = dir.write("bomb.dat", overlapping_archive());
  const ToolRun run = run_tool({"test", archive.string()});
  EXPECT_EQ(run.status, 1) << shown(run);
  const auto lines = lines_of(run.out);
  // Fifty-nine problem lines and one summary make sixty. Entry k stands on line k - 1, since entry
  // 0 owns the blocks and has no line. Only that entry is read, which is why the summary counts
  // 4000 bytes and not 240000.
  ASSERT_EQ(lines.size(), SHARED_ENTRIES) << run.out;
  for (std::uint32_t k = 1; k < SHARED_ENTRIES; ++k)
    EXPECT_TRUE(lines[k - 1].starts_with(hex_id(0x06000000 + k) + ": content shares blocks with 0x06000000 from block 0x"))
        << lines[k - 1];
  EXPECT_EQ(lines.back(), "tested 60 entries: 1 read, 4000 bytes, 0 PhysicsScripts round-tripped, 59 problems");
}

TEST(TarnwickTest, AChainThatComesBackToItselfIsAProblem) {
  const TempDir dir;
  // Relies on the position in the list: index 0 must stay the script whose block links to itself.
  // Moving it would break the expected message.
  const fs::path archive = dir.write("loop.dat", hand_built_hostile_archives().at(0).second);
  const ToolRun run = run_tool({"test", archive.string()});
  EXPECT_EQ(run.status, 1) << shown(run);
  EXPECT_TRUE(run.out.starts_with("0x33000001: chain comes back to its own bytes at block 0x")) << run.out;
}

// ---------------------------------------------------------------- dump and pack

TEST(TarnwickDumpPack, JsonRoundTripGivesBackEveryScriptByteForByte) {
  const DatDatabase db = open_reference();
  const TempDir dir;
  // Both files are reused for every script. The JSON is truncated on each write, and pack replaces
  // the packed file of the round before.
  const fs::path json = dir.path() / "script.json";
  const fs::path packed = dir.path() / "script.bin";
  std::size_t scripts = 0;
  for (const auto& e : sorted_entries(db)) {
    if (e.id >> 24 != 0x33) continue;
    ++scripts;
    const ToolRun dump = run_tool({"dump", REFERENCE.string(), hex_id(e.id), "--json"});
    ASSERT_EQ(dump.status, 0) << hex_id(e.id) << shown(dump);
    { std::ofstream(json, std::ios::binary | std::ios::trunc) << dump.out; }
    const ToolRun pack = run_tool({"pack", json.string(), "-o", packed.string()});
    ASSERT_EQ(pack.status, 0) << hex_id(e.id) << shown(pack);
    // The comparison is with the decompressed content that the library returns, since pack
    // produces a bare script and not an archive entry.
    ASSERT_EQ(read_file(packed), *db.get_file(e.id)) << hex_id(e.id);
  }
  // Without this the test would pass on an archive that holds no scripts.
  EXPECT_GT(scripts, 0u);
}

TEST(TarnwickDumpPack, PackReadsStandardInput) {
  const TempDir dir;
  const ToolRun dump = run_tool({"dump", REFERENCE.string(), "0x330007DB", "--json"});
  const fs::path json = dir.write("moon.json", as_bytes(dump.out));
  // The name "-" makes pack read its standard input. The second argument of `run_tool` is the file
  // that is connected to it.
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
  // Written out field by field in stored order: script id, entry count, then per entry an
  // eight-byte time, the type, hook_aux and the payload. The value 1e-45 rounds to the smallest
  // positive float, whose bits are 1. The time 0x7FF4000000000123 is a signalling NaN, which
  // arithmetic or a conversion could alter, so its bits must be carried over as they are. The
  // Sound payload goes in byte by byte in the order of its hex text.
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

TEST(TarnwickDumpPack, PackFaultsNameTheJsonPathAndWriteNothing) {
  // A valid Sound hook with a payload of four bytes. The cases below break one thing at a time in
  // an otherwise sound script, so the reported path can come from a single place.
  const std::string hook = R"({"hook_type": "Sound", "hook_aux": 0, "payload": "a701000a"})";
  const std::string particle =
      R"({"hook_type": "CreateParticle", "hook_aux": 0, "payload": {"emitter_info_id": "0x32000002", "aux_word": 0,
          "offset": {"origin": {"x": 0, "y": 0, "z": 0}, "orientation": {"w": 1, "x": 0, "y": 0, "z": 0}},
          "emitter_id": EMITTER}})";
  const auto script = [&](const std::string& entries) { return R"({"id": "0x33000001", "entries": [)" + entries + "]}"; };
  const auto entry = [](const std::string& time, const std::string& h) {
    return R"({"time": )" + time + R"(, "hook": )" + h + "}";
  };
  const auto with_emitter = [&](const std::string& value) {
    // Replaces the seven-letter placeholder in a copy of the template. The result is not valid
    // JSON until this has been done, because the placeholder stands there without quotes.
    std::string p = particle;
    p.replace(p.find("EMITTER"), 7, value);
    return p;
  };
  const std::string ok = entry("0", hook);
  struct Case {
    std::string json;
    std::string cause;  // the text after "tarnwick: pack: <file>: "
  };
  // The cases go from the document inwards: syntax, top level, fields, entries, hooks, payloads.
  // Numbers sit right at the limits: 4294967296 is one more than 32 bits hold, 27 is one more than
  // the highest hook type, and "a7010" has five hex digits. The path counts entries from zero, so
  // with three good entries in front the broken one is entries[3].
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
         std::string p = with_emitter("1");
         // The first match is the x of the origin, because the origin comes before the orientation
         // in the template. The value 1e39 is a valid double but exceeds the largest float, about
         // 3.4e38.
         p.replace(p.find("\"x\": 0"), 6, "\"x\": 1e39");
         return script(entry("0", p));
       }(),
       "entries[0].hook.payload.offset.origin.x: out of range for a 32-bit float (write infinities as bit patterns)"},
      {[&] {
         std::string p = with_emitter("1");
         // A bit pattern for a float needs eight hex digits; this one has four. It must be refused
         // rather than padded with zeros.
         p.replace(p.find("\"w\": 1"), 6, "\"w\": \"0x7FC0\"");
         return script(entry("0", p));
       }(),
       "entries[0].hook.payload.offset.orientation.w: expected a number or a bit pattern such as \"0x7FC00000\""},
  };
  const TempDir dir;
  const fs::path out = dir.path() / "out.bin";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // The input has the same name in each round and is overwritten, so the directory's content
    // does not grow with the number of cases.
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
  // The entry with the lowest id is used as the one that is not a script. The expected text names
  // prefix 0x01, so the reference archive's lowest id has to carry that prefix.
  const ToolRun run = run_tool({"dump", REFERENCE.string(), hex_id(entries.front().id)});
  EXPECT_EQ(run.status, 1) << shown(run);
  expect_one_error_line(run);
  EXPECT_EQ(run.err, "tarnwick: dump: " + hex_id(entries.front().id) + " is not a PhysicsScript (prefix 0x01; dump reads 0x33)\n");
}

// ---------------------------------------------------------------- not archives

TEST(TarnwickBadInput, EverySubcommandOnNonArchivesGivesOneLineAndExitOneOrTwo) {
  const TempDir dir;
  const fs::path empty = dir.write("empty", Bytes{});
  Bytes noise(5000);
  // The fixed seed gives the same 5000 bytes on each run, so a failure on this input can be
  // repeated.
  tarnwick_tools::Rng rng(7);
  for (auto& b : noise) b = static_cast<std::byte>(rng.next_u32());
  const fs::path random = dir.write("random", noise);
  const fs::path directory = dir.path() / "directory";
  fs::create_directory(directory);
  const fs::path fifo = dir.path() / "fifo";
  // Opening a FIFO for reading normally waits until a writer turns up, and none does here. A tool
  // that opens its input without looking at the file type would hang, which the time limit in the
  // loop turns into a failure.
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
      const ToolRun run = run_tool(command, {}, std::chrono::seconds(20));
      EXPECT_FALSE(run.timed_out);
      EXPECT_TRUE(run.status == 1 || run.status == 2) << shown(run);
      expect_one_error_line(run);
      EXPECT_EQ(run.out, "");
    }
  }
  // The checks leave room for extract to have created the output directory itself. They rule out
  // content in it under prefix 33 and a regular file in its place, which is what pack would have
  // written there.
  EXPECT_FALSE(fs::exists(out / "33"));
  EXPECT_FALSE(fs::is_regular_file(out));
}

// Hostile shapes built by hand, one fault each, beside the shared
// hostile-archive table.
std::vector<std::pair<std::string, Bytes>> hand_built_hostile_archives() {
  using tarnwick_tools::ArchiveImage;
  using tarnwick_tools::NodeImage;
  using tarnwick_tools::entry;
  const auto leaf = [](std::vector<DatFileEntry> entries) {
    NodeImage node;
    node.entries = std::move(entries);
    return node;
  };
  std::vector<std::pair<std::string, Bytes>> out;
  {  // a script whose one five-byte block links to itself, as long as the file
    // Five bytes per block leave a single content byte after the four-byte link. The block's link
    // is its own offset, so following an entry of 1 << 20 bytes would take 1048576 laps around the
    // same block.
    ArchiveImage img(5);
    const std::uint32_t block = img.allocate(1)[0];
    img.put_u32(block, block);
    img.put_bytes(block + 4, bytes_of("z"));
    img.header.root_offset = img.add_chain(leaf({entry(0x33000001, block, 1 << 20)}).bytes());
    // Writing one byte at the last position stretches the image to 1 MiB. The entry's size is then
    // no larger than the file, so a comparison of the two does not give the loop away.
    img.put_bytes((1u << 20) - 1, bytes({0}));
    out.emplace_back("self-linked five-byte block", img.finish());
  }
  {  // a directory node whose slot 0 names itself
    ArchiveImage img(64);
    // The blocks are reserved before the node is written, because the node has to contain its own
    // offset and `add_chain` would reveal that only afterwards. The entry's content starts at the
    // same offset, inside the directory's own chain.
    const auto blocks = img.allocate(img.blocks_for(tarnwick_dat::DIRECTORY_NODE_SIZE));
    NodeImage node = leaf({entry(0x33000001, blocks[0], 8)});
    node.branches[0] = blocks[0];
    img.write_chain(blocks, node.bytes());
    img.header.root_offset = blocks[0];
    out.emplace_back("directory loop", img.finish());
  }
  {  // sizes beyond the file, a compressed stream declaring 4 GiB, a chain at the top of the range
    ArchiveImage img(64);
    const std::uint32_t small = img.add_chain(bytes_of("tiny"));
    // The stream is four bytes of declared length followed by three bytes of data, which is why
    // its entry below has size 7 and flag 1. A reader that allocates the declared length up front
    // asks for 4 GiB.
    const std::uint32_t bomb = img.add_chain(cat({le32(0xFFFFFFFF), bytes({0x00, 'a', 'b'})}));
    // Each entry breaks a different limit: a size far beyond the file, a declared length far
    // beyond the data, and an offset near the top of the 32-bit range. For the last one,
    // 0xFFFFFFF0 + 64 wraps to 0x30 in 32 bits, so an end position computed that way looks small
    // and valid.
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
    // The chains have been laid out with 64-byte blocks, and just the header field is changed
    // afterwards. A zero here threatens a division by the block size or a walk that makes no
    // progress.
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
  // Called once per archive, immediately before it is written to disk, so the large images do not
  // all sit in memory together.
  std::function<tarnwick_tools::ArchiveFile()> build;
};

std::vector<HostileCase> every_hostile_archive() {
  std::vector<HostileCase> out;
  // The lambda made for each element captures the image by value. The list is a temporary that
  // ends with the loop, so a captured reference would dangle by the time `build` is called.
  for (auto& [name, image] : hand_built_hostile_archives())
    out.push_back({name, [image] { return tarnwick_tools::ArchiveFile{image, 0, {}}; }});
  for (tarnwick_tools::HostileArchive& a : tarnwick_tools::hostile_archives())
    out.push_back({a.name, std::move(a.build)});
  return out;
}

// Each file extract left under `out` is a whole file: no temporary name, and
// exactly the content the library gives for the id it is named after.
void expect_only_whole_files(const fs::path& out, const fs::path& archive) {
  // An archive that is refused as a whole leaves no directory behind, and then there is nothing to
  // check. The assertions below return from this helper only; the calling test goes on with its
  // next command.
  if (!fs::exists(out)) return;
  const auto db = DatDatabase::open(archive);
  for (const auto& item : fs::recursive_directory_iterator(out)) {
    const std::string name = item.path().filename().string();
    EXPECT_FALSE(name.starts_with(".")) << "a temporary file is left: " << item.path();
    if (!item.is_regular_file()) continue;
    ASSERT_TRUE(db.has_value()) << "extract wrote " << item.path() << " from an archive that does not open";
    // A valid name is eight hex digits and ".bin", twelve characters in all. The id is read back
    // from the digits and looked up through the library, so the file is judged by its own name.
    ASSERT_TRUE(name.size() == 12 && name.ends_with(".bin")) << item.path();
    const auto id = static_cast<std::uint32_t>(std::stoul(name.substr(0, 8), nullptr, 16));
    const auto content = db->get_file(id);
    ASSERT_TRUE(content.has_value()) << "extract wrote " << item.path() << " whose content cannot be read";
    // Compared inside EXPECT_TRUE so that a mismatch prints the path and not the two contents.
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
    tarnwick_tools::write_archive_file(hostile.build(), archive);
    const fs::path out = dir.path() / "out";
    // Ids the archive holds, when it opens: its first entry, and its first
    // PhysicsScript for dump.
    std::string id = "0x33000001";
    std::string script_id = id;
    // Some of these archives do not open even through the library. The fixed id then stays in use,
    // and the commands are still run and must fail in an orderly way. An archive that opens but
    // holds no script passes its first entry's id to dump.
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
      const ToolRun run = run_tool(command, {}, std::chrono::seconds(20));
      EXPECT_FALSE(run.timed_out);
      EXPECT_TRUE(run.status == 0 || run.status == 1 || run.status == 2) << shown(run);
      for (const std::string& line : lines_of(run.err)) EXPECT_TRUE(line.starts_with("tarnwick: ")) << line;
      // An escape character on standard error could come from names or data in the archive, and
      // would be acted on by a terminal.
      EXPECT_EQ(run.err.find('\x1b'), std::string::npos);
      // A whole-command failure: exit 2, or exit 1 with nothing on standard
      // output (test reports its problems there; extract reports each file
      // on a line of its own).
      const bool per_file_lines = command[0] == "extract";
      if (!per_file_lines && (run.status == 2 || (run.status == 1 && run.out.empty()))) expect_one_error_line(run);
      if (command[0] == "extract") expect_only_whole_files(out, archive);
    }
    // Files from one archive must not be judged against the next one, which reuses the same
    // archive path.
    fs::remove_all(out);
  }
}

}  // namespace
}  // namespace tarnwick_test

namespace tarnwick_test {
namespace {

// ---------------------------------------------------------------- hostile use of the tool

// Every entry of `dir` whose name starts with a dot: a temporary file left behind.
std::vector<std::string> dot_files(const fs::path& dir) {
  // Looks into subdirectories too, and a directory with such a name counts as well as a file.
  std::vector<std::string> names;
  for (const auto& item : fs::recursive_directory_iterator(dir))
    if (item.path().filename().string().starts_with(".")) names.push_back(item.path().string());
  return names;
}

std::string text_of(const fs::path& path) {
  const Bytes b = read_file(path);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

TEST(TarnwickHostileUse, PackReplacesOnlyARegularFileOrAMissingName) {
  const TempDir dir;
  const ToolRun dump = run_tool({"dump", REFERENCE.string(), "0x330007DB", "--json"});
  ASSERT_EQ(dump.status, 0) << shown(dump);
  // The packed form of this script is what the tests below expect at each target that may be
  // written.
  const fs::path json = dir.write("moon.json", as_bytes(dump.out));
  const Bytes moon = *open_reference().get_file(0x330007DB);
  const fs::path out = dir.path() / "out";
  fs::create_directory(out);
  const auto pack_to = [&](const std::string& target) { return run_tool({"pack", json.string(), "-o", target}); };

  // Created, replaced, and a name of 250 characters (the temporary name does not grow with it).
  for (const std::string& name : {std::string("new.bin"), std::string(250, 'n')}) {
    // File names on Linux are commonly limited to 255 bytes. A temporary name built by adding a
    // prefix and a suffix to a name of 250 characters would go past that, and pack would fail on a
    // target it could have written.
    SCOPED_TRACE(name.size());
    ASSERT_EQ(pack_to((out / name).string()).status, 0);
    EXPECT_EQ(read_file(out / name), moon);
  }
  dir.write("out/old.bin", bytes_of("older content"));
  ASSERT_EQ(pack_to((out / "old.bin").string()).status, 0);
  EXPECT_EQ(read_file(out / "old.bin"), moon);

  // A symbolic link is never replaced: to a regular file, to nothing, to a directory.
  const fs::path kept = dir.write("kept.bin", bytes_of("kept"));
  fs::create_symlink(kept, out / "to-file");
  fs::create_symlink(dir.path() / "nothing", out / "dangling");
  fs::create_symlink(out, out / "to-dir");
  fs::create_directory(out / "a-dir");
  // None of these may be replaced: three are symbolic links and the last is a directory. The
  // checks after the loop look at both sides of the links, so writing through one would be noticed
  // as well as replacing it.
  for (const std::string name : {"to-file", "dangling", "to-dir", "a-dir"}) {
    SCOPED_TRACE(name);
    const ToolRun run = pack_to((out / name).string());
    EXPECT_EQ(run.status, 2) << shown(run);
    expect_one_error_line(run);
    EXPECT_TRUE(run.err.starts_with("tarnwick: pack: " + (out / name).string() + ": ")) << run.err;
  }
  EXPECT_TRUE(fs::is_symlink(out / "to-file"));
  EXPECT_EQ(text_of(kept), "kept");
  EXPECT_TRUE(fs::is_symlink(out / "dangling"));
  EXPECT_FALSE(fs::exists(dir.path() / "nothing"));
  // `symlink_status` describes the name itself without following a link, so a directory swapped
  // for a link to a directory would not pass.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(out / "a-dir")));

  // A character device, named or behind a link, is written through and stays a device.
  fs::create_symlink("/dev/null", out / "to-null");
  {
    const ToolRun run = pack_to((out / "to-null").string());
    EXPECT_EQ(run.status, 0) << shown(run);
    EXPECT_TRUE(fs::is_symlink(out / "to-null"));
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
  }
  // Creating a device node needs a privilege that ordinary users lack, so this part is left out
  // when the call fails. Device 1, 3 is the null device on Linux.
  if (::mknod((out / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    const ToolRun run = pack_to((out / "null").string());
    EXPECT_EQ(run.status, 0) << shown(run);
    EXPECT_TRUE(fs::is_character_file(fs::symlink_status(out / "null")));
  }

  // A FIFO is written through to its reader.
  const fs::path fifo = out / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  // Opening a FIFO for writing waits for a reader, so the reader has to run beside the tool in a
  // thread of its own. It collects bytes until the writing side closes.
  std::thread reader([&] {
    std::ifstream in(fifo, std::ios::binary);
    received.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  });
  const ToolRun through_fifo = pack_to(fifo.string());
  // The join orders the thread's assignment to `received` before the comparisons below. Reading
  // the string earlier would be a data race.
  reader.join();
  EXPECT_EQ(through_fifo.status, 0) << shown(through_fifo);
  // The sizes are compared first, since `std::equal` with three iterators reads as many bytes from
  // the second range as the first one has.
  EXPECT_TRUE(as_bytes(received).size() == moon.size() &&
              std::equal(moon.begin(), moon.end(), as_bytes(received).begin()));
  EXPECT_TRUE(fs::is_fifo(fifo));

  // "-" is standard output.
  const ToolRun to_stdout = pack_to("-");
  EXPECT_EQ(to_stdout.status, 0) << shown(to_stdout);
  EXPECT_TRUE(as_bytes(to_stdout.out).size() == moon.size() &&
              std::equal(moon.begin(), moon.end(), as_bytes(to_stdout.out).begin()));

  EXPECT_EQ(dot_files(out), std::vector<std::string>{});
}

TEST(TarnwickHostileUse, ExtractNeverFollowsALinkInsideTheOutputDirectory) {
  const TempDir dir;
  const fs::path out = dir.path() / "tree";
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(out);
  fs::create_directories(elsewhere);
  // The prefix directory that extract would write into is a link to a directory outside the tree.
  // Following it would put the files in `elsewhere`, so the run is refused as a whole and that
  // directory must stay empty.
  fs::create_directory_symlink(elsewhere, out / "33");
  const ToolRun run = run_tool({"extract", REFERENCE.string(), "-o", out.string(), "--prefix", "33"});
  EXPECT_EQ(run.status, 2) << shown(run);
  expect_one_error_line(run);
  EXPECT_TRUE(run.err.starts_with("tarnwick: extract: " + (out / "33").string() + ": is a symbolic link")) << run.err;
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // A link in a file's place is kept without --force and replaced (never written through) with it.
  fs::remove(out / "33");
  fs::create_directory(out / "33");
  const fs::path target = dir.write("target", bytes_of("target"));
  fs::create_symlink(target, out / "33" / "330007DB.bin");
  const ToolRun kept = run_tool({"extract", REFERENCE.string(), "-o", out.string(), "0x330007DB"});
  EXPECT_EQ(kept.status, 1) << shown(kept);
  EXPECT_EQ(kept.err, "tarnwick: extract: 33/330007DB.bin: exists (use --force to overwrite)\n");
  const ToolRun forced = run_tool({"extract", REFERENCE.string(), "-o", out.string(), "0x330007DB", "--force"});
  EXPECT_EQ(forced.status, 0) << shown(forced);
  EXPECT_FALSE(fs::is_symlink(out / "33" / "330007DB.bin"));
  // With --force the name now holds a regular file with the script, while the link's former target
  // keeps its old text. Both checks are needed: writing through the link would give the right
  // content under the name too.
  EXPECT_EQ(read_file(out / "33" / "330007DB.bin"), *open_reference().get_file(0x330007DB));
  EXPECT_EQ(text_of(target), "target");
}

TEST(TarnwickHostileUse, ExtractWritesAnIdNamedTwiceOnce) {
  const TempDir dir;
  for (const std::string threads : {"1", "3"}) {
    SCOPED_TRACE("-j " + threads);
    const fs::path out = dir.path() / ("tree" + threads);
    // The same id in three spellings: repeated exactly, and in lower case without 0x. Without
    // --force a second attempt would report the file as existing, so the empty standard error
    // shows that duplicates are dropped before writing. Three workers give each copy the chance to
    // land on a different thread.
    const ToolRun run = run_tool({"extract", REFERENCE.string(), "-o", out.string(), "0x330007DB", "330007db",
                                  "0x330007DB", "-j", threads});
    EXPECT_EQ(run.status, 0) << shown(run);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(tree_of(out).size(), 1u);
  }
}

TEST(TarnwickHostileUse, LeftoverTemporaryFilesNeverBlockAnExtract) {
  const TempDir dir;
  const fs::path out = dir.path() / "tree";
  fs::create_directories(out / "33");
  dir.write("tree/33/.tarnwick-0000000000000000", bytes_of("left over"));
  // The child makes, before it starts the tool, the names an interrupted run
  // of the same process id would have left.
  ChildSetup setup;
  setup.in_child = [&] {
    // Starting a program with exec keeps the process id, so the id read here in the child is the
    // one the tool will have when it forms its own names.
    const std::string pid = std::to_string(::getpid());
    for (const std::string& name : {".330007DB.bin.tmp-" + pid, ".33000455.bin.tmp-" + pid})
      std::ofstream(out / "33" / name) << "left over";
    return true;
  };
  // The files do not exist in the first round, so no flag is needed. The second round finds them
  // written and needs --force to succeed, which takes it through the replacing path with the same
  // leftovers in place.
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "--force" : "");
    std::vector<std::string> args = {"extract", REFERENCE.string(), "-o", out.string(), "0x330007DB", "0x33000455"};
    if (force) args.push_back("--force");
    const ToolRun run = run_tool_with(args, setup);
    EXPECT_EQ(run.status, 0) << shown(run);
    EXPECT_EQ(run.err, "");
  }
  EXPECT_EQ(read_file(out / "33" / "330007DB.bin"), *open_reference().get_file(0x330007DB));
}

TEST(TarnwickHostileUse, ExtractStopsAtTheFirstFullDiskError) {
  const TempDir dir;
  const fs::path out = dir.path() / "small";
  fs::create_directory(out);
  ChildSetup setup;
  setup.tmpfs_at = out;
  // The file system holds 64 KiB, less than the extracted archive needs, so the run is bound to
  // meet a full disk partway through.
  setup.tmpfs_bytes = 64 * 1024;
  for (const std::string threads : {"1", "2"}) {
    SCOPED_TRACE("-j " + threads);
    const ToolRun run = run_tool_with({"extract", REFERENCE.string(), "-o", out.string(), "--all", "-j", threads},
                                      setup);
    if (run.status == SETUP_FAILED) GTEST_SKIP() << "no tmpfs can be mounted here";
    EXPECT_EQ(run.status, 1) << shown(run);
    // One line is expected although many files are still to come: once the disk is full the rest
    // would fail for the same reason, so the run ends instead of reporting each of them. This
    // holds with two workers as well.
    expect_one_error_line(run);
    EXPECT_TRUE(run.err.ends_with(": No space left on device\n")) << run.err;
  }
}

TEST(TarnwickHostileUse, ExtractOfEveryPrefixNeedsFewDescriptors) {
  tarnwick_tools::ArchiveBuilder builder;
  // Gives one file to each of the 256 possible prefixes, with ids from 0x00000001 to 0xFF000001,
  // so extraction has to create 256 directories.
  for (std::uint32_t prefix = 0; prefix < 256; ++prefix)
    builder.add_file((prefix << 24) | 1, bytes_of("file of prefix " + std::to_string(prefix)));
  const TempDir dir;
  const fs::path archive = dir.write("prefixes.dat", builder.build());
  const fs::path out = dir.path() / "tree";
  ChildSetup setup;
  // Sixteen descriptors include standard input, output and error. Keeping a descriptor open for
  // each prefix directory would run out long before the 256th.
  setup.open_files = 16;
  const ToolRun run = run_tool_with({"extract", archive.string(), "-o", out.string(), "--all", "-j", "2"}, setup);
  EXPECT_EQ(run.status, 0) << shown(run);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(tree_of(out).size(), 256u);
}

TEST(TarnwickHostileUse, ManyWorkersFitASmallAddressSpace) {
  if (under_address_sanitizer()) GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit";
  const TempDir dir;
  ChildSetup setup;
  // The limit counts reserved addresses and not just memory in use. Thread stacks count in full:
  // at the common default of 8 MiB, eight of them take 64 of the 128 MiB before any entry is read.
  setup.address_space = std::uint64_t{128} << 20;
  const ToolRun test = run_tool_with({"test", REFERENCE.string(), "-j", "8"}, setup);
  EXPECT_EQ(test.status, 0) << shown(test);
  EXPECT_EQ(test.err, "");
  const ToolRun extract =
      run_tool_with({"extract", REFERENCE.string(), "-o", (dir.path() / "tree").string(), "--all", "-j", "8"}, setup);
  EXPECT_EQ(extract.status, 0) << shown(extract);
  EXPECT_EQ(extract.err, "");
}

// One entry of nearly the whole length of a sparse 1 GiB file, whose only
// block lies at its end: a reader that sizes its buffer from the entry needs
// 1 GiB, more than the limit below gives.
tarnwick_tools::ArchiveFile entry_longer_than_memory() {
  constexpr std::uint64_t LENGTH = std::uint64_t{1} << 30;
  tarnwick_tools::ArchiveImage image(1024);
  tarnwick_tools::NodeImage node;
  // The entry starts 1024 bytes before the end and claims one byte less than the file's length. A
  // comparison of its size with the file's length therefore finds nothing wrong, and the shortage
  // shows up when memory is requested.
  node.entries = {tarnwick_tools::entry(0x33000001, static_cast<std::uint32_t>(LENGTH - 1024),
                                        static_cast<std::uint32_t>(LENGTH - 1))};
  image.header.root_offset = image.add_chain(node.bytes());
  // The image itself is small. The second field gives the length the file is stretched to on disk,
  // and the archives built in memory above pass 0 there.
  return tarnwick_tools::ArchiveFile{image.finish(), LENGTH, {}};
}

TEST(TarnwickHostileUse, RunningOutOfMemoryIsOneLineOnAnyThread) {
  if (under_address_sanitizer()) GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit";
  const TempDir dir;
  const fs::path archive = dir.path() / "sparse.dat";
  tarnwick_tools::write_archive_file(entry_longer_than_memory(), archive);
  ChildSetup setup;
  setup.address_space = std::uint64_t{512} << 20;
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"cat", archive.string(), "0x33000001"},
        {"dump", archive.string(), "0x33000001"},
        {"test", archive.string(), "-j", "2"},
        {"extract", archive.string(), "-o", (dir.path() / "tree").string(), "--all", "-j", "2"}}) {
    SCOPED_TRACE(command[0]);
    const ToolRun run = run_tool_with(command, setup);
    EXPECT_TRUE(run.status == 1 || run.status == 2) << shown(run);
    // For test, running out of memory may be reported as a problem of the entry on standard output
    // or as a failure on standard error, so either is accepted. The other commands have one entry
    // to work on and must give exactly one error line.
    if (command[0] == "test") {
      EXPECT_EQ(lines_of(run.err).size() + lines_of(run.out).size() >= 1, true) << shown(run);
      for (const std::string& line : lines_of(run.err)) EXPECT_TRUE(line.starts_with("tarnwick: ")) << line;
    } else {
      expect_one_error_line(run);
    }
  }
}

// A JSON script of `count` copies of one Sound entry, and its bytes.
constexpr std::string_view SOUND_ENTRY =
    R"({"time": 0.5, "hook": {"hook_type": "Sound", "hook_aux": 0, "payload": "a701000a"}})";
// Separates the copies with a comma and a newline and puts nothing before the first, so a count of
// 0 still gives a valid script with an empty list.
std::string sound_script(std::string_view entry, std::size_t count) {
  std::string json = R"({"id": "0x33000001", "entries": [)";
  for (std::size_t i = 0; i < count; ++i) json += (i == 0 ? "" : ",\n") + std::string(entry);
  return json + "]}";
}

TEST(TarnwickHostileUse, PackRefusesHostileJsonInOneShortLine) {
  const std::string sound = R"("hook": {"hook_type": "Sound", "hook_aux": 0, "payload": "a701000a"})";
  const auto with_time = [&](const std::string& time) {
    return R"({"id": "0x33000001", "entries": [{"time": )" + time + ", " + sound + "}]}";
  };
  struct Case {
    std::string json;
    std::string cause;  // the text after "tarnwick: pack: <file>: ", or its start
  };
  // Text taken from the input is quoted up to 48 bytes, followed by its full length. These 400
  // digits therefore appear as 48 nines and "... (400 bytes)".
  const std::string digits(400, '9');
  const std::string long_key(1 << 20, 'k');
  // The NUL characters are added as one-character strings, because a literal would end at the NUL
  // when turned into a string. The first script is 35 characters long, so the NUL after it is at
  // offset 35. For the unterminated key, the token is the quote, 1000 letters and three more
  // characters, 1004 bytes; with the opening brace that makes 1005, so the parser stops at column
  // 1006.
  const std::vector<Case> cases = {
      {with_time("1e400"), "entries[0].time: a number beyond the range of a double: 1e400\n"},
      {with_time("-1e400"), "entries[0].time: a number beyond the range of a double: -1e400\n"},
      {with_time(digits), "entries[0].time: a number beyond the range of a double: " + digits.substr(0, 48) +
                              "... (400 bytes)\n"},
      {with_time("1" + std::string(100000, '0')), "entries[0].time: a number beyond the range of a double: 1"},
      {R"({"id": 1, "id": 2, "entries": []})", "id: duplicate field\n"},
      {R"({"id": 1, "entries": [{"time": 0, "time": 1, )" + sound + "}]}", "entries[0].time: duplicate field\n"},
      {R"({"id": 1, "entries": [{"time": 0, "hook": {"hook_type": "Sound", "hook_type": "Sound", "hook_aux": 0, "payload": ""}}]})",
       "entries[0].hook.hook_type: duplicate field\n"},
      {R"({"id": "0x33000001", "entries": []})" + std::string(1, '\0') + R"({"id": 2})",
       "not JSON: a NUL byte at offset 35\n"},
      {R"({"id": 1, "entries": [)" + std::string(1, '\0') + "]}", "not JSON: a NUL byte at offset 22\n"},
      {R"({"id": 1, ")" + long_key + R"(": 0, "entries": []})", std::string(48, 'k') + "... (1048576 bytes): unknown field\n"},
      {R"({"id": 1, "entries": [{"time": 0, "hook": {"hook_type": ")" + long_key + R"(", "hook_aux": 0, "payload": ""}}]})",
       "entries[0].hook.hook_type: unknown hook type \"" + std::string(48, 'k') + "... (1048576 bytes)\"\n"},
      {"{\"" + std::string(1000, 'F') + " W}",
       "not JSON: parse error at line 1, column 1006: syntax error while parsing object key - invalid string: missing "
       "closing quote; last read: '\"" + std::string(47, 'F') + "... (1004 bytes)'; expected string literal\n"},
      // The token quotes the parser's own "'; expected " inside itself.
      {R"({"id": ")" + std::string(600, 'F') + "'; expected " + std::string(600, 'G'),
       "not JSON: parse error at line 1, column 1221: syntax error while parsing value - invalid string: missing "
       "closing quote; last read: '\"" + std::string(47, 'F') + "... (1213 bytes)'\n"},
      {R"({"id": 1, "entries": [{"time": 0, "hook": {"hook_type": "Sound", "hook_aux": -0, "payload": "a701000a"}}]})",
       "entries[0].hook.hook_aux: expected an integer from 0 to 4294967295\n"},
  };
  const TempDir dir;
  const fs::path out = dir.path() / "out.bin";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json.substr(0, 200));
    const fs::path input = dir.write("s.json", as_bytes(c.json));
    const ToolRun run = run_tool({"pack", input.string(), "-o", out.string()});
    EXPECT_EQ(run.status, 2) << shown(run);
    expect_one_error_line(run);
    EXPECT_TRUE(run.err.starts_with("tarnwick: pack: " + input.string() + ": " + c.cause)) << shown(run);
    // A bound on the whole line, path included, that holds even for keys of 1 MiB and numbers of
    // 100001 digits.
    EXPECT_LT(run.err.size(), 300u);
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST(TarnwickHostileUse, PackKeepsTheSignOfAnIntegerZero) {
  const TempDir dir;
  // Integers have no negative zero, so reading "-0" as an integer loses the sign. For time, a
  // double, and for the float x it must be kept whether written as -0 or -0.0. Integer fields such
  // as hook_aux refuse -0 instead.
  const std::string json = R"({"id": "0x33000001", "entries": [{"time": -0, "hook": {"hook_type": "CreateParticle",
    "hook_aux": 0, "payload": {"emitter_info_id": 0, "aux_word": 0, "offset": {"origin": {"x": -0, "y": 0, "z": -0.0},
    "orientation": {"w": 1, "x": 0, "y": 0, "z": 0}}, "emitter_id": 0}}}]})";
  const fs::path input = dir.write("s.json", as_bytes(json));
  const ToolRun run = run_tool({"pack", input.string(), "-o", (dir.path() / "s.bin").string()});
  ASSERT_EQ(run.status, 0) << shown(run);
  // The sign bit is the top bit: 0x8000000000000000 for the eight-byte time, 0x80000000 for the
  // origin's x and z. The y between them was written as plain 0 and must stay zero.
  const Bytes expected = cat({le32(0x33000001), le32(1), le64(0x8000000000000000), le32(13), le32(0), le32(0),
                              le32(0), le32(0x80000000), le32(0), le32(0x80000000), le32(std::bit_cast<std::uint32_t>(1.0f)),
                              le32(0), le32(0), le32(0), le32(0)});
  EXPECT_EQ(read_file(dir.path() / "s.bin"), expected);
}

TEST(TarnwickHostileUse, PackMemoryFollowsTheScriptNotTheText) {
  if (under_address_sanitizer()) GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit";
  // 100,000 entries: 1.6 MB of script from 8.7 MB of text. Holding the text
  // as a document takes several times the limit below.
  constexpr std::size_t ENTRIES = 100000;
  const TempDir dir;
  const fs::path input = dir.write("many.json", as_bytes(sound_script(SOUND_ENTRY, ENTRIES)));
  ChildSetup setup;
  setup.address_space = std::uint64_t{64} << 20;
  const ToolRun run = run_tool_with({"pack", input.string(), "-o", (dir.path() / "many.bin").string()}, setup);
  ASSERT_EQ(run.status, 0) << shown(run);
  // Eight bytes for the script id and the entry count, then 20 per entry: eight for the time, four
  // each for type and hook_aux, and four of payload. For 100000 entries that is 2000008 bytes.
  EXPECT_EQ(fs::file_size(dir.path() / "many.bin"), 8 + ENTRIES * 20);
}

TEST(TarnwickHostileUse, DumpMemoryDoesNotFollowItsOutput) {
  if (under_address_sanitizer()) GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit";
  // One script of 200,000 CreateParticle hooks: 9.6 MB stored, about 70 MB
  // of JSON, dumped under a limit the whole text would not fit in.
  constexpr std::uint32_t HOOKS = 200000;
  Bytes script = cat({le32(0x33000001), le32(HOOKS)});
  // One hook is 56 bytes: an eight-byte time and twelve four-byte values from the type to the
  // emitter id. With the eight bytes in front, the script is 11200008 bytes long, and the archive
  // stores it as a single file.
  const Bytes hook = cat({le64(std::bit_cast<std::uint64_t>(0.25)), le32(13), le32(0), le32(0x32000011), le32(0),
                          le32(0), le32(std::bit_cast<std::uint32_t>(0.5f)), le32(std::bit_cast<std::uint32_t>(-1.0f)),
                          le32(std::bit_cast<std::uint32_t>(1.0f)), le32(0), le32(0), le32(0), le32(3)});
  for (std::uint32_t i = 0; i < HOOKS; ++i) script.insert(script.end(), hook.begin(), hook.end());
  tarnwick_tools::ArchiveBuilder builder;
  builder.add_file(0x33000001, script);
  const TempDir dir;
  const fs::path archive = dir.write("big-script.dat", builder.build());
  ChildSetup setup;
  setup.address_space = std::uint64_t{96} << 20;
  // "--text" is not passed to the tool. It stands for the default output and selects the matching
  // ending in the check below.
  for (const std::string format : {"--json", "--text"}) {
    SCOPED_TRACE(format);
    std::vector<std::string> args = {"dump", archive.string(), "0x33000001"};
    if (format == "--json") args.push_back(format);
    const ToolRun run = run_tool_with(args, setup);
    ASSERT_EQ(run.status, 0) << shown(run);
    // At least 150 characters per hook means more than 30 million characters in total. Together
    // with the expected ending this shows that the dump was written through to its last entry.
    EXPECT_GT(run.out.size(), std::size_t{HOOKS} * 150);
    EXPECT_TRUE(run.out.ends_with(format == "--json" ? "\n ]}\n" : "emitter_id 3\n      origin (0, 0.5, -1)  orientation (1, 0, 0, 0)\n"))
        << run.out.substr(run.out.size() - 200);
  }
}

// Sixty-four compressed entries over one stream of 16 MiB of zeros, a few
// MiB stored: extracting more than one crosses the bound.
Bytes compressed_bomb() {
  tarnwick_tools::ArchiveImage image(1024);
  // Zeros compress well, so the stored stream is much smaller than what it expands to. That gap,
  // and not just the sharing of blocks, is what the bound has to hold against.
  const Bytes stream = tarnwick_tools::compress_lrs(Bytes(std::size_t{16} << 20));
  const std::uint32_t chain = image.add_chain(stream);
  tarnwick_tools::NodeImage node;
  for (std::uint32_t k = 0; k < 61; ++k)
    node.entries.push_back(tarnwick_tools::entry(0x06000000 + k, chain, static_cast<std::uint32_t>(stream.size()), 1));
  image.header.root_offset = image.add_chain(node.bytes());
  return image.finish();
}

TEST(TarnwickHostileUse, OverlapBoundHoldsWhileThreadsDecompress) {
  if (under_address_sanitizer()) GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit";
  const TempDir dir;
  const Bytes image = compressed_bomb();
  const fs::path archive = dir.write("bomb.dat", image);
  const fs::path out = dir.path() / "tree";
  ChildSetup setup;
  // Thirty-two workers each holding a decompressed 16 MiB file would need 512 MiB, four times this
  // limit. The run must still end with the message about the bound and not with one about memory,
  // so the number of results held at a time has to be restrained.
  setup.address_space = std::uint64_t{128} << 20;
  const ToolRun run =
      run_tool_with({"extract", archive.string(), "-o", out.string(), "--all", "--allow-overlap", "-j", "32"}, setup);
  EXPECT_EQ(run.status, 1) << shown(run);
  EXPECT_EQ(run.err, "tarnwick: extract: stopped: the files would exceed " + std::to_string(8 * image.size()) +
                         " bytes, 8 times the archive's length (entries share blocks)\n");
  // The total is added up from the files actually on disk, so it also covers what other workers
  // were finishing when the bound was reached.
  std::uint64_t written = 0;
  for (const auto& [name, content] : tree_of(out)) written += content.size();
  EXPECT_LE(written, 8 * image.size());
}

TEST(TarnwickHostileUse, TestJsonCarriesAPathThatIsNotUtf8) {
  const TempDir dir;
  // The bytes FF and FE cannot occur in UTF-8, while JSON text has to be valid UTF-8. Each is
  // expected back as the replacement character U+FFFD, encoded as EF BF BD, so the report stays
  // parseable.
  const fs::path archive = dir.write(std::string("damaged-\xff\xfe.dat"), damaged_archive());
  const ToolRun run = run_tool({"test", "--json", archive.string()});
  EXPECT_EQ(run.status, 1) << shown(run);
  EXPECT_EQ(run.err, "");
  const auto report = nlohmann::json::parse(run.out);
  EXPECT_EQ(report.at("archive"), (dir.path() / "damaged-\xEF\xBF\xBD\xEF\xBF\xBD.dat").string());
  EXPECT_EQ(report.at("entries"), 4);
}

TEST(TarnwickHostileUse, InfoEscapesTheArchivePath) {
  const TempDir dir;
  // The name carries a bell and the sequence that clears a terminal's screen. Printed raw, info
  // would trigger both. The dash also ends the first hex escape in this literal, since such an
  // escape takes in all hex digits that follow it.
  const fs::path archive = dir.write("bell\x07-\x1b[2J.dat", damaged_archive());
  const ToolRun run = run_tool({"info", archive.string()});
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find('\x07'), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("archive         " + dir.path().string() + "/bell\\x07-\\x1B[2J.dat\n"), std::string::npos)
      << run.out;
}

TEST(TarnwickHostileUse, LongListingColumnsNeverRunTogether) {
  tarnwick_tools::ArchiveImage image(64);
  tarnwick_tools::NodeImage node;
  // Numbers of ten digits fill their columns completely, so a layout that relies on padding alone
  // would leave no space between neighbours. The values also exceed 2147483647, the largest signed
  // 32-bit number, so signed printing would show up as a minus sign.
  DatFileEntry wide = tarnwick_tools::entry(0x06000001, 0xFFFFFFC0, 4000000000u);
  wide.timestamp = 4000000000u;
  wide.version = 4000000000u;
  node.entries = {wide};
  image.header.root_offset = image.add_chain(node.bytes());
  const TempDir dir;
  const fs::path archive = dir.write("wide.dat", image.finish());
  const ToolRun run = run_tool({"ls", "-l", archive.string()});
  ASSERT_EQ(run.status, 0) << shown(run);
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 3u) << run.out;
  std::istringstream row(lines[1]);
  // Splitting at white space turns two columns that touch into one field, and the comparison then
  // fails. The row gives nine fields because date and time are separate words, and 4000000000
  // seconds after 1970 is 2096-10-02 07:06:40 UTC.
  std::vector<std::string> fields{std::istream_iterator<std::string>(row), std::istream_iterator<std::string>()};
  EXPECT_EQ(fields, (std::vector<std::string>{"0x06000001", "0x00000000", "0xFFFFFFC0", "4000000000", "-",
                                              "2096-10-02", "07:06:40", "4000000000", "4000000000"}))
      << lines[1];
  // The last of the three lines is the totals row. It uses the singular "entry" for a single one,
  // and its sums must be kept apart in the same way as the columns above.
  std::istringstream totals(lines[2]);
  std::vector<std::string> sums{std::istream_iterator<std::string>(totals), std::istream_iterator<std::string>()};
  EXPECT_EQ(sums, (std::vector<std::string>{"total", "1", "entry", "4000000000", "4000000000"})) << lines[2];
}

}  // namespace
}  // namespace tarnwick_test
