// The checker's checks. Each archive check opens its own archive and releases
// it when it ends; a script's bytes are released before the next is fetched.
#include "checks.hpp"

#include <string>
#include <vector>

#include "portal.hpp"
#include "sha256.hpp"
#include "tarnwick_common/text.hpp"
#include "tarnwick_dat/file_type/physics_script.hpp"

namespace create_particle_hook_parity {
namespace {

using tarnwick_common::hex8;
using tarnwick_dat::Bytes;
using tarnwick_dat::DatDatabase;
using tarnwick_dat::file_type::physics_script::PhysicsScript;
using tarnwick_harness::assert_eq;
using tarnwick_harness::fail;
using tarnwick_harness::fail_step;
using tarnwick_harness::Output;

constexpr std::string_view PROGRESS = "[create_particle_hook_parity] ";

std::string id_text(std::uint32_t id) { return "0x" + hex8(id); }

void golden_sha256_moon_0x330007db(Output& out) {
  if (const auto db = open_portal_dat("golden_sha256_moon_0x330007db", out)) check_golden_digest(*db, MOON, out);
}

void golden_sha256_sky_chain_0x33000455(Output& out) {
  if (const auto db = open_portal_dat("golden_sha256_sky_chain_0x33000455", out))
    check_golden_digest(*db, SKY_CHAIN, out);
}

void round_trip_byte_equal_for_known_scripts(Output& out) {
  if (const auto db = open_portal_dat("round_trip_byte_equal_for_known_scripts", out)) check_known_scripts(*db, out);
}

void round_trip_every_retail_physics_script(Output& out) {
  if (const auto db = open_portal_dat("round_trip_every_retail_physics_script", out))
    sweep_every_physics_script(*db, out);
}

std::span<const std::byte> ascii(std::string_view text) { return std::as_bytes(std::span(text)); }

void sha256_self_test_against_known_vectors(Output&) {
  assert_eq(sha256_hex(ascii("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  assert_eq(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

constexpr tarnwick_harness::Check CHECKS[] = {
    {"golden_sha256_moon_0x330007db", golden_sha256_moon_0x330007db},
    {"golden_sha256_sky_chain_0x33000455", golden_sha256_sky_chain_0x33000455},
    {"round_trip_byte_equal_for_known_scripts", round_trip_byte_equal_for_known_scripts},
    {"round_trip_every_retail_physics_script", round_trip_every_retail_physics_script},
    {"sha256_self_test_against_known_vectors", sha256_self_test_against_known_vectors},
};

}  // namespace

std::span<const tarnwick_harness::Check> check_table() { return CHECKS; }

void check_golden_digest(const DatDatabase& db, const GoldenScript& golden, Output& out) {
  auto bytes = db.get_file(golden.id);
  if (!bytes) fail_step(golden.fetch_context, bytes.error().debug());
  auto script = PhysicsScript::unpack(*bytes);
  if (!script) fail_step(golden.parse_context, script.error().debug());
  auto repacked = script->pack();
  if (!repacked) fail_step(golden.repack_context, repacked.error().debug());
  assert_eq(*repacked, *bytes, golden.round_trip_message);

  const std::string digest = sha256_hex(*repacked);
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
      const auto payload =
          tarnwick_harness::expect_value(entry.hook.as_create_particle(), "CreateParticle decodes when hook_type==13");
      assert_eq(payload.to_bytes(), entry.hook.payload,
                "[" + id_text(id) + "] CreateParticle payload mismatch after named-field round-trip");
      if (payload.emitter_info_id != 0)
        assert_eq(payload.emitter_info_id & FILE_TYPE_MASK, EMITTER_INFO_PREFIX,
                  "[" + id_text(id) + "] emitter_info_id " + id_text(payload.emitter_info_id) +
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
    assert_eq(r.create_particle, MOON_CREATE_PARTICLE_COUNT, "0x330007DB (moon) should expose 3 CreateParticle hooks");
    break;
  }
}

void sweep_every_physics_script(const DatDatabase& db, Output& out) {
  std::vector<std::uint32_t> candidates;
  for (const auto& [id, entry] : db.files())
    if ((id & FILE_TYPE_MASK) == PHYSICS_SCRIPT_PREFIX) candidates.push_back(id);

  std::size_t clean = 0;
  std::size_t with_create_particle = 0;
  std::size_t decoded = 0;
  std::vector<std::uint32_t> mismatches;
  for (const std::uint32_t id : candidates) {
    // One script at a time: its bytes, decoding and re-encoding end with this scope.
    auto bytes = db.get_file(id);
    if (!bytes) continue;  // an unreadable entry is passed over silently
    auto script = PhysicsScript::unpack(*bytes);
    if (!script) fail("parse failed for " + id_text(id) + ": " + script.error().display());
    auto repacked = script->pack();
    if (!repacked) fail("repack failed for " + id_text(id) + ": " + repacked.error().display());
    if (*repacked != *bytes) {
      mismatches.push_back(id);
      continue;
    }
    ++clean;
    bool has_create_particle = false;
    for (const auto& entry : script->entries) {
      if (entry.hook.hook_type != CREATE_PARTICLE_HOOK_TYPE) continue;
      tarnwick_harness::expect_value(entry.hook.as_create_particle(), "named-field decode for hook_type==13");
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
    fail(std::to_string(mismatches.size()) + " retail PhysicsScript(s) failed byte-equal round-trip; first 8: " + named);
  }
  if (clean < MIN_CLEAN_SCRIPTS)
    fail("expected at least 10 retail PhysicsScripts to round-trip, got " + std::to_string(clean));
  if (decoded < MIN_DECODED_HOOKS)
    fail("expected at least 5 CreateParticle hooks in the corpus, got " + std::to_string(decoded));
}

}  // namespace create_particle_hook_parity
