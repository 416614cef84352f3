// Runs of the tarnwick executable the way people's habits from other archive
// tools lead them: ids taken from one command's JSON into another, a mistyped
// subcommand, help, a file that is no archive, an extract run again or
// interrupted, a search for the scripts that use an emitter.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/bytes.hpp"
#include "support/temp_file.hpp"
#include "tarnwick_dat/file_type/physics_script.hpp"
#include "tarnwick_dat/lib.hpp"
#include "tool_run.hpp"

namespace tarnwick_test {
namespace {

namespace fs = std::filesystem;
using tarnwick_dat::DatDatabase;
using tarnwick_dat::DatFileEntry;

const fs::path REFERENCE = TARNWICK_REFERENCE_ARCHIVE;

// Opens the archive through the library itself, so that the tests can hold the tool's output
// against what DatDatabase reads. The result is moved out of `db`, and the caller owns the
// database.
DatDatabase open_reference() {
  auto db = DatDatabase::open(REFERENCE);
  EXPECT_TRUE(db.has_value());
  return std::move(*db);
}

// The span points into `s` and copies nothing, so the string has to outlive its use. A temporary
// passed inside a call, as dir.write gets below, lives until that full expression ends.
std::span<const std::byte> as_bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  // The two calls make separate spans over the same `s`, so their iterators form one range. `s` is
  // a named copy for that reason: two calls of text.str() would give iterators into different
  // strings.
  return Bytes(as_bytes(s).begin(), as_bytes(s).end());
}

// Every name under `dir` that begins with a dot: a temporary file left behind.
std::vector<std::string> dot_files(const fs::path& dir) {
  std::vector<std::string> names;
  // A run stopped before it made its output directory leaves no tree. That counts as nothing left
  // behind, where the recursive iterator would throw on the missing path.
  if (!fs::exists(dir)) return names;
  for (const auto& item : fs::recursive_directory_iterator(dir))
    if (item.path().filename().string().starts_with(".")) names.push_back(item.path().string());
  return names;
}

// ---------------------------------------------------------------- ids that round-trip

TEST(TarnwickIds, EveryJsonOutputWritesIdsAsTheHexStringEveryCommandReads) {
  const ToolRun ls = run_tool({"ls", "--json", "--prefix", "33", REFERENCE.string()});
  ASSERT_EQ(ls.status, 0) << shown(ls);
  // What `jq -r 'select(.declared_size > 3000) | .id'` picks, passed on as xargs would.
  std::vector<std::string> picked;
  for (const std::string& line : lines_of(ls.out)) {
    // With --json, ls writes one object per line, so each line is parsed by itself and not the
    // output as a whole.
    const auto j = nlohmann::json::parse(line);
    // A number would parse as JSON just as well, but get<std::string> would then throw. The check
    // stops first and shows the line at fault.
    ASSERT_TRUE(j.at("id").is_string()) << line;
    if (j.at("declared_size").get<std::uint64_t>() > 3000) picked.push_back(j.at("id").get<std::string>());
  }
  // More than three ids make the extract below a run over several arguments, and picked.front()
  // further down needs at least one.
  ASSERT_GT(picked.size(), 3u);
  const TempDir dir;
  std::vector<std::string> args = {"extract", REFERENCE.string(), "-o", (dir.path() / "out").string(), "-q"};
  args.insert(args.end(), picked.begin(), picked.end());
  const ToolRun extract = run_tool(args);
  ASSERT_EQ(extract.status, 0) << shown(extract);
  const DatDatabase db = open_reference();
  for (const std::string& id : picked) {
    // stoul in base 16 takes the 0x prefix, and hex_id writes the number back. Equality therefore
    // holds for the canonical spelling alone: 0x330007DB comes back the same, while 0x330007db
    // would not.
    EXPECT_EQ(id, hex_id(static_cast<std::uint32_t>(std::stoul(id, nullptr, 16))));
    // The path follows from the id's digits: for 0x330007DB, substr(2, 2) is the directory 33 and
    // substr(2) the name 330007DB, giving out/33/330007DB.bin.
    const fs::path file = dir.path() / "out" / id.substr(2, 2) / (id.substr(2) + ".bin");
    EXPECT_EQ(read_file(file), *db.get_file(static_cast<std::uint32_t>(std::stoul(id, nullptr, 16)))) << file;
  }
  // The same string is what dump, cat and refs take, and what their JSON says.
  const ToolRun dump = run_tool({"dump", REFERENCE.string(), picked.front(), "--json"});
  ASSERT_EQ(dump.status, 0) << shown(dump);
  EXPECT_EQ(nlohmann::json::parse(dump.out).at("id"), picked.front());
  const ToolRun refs = run_tool({"refs", REFERENCE.string(), "0x3200024C", "--json"});
  ASSERT_EQ(refs.status, 0) << shown(refs);
  // Each line of refs names a script, and its id goes to cat unchanged, which closes the round
  // trip from one command's JSON to another's arguments.
  for (const std::string& line : lines_of(refs.out)) {
    const std::string id = nlohmann::json::parse(line).at("id").get<std::string>();
    EXPECT_EQ(run_tool({"cat", REFERENCE.string(), id}).status, 0) << id;
  }
}

TEST(TarnwickIds, ABareNumberIsReadOneWayOrRefusedNamingBothReadings) {
  const std::string archive = REFERENCE.string();
  struct Case {
    std::string id;
    int status;
    std::string err;  // the whole of standard error
  };
  // The cases walk the rule by digit count. 855638017 has nine digits, too many for a hexadecimal
  // id, and as decimal is 0x33000001. 12345 reads both ways, as 0x00012345 or as 0x00003039. 7DB
  // is short and has letters, so no decimal reading exists to offer. 4294967296 is 2^32, one past
  // the largest 32-bit id, so no reading is offered either. Status 1 marks an id that was
  // understood but is not in the archive, status 2 an argument that was refused.
  const std::vector<Case> cases = {
      {"0x330007DB", 0, ""},
      {"0X330007db", 0, ""},
      {"330007DB", 0, ""},  // eight digits: hexadecimal, as extract's file names
      {"0x7DB", 1, "tarnwick: cat: 0x000007DB: File ID 000007DB not found in provider\n"},
      {"855638017", 2,
       "tarnwick: cat: '855638017' is not a file id: ids are hexadecimal (expected a file id such as 0x330007DB or "
       "330007DB); as a decimal number it would be 0x33000001\n"},
      {"12345", 2,
       "tarnwick: cat: '12345' is ambiguous: as hexadecimal it is 0x00012345, as decimal 0x00003039; write the id "
       "with 0x\n"},
      {"7DB", 2, "tarnwick: cat: '7DB' is not a file id (expected a file id such as 0x330007DB or 330007DB)\n"},
      {"4294967296", 2,
       "tarnwick: cat: '4294967296' is not a file id (expected a file id such as 0x330007DB or 330007DB)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const ToolRun run = run_tool({"cat", archive, c.id});
    EXPECT_EQ(run.status, c.status) << shown(run);
    // The whole text is compared, so the successful spellings must also leave standard error
    // empty.
    EXPECT_EQ(run.err, c.err);
  }
  // The same rule in every command that takes an id.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"dump", archive, "855638017"}, {"extract", archive, "-o", "/tmp/unused", "855638017"},
        {"refs", archive, "855638017"}}) {
    const ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, 2) << shown(run);
    EXPECT_NE(run.err.find("as a decimal number it would be 0x33000001"), std::string::npos) << run.err;
  }
  // The extract above was given this directory with a bad id. Its absence shows that ids are
  // checked before the output directory is made; a directory of that name left by something else
  // would fail the test.
  EXPECT_FALSE(fs::exists("/tmp/unused"));
}

