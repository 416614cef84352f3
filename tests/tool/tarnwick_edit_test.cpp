// Runs of the tarnwick executable's editing and upkeep subcommands: new, put,
// rm, add-dir (against a std::map model read back through the library),
// verify and repair on hand-built faults, compact (killed at random moments
// too), diff, the edit loops end to end, and the hostile-archive table.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "archive_writer/archive_writer.hpp"
#include "archive_writer/hostile_archives.hpp"
#include "edit_test_support.hpp"
#include "support/bytes.hpp"
#include "support/temp_file.hpp"
#include "tarnwick_dat/compact.hpp"
#include "tarnwick_dat/file_type/physics_script.hpp"
#include "tarnwick_dat/lib.hpp"
#include "tarnwick_dat/writer.hpp"
#include "tool_run.hpp"

namespace tarnwick_test {
namespace {

namespace fs = std::filesystem;
using tarnwick_dat::DatDatabase;

// ---------------------------------------------------------------- new

TEST(TarnwickNew, CreatesAnEmptyArchiveAndNeverReplacesAFile) {
  const TempDir dir;
  const fs::path archive = dir.path() / "a.dat";
  ToolRun run = run_tool({"new", archive.string(), "--block-size", "64", "--engine-version", "7"});
  ASSERT_EQ(run.status, 0) << shown(run);
  auto db = DatDatabase::open(archive);
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  EXPECT_EQ(db->header().block_size, 64u);
  EXPECT_EQ(db->header().engine_version, 7u);
  EXPECT_TRUE(db->entries().empty());

  // The second run gives no options, so the taken name is what gets it refused. Comparing bytes as
  // well as the status catches a tool that reports the refusal after it has truncated or rewritten
  // the file.
  const Bytes before = read_file(archive);
  run = run_tool({"new", archive.string()});
  EXPECT_EQ(run.status, 2);
  expect_one_error_line(run);
  EXPECT_EQ(read_file(archive), before);

  // The name stays unused through both runs, so the refusal of block size 4 cannot come from an
  // existing file. The first 4 bytes of each block hold the link to the next one, which would
  // leave such a block no room for content.
  const fs::path dry = dir.path() / "dry.dat";
  run = run_tool({"new", dry.string(), "--dry-run"});
  EXPECT_EQ(run.status, 0) << shown(run);
  EXPECT_FALSE(fs::exists(dry));
  run = run_tool({"new", dry.string(), "--block-size", "4"});
  EXPECT_EQ(run.status, 2);
  expect_one_error_line(run);
  EXPECT_FALSE(fs::exists(dry));
}

TEST(TarnwickNew, LikeTakesTheKeptHeaderFieldsOfAnotherArchive) {
  const TempDir dir;
  const fs::path archive = dir.path() / "a.dat";
  const ToolRun run = run_tool({"new", archive.string(), "--like", REFERENCE.string()});
  ASSERT_EQ(run.status, 0) << shown(run);
  const auto db = DatDatabase::open(archive);
  const auto ref = DatDatabase::open(REFERENCE);
  ASSERT_TRUE(db && ref);
  EXPECT_EQ(db->header().magic, ref->header().magic);
  EXPECT_EQ(db->header().engine_version, ref->header().engine_version);
  EXPECT_EQ(db->header().version_string, ref->header().version_string);
  // A root offset of 0 means that there is no directory node. The header fields come from the
  // other archive, but its directory must not: the offset would point past the end of this new
  // file.
  EXPECT_EQ(db->header().root_offset, 0u);
}

// ---------------------------------------------------------------- put, rm: a model

// Random puts, replaces and removals through the tool, one run each, against
// a std::map of what the archive should hold; after each run the library reads
// the archive back and must agree entry by entry.
TEST(TarnwickPutRm, RandomEditsAgreeWithAMapModel) {
  const TempDir dir;
  const fs::path archive = dir.path() / "a.dat";
  ASSERT_EQ(run_tool({"new", archive.string(), "--block-size", "64"}).status, 0);
  std::map<std::uint32_t, Bytes> model;
  // The fixed seed makes a failing step repeatable. Each draw depends on the ones before it, so
  // adding, removing or reordering an rng call changes all later steps.
  tarnwick_tools::Rng rng(19);
  for (int step = 0; step < 40; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Forty steps over so few ids make the same id come up again and again, which is what brings
    // replaces and removals about.
    const auto id = static_cast<std::uint32_t>(0x06000000 + rng.below(12));
    const bool present = model.contains(id);
    // The removal draw takes place just for ids the model holds, so rm is not run on a missing id
    // here; that refusal has its own case in RefusedEditsWriteNothing.
    if (present && rng.chance(300)) {
      const ToolRun run = run_tool({"rm", archive.string(), hex_id(id)});
      ASSERT_EQ(run.status, 0) << shown(run);
      model.erase(id);
    } else {
      // The length ranges from nothing to about seven blocks, at 60 content bytes per 64-byte
      // block, so a replace can need more blocks than the old content had, fewer, or none.
      Bytes content(rng.below(400));
      const bool repetitive = rng.chance(500);
      // The repeating five-letter pattern compresses well and the random bytes hardly at all, so a
      // put without --store meets both kinds of content.
      for (std::size_t k = 0; k < content.size(); ++k)
        content[k] = static_cast<std::byte>(repetitive ? 'a' + k % 5 : rng.next_u32());
      const fs::path file = dir.write("content", content);
      std::vector<std::string> args{"put", archive.string(), hex_id(id), file.string()};
      // A put on an existing id without --replace is refused with status 1, so the flag has to
      // follow what the model says is present.
      if (present) args.push_back("--replace");
      if (rng.chance(300)) args.push_back("--store");
      if (rng.chance(300)) args.insert(args.end(), {"--level", std::to_string(rng.below(10))});
      const ToolRun run = run_tool(args);
      ASSERT_EQ(run.status, 0) << shown(run);
      // The model changes after the tool has reported success, and before the comparison below,
      // which expects the edit to be visible already.
      model[id] = content;
    }
    // A fatal failure inside this helper ends the helper and not the loop, so later steps may fail
    // as a consequence; the trace's lowest step number is the one to look at.
    expect_archive_holds(archive, model);
    expect_verify_clean(archive);
  }
}

TEST(TarnwickPut, OptionsSetTheEntrysFieldsAndAReplaceKeepsThoseNotGiven) {
  const TempDir dir;
  const fs::path archive = dir.path() / "a.dat";
  ASSERT_EQ(run_tool({"new", archive.string()}).status, 0);
  const fs::path file = dir.write("c", bytes_of("content"));
  constexpr std::uint32_t ID = 0x0A000001;
  ToolRun run = run_tool({"put", archive.string(), hex_id(ID), file.string(), "--timestamp", "1234", "--version", "5"});
  ASSERT_EQ(run.status, 0) << shown(run);
  // The content argument "-" makes put read standard input, which run_tool takes from `file`. This
  // run names a version and no timestamp, so 1234 has to survive from the first put while the
  // version goes from 5 to 6.
  run = run_tool({"put", archive.string(), hex_id(ID), "-", "--replace", "--version", "6"}, file);
  ASSERT_EQ(run.status, 0) << shown(run);
  const auto db = DatDatabase::open(archive);
  ASSERT_TRUE(db.has_value());
  const auto e = db->entry(ID);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->timestamp, 1234u);
  EXPECT_EQ(e->version, 6u);
  EXPECT_EQ(db->get_file(ID).value(), bytes_of("content"));
}

// Each refused edit: its status, one line, and the archive's bytes unchanged.
TEST(TarnwickPutRm, RefusedEditsWriteNothing) {
  const TempDir dir;
  const fs::path archive = dir.path() / "a.dat";
  ASSERT_EQ(run_tool({"new", archive.string()}).status, 0);
  const fs::path file = dir.write("c", bytes_of("content"));
  ASSERT_EQ(run_tool({"put", archive.string(), "0x33000001", file.string()}).status, 0);
  // The JSON text breaks off inside its entries array, so it fails to parse. The file after it is
  // well formed but names another id than the command line does; both are refused with status 2.
  const fs::path bad_json = dir.write("bad.json", as_bytes(std::string("{\"id\": \"0x33000001\", \"entries\": [")));
  const fs::path other_id = dir.write(
      "other.json", as_bytes(std::string(R"({"id": "0x33000002", "entries": []})")));
  // Past what an entry's u32 size holds: a sparse file of 4 GiB + 1 byte.
  const fs::path huge = dir.path() / "huge";
  { std::ofstream(huge).close(); }
  // resize_file needs an existing file, hence the empty one made just before. The 64-bit operand
  // matters: shifting a plain int by 32 is undefined.
  fs::resize_file(huge, (std::uint64_t{1} << 32) + 1);
  // The statuses follow the kind of refusal: 1 when the edit clashes with what the archive holds
  // (an id that exists already, or one that does not), 2 when an argument or an input file cannot
  // be used, and 0 for a dry run of an edit that would succeed.
  const struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"put", archive.string(), "0x33000001", file.string()}, 1},  // exists, no --replace
      {{"put", archive.string(), "0x33000001", bad_json.string(), "--json", "--replace"}, 2},
      {{"put", archive.string(), "0x33000001", other_id.string(), "--json", "--replace"}, 2},
      {{"put", archive.string(), "0x33000009", huge.string()}, 2},
      {{"put", archive.string(), "0x33000009", (dir.path() / "missing").string()}, 2},
      {{"put", archive.string(), "0xZZ", file.string()}, 2},
      {{"put", archive.string(), "0x33000009", file.string(), "--level", "10"}, 2},
      {{"put", (dir.path() / "missing.dat").string(), "0x33000009", file.string()}, 2},
      {{"put", archive.string(), "0x33000009", file.string(), "--dry-run"}, 0},
      {{"rm", archive.string(), "0x33000001", "0x33000002"}, 1},  // one unknown: nothing removed
      {{"rm", archive.string(), "0x33000001", "--dry-run"}, 0},
      {{"rm", archive.string(), "nope"}, 2},
  };
  // Taken once, after the setup put and before the first case. A case that wrote something would
  // therefore make the later ones fail too, and the first failing trace names the culprit.
  const Bytes before = read_file(archive);
  for (const Case& c : cases) {
    // args[1] is the archive's path, the same in nearly all cases, so the trace shows the
    // subcommand, the id and the last argument instead.
    SCOPED_TRACE(c.args[0] + " " + c.args[2] + " " + c.args.back());
    const ToolRun run = run_tool(c.args);
    EXPECT_EQ(run.status, c.status) << shown(run);
    if (c.status != 0) expect_one_error_line(run);
    if (c.status == 0) {
      EXPECT_TRUE(run.out.starts_with("would ")) << run.out;
    }
    EXPECT_EQ(read_file(archive), before);
  }
}

