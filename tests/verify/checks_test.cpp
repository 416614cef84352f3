// The checks' bodies over small archives built in the test: progress lines,
// thresholds and the exact failure messages.
#include "checks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive_writer/archive_writer.hpp"
#include "support/bytes.hpp"
#include "support/temp_file.hpp"
#include "wire_model/script.hpp"

namespace create_particle_hook_parity {
namespace {

using tarnwick_dat::Bytes;
using tarnwick_dat::DatDatabase;
using tarnwick_test::cat;
using tarnwick_test::le32;
using tarnwick_test::le64;

using tarnwick_wire::HookRecord;
using tarnwick_wire::ScriptEntry;

// A hook record: type, aux, payload (body and pad, as given).
HookRecord hook(std::uint32_t type, Bytes payload, std::uint32_t aux = 0) { return {type, aux, std::move(payload), {}}; }

// A 40-byte CreateParticle payload with the given emitter_info_id.
Bytes create_particle(std::uint32_t emitter_info_id) {
  // The three odd float words (negative zero, a NaN with a set low bit and a denormal) are given
  // as raw bits. They come back unchanged only if the decoder and encoder carry the words as bits,
  // so a path that did arithmetic on them or normalised them would show up as a round-trip
  // failure. The payload is 4 + 4 + 7 * 4 + 4 = 40 bytes.
  return tarnwick_wire::CreateParticleFields{emitter_info_id, 7,  // emitter_info_id, aux_word
                                             {0x3F800000, 0x80000000, 0x7FC00001,  // origin x = 1.0, y = -0.0, z = NaN
                                              0x3F800000, 0, 0, 1},                // orientation w, x, y, z (denormal)
                                             42}                                   // emitter_id
      .bytes();
}

// A script: id, count, then (time, hook) per entry, times counting up from 1.0.
Bytes script(std::uint32_t id, std::initializer_list<HookRecord> hooks) {
  std::vector<ScriptEntry> entries;
  // The time is held as the bits of a double, so adding one to it gives the next representable
  // value above 1.0, not 2.0. Entries of one script therefore differ in time by their last bits
  // only.
  std::uint64_t time = 0x3FF0000000000000;  // 1.0
  for (const HookRecord& h : hooks) entries.push_back({time++, h});
  return tarnwick_wire::encode_script(id, entries);
}

// Builds the moon script with a chosen number of CreateParticle hooks, followed by one hook of
// another type. The total is therefore one more than the argument, and an argument of 0 still
// gives a script that decodes but has no CreateParticle. The first emitter id is 0 and the later
// ones are 0x32000011, 0x32000012 and so on, so both the zero id and the 0x32 prefix are
// exercised.
Bytes moon_script(int create_particles = 3) {
  std::vector<ScriptEntry> entries;
  for (int i = 0; i < create_particles; ++i)
    entries.push_back({0, hook(13, create_particle(i == 0 ? 0 : 0x32000010u + static_cast<std::uint32_t>(i)))});
  // These time bits are a signalling NaN, which a conversion or a copy through a floating-point
  // register may alter, so the script re-encodes to equal bytes only if the time stays an integer.
  entries.push_back({0x7FF0000000000001, hook(5, tarnwick_test::bytes({1, 0xFF, 0x7F, 0xEE}))});
  return tarnwick_wire::encode_script(MOON_SCRIPT_ID, entries);
}

// What one check left behind. The output is kept even when the check fails, so a test can assert
// both the failure and the lines written before it; an empty failure means that the body returned
// normally.
struct CheckRun {
  std::string output;
  std::optional<std::string> failure;
};

// Runs a check body with its output going to a string and turns a CheckFailure into a value. Other
// exception types are not caught here, so they reach the test framework and fail the test instead
// of passing for an expected check failure.
template <class Body>
CheckRun run_check(Body&& body) {
  CheckRun run;
  tarnwick_harness::Output out(run.output);
  try {
    body(out);
  } catch (const tarnwick_harness::CheckFailure& f) {
    run.failure = f.message();
  }
  return run;
}

// Builds real archive files in a temporary directory and opens them through DatDatabase, so the
// checks under test read through the same path as they would for an archive on disk.
class Checks : public testing::Test {
 protected:
  // The five known scripts, the moon with three CreateParticle hooks.
  std::map<std::uint32_t, Bytes> known_scripts() {
    // Between them these cover a script without hooks, an emitter id of 0, and a hook of type 26
    // that carries the same 40-byte payload as a CreateParticle. Type 26 is neither counted nor
    // held to the 0x32 prefix: its emitter id here is 0x01000000 and the script still passes. The
    // CreateParticle counts are 0, 1, 0, 1 and 3, which makes 5.
    return {{0x33000007, script(0x33000007, {hook(0, {}), hook(26, create_particle(0x01000000))})},
            {0x33000008, script(0x33000008, {hook(13, create_particle(0x32000001))})},
            {0x33000009, script(0x33000009, {})},
            {0x33000455, script(0x33000455, {hook(1, le32(9)), hook(13, create_particle(0))})},
            {MOON_SCRIPT_ID, moon_script()}};
  }