// ---------------------------------------------------------------- subcommands and help

TEST(TarnwickSubcommands, AnUnknownNameGetsTheClosestNames) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // `frobnicate` is near no subcommand, so its message has no suggestion at all. `extarct` comes
  // with an argument that is no archive, and the complaint must still be about the name. `help
  // lst` shows that help looks names up by the same rule.
  const std::vector<Case> cases = {
      {{"lst", REFERENCE.string()},
       "tarnwick: usage: unknown subcommand 'lst'; the closest: ls (see tarnwick --help)\n"},
      {{"extarct", "x"}, "tarnwick: usage: unknown subcommand 'extarct'; the closest: extract (see tarnwick --help)\n"},
      {{"ref"}, "tarnwick: usage: unknown subcommand 'ref'; the closest: refs (see tarnwick --help)\n"},
      {{"frobnicate"}, "tarnwick: usage: unknown subcommand 'frobnicate' (see tarnwick --help)\n"},
      {{"help", "lst"}, "tarnwick: usage: unknown subcommand 'lst'; the closest: ls (see tarnwick --help)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const ToolRun run = run_tool(c.args);
    EXPECT_EQ(run.status, 2) << shown(run);
    EXPECT_EQ(run.err, c.err);
    // Standard output stays empty, so a script that pipes the result gets nothing in place of a
    // help text.
    EXPECT_EQ(run.out, "");
  }
}

