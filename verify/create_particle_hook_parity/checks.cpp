// The checker's checks. Each archive check opens its own archive and releases
// it when it ends; a script's bytes are released before the next is fetched, and a
// long script is decoded a piece at a time (see PIECE_ENTRIES).
#include "checks.hpp"

#include <algorithm>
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
using tarnwick_dat::DatFileEntry;
using tarnwick_dat::file_type_prefix;
using tarnwick_dat::file_type::physics_script::PHYSICS_SCRIPT_PREFIX;
using tarnwick_dat::file_type::physics_script::PhysicsScript;
using tarnwick_dat::file_type::setup_model::AnimationHook;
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

[[noreturn]] void missing_hook_decode() {
  missing_value("named-field decode for hook_type==" + std::to_string(CREATE_PARTICLE_HOOK_TYPE));
}

// ---- Scripts decoded in pieces

// No entry is longer than this: an 8-byte time, a hook's 8 header bytes and the longest
// payload, CreateParticle's 40. A piece of n entries so ends within n times this of its
// first byte. (Were a record ever longer, its piece would fail to decode and the script
// would be decoded whole: slower, never different.)
constexpr std::size_t MAX_ENTRY_SIZE = 56;
// A script's id and entry count.
constexpr std::size_t SCRIPT_HEADER_SIZE = 8;

// What decoding a script in pieces showed.
struct Pieces {
  // Every piece decoded with PhysicsScript::unpack and re-encoded with pack to exactly the
  // bytes it was decoded from. Then PhysicsScript::unpack of the whole succeeds, with `id`
  // and the pieces' entries one after another, and its pack gives back the first
  // `repacked` bytes of it. When false nothing is known: the script is decoded whole.
  bool sound = false;
  std::uint32_t id = 0;
  std::size_t repacked = 0;
};

bool is_prefix(std::span<const std::byte> prefix, std::span<const std::byte> bytes) {
  return prefix.size() <= bytes.size() && tarnwick_harness::values_equal(prefix, bytes.first(prefix.size()));
}

// Makes `piece` a script header: `id`, then `entries`.
void start_piece(Bytes& piece, std::uint32_t id, std::uint32_t entries) {
  piece.resize(SCRIPT_HEADER_SIZE);
  tarnwick_dat::store_le<std::uint32_t>(std::span(piece).first<4>(), id);
  tarnwick_dat::store_le<std::uint32_t>(std::span(piece).subspan<4, 4>(), entries);
}

// Decodes and re-encodes `bytes` as a PhysicsScript at most `piece_entries` entries at a
// time (WHOLE_SCRIPTS: not at all), calling `visit` with each piece decoded: its id the
// script's, its entries the piece's, in stored order. A script of no more entries is one
// piece, `bytes` itself. A longer one is cut after every `piece_entries` entries, and each
// piece decoded from a copy of its bytes behind a header of the script's id and the
// piece's entry count; pieces follow one another as far as each one's re-encoding reaches.
template <class Visit>
Pieces decode_in_pieces(std::span<const std::byte> bytes, std::size_t piece_entries, Visit&& visit) {
  if (piece_entries == WHOLE_SCRIPTS || bytes.size() < SCRIPT_HEADER_SIZE) return {};
  const auto id = tarnwick_dat::load_le<std::uint32_t>(bytes.first<4>());
  const auto count = tarnwick_dat::load_le<std::uint32_t>(bytes.subspan<4, 4>());
  if (count <= piece_entries) {
    const auto script = PhysicsScript::unpack(bytes);
    if (!script) return {};
    const auto repacked = script->pack();
    if (!repacked || !is_prefix(*repacked, bytes)) return {};
    visit(*script);
    return {true, script->id, repacked->size()};
  }
  Bytes piece;
  std::size_t at = SCRIPT_HEADER_SIZE;
  for (std::size_t left = count; left > 0;) {
    const std::size_t entries = std::min(left, piece_entries);
    const std::size_t reach = std::min(bytes.size() - at, entries * MAX_ENTRY_SIZE);
    start_piece(piece, id, static_cast<std::uint32_t>(entries));
    const auto from = bytes.subspan(at, reach);
    piece.insert(piece.end(), from.begin(), from.end());
    const auto script = PhysicsScript::unpack(piece);
    if (!script) return {};
    const auto repacked = script->pack();
    if (!repacked || !is_prefix(*repacked, piece)) return {};
    visit(*script);
    at += repacked->size() - SCRIPT_HEADER_SIZE;
    left -= entries;
  }
  return {true, id, at};
}

