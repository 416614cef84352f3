// The checker's checks. Each archive check opens its own archive and releases
// it when it ends; a script's bytes are released before the next is fetched.
#include "checks.hpp"

#include <array>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "portal.hpp"
#include "sha256.hpp"
#include "tarnwick_common/text.hpp"
#include "tarnwick_dat/file_type/physics_script.hpp"
#include "tarnwick_dat/file_type/setup_model.hpp"

namespace create_particle_hook_parity {
namespace {

using tarnwick_common::hex8;
using tarnwick_dat::Bytes;
using tarnwick_dat::DatDatabase;
using tarnwick_dat::file_type_prefix;
using tarnwick_dat::file_type::physics_script::PHYSICS_SCRIPT_PREFIX;
using tarnwick_dat::file_type::physics_script::PhysicsScript;
using tarnwick_dat::file_type::setup_model::CREATE_PARTICLE_HOOK_TYPE;
using tarnwick_harness::assert_eq;
using tarnwick_harness::expect_ok;
using tarnwick_harness::fail;
using tarnwick_harness::missing_value;
using tarnwick_harness::Output;

constexpr std::string_view PROGRESS = "[create_particle_hook_parity] ";

std::string id_text(std::uint32_t id) { return "0x" + hex8(id); }

// The id bits a file-type prefix stands for (its high byte), as a failure shows them.
std::uint32_t prefix_bits(std::uint8_t prefix) { return std::uint32_t{prefix} << 24; }

std::span<const std::byte> ascii(std::string_view text) { return std::as_bytes(std::span(text)); }

void sha256_self_test_against_known_vectors(Output&) {
  assert_eq(sha256_hex(ascii("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  assert_eq(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// A check over an open archive: its name, reported and written in its SKIP line, and its body.
struct ArchiveCheck {
  std::string_view name;
  void (*body)(const DatDatabase&, Output&);
};

// Alphabetical by name, as the report lists them.
constexpr ArchiveCheck ARCHIVE_CHECKS[] = {
    {"golden_sha256_moon_0x330007db", [](const DatDatabase& db, Output& out) { check_golden_digest(db, MOON, out); }},
    {"golden_sha256_sky_chain_0x33000455",
     [](const DatDatabase& db, Output& out) { check_golden_digest(db, SKY_CHAIN, out); }},
    {"round_trip_byte_equal_for_known_scripts", check_known_scripts},
    {"round_trip_every_retail_physics_script", sweep_every_physics_script},
};

// The registered form of ARCHIVE_CHECKS[I]: the archive preamble, then its body.
template <std::size_t I>
void run_archive_check(Output& out) {
  if (const auto db = open_portal_dat(ARCHIVE_CHECKS[I].name, out)) ARCHIVE_CHECKS[I].body(*db, out);
}

template <std::size_t... I>
constexpr std::array<tarnwick_harness::Check, sizeof...(I) + 1> make_check_table(std::index_sequence<I...>) {
  return {{{ARCHIVE_CHECKS[I].name, run_archive_check<I>}...,
           {"sha256_self_test_against_known_vectors", sha256_self_test_against_known_vectors}}};
}

constexpr auto CHECKS = make_check_table(std::make_index_sequence<std::size(ARCHIVE_CHECKS)>());

}  // namespace

std::span<const tarnwick_harness::Check> check_table() { return CHECKS; }

void check_golden_digest(const DatDatabase& db, const GoldenScript& golden, Output& out) {
  const Bytes bytes = expect_ok(db.get_file(golden.id), golden.fetch_context);
  const PhysicsScript script = expect_ok(PhysicsScript::unpack(bytes), golden.parse_context);
  const Bytes repacked = expect_ok(script.pack(), golden.repack_context);
  assert_eq(repacked, bytes, golden.round_trip_message);

  const std::string digest = sha256_hex(repacked);
  out.line(std::string(PROGRESS) + "sha256(" + id_text(golden.id) + ") = " + digest);
  assert_eq(digest, golden.expected_sha256,
            "golden sha256 drifted for " + std::string(golden.name) + " " + id_text(golden.id) +
                " \u2014 expected " + std::string(golden.expected_sha256) + ", got " + digest);
}

void check_known_scripts(const DatDatabase& db, Output& out) {
  struct Record {
    std::uint32_t id;
    std::size_t create_particle;
  };
  std::vector<Record> records;
  std::size_t checked = 0;
  std::size_t total = 0;
  for (const std::uint32_t id : KNOWN_SCRIPT_IDS) {
    // Everything read for one id lives in this scope and is released before the next.
    auto bytes = db.get_file(id);
    if (!bytes) fail("missing required retail PhysicsScript " + id_text(id) + ": " + bytes.error().display());
    auto script = PhysicsScript::unpack(*bytes);
    if (!script) fail("parse " + id_text(id) + ": " + script.error().display());
    assert_eq(script->id, id, "id field self-consistency on " + id_text(id));
    auto repacked = script->pack();
    if (!repacked) fail("repack " + id_text(id) + ": " + repacked.error().display());
    assert_eq(repacked->size(), bytes->size(),
              "[" + id_text(id) + "] repacked length (" + std::to_string(repacked->size()) + ") != source length (" +
                  std::to_string(bytes->size()) + ")");
    assert_eq(*repacked, *bytes, "[" + id_text(id) + "] round-trip BYTE MISMATCH after re-serialization");

    std::size_t count = 0;
    for (const auto& entry : script->entries) {
      if (entry.hook.hook_type != CREATE_PARTICLE_HOOK_TYPE) continue;
      const auto payload = entry.hook.as_create_particle();
      if (!payload) missing_value("CreateParticle decodes when hook_type==" + std::to_string(CREATE_PARTICLE_HOOK_TYPE));
      assert_eq(payload->to_bytes(), entry.hook.payload,
                "[" + id_text(id) + "] CreateParticle payload mismatch after named-field round-trip");
      if (payload->emitter_info_id != 0)
        assert_eq(prefix_bits(file_type_prefix(payload->emitter_info_id)), prefix_bits(EMITTER_INFO_PREFIX),
                  "[" + id_text(id) + "] emitter_info_id " + id_text(payload->emitter_info_id) +
                      " has wrong file-type prefix");
      ++count;
      ++total;
    }
    records.push_back({id, count});
    ++checked;
    out.line(std::string(PROGRESS) + id_text(id) + ": " + std::to_string(bytes->size()) + " bytes, " +
             std::to_string(script->entries.size()) + " hook(s) total, " + std::to_string(count) + " CreateParticle");
  }
  out.line(std::string(PROGRESS) + "checked " + std::to_string(checked) + " scripts, " + std::to_string(total) +
           " CreateParticle hooks total");
  if (total == 0) fail("at least one CreateParticle hook in the corpus");
  for (const Record& r : records) {
    if (r.id != MOON_SCRIPT_ID) continue;
    assert_eq(r.create_particle, MOON_CREATE_PARTICLE_COUNT,
              id_text(MOON_SCRIPT_ID) + " (moon) should expose " + std::to_string(MOON_CREATE_PARTICLE_COUNT) +
                  " CreateParticle hooks");
    break;
  }
}

void sweep_every_physics_script(const DatDatabase& db, Output& out) {
  std::vector<std::uint32_t> candidates;
  for (const auto& entry : db.entries_with_prefix(PHYSICS_SCRIPT_PREFIX)) candidates.push_back(entry.id);

  // Entries never share blocks in a sound archive, so the stored sizes of the scripts
  // fetched add up to no more than the archive's length. Past that, entries overlap and
  // the sweep would read the same bytes again and again: it stops.
  const std::optional<std::uint64_t> archive_length = db.length();
  std::uint64_t claimed = 0;
  std::size_t fetched = 0;

  std::size_t clean = 0;
  std::size_t with_create_particle = 0;
  std::size_t decoded = 0;
  std::vector<std::uint32_t> mismatches;
  for (const std::uint32_t id : candidates) {
    // One script at a time: its bytes, decoding and re-encoding end with this scope.
    auto bytes = db.get_file(id);
    if (!bytes) continue;  // an unreadable entry is passed over silently
    claimed += db.entry(id)->size;
    ++fetched;
    if (archive_length && claimed > *archive_length)
      fail("sweep stopped: the " + std::to_string(fetched) + " PhysicsScripts fetched claim " +
           std::to_string(claimed) + " stored bytes, more than the archive's " + std::to_string(*archive_length) +
           " bytes, so their contents overlap");
    auto script = PhysicsScript::unpack(*bytes);
    if (!script) fail("parse failed for " + id_text(id) + ": " + script.error().display());
    auto repacked = script->pack();
    if (!repacked) fail("repack failed for " + id_text(id) + ": " + repacked.error().display());
    if (!tarnwick_harness::values_equal(*repacked, *bytes)) {
      mismatches.push_back(id);
      continue;
    }
    ++clean;
    bool has_create_particle = false;
    for (const auto& entry : script->entries) {
      if (entry.hook.hook_type != CREATE_PARTICLE_HOOK_TYPE) continue;
      if (!entry.hook.as_create_particle())
        missing_value("named-field decode for hook_type==" + std::to_string(CREATE_PARTICLE_HOOK_TYPE));
      ++decoded;
      has_create_particle = true;
    }
    if (has_create_particle) ++with_create_particle;
  }

  out.line(std::string(PROGRESS) + "sweep: " + std::to_string(clean) + " PhysicsScripts round-tripped clean, " +
           std::to_string(with_create_particle) + " contained \u2265" + "1 CreateParticle, " + std::to_string(decoded) +
           " CreateParticle hooks decoded total, " + std::to_string(mismatches.size()) + " mismatches");
  if (!mismatches.empty()) {
    std::string named;
    for (std::size_t i = 0; i < mismatches.size() && i < MISMATCHES_NAMED; ++i)
      named += (i == 0 ? "" : ", ") + id_text(mismatches[i]);
    fail(std::to_string(mismatches.size()) + " retail PhysicsScript(s) failed byte-equal round-trip; first " +
         std::to_string(MISMATCHES_NAMED) + ": " + named);
  }
  if (clean < MIN_CLEAN_SCRIPTS)
    fail("expected at least " + std::to_string(MIN_CLEAN_SCRIPTS) + " retail PhysicsScripts to round-trip, got " +
         std::to_string(clean));
  if (decoded < MIN_DECODED_HOOKS)
    fail("expected at least " + std::to_string(MIN_DECODED_HOOKS) + " CreateParticle hooks in the corpus, got " +
         std::to_string(decoded));
}

}  // namespace create_particle_hook_parity