TEST(TarnwickSubcommands, HelpAndVersionAsPeopleTypeThem) {
  const ToolRun help = run_tool({"help"});
  EXPECT_EQ(help.status, 0) << shown(help);
  // Both spellings run the tool, and their output is compared directly, so a change to the help
  // text needs no change here.
  EXPECT_EQ(help.out, run_tool({"--help"}).out);
  // Every subcommand is in the list, and `help NAME` is `NAME --help`.
  for (const std::string name : {"info", "ls", "cat", "extract", "test", "dump", "pack", "refs", "new", "put", "rm",
                                 "add-dir", "verify", "repair", "compact", "diff", "map"}) {
    SCOPED_TRACE(name);
    // The newline and two spaces tie the match to the start of a list row, and the space after the
    // name ends it. Without them, a short name such as `ls` or `rm` could be found inside another
    // word or a description.
    EXPECT_NE(help.out.find("\n  " + name + " "), std::string::npos) << help.out;
    const ToolRun one = run_tool({"help", name});
    EXPECT_EQ(one.status, 0) << shown(one);
    EXPECT_EQ(one.out, run_tool({name, "--help"}).out);
    EXPECT_NE(one.out.find("Usage:"), std::string::npos);
  }
  const ToolRun version = run_tool({"-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, run_tool({"--version"}).out);
  // The expected number comes from the build as a macro, so the test follows the version without
  // being edited.
  EXPECT_EQ(version.out, "tarnwick " + std::string(TARNWICK_EXPECTED_VERSION) + "\n");
}

// ---------------------------------------------------------------- files that are no archive

TEST(TarnwickNotAnArchive, EveryCommandThatOpensOneSaysSoInPlainWordsFirst) {
  const TempDir dir;
  const fs::path json = dir.write("moon.json", as_bytes(std::string(R"({"id": "0x330007DB", "entries": []})")));
  const fs::path empty = dir.write("empty", Bytes{});
  Bytes text(4000);
  // The literal has 30 characters and its terminating NUL, so the index i % 31 stays inside the
  // array and each repeat ends in a zero byte. The 4000 bytes make an input that is neither empty
  // nor tiny, unlike the other two.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::byte>("root:x:0:0:root:/root:/bin/sh\n"[i % 31]);
  const fs::path passwd = dir.write("passwd", text);
  // Three kinds of wrong file: a short text, one with no bytes at all, and one of several thousand
  // bytes. Each goes through every command line below, 30 runs in all.
  for (const fs::path& input : {json, empty, passwd}) {
    const std::string path = input.string();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"info", path}, {"ls", path}, {"cat", path, "0x330007DB"},
          {"extract", path, "-o", (dir.path() / "out").string(), "--all"}, {"test", path},
          {"dump", path, "0x330007DB"}, {"refs", path, "0x3200024C"}, {"diff", path, REFERENCE.string()},
          {"put", path, "0x06000001", json.string()}, {"rm", path, "0x06000001"}}) {
      SCOPED_TRACE(args.front() + " " + input.filename().string());
      const ToolRun run = run_tool(args);
      // Status 1 is for a file that could be read but is no archive. The missing path at the end
      // of this test gives 2.
      EXPECT_EQ(run.status, 1) << shown(run);
      const auto lines = lines_of(run.err);
      // This is an ASSERT because lines[0] is read next. One line also means that no second
      // message follows the first, whichever command ran.
      ASSERT_EQ(lines.size(), 1u) << shown(run);
      // The fixed part names the command and the path; the cause stands in the parentheses and is
      // left open here, since it differs with the input.
      EXPECT_TRUE(lines[0].starts_with("tarnwick: " + args.front() + ": not a portal archive: " + path + " ("))
          << lines[0];
      EXPECT_TRUE(lines[0].ends_with(")")) << lines[0];
    }
  }
  // A path that cannot be used keeps its own words.
  const ToolRun missing = run_tool({"info", (dir.path() / "missing").string()});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "tarnwick: info: " + (dir.path() / "missing").string() + ": No such file or directory\n");
}