// ---------------------------------------------------------------- the edit loops

// dump --json, edit a float, put --json: cat gives exactly the bytes of the
// script with that float changed (made here by the library's own encoder).
TEST(TarnwickEditLoop, DumpEditPutCatGivesTheEditedBytes) {
  using tarnwick_dat::file_type::physics_script::PhysicsScript;
  const TempDir dir;
  const fs::path archive = dir.path() / "copy.dat";
  // put changes an archive in place, and the reference archive is shared by other tests, so the
  // edit is made on a copy.
  fs::copy_file(REFERENCE, archive);
  constexpr std::uint32_t MOON = 0x330007DB;
  ToolRun run = run_tool({"dump", archive.string(), hex_id(MOON), "--json"});
  ASSERT_EQ(run.status, 0) << shown(run);
  nlohmann::json script = nlohmann::json::parse(run.out);
  // 0.125 is a power of two and has an exact binary value, so writing it as decimal text and
  // reading it back loses nothing. With a value such as 0.1, rounding on the way could make the
  // two encodings differ.
  script["entries"][1]["time"] = 0.125;
  // The string that dump returns is a temporary; it lives until the end of this statement, so the
  // span over it stays valid while the file is written.
  const fs::path edited = dir.write("edited.json", as_bytes(script.dump(1)));

  const auto original = DatDatabase::open(REFERENCE)->get_file(MOON);
  ASSERT_TRUE(original.has_value());
  auto expected = PhysicsScript::unpack(*original);
  ASSERT_TRUE(expected.has_value());
  expected->entries[1].time = 0.125;
  const Bytes expected_bytes = expected->pack().value();
  // Guards the test itself: if the script already had 0.125 at this place, the comparison below
  // would pass without any edit having been made.
  ASSERT_NE(expected_bytes, *original);

  run = run_tool({"put", archive.string(), hex_id(MOON), edited.string(), "--json", "--replace"});
  ASSERT_EQ(run.status, 0) << shown(run);
  run = run_tool({"cat", archive.string(), hex_id(MOON)});
  ASSERT_EQ(run.status, 0) << shown(run);
  // Standard output was captured in a std::string, which keeps zero bytes, so binary content
  // arrives whole and is turned into Bytes just for the comparison.
  EXPECT_EQ(Bytes(as_bytes(run.out).begin(), as_bytes(run.out).end()), expected_bytes);
  // Every other entry is as it was.
  const auto copy = DatDatabase::open(archive);
  const auto ref = DatDatabase::open(REFERENCE);
  ASSERT_TRUE(copy && ref);
  // Equal counts, together with finding every reference id in the copy, show that no entry was
  // added or lost. The loop skips the edited id because its content was checked through cat above.
  ASSERT_EQ(copy->entries().size(), ref->entries().size());
  for (const auto& e : ref->entries()) {
    if (e.id == MOON) continue;
    ASSERT_EQ(copy->get_file(e.id).value(), ref->get_file(e.id).value()) << hex_id(e.id);
  }
  expect_verify_clean(archive);
}