  // Writes the files into one archive and opens it. At most one file is compressed, the one whose
  // id equals compressed_id; the default of 0 compresses nothing, as no test here stores a file
  // with id 0.
  DatDatabase open(const std::map<std::uint32_t, Bytes>& files, std::uint32_t compressed_id = 0) {
    tarnwick_tools::ArchiveOptions options;
    // Small blocks and small nodes make little data enough to leave the simplest layout: the
    // 196-byte moon script cannot fit one 64-byte block, and five scripts are more than one node
    // of four entries can hold.
    options.block_size = 64;
    options.max_entries_per_node = 4;
    tarnwick_tools::ArchiveBuilder builder(options);
    for (const auto& [id, content] : files) builder.add_file(id, content, id == compressed_id);
    auto db = DatDatabase::open(dir_.write("client_portal.dat", builder.build()));
    EXPECT_TRUE(db.has_value()) << db.error().debug();
    return std::move(*db);
  }

  // A fixture member outlives the local variables of the test body, so the directory is still
  // there while the databases opened in a test are in use.
  tarnwick_test::TempDir dir_;
};

// The moon script is stored compressed here, yet its line must give the unpacked size of 196
// bytes, the same as for a plain entry.
TEST_F(Checks, KnownScriptsPassWithTheirProgressLines) {
  const DatDatabase db = open(known_scripts(), MOON_SCRIPT_ID);
  const CheckRun run = run_check([&](auto& out) { check_known_scripts(db, out); });
  EXPECT_EQ(run.failure, std::nullopt);
  // A script takes 8 bytes for id and count, then 16 per entry (time, type, aux) plus the payload.
  // For 0x33000007 that is 8 + 16 + (16 + 40) = 80, and for the moon 8 + 3 * 56 + 20 = 196.
  EXPECT_EQ(run.output,
            "[create_particle_hook_parity] 0x33000007: 80 bytes, 2 hook(s) total, 0 CreateParticle\n"
            "[create_particle_hook_parity] 0x33000008: 64 bytes, 1 hook(s) total, 1 CreateParticle\n"
            "[create_particle_hook_parity] 0x33000009: 8 bytes, 0 hook(s) total, 0 CreateParticle\n"
            "[create_particle_hook_parity] 0x33000455: 84 bytes, 2 hook(s) total, 1 CreateParticle\n"
            "[create_particle_hook_parity] 0x330007DB: 196 bytes, 4 hook(s) total, 3 CreateParticle\n"
            "[create_particle_hook_parity] checked 5 scripts, 5 CreateParticle hooks total\n");
}

// Each case changes one id in an otherwise passing set and expects the full failure text, so the
// wording, the number formats and the order in which the checks are made are all pinned.
TEST_F(Checks, KnownScriptsFailures) {
  struct Case {
    const char* name;
    std::uint32_t id;
    std::optional<Bytes> content;  // nullopt: remove the id
    std::string failure;
  };
  // In the assertion texts the left value is what was found and the right one what was wanted, in
  // decimal: 855638032 is 0x33000010, the id inside the content, and 855638025 is 0x33000009, the
  // id asked for. The prefix case compares ids with the low 24 bits cleared, so 0x31000001 shows
  // as 822083584, which is 0x31000000. Offset 0x18 is the 8-byte header plus the first entry's 16
  // fixed bytes.
  const Case cases[] = {
      {"absent id", 0x33000008, std::nullopt,
       "missing required retail PhysicsScript 0x33000008: File ID 33000008 not found in provider"},
      {"undecodable", 0x33000009, script(0x33000009, {hook(30, {})}),
       "parse 0x33000009: Unsupported AnimationHook type: 0x0000001E at 0x18"},
      {"id field differs", 0x33000009, script(0x33000010, {}),
       "assertion `left == right` failed: id field self-consistency on 0x33000009\n  left: 855638032\n right: "
       "855638025"},
      {"trailing bytes", 0x33000009, cat({script(0x33000009, {}), tarnwick_test::bytes({0xAA})}),
       "assertion `left == right` failed: [0x33000009] repacked length (8) != source length (9)\n  left: 8\n right: "
       "9"},
      {"emitter prefix", 0x33000008, script(0x33000008, {hook(13, create_particle(0x31000001))}),
       "assertion `left == right` failed: [0x33000008] emitter_info_id 0x31000001 has wrong file-type prefix\n"
       "  left: 822083584\n right: 838860800"},
      {"moon with four", MOON_SCRIPT_ID, moon_script(4),
       "assertion `left == right` failed: 0x330007DB (moon) should expose 3 CreateParticle hooks\n  left: 4\n right: "
       "3"},
      {"no CreateParticle at all", MOON_SCRIPT_ID, moon_script(0), "at least one CreateParticle hook in the corpus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto files = known_scripts();
    // With these two emptied the moon is the only source of CreateParticle hooks, so a moon
    // without them brings the total to 0. That case expects the corpus message, which shows that
    // the total is tested before the moon's own count. The emptying must come before the case's
    // content is stored, because the emitter prefix case puts its own script at 0x33000008.
    files[0x33000008] = script(0x33000008, {});
    files[0x33000455] = script(0x33000455, {});
    if (c.content)
      files[c.id] = *c.content;
    else
      files.erase(c.id);
    const DatDatabase db = open(files);
    const CheckRun run = run_check([&](auto& out) { check_known_scripts(db, out); });
    EXPECT_EQ(run.failure, c.failure);
  }
}

// The moon's count is tested only after the lines for the five scripts and the summary are
// written. A fourth hook adds 56 bytes to the usual 196, giving 252, and raises the total from 5
// to 6.
TEST_F(Checks, MoonWithFourHooksWritesEveryLineBeforeFailing) {
  auto files = known_scripts();
  files[MOON_SCRIPT_ID] = moon_script(4);
  const DatDatabase db = open(files);
  const CheckRun run = run_check([&](auto& out) { check_known_scripts(db, out); });
  ASSERT_TRUE(run.failure.has_value());
  EXPECT_NE(run.output.find("0x330007DB: 252 bytes, 5 hook(s) total, 4 CreateParticle\n"), std::string::npos);
  EXPECT_TRUE(run.output.ends_with("checked 5 scripts, 6 CreateParticle hooks total\n")) << run.output;
}

// Walks the golden check through its stages in order: fetch, decode, re-encode, digest. The
// digest_line flag says whether the sha256 line is written before the failure, which happens only
// in the case that gets as far as comparing digests.
TEST_F(Checks, GoldenDigestFailures) {
  const Bytes moon = moon_script();
  struct Case {
    const char* name;
    std::optional<Bytes> content;
    GoldenScript golden;
    std::string failure;
    bool digest_line;
  };
  // A copy of MOON with only the digest changed. A SHA-256 in hex has 64 digits, so "00" cannot
  // match any content.
  GoldenScript wrong_digest = MOON;
  wrong_digest.expected_sha256 = "00";
  // The undecodable script is spelled out field by field: id, count 1, time, type 27, aux. That is
  // 24 bytes, so the reported offset 0x18 is also the end of the content. The number in the
  // NotFound text, 855640027, is 0x330007DB in decimal.
  const Case cases[] = {
      {"absent", std::nullopt, MOON, "moon script: NotFound(855640027)", false},
      {"undecodable", cat({le32(MOON_SCRIPT_ID), le32(1), le64(0), le32(27), le32(0)}), MOON,
       "parse moon script: Unsupported AnimationHook type: 0x0000001B at 0x18", false},
      {"re-encodes differently", cat({moon, tarnwick_test::bytes({1})}), MOON, "moon round-trip", false},
      {"digest drifted", moon, wrong_digest, "golden sha256 drifted for moon 0x330007DB \u2014 expected 00, got ",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty file with id 1 gives the archive an entry even when the script is left out, so the
    // absent case tests a failed lookup and not an archive without files.
    std::map<std::uint32_t, Bytes> files{{1, {}}};
    if (c.content) files[MOON_SCRIPT_ID] = *c.content;
    const DatDatabase db = open(files);
    const CheckRun run = run_check([&](auto& out) { check_golden_digest(db, c.golden, out); });
    ASSERT_TRUE(run.failure.has_value());
    // Only a part of the message is matched, because the drift message goes on with the digest
    // that was computed and the round-trip message with both byte lists.
    EXPECT_NE(run.failure->find(c.failure), std::string::npos) << *run.failure;
    EXPECT_EQ(run.output.find("sha256(0x330007DB) = ") != std::string::npos, c.digest_line) << run.output;
  }
}

// The left list is the re-encoded script and the right one the stored bytes, as decimal numbers.
// The id 0x330007DB is little-endian, hence 219, 7, 0, 51, followed by a zero count; the extra 5
// stands only on the right, since the encoder does not reproduce trailing bytes.
TEST_F(Checks, RoundTripFailureShowsBothByteLists) {
  const DatDatabase db = open({{MOON_SCRIPT_ID, cat({script(MOON_SCRIPT_ID, {}), tarnwick_test::bytes({5})})}});
  const CheckRun run = run_check([&](auto& out) { check_golden_digest(db, MOON, out); });
  EXPECT_EQ(run.failure,
            "assertion `left == right` failed: moon round-trip\n  left: [219, 7, 0, 51, 0, 0, 0, 0]\n right: [219, 7, "
            "0, 51, 0, 0, 0, 0, 5]");
}

// Ten scripts hold one hook each, five of type 13 and five of type 26, and 0x33FFFFFF is the
// eleventh, so the highest id with the 0x33 prefix is visited too. Five hooks is exactly the least
// the sweep accepts. One script is compressed and must count as clean like the rest.
TEST_F(Checks, SweepCountsCleanScriptsAndDecodedHooks) {
  std::map<std::uint32_t, Bytes> files;
  for (std::uint32_t i = 0; i < 10; ++i)
    files[0x33000100 + i] = script(0x33000100 + i, {hook(i < 5 ? 13 : 26, create_particle(0x32000000))});
  files[0x32000000] = create_particle(0);  // not a script: never visited
  files[0x33FFFFFF] = script(0x33FFFFFF, {hook(2, le32(0))});
  const DatDatabase db = open(files, 0x33000101);
  const CheckRun run = run_check([&](auto& out) { sweep_every_physics_script(db, out); });
  EXPECT_EQ(run.failure, std::nullopt);
  EXPECT_EQ(run.output,
            "[create_particle_hook_parity] sweep: 11 PhysicsScripts round-tripped clean, 5 contained \u2265"
            "1 CreateParticle, 5 CreateParticle hooks decoded total, 0 mismatches\n");
}

// Fixes the order of the sweep's final tests: mismatches first, then the number of clean scripts,
// then the number of CreateParticle hooks. With no scripts at all both counts are short, and the
// message about scripts is the one expected.
TEST_F(Checks, SweepFailures) {
  struct Case {
    const char* name;
    std::uint32_t clean_scripts;
    // Works as a switch: any value but 0 gives each clean script one CreateParticle hook, and 0
    // gives it a hook of type 2 instead.
    std::uint32_t hooks_per_script;
    std::uint32_t mismatching;
    std::string failure;
  };
  const Case cases[] = {
      {"no scripts", 0, 0, 0, "expected at least 10 retail PhysicsScripts to round-trip, got 0"},
      {"nine clean", 9, 1, 0, "expected at least 10 retail PhysicsScripts to round-trip, got 9"},
      {"four hooks", 10, 0, 0, "expected at least 5 CreateParticle hooks in the corpus, got 0"},
      {"mismatch wins over counts", 3, 0, 1, "1 retail PhysicsScript(s) failed byte-equal round-trip; first 8: "},
      {"nine mismatches", 10, 1, 9, "9 retail PhysicsScript(s) failed byte-equal round-trip; first 8: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This file lies outside the 0x33 range, so the archive has an entry even with no scripts, and
    // the sweep must still report 0.
    std::map<std::uint32_t, Bytes> files{{0x01000001, le32(1)}};
    for (std::uint32_t i = 0; i < c.clean_scripts; ++i)
      files[0x33000100 + i] = script(0x33000100 + i, {c.hooks_per_script ? hook(13, create_particle(0)) : hook(2, le32(0))});
    // The added zero byte leaves the script decodable but makes it one byte longer than its
    // re-encoding. These ids start at 0x33000200, apart from the clean ones at 0x33000100, so the
    // loop further down can tell them apart by masking.
    for (std::uint32_t i = 0; i < c.mismatching; ++i)
      files[0x33000200 + i] = cat({script(0x33000200 + i, {}), tarnwick_test::bytes({0})});
    const DatDatabase db = open(files);
    const CheckRun run = run_check([&](auto& out) { sweep_every_physics_script(db, out); });
    ASSERT_TRUE(run.failure.has_value());
    if (c.mismatching == 0) {
      EXPECT_EQ(*run.failure, c.failure);
      continue;
    }
    // The ids are named in the index's enumeration order, at most eight, comma-separated.
    std::string named;
    std::size_t n = 0;
    // The expected list is built from the database's own enumeration, so it does not assume a
    // sorted order. The count n goes up only for ids that pass the mask, so with nine mismatches
    // the ninth is dropped.
    for (const auto& [id, entry] : db.files())
      if ((id & 0xFFFFFF00) == 0x33000200 && n++ < 8) named += (named.empty() ? "0x" : ", 0x") + tarnwick_common::hex8(id);
    EXPECT_EQ(*run.failure, c.failure + named);
    // The summary line is written before the failure and gives the full number of mismatches, even
    // when the message names only eight of them.
    EXPECT_NE(run.output.find(std::to_string(c.mismatching) + " mismatches\n"), std::string::npos);
  }
}

// Sets two kinds of bad script side by side: one that cannot be fetched is passed over and counted
// as neither clean nor mismatching, while one that is fetched but cannot be decoded ends the sweep
// at once.
TEST_F(Checks, SweepSkipsUnreadableScriptsAndStopsAtTheFirstUndecodable) {
  tarnwick_tools::ArchiveImage img(64);
  // The tree is put together by hand because the entry has to point outside the file, and
  // ArchiveBuilder is given only ids and contents here.
  tarnwick_tools::NodeImage leaf;
  tarnwick_dat::DatFileEntry unreadable;
  unreadable.id = 0x33000001;
  unreadable.offset = 0x00F00000;  // past the end of the file
  unreadable.size = 8;
  leaf.entries = {unreadable};
  // The leaf's bytes are laid down first, since the header needs the offset they end up at, and
  // finish comes last so that the image it returns has the root set.
  img.header.root_offset = img.add_chain(leaf.bytes());
  auto db = DatDatabase::open(dir_.write("client_portal.dat", img.finish()));
  ASSERT_TRUE(db.has_value());
  CheckRun run = run_check([&](auto& out) { sweep_every_physics_script(*db, out); });
  EXPECT_EQ(run.failure, "expected at least 10 retail PhysicsScripts to round-trip, got 0");
  EXPECT_NE(run.output.find("sweep: 0 PhysicsScripts round-tripped clean, 0 contained"), std::string::npos);

  const DatDatabase bad = open({{0x33000002, script(0x33000002, {hook(1, le32(0)), hook(2, le32(0)), hook(30, {})})}});
  run = run_check([&](auto& out) { sweep_every_physics_script(bad, out); });
  // The first two entries take 16 + 4 = 20 bytes each after the 8-byte header, so the third starts
  // at 48, and its 16 fixed bytes end at 64, which is 0x40.
  EXPECT_EQ(run.failure, "parse failed for 0x33000002: Unsupported AnimationHook type: 0x0000001E at 0x40");
  // The summary is written only at the end of a sweep, so one that stops on a decoding failure
  // leaves no output.
  EXPECT_EQ(run.output, "");
}

// An archive of 64-byte blocks whose one leaf names scripts 0x33000001 to
// 0x33000003, each of `content`'s size, all at one chain of it, except that
// the second is at `second_offset` when that is not 0.
Bytes three_scripts_over(const Bytes& content, std::uint32_t second_offset) {
  tarnwick_tools::ArchiveImage img(64);
  // The content is stored once and its offset reused by the entries, so the sizes they claim add
  // up to more than the bytes that are really there.
  const std::uint32_t chain = img.add_chain(content);
  tarnwick_tools::NodeImage leaf;
  for (std::uint32_t k = 1; k <= 3; ++k) {
    tarnwick_dat::DatFileEntry e;
    e.id = 0x33000000 + k;
    e.offset = k == 2 && second_offset != 0 ? second_offset : chain;
    e.size = static_cast<std::uint32_t>(content.size());
    leaf.entries.push_back(e);
  }
  img.header.root_offset = img.add_chain(leaf.bytes());
  return img.finish();
}

TEST_F(Checks, SweepStopsWhenTheScriptsFetchedClaimMoreThanTheArchiveHolds) {
  // Three script entries whose content is one chain, each claiming more than half of the
  // archive: the second fetch takes the claims past the archive's length.
  const std::vector<ScriptEntry> entries(300, ScriptEntry{0, hook(2, le32(0))});
  const Bytes content = tarnwick_wire::encode_script(0x33000001, entries);
  auto db = DatDatabase::open(dir_.write("client_portal.dat", three_scripts_over(content, 0)));
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  const std::uint64_t length = *db->length();
  // These two state what the test rests on: one claim fits in the archive and two do not. If the
  // layout of the image changed enough to upset that, the test would stop here and not at a
  // confusing message below.
  ASSERT_LE(content.size(), length);
  ASSERT_GT(2 * content.size(), length);

  const CheckRun run = run_check([&](auto& out) { sweep_every_physics_script(*db, out); });
  EXPECT_EQ(run.failure, "sweep stopped: the 2 PhysicsScripts fetched claim " + std::to_string(2 * content.size()) +
                             " stored bytes, more than the archive's " + std::to_string(length) +
                             " bytes, so their contents overlap");
  EXPECT_EQ(run.output, "");
}

TEST_F(Checks, SweepPassesOverAnUnreadableScriptThatWouldHaveStoppedIt) {
  // The second entry claims as much as the others but starts past the end of the file:
  // it cannot be fetched, so it claims nothing, and the third one stops the sweep.
  const std::vector<ScriptEntry> entries(300, ScriptEntry{0, hook(2, le32(0))});
  const Bytes content = tarnwick_wire::encode_script(0x33000001, entries);
  auto db = DatDatabase::open(dir_.write("client_portal.dat", three_scripts_over(content, 0x00F00000)));
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  const CheckRun run = run_check([&](auto& out) { sweep_every_physics_script(*db, out); });
  // The two scripts counted are the first and the third, so the text is the same as when all three
  // can be fetched.
  EXPECT_EQ(run.failure, "sweep stopped: the 2 PhysicsScripts fetched claim " + std::to_string(2 * content.size()) +
                             " stored bytes, more than the archive's " + std::to_string(*db->length()) +
                             " bytes, so their contents overlap");
}

// ---- Scripts decoded in pieces report what scripts decoded whole report

// A script of `count` entries cycling through hooks of every length (the longest, a
// CreateParticle record, among them), `change` applied to the entries before encoding.
Bytes long_script(std::uint32_t id, std::size_t count,
                  const std::function<void(std::vector<ScriptEntry>&)>& change = {}) {
  std::vector<ScriptEntry> entries;
  const Bytes pad = tarnwick_test::bytes({0xA1, 0xB2, 0xC3});
  for (std::size_t k = 0; k < count; ++k) {
    const auto n = static_cast<std::uint32_t>(k);
    HookRecord h;
    // The kind of hook depends on k % 7, so hooks of different lengths follow one another and
    // piece boundaries fall at uneven byte offsets. CreateParticle comes at 0, 7, 14, 21 and so
    // on, with emitter id 0 at odd k and 0x32000100 + k at even k. A script of 22 entries
    // therefore has four of them.
    switch (k % 7) {
      case 0: h = hook(13, create_particle(k % 2 ? 0 : 0x32000100 + n)); break;
      case 1: h = hook(0, {}); break;
      case 2: h = hook(1, le32(n)); break;
      case 3: h = tarnwick_wire::replace_object_hook(n, 7, 0x8001, 0x0203, pad); break;
      case 4: h = tarnwick_wire::replace_object_hook(n, 7, 0x0001, 0, pad); break;
      case 5: h = hook(26, create_particle(0x01000000)); break;
      default: h = hook(3, Bytes(28, std::byte{0x5A})); break;
    }
    // These bits are NaNs that differ in their low part, so the times are distinct as integers but
    // have no order as doubles.
    entries.push_back({0x7FF0000000000001 + k, h});
  }
  // The change is made before encoding, so the encoded script stays well formed around the altered
  // entry. The default is an empty function, and calling that would throw, hence the test.
  if (change) change(entries);
  return tarnwick_wire::encode_script(id, entries);
}

// Every check body run with scripts in pieces of several sizes gives the same lines and
// the same failure as with every script decoded whole.
TEST_F(Checks, PiecesReportWhatWholeScriptsReport) {
  constexpr std::uint32_t MOON_ID = MOON_SCRIPT_ID;
  const auto bad_prefix_at = [](std::size_t k) {
    // The index is captured by value because the lambda is called after bad_prefix_at has
    // returned. It must be below the script's entry count. The emitter id also carries the index,
    // so entry 35 gives 0x31000023 and the message tells which entry was met.
    return [k](std::vector<ScriptEntry>& e) { e[k].hook = hook(13, create_particle(0x31000000 + k)); };
  };
  const auto unsupported_at = [](std::size_t k) {
    return [k](std::vector<ScriptEntry>& e) { e[k].hook = hook(27, {}); };
  };
  const auto with = [&](std::initializer_list<std::pair<const std::uint32_t, Bytes>> changes,
                        bool known = true) {
    std::map<std::uint32_t, Bytes> files = known ? known_scripts() : std::map<std::uint32_t, Bytes>{};
    for (const auto& [id, content] : changes) files[id] = content;
    return files;
  };
  // A long moon: its first three CreateParticle hooks kept among 40 entries.
  const Bytes long_moon = long_script(MOON_ID, 40, [](std::vector<ScriptEntry>& e) {
    int kept = 0;
    // The counter moves only on hooks of type 13. Among 40 entries these are at 0, 7, 14, 21, 28
    // and 35, so the last three are replaced and the moon keeps the three it must expose.
    for (ScriptEntry& entry : e)
      if (entry.hook.hook_type == 13 && ++kept > 3) entry.hook = hook(2, le32(1));
  });
  const auto cut = [](Bytes bytes, std::size_t n) {
    // The caller must not cut more than the length, since the subtraction is unsigned and would
    // wrap round.
    bytes.resize(bytes.size() - n);
    return bytes;
  };
  struct Case {
    const char* name;
    std::map<std::uint32_t, Bytes> files;
  };
  // Several cases hold more than one fault, such as a differing id together with a bad prefix in
  // entry 9, so decoding in pieces must also agree on which fault is reported first. The huge
  // counts promise more entries than the bytes can hold, and the last case is too short even for
  // the 8-byte header.
  std::vector<Case> cases = {
      {"sound known scripts", known_scripts()},
      {"long known scripts", with({{0x33000007, long_script(0x33000007, 50)},
                                   {0x33000455, long_script(0x33000455, 23)},
                                   {0x33000009, long_script(0x33000009, 64)}})},
      {"long moon with four", with({{MOON_ID, long_script(MOON_ID, 22)}})},
      {"trailing bytes", with({{0x33000008, cat({long_script(0x33000008, 30), tarnwick_test::bytes({0})})},
                               {MOON_ID, cat({long_script(MOON_ID, 30), tarnwick_test::bytes({1, 2})})}})},
      {"id field differs", with({{0x33000009, long_script(0x33000010, 30, bad_prefix_at(9))}})},
      {"emitter prefix late", with({{0x33000008, long_script(0x33000008, 40, bad_prefix_at(35))}})},
      {"unsupported hook", with({{0x33000007, long_script(0x33000007, 40, unsupported_at(33))},
                                 {MOON_ID, long_script(MOON_ID, 40, unsupported_at(3))}})},
      {"cut short", with({{0x33000008, cut(long_script(0x33000008, 40), 30)},
                          {0x33000455, cut(long_script(0x33000455, 40), 1)}})},
      {"huge count", with({{0x33000009, cat({le32(0x33000009), le32(0xFFFFFFFF), Bytes(100)})},
                           {MOON_ID, cat({le32(MOON_ID), le32(5000), long_script(MOON_ID, 30)})}})},
      {"shorter than a header", with({{0x33000007, tarnwick_test::bytes({7, 0, 0})}, {MOON_ID, {}}})},
  };
  // The sweep: a dozen long scripts, clean or not.
  std::map<std::uint32_t, Bytes> corpus;
  // The lengths run from 10 to 43 entries in steps of 3. In pieces of 7, 28 entries divide evenly
  // while 10 leave a rest of 3, so both full and partial last pieces occur.
  for (std::uint32_t k = 0; k < 12; ++k) corpus[0x33000100 + k] = long_script(0x33000100 + k, 10 + 3 * k);
  cases.push_back({"sweep corpus", corpus});
  auto mismatching = corpus;
  // The two altered scripts have 1 and 64 trailing bytes, and the other ten stay clean.
  mismatching[0x33000105] = cat({corpus[0x33000105], tarnwick_test::bytes({9})});
  mismatching[0x33000107] = cat({corpus[0x33000107], Bytes(64)});
  cases.push_back({"sweep mismatches", mismatching});
  auto undecodable = corpus;
  // The unsupported hook is at entry 20 of 30, so small pieces have already decoded many entries
  // when they reach it. Nothing of that partial work may show in the output or the counts.
  undecodable[0x33000103] = long_script(0x33000103, 30, unsupported_at(20));
  cases.push_back({"sweep undecodable", undecodable});
  cases.push_back({"long moon", with({{MOON_ID, long_moon}})});

  using Body = std::function<void(const DatDatabase&, tarnwick_harness::Output&, std::size_t)>;
  const std::pair<const char*, Body> bodies[] = {
      {"moon", [](const DatDatabase& db, auto& out, std::size_t p) { check_golden_digest(db, MOON, out, p); }},
      {"sky chain", [](const DatDatabase& db, auto& out, std::size_t p) { check_golden_digest(db, SKY_CHAIN, out, p); }},
      {"known", [](const DatDatabase& db, auto& out, std::size_t p) { check_known_scripts(db, out, p); }},
      {"sweep", [](const DatDatabase& db, auto& out, std::size_t p) { sweep_every_physics_script(db, out, p); }},
  };
  // Every body runs over every set of files, including sets that lack the scripts it wants. A
  // failure is as good as a pass here, because only equality with the whole-script run is
  // asserted.
  for (const Case& c : cases) {
    for (const bool compressed : {false, true}) {
      // The sweep sets have no script 0x33000008, so for them both rounds store everything
      // uncompressed.
      const DatDatabase db = open(c.files, compressed ? 0x33000008 : 0);
      for (const auto& [body_name, body] : bodies) {
        SCOPED_TRACE(std::string(c.name) + ", " + body_name);
        // This run is the reference for the piece sizes that follow, taken from the same open
        // database so that the piece size is the only difference.
        const CheckRun whole = run_check([&](auto& out) { body(db, out, WHOLE_SCRIPTS); });
        for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, PIECE_ENTRIES}) {
          SCOPED_TRACE("pieces of " + std::to_string(piece));
          const CheckRun pieces = run_check([&](auto& out) { body(db, out, piece); });
          EXPECT_EQ(pieces.output, whole.output);
          // Comparing the optionals also catches a run that passes where the other fails, not just
          // a difference in the text.
          EXPECT_EQ(pieces.failure, whole.failure);
        }
      }
    }
  }
}

}  // namespace
}  // namespace create_particle_hook_parity