TEST(TarnwickNotAnArchive, TestJsonGivesAnObjectWithTheErrorAndKeepsItsStatus) {
  const TempDir dir;
  const fs::path junk = dir.write("junk", as_bytes(std::string(2000, 'j')));
  // Junk content gives 1, while a missing path and a directory give 2. The first pair is spelled
  // out so that the list's type is known, and the other two convert to it.
  for (const auto& [path, status] : {std::pair{junk, 1}, {dir.path() / "missing", 2}, {dir.path(), 2}}) {
    SCOPED_TRACE(path.string());
    const ToolRun text = run_tool({"test", path.string()});
    const ToolRun json = run_tool({"test", "--json", path.string()});
    EXPECT_EQ(text.status, status);
    EXPECT_EQ(json.status, status);
    // The JSON report adds to the line on standard error and does not replace it: both runs must
    // print the same text there.
    EXPECT_EQ(json.err, text.err);
    const auto report = nlohmann::json::parse(json.out);
    EXPECT_EQ(report.at("archive"), path.string());
    // The error is the cause of the line on standard error.
    const std::string cause = report.at("error").get<std::string>();
    EXPECT_FALSE(cause.empty());
    // The cause is matched at the end of the line, after a colon and a space, so the report
    // carries the bare reason without the tool's name or the path.
    EXPECT_TRUE(json.err.ends_with(": " + cause + "\n")) << json.err << "\n" << cause;
    EXPECT_TRUE(json.out.ends_with("}\n"));
  }
}

// ---------------------------------------------------------------- dump of another type

TEST(TarnwickDump, AnIdOfAnotherTypeIsNamedByItsPrefix) {
  // The prefix is the id's top byte in two digits, as in 32 for 0x3200024C. The id is well formed
  // in all three cases, so the refusal is about the type, with status 1 and not 2.
  for (const auto& [id, prefix] : {std::pair{"0x01000001", "01"}, {"0x3200024C", "32"}, {"0x06000001", "06"}}) {
    const ToolRun run = run_tool({"dump", REFERENCE.string(), id});
    EXPECT_EQ(run.status, 1) << shown(run);
    EXPECT_EQ(run.err, "tarnwick: dump: " + std::string(id) + " is not a PhysicsScript (prefix 0x" + prefix +
                           "; dump reads 0x33)\n");
    EXPECT_EQ(run.out, "");
  }
}

// ---------------------------------------------------------------- info --json and ls -l

TEST(TarnwickInfo, JsonCarriesTheFiguresOfTheTextWithTotals) {
  const DatDatabase db = open_reference();
  const ToolRun text = run_tool({"info", REFERENCE.string()});
  const ToolRun json = run_tool({"info", "--json", REFERENCE.string()});
  ASSERT_EQ(json.status, 0) << shown(json);
  EXPECT_EQ(json.err, "");
  const auto j = nlohmann::json::parse(json.out);
  EXPECT_EQ(j.at("archive"), REFERENCE.string());
  EXPECT_EQ(j.at("length"), fs::file_size(REFERENCE));
  EXPECT_EQ(j.at("block_size"), db.header().block_size);
  EXPECT_EQ(j.at("entries"), db.files().size());
  EXPECT_EQ(j.at("header").at("magic"), db.header().magic);
  EXPECT_EQ(j.at("header").at("master_map_id"), hex_id(db.header().master_map_id));
  // The expected figures are summed from the library's directory entries, independent of the
  // tool's own counting. Each pair is filled from zero, since operator[] value-initialises a new
  // one.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> per_prefix;  // entries, stored bytes
  std::uint64_t compressed = 0;
  std::uint64_t stored = 0;
  for (const auto& [id, e] : db.files()) {
    char prefix[8];
    // Shifting by 24 leaves the top byte, so 0x330007DB falls under "0x33". That is four
    // characters and a NUL, well inside the buffer, and the same spelling as the JSON's prefix
    // key.
    std::snprintf(prefix, sizeof prefix, "0x%02X", id >> 24);
    per_prefix[prefix].first += 1;
    per_prefix[prefix].second += e.size;
    compressed += e.is_compressed() ? 1 : 0;
    stored += e.size;
  }
  EXPECT_EQ(j.at("compressed"), compressed);
  // The sizes are compared first. In the loop below, at() throws for a prefix that the archive
  // does not hold, which fails the test as well.
  ASSERT_EQ(j.at("prefixes").size(), per_prefix.size());
  for (const auto& row : j.at("prefixes")) {
    const auto& expected = per_prefix.at(row.at("prefix").get<std::string>());
    EXPECT_EQ(row.at("entries"), expected.first);
    EXPECT_EQ(row.at("stored_bytes"), expected.second);
  }
  const auto& totals = j.at("totals");
  EXPECT_EQ(totals.at("entries"), db.files().size());
  EXPECT_EQ(totals.at("stored_bytes"), stored);
  // The used, free and unreachable bytes are those of the text's lines.
  for (const auto& [key, label] : {std::pair{"used_bytes", "used bytes      "}, {"free_bytes", "free bytes      "},
                                   {"unreachable_bytes", "unreachable     "}}) {
    // The label includes its padding, so the number must stand straight after it in the text, at
    // the start of a line.
    const std::string value = std::to_string(totals.at(key).get<std::uint64_t>());
    EXPECT_NE(text.out.find("\n" + std::string(label) + value), std::string::npos) << key << "\n" << text.out;
  }
  // The three figures split up the file: together they must give its length, so no byte is counted
  // twice or left out.
  EXPECT_EQ(totals.at("used_bytes").get<std::uint64_t>() + totals.at("free_bytes").get<std::uint64_t>() +
                totals.at("unreachable_bytes").get<std::uint64_t>(),
            fs::file_size(REFERENCE));
}