// extract --all, then add-dir into a new archive: the same listing and every
// content the same.
TEST(TarnwickEditLoop, ExtractThenAddDirIntoANewArchiveGivesTheSameFiles) {
  const TempDir dir;
  const fs::path out = dir.path() / "files";
  ToolRun run = run_tool({"extract", REFERENCE.string(), "-o", out.string(), "--all", "-q"});
  ASSERT_EQ(run.status, 0) << shown(run);
  const fs::path archive = dir.path() / "new.dat";
  ASSERT_EQ(run_tool({"new", archive.string(), "--like", REFERENCE.string()}).status, 0);
  run = run_tool({"add-dir", archive.string(), out.string(), "--dry-run"});
  ASSERT_EQ(run.status, 0) << shown(run);
  // The count belongs to the reference archive: it is the number of files extract wrote, and has
  // to be updated if that archive is ever exchanged.
  EXPECT_TRUE(run.out.ends_with("would add 6834 and replace 0 files\n")) << run.out.substr(run.out.size() - 200);
  // 400 bytes are the header area alone, with no block behind it, so this size shows that the dry
  // run added nothing.
  EXPECT_EQ(read_file(archive).size(), 400u);
  // The empty path gives the tool /dev/null as standard input; it is passed here to reach the
  // third parameter, since thousands of files need more than the default 60 seconds.
  run = run_tool({"add-dir", archive.string(), out.string()}, {}, std::chrono::seconds(240));
  ASSERT_EQ(run.status, 0) << shown(run);

  // The content loop below walks the reference's ids, so an entry that exists just in the new
  // archive would escape it; comparing the listings catches that.
  EXPECT_EQ(run_tool({"ls", archive.string()}).out, run_tool({"ls", REFERENCE.string()}).out);
  const auto copy = DatDatabase::open(archive);
  const auto ref = DatDatabase::open(REFERENCE);
  ASSERT_TRUE(copy && ref);
  for (const auto& e : ref->entries()) ASSERT_EQ(copy->get_file(e.id).value(), ref->get_file(e.id).value()) << hex_id(e.id);
  expect_verify_clean(archive);
  if (diff_available()) {
    // --content makes diff pass over entries that differ in their fields alone, as the version
    // change in the diff test shows. Status 0 with empty output means that no difference was
    // found.
    run = run_tool({"diff", REFERENCE.string(), archive.string(), "--content"});
    EXPECT_EQ(run.status, 0) << shown(run);
    EXPECT_EQ(run.out, "");
  }
}

TEST(TarnwickAddDir, RefusesALayoutExtractDoesNotWriteAndExistingIdsWithoutReplace) {
  const TempDir dir;
  const fs::path archive = dir.path() / "a.dat";
  ASSERT_EQ(run_tool({"new", archive.string()}).status, 0);
  const fs::path files = dir.path() / "files";
  // The layout add-dir accepts is a directory named after the first two hex digits of the id,
  // holding files named by all eight digits, as in 33/33000001.bin.
  fs::create_directories(files / "33");
  dir.write("files/33/33000001.bin", bytes_of("one"));
  ASSERT_EQ(run_tool({"add-dir", archive.string(), files.string()}).status, 0);
  const Bytes before = read_file(archive);

  ToolRun run = run_tool({"add-dir", archive.string(), files.string()});
  EXPECT_EQ(run.status, 1);
  expect_one_error_line(run);
  EXPECT_EQ(read_file(archive), before);

  // The strays are an id in the wrong directory, a name one digit short, a name that is no id, and
  // a file outside the two-digit directories. --replace is given so that the existing 0x33000001
  // cannot be the reason for the refusal, which would be status 1 and not 2.
  for (const char* stray : {"files/33/34000001.bin", "files/33/3300001.bin", "files/33/notes.txt", "files/x"}) {
    SCOPED_TRACE(stray);
    const fs::path path = dir.write(stray, bytes_of("stray"));
    run = run_tool({"add-dir", archive.string(), files.string(), "--replace"});
    EXPECT_EQ(run.status, 2) << shown(run);
    expect_one_error_line(run);
    EXPECT_EQ(read_file(archive), before);
    // Each stray is removed again so that the next round tests one fault at a time and the final
    // run finds a layout it accepts.
    fs::remove(path);
  }
  // One run now has both to replace 0x33000001 and to add 0x33000002, which shows that --replace
  // also lets new ids in.
  dir.write("files/33/33000002.bin", bytes_of("two"));
  run = run_tool({"add-dir", archive.string(), files.string(), "--replace"});
  ASSERT_EQ(run.status, 0) << shown(run);
  expect_archive_holds(archive, {{0x33000001, bytes_of("one")}, {0x33000002, bytes_of("two")}});
}

}  // namespace
}  // namespace tarnwick_test