// ---- Steps shared by the whole-script path and the pieces

// The golden check's steps from the round trip on, `repacked` being the re-encoding.
void finish_golden_digest(std::span<const std::byte> repacked, const Bytes& bytes, const GoldenScript& golden,
                          Output& out) {
  assert_eq(repacked, bytes, golden.round_trip_message);
  const std::string digest = sha256_hex(repacked);
  out.line(std::string(PROGRESS) + "sha256(" + id_text(golden.id) + ") = " + digest);
  assert_eq(digest, golden.expected_sha256,
            "golden sha256 drifted for " + std::string(golden.name) + " " + id_text(golden.id) +
                " \u2014 expected " + std::string(golden.expected_sha256) + ", got " + digest);
}

void check_id_field(std::uint32_t script_id, std::uint32_t id) {
  assert_eq(script_id, id, "id field self-consistency on " + id_text(id));
}

void check_repacked_length(std::uint32_t id, std::size_t repacked, std::size_t stored) {
  assert_eq(repacked, stored,
            "[" + id_text(id) + "] repacked length (" + std::to_string(repacked) + ") != source length (" +
                std::to_string(stored) + ")");
}

// A known script's CreateParticle hook (type 13): decodes, re-encodes to its payload, and
// names an emitter-info file or none.
void check_create_particle(std::uint32_t id, const AnimationHook& hook) {
  const auto payload = hook.as_create_particle();
  if (!payload) missing_value("CreateParticle decodes when hook_type==" + std::to_string(CREATE_PARTICLE_HOOK_TYPE));
  assert_eq(payload->to_bytes(), hook.payload,
            "[" + id_text(id) + "] CreateParticle payload mismatch after named-field round-trip");
  if (payload->emitter_info_id != 0)
    assert_eq(prefix_bits(file_type_prefix(payload->emitter_info_id)), prefix_bits(EMITTER_INFO_PREFIX),
              "[" + id_text(id) + "] emitter_info_id " + id_text(payload->emitter_info_id) +
                  " has wrong file-type prefix");
}

// What the known-scripts check counts of one script.
struct KnownTally {
  std::size_t entries = 0;
  std::size_t create_particle = 0;
};

// The known-scripts steps for one script decoded whole: fails, or returns its tally.
KnownTally known_script_whole(std::uint32_t id, const Bytes& bytes) {
  auto script = PhysicsScript::unpack(bytes);
  if (!script) fail("parse " + id_text(id) + ": " + script.error().display());
  check_id_field(script->id, id);
  auto repacked = script->pack();
  if (!repacked) fail("repack " + id_text(id) + ": " + repacked.error().display());
  check_repacked_length(id, repacked->size(), bytes.size());
  assert_eq(*repacked, bytes, "[" + id_text(id) + "] round-trip BYTE MISMATCH after re-serialization");
  KnownTally tally{script->entries.size(), 0};
  for (const auto& entry : script->entries) {
    if (entry.hook.hook_type != CREATE_PARTICLE_HOOK_TYPE) continue;  // type 26 included
    check_create_particle(id, entry.hook);
    ++tally.create_particle;
  }
  return tally;
}

// The same steps over the script's pieces, in the same order: decoding, the id field, the
// length and bytes of the re-encoding, then each CreateParticle hook. A hook's failure is
// held until the steps before it have passed.
KnownTally known_script(std::uint32_t id, const Bytes& bytes, std::size_t piece_entries) {
  KnownTally tally;
  std::optional<tarnwick_harness::CheckFailure> hook_failure;
  const Pieces pieces = decode_in_pieces(bytes, piece_entries, [&](const PhysicsScript& piece) {
    tally.entries += piece.entries.size();
    for (const auto& entry : piece.entries) {
      if (entry.hook.hook_type != CREATE_PARTICLE_HOOK_TYPE || hook_failure) continue;
      try {
        check_create_particle(id, entry.hook);
        ++tally.create_particle;
      } catch (tarnwick_harness::CheckFailure& failure) {
        hook_failure.emplace(std::move(failure));
      }
    }
  });
  if (!pieces.sound) return known_script_whole(id, bytes);
  check_id_field(pieces.id, id);
  check_repacked_length(id, pieces.repacked, bytes.size());
  // The re-encoding is the first `repacked` bytes, so of equal length it is all of them.
  if (hook_failure) throw std::move(*hook_failure);
  return tally;
}