std::string utc_date(std::uint32_t timestamp) {
  // gmtime_r wants a time_t, so the 32-bit timestamp is widened first. The unsigned source cannot
  // turn negative, and its largest value still falls in a four-digit year, which keeps the text at
  // 19 characters.
  const std::time_t t = timestamp;
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  return text;
}

TEST(TarnwickLs, LongFormatShowsDatesAndATotalsRow) {
  const DatDatabase db = open_reference();
  const ToolRun run = run_tool({"ls", "-l", "--prefix", "33", REFERENCE.string()});
  ASSERT_EQ(run.status, 0) << shown(run);
  const auto lines = lines_of(run.out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "id          flags       offset          size    declared  date (UTC)            timestamp   version");
  const auto scripts = db.entries_with_prefix(0x33);
  // One heading line, one line per script and one totals row: hence the 2. Being an ASSERT, it
  // also keeps lines[i + 1] in range below.
  ASSERT_EQ(lines.size(), scripts.size() + 2);
  std::uint64_t stored = 0;
  std::uint64_t declared = 0;
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    const DatFileEntry& e = scripts[i];
    stored += e.size;
    // The declared total is summed from the length of each file's unpacked content, while `stored`
    // adds up the sizes in the directory.
    declared += db.get_file(e.id)->size();
    // The rows must come in the order in which entries_with_prefix lists the files, so row i + 1
    // belongs to scripts[i].
    ASSERT_TRUE(lines[i + 1].starts_with(hex_id(e.id))) << lines[i + 1];
    EXPECT_NE(lines[i + 1].find("  " + utc_date(e.timestamp) + " "), std::string::npos) << lines[i + 1];
  }
  char totals[128];
  // The widths line up with the heading: 12 characters, then 22, then 10 end at column 44 under
  // `size`, and 12 more end at 56 under `declared`. The casts match %llu whatever type uint64_t is
  // on the platform.
  std::snprintf(totals, sizeof totals, "total       %-22s%10llu%12llu", (std::to_string(scripts.size()) + " entries").c_str(),
                static_cast<unsigned long long>(stored), static_cast<unsigned long long>(declared));
  EXPECT_EQ(lines.back(), totals);
}

// ---------------------------------------------------------------- extract again, and interrupted