namespace tarnwick_test {
namespace {

namespace fs = std::filesystem;
using tarnwick_dat::DatDatabase;
using tarnwick_dat::DatFileEntry;
using tarnwick_tools::ArchiveImage;

// ---------------------------------------------------------------- verify and repair

nlohmann::json verify_json(const fs::path& archive, int expected_status) {
  // Runs verify and hands back its parsed report, after checking that the six byte categories add
  // up to the file's length. Each test that goes through here thus also checks that verify counts
  // every byte once: a block counted twice or left out breaks the sum. Output that is not JSON
  // makes the parse throw, which fails the calling test.
  const ToolRun run = run_tool({"verify", archive.string(), "--json"});
  EXPECT_EQ(run.status, expected_status) << shown(run);
  nlohmann::json j = nlohmann::json::parse(run.out);
  const auto& b = j["bytes"];
  EXPECT_EQ(b["header"].get<std::uint64_t>() + b["directory"].get<std::uint64_t>() +
                b["content"].get<std::uint64_t>() + b["free"].get<std::uint64_t>() +
                b["unreachable"].get<std::uint64_t>() + b["shared"].get<std::uint64_t>(),
            j["length"].get<std::uint64_t>())
      << j.dump();
  return j;
}

TEST(TarnwickVerify, TheReferenceArchiveIsSoundAndEveryByteAccountedFor) {
  const nlohmann::json j = verify_json(REFERENCE, 0);
  EXPECT_TRUE(j["sound"].get<bool>());
  EXPECT_EQ(j["entries"].get<std::size_t>(), DatDatabase::open(REFERENCE)->entries().size());
  EXPECT_EQ(j["bytes"]["unreachable"].get<std::uint64_t>(), 0u);
  const ToolRun text = run_tool({"verify", REFERENCE.string()});
  EXPECT_EQ(text.status, 0);
  // The verdict is the last line of the text form. The leading line feed in the pattern keeps an
  // ending such as "unsound" from matching.
  EXPECT_TRUE(text.out.ends_with("\nsound\n")) << text.out;
}

// Blocks of a scattered archive: every content block counted once, at the
// block size, whatever order the chains take through the file.
TEST(TarnwickVerify, ContentBytesAreTheChainsBlocksInAScatteredArchive) {
  tarnwick_tools::ArchiveOptions options;
  options.block_size = 64;
  options.scatter_seed = 3;
  tarnwick_tools::ArchiveBuilder builder(options);
  std::uint64_t blocks = 0;
  for (std::uint32_t k = 0; k < 40; ++k) {
    const Bytes content(5 + k * 37, static_cast<std::byte>(k));
    // A 64-byte block carries 60 bytes of content after its 4-byte link, so the block count is the
    // size divided by 60, rounded up: 5 bytes take (5 + 59) / 60 = 1 block, 79 bytes take 138 / 60
    // = 2, and the largest file, 1448 bytes, takes 25.
    blocks += (content.size() + 59) / 60;
    builder.add_file(0x06000000 + k, content);
  }
  const TempDir dir;
  const fs::path archive = dir.write("a.dat", builder.build());
  const nlohmann::json j = verify_json(archive, 0);
  // Whole blocks are counted, links and padding included, so the 5-byte file contributes 64 bytes.
  EXPECT_EQ(j["bytes"]["content"].get<std::uint64_t>(), blocks * 64);
  EXPECT_EQ(j["entries"].get<int>(), 40);
}

// One archive image with what verify and repair should make of it. An empty `problem` marks a
// sound archive, for which verify must exit 0. `repairable` is false just where entries share
// blocks; the repair test also uses it, negated, as the expected value of verify's "overlapping"
// flag.
struct Unsound {
  std::string name;
  Bytes image;
  std::string problem;  // a piece of the problem line verify writes
  bool repairable;
};

// Hand-built archives with one fault each.
std::vector<Unsound> unsound_archives() {
  using tarnwick_tools::NodeImage;
  using tarnwick_tools::entry;
  std::vector<Unsound> out;
  // 66 bytes: 60 fill the first block and 6 go into a second one. The cases below rely on this
  // chain having two blocks.
  const Bytes a = bytes_of("the first file, long enough for two blocks of sixty bytes each....");
  const Bytes b = bytes_of("second");
  {
    ArchiveImage img(64);
    const std::uint32_t chain = img.add_chain(a);
    NodeImage node;
    // The first entry's 66 bytes cover both blocks of the chain. The second entry starts at chain
    // + 64, the second of them, so that block belongs to two entries.
    node.entries = {entry(0x06000001, chain, static_cast<std::uint32_t>(a.size())),
                    entry(0x06000002, chain + 64, 10)};
    img.header.root_offset = img.add_chain(node.bytes());
    // This case has to stay first in the list, because the compact test for shared blocks takes it
    // with front().
    out.push_back({"entries sharing a block", img.finish(), "is also the content of 0x06000001", false});
  }
  // Builds the same archive each time, two entries and three free blocks, and varies three things:
  // the count in the header, where the second free block links to, and which block the header
  // names as the tail. Calling it with (3, false, true) gives a list without a fault.
  const auto with_free_list = [&](std::uint32_t count, bool link_to_content, bool tail_right) {
    ArchiveImage img(64);
    const std::uint32_t ca = img.add_chain(a);
    const std::uint32_t cb = img.add_chain(b);
    const auto free = img.allocate(3);
    img.put_u32(free[0], free[1]);
    // With `link_to_content` the list runs free[0], free[1] and then into the first entry's chain,
    // so its third block is content, although the count of 3 still looks right.
    img.put_u32(free[1], link_to_content ? ca : free[2]);
    NodeImage node;
    node.entries = {entry(0x06000001, ca, static_cast<std::uint32_t>(a.size())), entry(0x06000002, cb, 6)};
    img.header.root_offset = img.add_chain(node.bytes());
    img.header.free_head = free[0];
    img.header.free_tail = tail_right ? free[2] : free[1];
    img.header.free_count = count;
    // The size is read after all chains and free blocks have been added; taken earlier, it would
    // fall short of the image and add a second fault.
    img.header.file_size = static_cast<std::uint32_t>(img.size());
    return img.finish();
  };
  // The faultless list comes first as a control: if it were reported, the fault would lie in how
  // these images are built. The next three each contradict the three real blocks: a count of 4, a
  // count of 2, and a tail that names the second block.
  out.push_back({"sound free list", with_free_list(3, false, true), "", true});
  out.push_back({"free count too large", with_free_list(4, false, true), "ends after 3 blocks", true});
  out.push_back({"free count too small", with_free_list(2, false, true), "goes on past free_count", true});
  out.push_back({"free tail wrong", with_free_list(3, false, false), "not free_tail", true});
  out.push_back({"free list into content", with_free_list(3, true, true), "is also the content of", true});
  {
    ArchiveImage img(64);
    const std::uint32_t ca = img.add_chain(a);
    NodeImage node;
    // Both sizes are 6, so each entry needs a single block and the two use separate blocks of the
    // chain. Unlike in the first case nothing is shared, and the order of the ids is the one
    // fault.
    node.entries = {entry(0x06000002, ca, 6), entry(0x06000001, ca + 64, 6)};
    img.header.root_offset = img.add_chain(node.bytes());
    out.push_back({"ids out of order", img.finish(), "out of order", true});
  }
  {
    // The root holds id 7, with inner node 5 and its leaf 1 on the left and leaf 9 on the right,
    // so the leaves lie at depths 2 and 1 while the ids are still in order. Children are added
    // before their parents because a parent stores their offsets.
    ArchiveImage img(64);
    NodeImage deep_leaf;
    deep_leaf.entries = {entry(0x06000001)};
    NodeImage inner;
    inner.entries = {entry(0x06000005)};
    inner.branches[0] = img.add_chain(deep_leaf.bytes());
    NodeImage shallow_leaf;
    shallow_leaf.entries = {entry(0x06000009)};
    NodeImage root;
    root.entries = {entry(0x06000007)};
    root.branches[0] = img.add_chain(inner.bytes());
    root.branches[1] = img.add_chain(shallow_leaf.bytes());
    img.header.root_offset = img.add_chain(root.bytes());
    out.push_back({"leaves at two depths", img.finish(), "all leaves are at one depth", true});
  }
  return out;
}

TEST(TarnwickVerifyRepair, EachFaultIsReportedAndRepairedOrRefused) {
  const TempDir dir;
  for (const Unsound& c : unsound_archives()) {
    SCOPED_TRACE(c.name);
    const fs::path archive = dir.write("a.dat", c.image);
    // The model holds what the library could read before the repair. An entry whose content cannot
    // be read stays out of it, and so would have to be gone from the repaired archive.
    std::map<std::uint32_t, Bytes> model;
    if (const auto before = DatDatabase::open(archive))  // closed before repair: a reader keeps blocks from reuse
      for (const auto& e : before->entries())
        if (auto content = before->get_file(e.id)) model[e.id] = *content;
    ToolRun run = run_tool({"verify", archive.string()});
    if (c.problem.empty()) {
      EXPECT_EQ(run.status, 0) << shown(run);
    } else {
      EXPECT_EQ(run.status, 1) << shown(run);
      EXPECT_NE(run.out.find(c.problem), std::string::npos) << run.out;
    }
    EXPECT_EQ(run.err, "");
    const nlohmann::json j = verify_json(archive, c.problem.empty() ? 0 : 1);
    // The flag concerns entries that share blocks with each other. A free list that runs into
    // content does not set it: that case is expected to be repairable, so the flag must be false
    // there.
    EXPECT_EQ(j["overlapping"].get<bool>(), !c.repairable);

    // The dry run has to foretell the status of the real repair, and it runs first, while the
    // fault is still in the file.
    run = run_tool({"repair", archive.string(), "--dry-run"});
    EXPECT_EQ(run.status, c.repairable ? 0 : 1) << shown(run);
    EXPECT_EQ(read_file(archive), c.image);
    run = run_tool({"repair", archive.string()});
    if (!c.repairable) {
      EXPECT_EQ(run.status, 1) << shown(run);
      expect_one_error_line(run);
      EXPECT_EQ(read_file(archive), c.image);
      continue;
    }
    ASSERT_EQ(run.status, 0) << shown(run);
    expect_verify_clean(archive);
    const nlohmann::json after = verify_json(archive, 0);
    // Checked separately from the clean verify, since an archive can pass verify and still have
    // unreachable bytes.
    EXPECT_EQ(after["bytes"]["unreachable"].get<std::uint64_t>(), 0u);
    expect_archive_holds(archive, model);
  }
}

}  // namespace
}  // namespace tarnwick_test