// The sweep's steps for one script decoded whole: its CreateParticle hooks when it
// round-trips clean, nothing when it does not; fails on an error.
std::optional<std::size_t> sweep_script_whole(std::uint32_t id, const Bytes& bytes) {
  auto script = PhysicsScript::unpack(bytes);
  if (!script) fail("parse failed for " + id_text(id) + ": " + script.error().display());
  auto repacked = script->pack();
  if (!repacked) fail("repack failed for " + id_text(id) + ": " + repacked.error().display());
  if (!tarnwick_harness::values_equal(*repacked, bytes)) return std::nullopt;
  std::size_t create_particle = 0;
  for (const auto& entry : script->entries) {
    if (entry.hook.hook_type != CREATE_PARTICLE_HOOK_TYPE) continue;
    if (!entry.hook.as_create_particle()) missing_hook_decode();
    ++create_particle;
  }
  return create_particle;
}

// The same over the script's pieces.
std::optional<std::size_t> sweep_script(std::uint32_t id, const Bytes& bytes, std::size_t piece_entries) {
  std::size_t create_particle = 0;
  bool undecodable = false;
  const Pieces pieces = decode_in_pieces(bytes, piece_entries, [&](const PhysicsScript& piece) {
    for (const auto& entry : piece.entries) {
      if (entry.hook.hook_type != CREATE_PARTICLE_HOOK_TYPE) continue;
      if (!entry.hook.as_create_particle()) undecodable = true;
      ++create_particle;
    }
  });
  if (!pieces.sound) return sweep_script_whole(id, bytes);
  if (pieces.repacked != bytes.size()) return std::nullopt;
  if (undecodable) missing_hook_decode();
  return create_particle;
}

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
    {"round_trip_byte_equal_for_known_scripts", [](const DatDatabase& db, Output& out) { check_known_scripts(db, out); }},
    {"round_trip_every_retail_physics_script",
     [](const DatDatabase& db, Output& out) { sweep_every_physics_script(db, out); }},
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

void check_golden_digest(const DatDatabase& db, const GoldenScript& golden, Output& out, std::size_t piece_entries) {
  const Bytes bytes = expect_ok(db.get_file(golden.id), golden.fetch_context);
  const Pieces pieces = decode_in_pieces(bytes, piece_entries, [](const PhysicsScript&) {});
  if (pieces.sound) return finish_golden_digest(std::span(bytes).first(pieces.repacked), bytes, golden, out);

  const PhysicsScript script = expect_ok(PhysicsScript::unpack(bytes), golden.parse_context);
  const Bytes repacked = expect_ok(script.pack(), golden.repack_context);
  finish_golden_digest(repacked, bytes, golden, out);
}

void check_known_scripts(const DatDatabase& db, Output& out, std::size_t piece_entries) {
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
    const KnownTally tally = known_script(id, *bytes, piece_entries);
    records.push_back({id, tally.create_particle});
    ++checked;
    total += tally.create_particle;
    out.line(std::string(PROGRESS) + id_text(id) + ": " + std::to_string(bytes->size()) + " bytes, " +
             std::to_string(tally.entries) + " hook(s) total, " + std::to_string(tally.create_particle) +
             " CreateParticle");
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

void sweep_every_physics_script(const DatDatabase& db, Output& out, std::size_t piece_entries) {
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
    const DatFileEntry entry = *db.entry(id);
    if (archive_length && claimed + entry.size > *archive_length) {
      // The fetch that would stop the sweep. It succeeds exactly when the stored bytes
      // can be read (all that get_file does besides decompressing), so they are read
      // and not decompressed only to be dropped.
      if (!db.read_file_data(entry.offset, entry.size)) continue;  // passed over, as below
      fail("sweep stopped: the " + std::to_string(fetched + 1) + " PhysicsScripts fetched claim " +
           std::to_string(claimed + entry.size) + " stored bytes, more than the archive's " +
           std::to_string(*archive_length) + " bytes, so their contents overlap");
    }
    // One script at a time: its bytes, decoding and re-encoding end with this scope.
    auto bytes = db.get_file(id);
    if (!bytes) continue;  // an unreadable entry is passed over silently
    claimed += entry.size;
    ++fetched;
    const std::optional<std::size_t> create_particle = sweep_script(id, *bytes, piece_entries);
    if (!create_particle) {
      mismatches.push_back(id);
      continue;
    }
    ++clean;
    decoded += *create_particle;
    if (*create_particle != 0) ++with_create_particle;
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