TEST(TarnwickExtract, RunAgainSkipsWhatExistsAndEndsWithOneSummaryLine) {
  const DatDatabase db = open_reference();
  const std::string count = std::to_string(db.files().size());
  const TempDir dir;
  const fs::path out = dir.path() / "tree";
  const ToolRun first = run_tool({"extract", REFERENCE.string(), "-o", out.string(), "--all", "-j", "2"});
  ASSERT_EQ(first.status, 0) << shown(first);
  // The count is that of the whole directory, so --all left nothing out, and the summary goes to
  // standard output.
  EXPECT_EQ(first.out, "extracted " + count + ", skipped 0, failed 0\n");
  // The timestamp is the file's time.
  const auto moon = db.files().at(0x330007DB);
  struct stat st{};
  ASSERT_EQ(::stat((out / "33" / "330007DB.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, static_cast<std::time_t>(moon.timestamp));

  // A resumed run: some files gone, the rest kept.
  fs::remove(out / "33" / "330007DB.bin");
  fs::remove(out / "33" / "33000455.bin");
  // The file's content is replaced by something no extract would write. If it survives, skipping
  // went by the file's existence and not by a comparison of content.
  std::ofstream(out / "33" / "33000001.bin") << "kept as it is";
  // The order of the flags matters. The first run puts back the two removed files, so the second
  // finds the whole tree and extracts none.
  for (const std::string flag : {"-n", "--skip-existing"}) {
    SCOPED_TRACE(flag);
    const ToolRun again = run_tool({"extract", REFERENCE.string(), "-o", out.string(), "--all", flag});
    EXPECT_EQ(again.status, 0) << shown(again);
    EXPECT_EQ(again.err, "");
    // For an archive of 100 files the lines would read `extracted 2, skipped 98` and then
    // `extracted 0, skipped 100`.
    const std::string extracted = flag == "-n" ? "2" : "0";
    EXPECT_EQ(again.out, "extracted " + extracted + ", skipped " + std::to_string(db.files().size() - std::stoul(extracted)) +
                             ", failed 0\n");
  }
  EXPECT_EQ(read_file(out / "33" / "330007DB.bin"), *db.get_file(0x330007DB));
  EXPECT_EQ(read_file(out / "33" / "33000001.bin"), bytes_of("kept as it is"));

  // Without it, each existing file is a failure; ids named twice count once.
  const ToolRun kept = run_tool({"extract", REFERENCE.string(), "-o", out.string(), "0x330007DB", "330007DB",
                                 "0x33000455", "0xEE000001"});
  EXPECT_EQ(kept.status, 1);
  // 0x330007DB and 330007DB are one id and count once. The three failures are that id, 0x33000455,
  // which the resumed run restored, and 0xEE000001; each has its own line on standard error.
  EXPECT_EQ(kept.out, "extracted 0, skipped 0, failed 3\n");
  EXPECT_EQ(lines_of(kept.err).size(), 3u) << kept.err;
  const ToolRun both = run_tool({"extract", REFERENCE.string(), "-o", out.string(), "--all", "-n", "--force"});
  EXPECT_EQ(both.status, 2);
  EXPECT_EQ(both.err, "tarnwick: extract: --force and --skip-existing exclude each other\n");
  // With -q even the summary line is dropped, though the run skips every file.
  EXPECT_EQ(run_tool({"extract", REFERENCE.string(), "-o", out.string(), "--all", "-n", "-q"}).out, "");
}

// In the child: makes every open of an unnamed file (O_TMPFILE) fail as on a
// file system that has none, so that extract writes under temporary names.
bool refuse_unnamed_files() {
#if defined(__x86_64__)
  // System call numbers differ between architectures, so the filter is tied to the one this test
  // was built for, and compares it before it looks at a number.
  constexpr std::uint32_t ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t ARCH = AUDIT_ARCH_AARCH64;
#else
  // No filter is known for other processors. The child then exits with 125, and the test is
  // skipped.
  return false;
#endif
  // This is the one bit that tells O_TMPFILE apart. The full O_TMPFILE also contains O_DIRECTORY,
  // and since the filter's BPF_JSET succeeds on any common bit, using it would refuse plain
  // directory opens too.
  constexpr std::uint32_t TMPFILE_BIT = 020000000;  // __O_TMPFILE
  // The last two numbers of a jump say how many instructions to skip when it holds and when it
  // does not. Another architecture, or a call other than openat, falls to an ALLOW. For openat,
  // args[2] holds the flags: with the bit set the next instruction returns EOPNOTSUPP to the
  // caller, without it that one is skipped and the call is allowed.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, TMPFILE_BIT, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // An unprivileged process may install a filter only after giving up new privileges, so this call
  // comes first and && stops if it fails. Both settings survive execv, which is how they reach the
  // tool.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

// Runs the tool with `args` (output to /dev/null, unnamed files refused),
// sends `signal` after `delay`, and returns the wait status.
int interrupted_run(const std::vector<std::string>& args, int signal, std::chrono::milliseconds delay) {
  // The argument list is built before the fork, so the child allocates no memory between fork and
  // execv. The pointers refer to the strings in `args`, which outlive the call, and execv needs
  // the closing null.
  std::vector<char*> argv{const_cast<char*>(TARNWICK_TOOL)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    // The child leaves with _exit, which neither flushes stdio buffers copied from the test
    // process nor runs its exit handlers. 125 tells the caller that the filter could not be set;
    // 127, below, that the tool did not start.
    if (!refuse_unnamed_files()) ::_exit(125);
    ::execv(TARNWICK_TOOL, argv.data());
    ::_exit(127);
  }
  // The delay counts from the fork, so the tool's start is part of it. A child that ended earlier
  // stays a zombie until waitpid, so its pid cannot have passed to another process when the signal
  // is sent.
  std::this_thread::sleep_for(delay);
  ::kill(pid, signal);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(TarnwickExtract, InterruptedRunsLeaveNoTemporaryFile) {
  const TempDir dir;
  const fs::path out = dir.path() / "tree";
  int interrupted = 0;
  for (int round = 0; round < 16; ++round) {
    // Even rounds send SIGINT and odd ones SIGTERM, so both signals meet runs with --force and
    // runs without it.
    const int signal = round % 2 == 0 ? SIGINT : SIGTERM;
    // Fresh runs and forced runs over what earlier rounds wrote.
    std::vector<std::string> args = {"extract", REFERENCE.string(), "-o", out.string(), "--all", "-j", "2", "-q"};
    if (round % 4 >= 2) args.push_back("--force");
    // The delay grows from 40 ms in round 0 to 595 ms in round 15, so the signal lands at
    // different stages of the work.
    const int status = interrupted_run(args, signal, std::chrono::milliseconds(40 + 37 * round));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 125) GTEST_SKIP() << "no seccomp filter on this system";
    SCOPED_TRACE("round " + std::to_string(round));
    // Ended by the signal (a shell's 130 or 143), or done before it came.
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), signal);
      ++interrupted;
    } else {
      // Status 1 is an ordinary end here: a run without --force over files from earlier rounds
      // counts each of them as a failure.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << status;
    }
    // Comparing with an empty list, and not just its size, prints the names of the files left
    // over. The check follows each round, so a leftover is tied to the round that made it.
    ASSERT_EQ(dot_files(out), std::vector<std::string>{});
    // The tree is cleared after rounds 1, 5, 9 and 13. Rounds 2, 6, 10 and 14 therefore start with
    // no tree, and the others after round 0 work on what is there.
    if (round % 4 == 1) fs::remove_all(out);
  }
  // At least five of the sixteen runs must have been cut short; had they all finished first, the
  // checks above would say nothing about interruption.
  EXPECT_GT(interrupted, 4);
  // What the runs left are whole files.
  if (fs::exists(out)) {
    const DatDatabase db = open_reference();
    for (const auto& item : fs::recursive_directory_iterator(out)) {
      if (!item.is_regular_file()) continue;
      // The stem of a name such as 330007DB.bin is the id in hexadecimal. Any name that is no
      // number would make stoul throw and fail the test.
      const auto id = static_cast<std::uint32_t>(std::stoul(item.path().stem().string(), nullptr, 16));
      ASSERT_EQ(read_file(item.path()), *db.get_file(id)) << item.path();
    }
  }
}

// ---------------------------------------------------------------- refs

TEST(TarnwickRefs, ListsTheScriptsWhoseHooksNameTheId) {
  const DatDatabase db = open_reference();
  // Which scripts name which emitter-info files, and at which hooks.
  std::map<std::uint32_t, std::map<std::uint32_t, std::vector<std::size_t>>> named;
  for (const DatFileEntry& e : db.entries_with_prefix(0x33)) {
    const auto script = tarnwick_dat::file_type::physics_script::PhysicsScript::unpack(*db.get_file(e.id));
    ASSERT_TRUE(script.has_value());
    for (std::size_t i = 0; i < script->entries.size(); ++i)
      if (const auto p = script->entries[i].hook.as_create_particle()) named[p->emitter_info_id][e.id].push_back(i);
  }
  ASSERT_TRUE(named.contains(0x3200024C));
  ASSERT_TRUE(named.at(0x3200024C).contains(0x330007DB));
  // The id the moon uses, the most used one, and one no script names.
  std::uint32_t most = 0;
  // Zero serves as the mark for none chosen yet, so id 0 is passed over. The comparison is strict,
  // so among equally used ids the lowest one stays.
  for (const auto& [id, scripts] : named)
    if (id != 0 && (most == 0 || scripts.size() > named.at(most).size())) most = id;
  for (const std::uint32_t id : {0x3200024Cu, most, 0x06000001u}) {
    SCOPED_TRACE(hex_id(id));
    std::string text;
    std::string json;
    // For the id that no script names, both texts stay empty: refs must then print nothing and
    // still end with status 0.
    if (named.contains(id)) {
      for (const auto& [script, hooks] : named.at(id)) {
        // A script with hooks 1 and 4 gives `hooks 1, 4` after its id and two spaces, one with
        // hook 3 alone gives `hook 3`.
        text += hex_id(script) + "  hook" + (hooks.size() == 1 ? " " : "s ");
        // ordered_json keeps the keys as written, id before hooks. The plain json type sorts them
        // and would put hooks first, so the text could not match.
        nlohmann::ordered_json line = {{"id", hex_id(script)}, {"hooks", hooks}};
        for (std::size_t k = 0; k < hooks.size(); ++k) text += (k ? ", " : "") + std::to_string(hooks[k]);
        text += "\n";
        json += line.dump() + "\n";
      }
    }
    const ToolRun run = run_tool({"refs", REFERENCE.string(), hex_id(id)});
    EXPECT_EQ(run.status, 0) << shown(run);
    EXPECT_EQ(run.out, text);
    EXPECT_EQ(run.err, "");
    // With three workers the lines must still come in script order, as the expected text was built
    // from a single sorted pass.
    EXPECT_EQ(run_tool({"refs", REFERENCE.string(), hex_id(id), "--json", "-j", "3"}).out, json);
  }
}

// ---------------------------------------------------------------- -o -

TEST(TarnwickStandardOutput, DashIsStandardOutputWhereverThereIsAnOutput) {
  const TempDir dir;
  // compact -o - writes the compacted archive to standard output.
  const ToolRun compact = run_tool({"compact", REFERENCE.string(), "-o", "-"}, {}, std::chrono::seconds(120));
  ASSERT_EQ(compact.status, 0) << shown(compact);
  // A tool that took the dash for a file name would have left one called `-` in the working
  // directory.
  EXPECT_FALSE(fs::exists("-"));
  // The captured output is written to a file and opened again, so any stray text mixed into
  // standard output would damage the archive and show here.
  const fs::path copy = dir.write("copy.dat", as_bytes(compact.out));
  const auto compacted = DatDatabase::open(copy);
  ASSERT_TRUE(compacted.has_value());
  const DatDatabase db = open_reference();
  EXPECT_EQ(compacted->files().size(), db.files().size());
  EXPECT_EQ(*compacted->get_file(0x330007DB), *db.get_file(0x330007DB));
  for (const auto& item : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_FALSE(item.path().filename().string().starts_with(".tarnwick-compact-")) << item.path();

  // extract writes a tree: -o - is refused, and no directory "-" appears.
  const ToolRun extract = run_tool({"extract", REFERENCE.string(), "-o", "-", "0x330007DB"});
  EXPECT_EQ(extract.status, 2) << shown(extract);
  EXPECT_EQ(extract.err,
            "tarnwick: extract: -o - : extract writes files into a directory; cat writes one to standard output\n");
  EXPECT_FALSE(fs::exists("-"));

  // pack and map, as before.
  const ToolRun dump = run_tool({"dump", REFERENCE.string(), "0x330007DB", "--json"});
  const fs::path json = dir.write("moon.json", as_bytes(dump.out));
  const ToolRun pack = run_tool({"pack", json.string(), "-o", "-"});
  EXPECT_EQ(pack.status, 0);
  // A dump packed again must give the very bytes stored in the archive, so neither the JSON nor
  // either pipe loses anything.
  EXPECT_EQ(Bytes(as_bytes(pack.out).begin(), as_bytes(pack.out).end()), *db.get_file(0x330007DB));
  const ToolRun map = run_tool({"map", REFERENCE.string(), "-o", "-"});
  EXPECT_EQ(map.status, 0);
  EXPECT_TRUE(map.out.starts_with("<svg")) << map.out.substr(0, 100);
}

}  // namespace
}  // namespace tarnwick_test