extern char** environ;

namespace tarnwick_test {
namespace {

namespace fs = std::filesystem;
using tarnwick_dat::DatDatabase;

// An archive of `files` entries of mixed sizes, some compressed, with a
// third of them then removed by the tool so that it holds free space.
fs::path archive_with_gaps(const TempDir& dir, const std::string& name, std::uint32_t files) {
  tarnwick_tools::ArchiveBuilder builder;
  tarnwick_tools::Rng rng(5);
  for (std::uint32_t k = 0; k < files; ++k) {
    Bytes content(rng.below(5000));
    // The alphabet is drawn anew for each byte, so the text leans on three letters with others
    // mixed in and compresses in part.
    for (auto& b : content) b = static_cast<std::byte>('a' + rng.below(rng.chance(500) ? 3 : 26));
    builder.add_file(0x0A000000 + k, content, k % 3 == 0, 1000 + k, k % 4);
  }
  const fs::path archive = dir.write(name, builder.build());
  std::vector<std::string> rm{"rm", archive.string()};
  // Removes k = 1, 4, 7 and so on: 100 of 300 files. The files added with k % 3 == 0 all stay, so
  // the archive keeps those that were asked to be compressed.
  for (std::uint32_t k = 1; k < files; k += 3) rm.push_back(hex_id(0x0A000000 + k));
  // A fatal ASSERT needs a function that returns void, so a failed removal is recorded here and
  // the path is returned all the same.
  EXPECT_EQ(run_tool(rm).status, 0);
  return archive;
}

std::map<std::uint32_t, Bytes> contents_of(const fs::path& archive) {
  std::map<std::uint32_t, Bytes> out;
  // The database is closed when the function returns, so no reader is left open on the archive
  // while the tool later changes it.
  const auto db = DatDatabase::open(archive);
  EXPECT_TRUE(db.has_value());
  if (db)
    for (const auto& e : db->entries()) out[e.id] = db->get_file(e.id).value();
  return out;
}

TEST(TarnwickCompact, KeepsEveryContentAndLeavesNoFreeOrUnreachableBlock) {
  const TempDir dir;
  const fs::path archive = archive_with_gaps(dir, "a.dat", 300);
  const auto before = contents_of(archive);
  std::vector<tarnwick_dat::DatFileEntry> old;
  if (const auto db = DatDatabase::open(archive)) old.assign(db->entries().begin(), db->entries().end());
  // Makes sure there is something to reclaim; without it, the zeros checked after compacting would
  // prove nothing.
  EXPECT_GT(verify_json(archive, 0)["bytes"]["unreachable"].get<std::uint64_t>() +
                verify_json(archive, 0)["bytes"]["free"].get<std::uint64_t>(),
            0u);

  // The separate output has to come first, because compacting in place changes the source. Both
  // ways must then give the same bytes.
  const fs::path out = dir.path() / "out.dat";
  ToolRun run = run_tool({"compact", archive.string(), "-o", out.string()});
  ASSERT_EQ(run.status, 0) << shown(run);
  run = run_tool({"compact", archive.string(), "-o", out.string()});  // never replaces a file
  EXPECT_EQ(run.status, 2);
  expect_one_error_line(run);
  run = run_tool({"compact", archive.string()});
  ASSERT_EQ(run.status, 0) << shown(run);
  EXPECT_EQ(read_file(archive), read_file(out));
  for (const fs::path& p : {archive, out}) {
    expect_archive_holds(p, before);
    const nlohmann::json j = verify_json(p, 0);
    EXPECT_EQ(j["bytes"]["free"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(j["bytes"]["unreachable"].get<std::uint64_t>(), 0u);
  }
  // Timestamps, versions and flags kept.
  const auto db = DatDatabase::open(archive);
  // Entries are paired by position, which works because both lists are in id order and
  // expect_archive_holds has compared the ids.
  for (std::size_t k = 0; k < old.size(); ++k) {
    const auto& e = db->entries()[k];
    EXPECT_EQ(e.timestamp, old[k].timestamp);
    EXPECT_EQ(e.version, old[k].version);
    EXPECT_EQ(e.bit_flags, old[k].bit_flags);
  }
  run = run_tool({"diff", out.string(), archive.string()});
  EXPECT_EQ(run.status, 0) << shown(run);
  // compact's work files have names that begin with a dot; after a finished run none may remain
  // beside the archives.
  for (const auto& item : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(item.path().filename().string().starts_with(".")) << item.path();
}

// The compacted file read from its bytes alone: the header names no free
// block, every directory leaf lies at one depth and every node below the root
// holds at least 30 entries, each chain's blocks follow one another (each
// block's link is the next block, the last's 0), and the header area, the
// nodes and the chains together cover the file without a gap. Every entry's
// stored bytes, flags, timestamp and version are the source's.
void expect_compact_shape(const fs::path& source, const fs::path& compacted) {
  const Bytes file = read_file(compacted);
  // Reads four bytes with the lowest first, so 40 00 00 00 gives 64. A position past the end
  // records a failure and yields 0, so a damaged offset does not lead to a read outside the
  // buffer.
  const auto u32 = [&file](std::uint64_t at) {
    EXPECT_LE(at + 4, file.size());
    if (at + 4 > file.size()) return std::uint32_t{0};
    std::uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = v << 8 | static_cast<std::uint32_t>(file[at + static_cast<std::uint64_t>(k)]);
    return v;
  };
  const std::uint32_t bs = u32(320 + 4);
  // Needed before anything below: a block size of 0 would divide by zero, and one of 4 or less
  // would leave no payload, so the chain walk could not advance.
  ASSERT_GT(bs, 4u);
  EXPECT_EQ(u32(320 + 8), file.size());  // file_size
  EXPECT_EQ(u32(320 + 20), 0u);          // free_head
  EXPECT_EQ(u32(320 + 24), 0u);          // free_tail
  EXPECT_EQ(u32(320 + 28), 0u);          // free_count
  // The header area is 400 bytes, and blocks begin at the next multiple of the block size: for 64
  // that is (400 + 63) / 64 * 64 = 448.
  const std::uint64_t first_block = (400 + bs - 1) / bs * bs;
  std::uint64_t covered = first_block;
  // A chain of `size` bytes: consecutive blocks; returns its payload.
  const auto chain = [&](std::uint32_t at, std::uint64_t size) {
    Bytes out;
    for (std::uint64_t block = at;; block += bs) {
      const std::uint64_t take = std::min<std::uint64_t>(size - out.size(), bs - 4);
      const std::uint32_t link = u32(block);
      EXPECT_EQ(link, out.size() + take < size ? block + bs : 0) << "block " << block;
      EXPECT_LE(block + bs, file.size());
      // Stops at the end of the file with a payload that is too short, which the callers'
      // comparisons then report.
      if (block + 4 + take > file.size()) return out;
      out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(block + 4),
                 file.begin() + static_cast<std::ptrdiff_t>(block + 4 + take));
      covered += bs;
      if (out.size() == size) return out;
    }
  };
  struct Node {
    std::uint32_t offset;
    std::uint32_t depth;
  };
  // A stack of nodes still to visit. The order of the visits does not matter, because the entries
  // are sorted by id afterwards; the depth is carried along for the leaf check.
  std::vector<Node> pending;
  if (u32(320 + 32) != 0) pending.push_back({u32(320 + 32), 0});
  std::optional<std::uint32_t> leaf_depth;
  std::vector<std::array<std::uint32_t, 6>> entries;
  while (!pending.empty()) {
    const Node n = pending.back();
    pending.pop_back();
    // A node is 1716 bytes: 62 branch offsets of 4 bytes (248), the entry count (4) and 61 entries
    // of 24 bytes (1464).
    const Bytes node = chain(n.offset, 1716);
    ASSERT_EQ(node.size(), 1716u);
    const auto at = [&node](std::size_t k) {
      std::uint32_t v = 0;
      for (int b = 3; b >= 0; --b) v = v << 8 | static_cast<std::uint32_t>(node[k + static_cast<std::size_t>(b)]);
      return v;
    };
    const std::uint32_t count = at(248);
    // Also the bounds check for the reads below, as `at` has none: with 61 entries the last field
    // starts at 272 + 24 * 60 = 1712 and ends exactly at the node's end.
    ASSERT_LE(count, 61u);
    // The root is exempt, since a small archive may have too few entries to fill it.
    if (n.depth > 0) {
      EXPECT_GE(count, 30u) << "node at " << n.offset;
    }
    for (std::uint32_t k = 0; k < count; ++k)
      entries.push_back({at(252 + 24 * k), at(256 + 24 * k), at(260 + 24 * k), at(264 + 24 * k), at(268 + 24 * k),
                         at(272 + 24 * k)});
    // A first branch of 0 marks a leaf. The first leaf met sets the depth that all later ones must
    // share.
    if (at(0) == 0) {
      if (!leaf_depth) leaf_depth = n.depth;
      EXPECT_EQ(n.depth, *leaf_depth) << "a leaf at another depth";
      continue;
    }
    // An inner node with `count` entries has count + 1 children: one before each entry and one
    // after the last.
    for (std::uint32_t k = 0; k <= count; ++k) pending.push_back({at(4 * k), n.depth + 1});
  }
  const auto db = DatDatabase::open(source);
  ASSERT_TRUE(db.has_value());
  ASSERT_EQ(entries.size(), db->entries().size());
  // Element 1 is the id. The tree walk collected the entries in another order than the library's
  // ascending one, and the loop below pairs them by position.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a[1] < b[1]; });
  for (std::size_t k = 0; k < entries.size(); ++k) {
    // The names follow the order of the six fields in a stored entry. The offset is used to find
    // the chain but is not compared, since compacting moves the chains.
    const auto& [flags, id, offset, size, timestamp, version] = entries[k];
    const tarnwick_dat::DatFileEntry& was = db->entries()[k];
    ASSERT_EQ(id, was.id);
    EXPECT_EQ(flags, was.bit_flags);
    EXPECT_EQ(size, was.size);
    EXPECT_EQ(timestamp, was.timestamp);
    EXPECT_EQ(version, was.version);
    // An entry without content owns no block, and asking `chain` for 0 bytes would wrongly count
    // one.
    if (size > 0) {
      // Compares the bytes as stored, so a compressed entry must be carried over as it is. The
      // call also adds the chain's blocks to `covered` and therefore has to precede the final
      // check.
      EXPECT_EQ(chain(offset, size), db->read_file_data(was.offset, was.size).value()) << hex_id(id);
    }
  }
  EXPECT_EQ(covered, file.size()) << "bytes no chain or node covers";
}

TEST(TarnwickCompact, ChainsAreContiguousTheTreeBalancedAndNothingFree) {
  const TempDir dir;
  tarnwick_tools::ArchiveOptions scattered;
  scattered.block_size = 64;
  scattered.scatter_seed = 7;
  scattered.max_entries_per_node = 3;  // a deep, thin tree
  tarnwick_tools::ArchiveBuilder builder(scattered);
  // Every ninth file is empty and the others have 1 to 300 bytes: for k = 50 it is 1 + 350 % 300 =
  // 51. At 60 bytes per block that makes chains of one to five blocks.
  for (std::uint32_t k = 0; k < 400; ++k)
    builder.add_file(0x06000000 + 3 * k, Bytes(k % 9 == 0 ? 0 : 1 + k * 7 % 300, static_cast<std::byte>(k)),
                     k % 2 == 0, k, k % 5);
  // The three sources cover different starting points: free space left by removals, scattered
  // chains under a tree with three entries per node, and the reference archive. Output goes to a
  // new file, so the reference is not written to.
  const std::vector<fs::path> sources{archive_with_gaps(dir, "gaps.dat", 300), dir.write("thin.dat", builder.build()),
                                      REFERENCE};
  for (const fs::path& source : sources) {
    SCOPED_TRACE(source.filename().string());
    const fs::path out = dir.path() / ("compact-" + source.filename().string());
    const ToolRun run = run_tool({"compact", source.string(), "-o", out.string()});
    ASSERT_EQ(run.status, 0) << shown(run);
    expect_compact_shape(source, out);
    expect_verify_clean(out);
    // --stored has diff compare the entries' stored form, the same thing expect_compact_shape
    // checked from the raw bytes, this time through the tool.
    const ToolRun diff = run_tool({"diff", source.string(), out.string(), "--stored"});
    EXPECT_EQ(diff.status, 0) << shown(diff);
    EXPECT_EQ(diff.out, "");
  }
}

TEST(TarnwickCompact, RefusesAnArchiveWhoseEntriesShareBlocks) {
  const TempDir dir;
  // Copied by value: the vector is a temporary, and a reference to its first element would dangle
  // after this line.
  const Unsound shared = unsound_archives().front();
  const fs::path archive = dir.write("a.dat", shared.image);
  ToolRun run = run_tool({"compact", archive.string()});
  EXPECT_EQ(run.status, 1) << shown(run);
  expect_one_error_line(run);
  EXPECT_EQ(read_file(archive), shared.image);
  run = run_tool({"compact", archive.string(), "--dry-run"});
  EXPECT_EQ(read_file(archive), shared.image);
  // In place, the writer lock is taken before the archive is read; another
  // writer holding it still leaves the shared blocks to be what is reported.
  const auto lock = tarnwick_dat::WriterLock::take(archive);
  ASSERT_TRUE(lock.has_value()) << lock.error().debug();
  // `lock` stays held until the test ends, so this run meets both obstacles, the held lock and the
  // shared blocks; the error text tells which one was reported.
  run = run_tool({"compact", archive.string()});
  EXPECT_EQ(run.status, 1) << shown(run);
  expect_one_error_line(run);
  EXPECT_NE(run.err.find("entries share blocks"), std::string::npos) << run.err;
  EXPECT_EQ(read_file(archive), shared.image);
}

// In place, compact waits for no writer: one holding the archive makes it a
// one-line refusal, and the archive stays as it was.
TEST(TarnwickCompact, InPlaceRefusesWhileAnotherWriterHoldsTheArchive) {
  const TempDir dir;
  const fs::path archive = archive_with_gaps(dir, "a.dat", 30);
  const Bytes before = read_file(archive);
  {
    // Opening the writer takes the archive's lock, and the end of this block releases it. The same
    // command after the block must then succeed, which shows that the lock was the reason for the
    // refusal.
    auto writer = tarnwick_dat::DatWriter::open(archive);
    ASSERT_TRUE(writer.has_value()) << writer.error().debug();
    const ToolRun run = run_tool({"compact", archive.string()});
    EXPECT_EQ(run.status, 1) << shown(run);
    expect_one_error_line(run);
    EXPECT_NE(run.err.find("another writer holds the archive"), std::string::npos) << run.err;
    EXPECT_EQ(read_file(archive), before);
  }
  const ToolRun run = run_tool({"compact", archive.string()});
  EXPECT_EQ(run.status, 0) << shown(run);
  expect_verify_clean(archive);
}

// compact killed at random moments: the name always holds the old archive
// or the new one, each whole.
TEST(TarnwickCompact, KilledAtAnyMomentLeavesTheOldOrTheNewArchive) {
  const TempDir dir;
  const fs::path archive = archive_with_gaps(dir, "a.dat", 1500);
  const auto model = contents_of(archive);
  const Bytes old_bytes = read_file(archive);
  tarnwick_tools::Rng rng(11);
  int old_seen = 0;
  int new_seen = 0;
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string path = archive.string();
    // posix_spawn wants an array of non-const char pointers that ends with a null pointer, hence
    // the casts. `path` has to outlive the array, which points into it.
    std::vector<char*> argv{const_cast<char*>(TARNWICK_TOOL), const_cast<char*>("compact"),
                            const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    // run_tool waits for its child, so it cannot be used here: the test needs the process id to
    // kill the tool partway through.
    ASSERT_EQ(::posix_spawn(&pid, TARNWICK_TOOL, nullptr, nullptr, argv.data(), environ), 0);
    ::usleep(static_cast<useconds_t>(rng.below(250000)));
    ::kill(pid, SIGKILL);
    // Waiting makes sure the child is gone before the archive is read. If it had already finished,
    // the kill has no effect: the process id stays reserved until this wait, so the signal cannot
    // hit another process.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Compacting keeps every content, so one model describes the old archive and the new one
    // alike.
    expect_archive_holds(archive, model);
    (read_file(archive) == old_bytes ? old_seen : new_seen) += 1;
    // A round that ended with the new archive puts the old bytes back, so the next round again has
    // gaps to compact. The file is removed first, so the bytes go into a fresh file.
    if (read_file(archive) != old_bytes) {
      expect_verify_clean(archive);
      fs::remove(archive);
      ASSERT_TRUE(std::ofstream(archive, std::ios::binary)
                      .write(reinterpret_cast<const char*>(old_bytes.data()), static_cast<std::streamsize>(old_bytes.size()))
                      .good());
    }
    // A killed run cannot clean up after itself; its leftover work files are cleared so that they
    // do not pile up from round to round.
    for (const auto& item : fs::directory_iterator(dir.path()))
      if (item.path().filename().string().starts_with(".")) fs::remove(item.path());
  }
  EXPECT_GT(old_seen + new_seen, 0);
}

// ---------------------------------------------------------------- diff

TEST(TarnwickDiff, ListsAddedRemovedAndChangedIdsAsTextAndJsonLines) {
  const TempDir dir;
  const fs::path a = dir.path() / "a.dat";
  ASSERT_EQ(run_tool({"new", a.string()}).status, 0);
  // Every put sets the same timestamp, so that timestamps cannot show up as differences in the
  // output checked below. `extra` goes at the end and carries --replace and the like.
  const auto put = [&](const fs::path& archive, std::uint32_t id, const std::string& text,
                       std::vector<std::string> extra = {}) {
    const fs::path file = dir.write("c", as_bytes(text));
    std::vector<std::string> args{"put", archive.string(), hex_id(id), file.string(), "--timestamp", "5"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_EQ(run_tool(args).status, 0);
  };
  put(a, 0x06000001, "same");
  put(a, 0x06000002, "removed");
  put(a, 0x06000003, "old content");
  put(a, 0x06000004, "same content, new version");
  const fs::path b = dir.path() / "b.dat";
  // b starts as an exact copy, which gives the case without differences: status 0 and no output.
  fs::copy_file(a, b);
  ToolRun run = run_tool({"diff", a.string(), b.string()});
  EXPECT_EQ(run.status, 0) << shown(run);
  EXPECT_EQ(run.out, "");
  ASSERT_EQ(run_tool({"rm", b.string(), "0x06000002"}).status, 0);
  put(b, 0x06000003, "new content!", {"--replace"});
  put(b, 0x06000004, "same content, new version", {"--replace", "--version", "2"});
  put(b, 0x06000005, "added");

  run = run_tool({"diff", a.string(), b.string()});
  EXPECT_EQ(run.status, 1) << shown(run);
  // One line per differing id, in id order, and none for the unchanged 0x06000001. The sizes are
  // the text lengths: "removed" is 7 bytes, and "old content" gives way to "new content!", 11 to
  // 12. The entry with a new version and the same text mentions its version alone.
  EXPECT_EQ(run.out,
            "- 0x06000002  7 bytes\n"
            "M 0x06000003  content 11 -> 12 bytes\n"
            "M 0x06000004  version 0 -> 2\n"
            "+ 0x06000005  5 bytes\n");
  run = run_tool({"diff", a.string(), b.string(), "--json"});
  EXPECT_EQ(run.status, 1);
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 4u);
  // Comparing parsed values makes the order of keys and the spacing irrelevant. Index 2 is the
  // third differing id, 0x06000004.
  EXPECT_EQ(nlohmann::json::parse(lines[2]),
            nlohmann::json::parse(R"({"id":"0x06000004","change":"changed","version":{"from":0,"to":2}})"));
  run = run_tool({"diff", a.string(), b.string(), "--content"});
  // Three lines and not four: with --content the entry that differs just in its version drops out.
  EXPECT_EQ(lines_of(run.out).size(), 3u) << run.out;
  run = run_tool({"diff", a.string(), (dir.path() / "missing").string()});
  EXPECT_EQ(run.status, 2);
  expect_one_error_line(run);
}

// ---------------------------------------------------------------- hostile archives

// Every new subcommand ends on every hostile archive, by itself, with status
// 0, 1 or 2 and only "tarnwick: " lines on standard error; the writing ones
// either leave the archive as it was or leave it sound.
TEST(TarnwickEditBadInput, EveryEditingSubcommandEndsOnHostileArchives) {
  const TempDir dir;
  const fs::path content = dir.write("content", bytes_of("content"));
  const fs::path files = dir.path() / "files";
  fs::create_directories(files / "06");
  dir.write("files/06/06000009.bin", bytes_of("nine"));
  for (tarnwick_tools::HostileArchive& hostile : tarnwick_tools::hostile_archives()) {
    const fs::path archive = dir.path() / "hostile.dat";
    const tarnwick_tools::ArchiveFile file = hostile.build();
    // Writes the image again from memory. It runs before the first command and after each one, so
    // a command that changed the archive does not affect the next.
    const auto fresh = [&] { tarnwick_tools::write_archive_file(file, archive); };
    fresh();
    // The report is searched as text and not parsed, because verify may end without writing JSON
    // for an archive it cannot open; the flag is then false where a parse would throw.
    const bool overlapping = run_tool({"verify", archive.string(), "--json"}, {}, std::chrono::seconds(20))
                                 .out.contains("\"overlapping\":true");
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"verify", archive.string()},
          {"verify", archive.string(), "--json"},
          {"diff", archive.string(), archive.string()},
          {"put", archive.string(), "0x06000009", content.string(), "--replace"},
          {"put", archive.string(), "0x06000009", content.string(), "--replace", "--dry-run"},
          {"rm", archive.string(), "0x33000001"},
          {"add-dir", archive.string(), files.string(), "--replace"},
          {"repair", archive.string()},
          {"compact", archive.string(), "-o", (dir.path() / "out.dat").string()}}) {
      SCOPED_TRACE(hostile.name + ": " + command[0] + " " + command.back());
      // Generous for the sanitizer build, where the slowest command of the
      // table (repairing the deepest tree) takes a few seconds; a hang ends here.
      const ToolRun run = run_tool(command, {}, std::chrono::seconds(30));
      EXPECT_FALSE(run.timed_out);
      EXPECT_TRUE(run.status == 0 || run.status == 1 || run.status == 2) << shown(run);
      for (const std::string& line : lines_of(run.err)) EXPECT_TRUE(line.starts_with("tarnwick: ")) << line;
      // verify and diff are exempt because a nonzero status there can be a finding written to
      // standard output, not an error.
      if (run.status != 0 && command[0] != "verify" && command[0] != "diff") expect_one_error_line(run);
      const bool writes = command[0] != "verify" && command[0] != "diff" && command.back() != "--dry-run";
      // Where entries share blocks, the archive must stay the same even if the command reports
      // success. For compact this compares the source, since its output goes to out.dat.
      if (writes && (overlapping || run.status != 0)) {
        // Unchanged: the length, and the bytes before any sparse tail.
        EXPECT_EQ(fs::file_size(archive), file.length == 0 ? file.bytes.size() : file.length);
        // A nonzero length marks an image with a sparse tail, which is compared by size; read_file
        // would load all of it into memory.
        if (file.length == 0) {
          EXPECT_EQ(read_file(archive), file.bytes);
        }
      }
      // A command that reported success has to leave a sound archive, also when it started from a
      // damaged one. compact's result is in out.dat, the others' in the archive itself.
      if (writes && run.status == 0) expect_verify_clean(command[0] == "compact" ? dir.path() / "out.dat" : archive);
      // compact refuses an output name that exists, so the file must be gone before the next
      // archive's turn. Removing a file that is not there is no error.
      fs::remove(dir.path() / "out.dat");
      fresh();
    }
  }
}

}  // namespace
}  // namespace tarnwick_test

namespace tarnwick_test {
namespace {

TEST(TarnwickInfo, AddsUsedFreeAndUnreachableBytes) {
  const TempDir dir;
  const std::filesystem::path archive = dir.path() / "a.dat";
  ASSERT_EQ(run_tool({"new", archive.string(), "--block-size", "64"}).status, 0);
  const std::filesystem::path file = dir.write("c", Bytes(500, std::byte{'x'}));
  // --store keeps the 500 equal bytes uncompressed; compressed they would shrink to very little,
  // and the removal would free too few bytes for the last check.
  ASSERT_EQ(run_tool({"put", archive.string(), "0x06000001", file.string(), "--store"}).status, 0);
  ASSERT_EQ(run_tool({"rm", archive.string(), "0x06000001"}).status, 0);
  const nlohmann::json j = verify_json(archive, 0);
  const ToolRun run = run_tool({"info", archive.string()});
  ASSERT_EQ(run.status, 0) << shown(run);
  const auto& b = j["bytes"];
  // The used bytes that info prints are the sum of four of verify's categories; free and
  // unreachable bytes have lines of their own.
  const std::uint64_t used = b["header"].get<std::uint64_t>() + b["directory"].get<std::uint64_t>() +
                             b["content"].get<std::uint64_t>() + b["shared"].get<std::uint64_t>();
  EXPECT_NE(run.out.find("used bytes      " + std::to_string(used) + "\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("free bytes      " + std::to_string(b["free"].get<std::uint64_t>()) + "\n"),
            std::string::npos);
  EXPECT_NE(run.out.find("unreachable     " + std::to_string(b["unreachable"].get<std::uint64_t>()) + " bytes\n"),
            std::string::npos);
  // The removed content took (500 + 59) / 60 = 9 blocks, or 576 bytes. Summing both categories
  // accepts the blocks whether they went onto the free list or were left unreachable.
  EXPECT_GT(b["unreachable"].get<std::uint64_t>() + b["free"].get<std::uint64_t>(), 500u);
}

}  // namespace
}  // namespace tarnwick_test
