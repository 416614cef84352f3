// make_seeds DIRECTORY: writes the seed corpora of the fuzz targets into
// DIRECTORY/archive, decompress_lrs, compress_lrs, physics_script, animation_hook and writer (each
// emptied first): small archives of several shapes, scripts holding every hook
// type, single hook records and compressed streams. The build runs it, so no
// seed is kept in the repository as a binary file.
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "archive_writer/archive_writer.hpp"
#include "archive_writer/hostile_shapes.hpp"
#include "wire_model/script.hpp"

namespace {

namespace fs = std::filesystem;
using tarnwick_dat::Bytes;
using tarnwick_tools::ArchiveBuilder;
using tarnwick_tools::ArchiveImage;
using tarnwick_tools::ArchiveOptions;
using tarnwick_tools::NodeImage;
using tarnwick_tools::entry;

using tarnwick_wire::append;
using tarnwick_wire::HookRecord;
using tarnwick_wire::le32;
using tarnwick_wire::ScriptEntry;

std::uint32_t f32(float v) { return std::bit_cast<std::uint32_t>(v); }
std::uint64_t f64(double v) { return std::bit_cast<std::uint64_t>(v); }

// ---------------------------------------------------------------- hooks and scripts

// The body of a hook of `type`. Replace-object bodies (type 5) take the short
// form for even `salt` and the long one for odd; CreateParticle bodies (13, 26)
// hold an emitter-info id and a placement; the rest count upward from `salt`.
Bytes hook_body(std::uint32_t type, std::uint8_t salt) {
  if (type == tarnwick_wire::REPLACE_OBJECT_HOOK_TYPE) {
    const bool second = (salt & 1) != 0;
    return tarnwick_wire::replace_object_body(salt, second ? 0x8001 : 0x7FFF, 0x1234);
  }
  if (type == tarnwick_wire::CREATE_PARTICLE_HOOK_TYPE || type == tarnwick_wire::CREATE_BLOCKING_PARTICLE_HOOK_TYPE) {
    tarnwick_wire::CreateParticleFields fields{0x32000000u | salt, 0, {}, salt};  // emitter_info_id, aux_word, emitter_id
    const float frame[] = {1.5f, -2.0f, -0.0f, 1.0f, 0.0f, 0.0f, 0.0f};           // origin, orientation
    for (std::size_t k = 0; k < fields.frame_bits.size(); ++k) fields.frame_bits[k] = f32(frame[k]);
    return fields.bytes();
  }
  Bytes body;
  for (std::size_t i = 0; i < tarnwick_wire::HOOK_BODY_LENGTH[type]; ++i)
    body.push_back(static_cast<std::byte>(salt + 37 * i));
  return body;
}

// A hook record: type, aux word, body, then pad bytes of value `pad` up to a
// multiple of 4.
HookRecord hook_record(std::uint32_t type, std::uint32_t aux, const Bytes& body, std::uint8_t pad = 0) {
  return {type, aux, body, Bytes(tarnwick_wire::hook_pad_length(body.size()), static_cast<std::byte>(pad))};
}

// A PhysicsScript: id, entry count (or `count`), then time and hook per entry.
Bytes script(std::uint32_t id, const std::vector<ScriptEntry>& entries, std::optional<std::uint32_t> count = {}) {
  return tarnwick_wire::encode_script(id, entries, count);
}

// A script with one hook of every supported type, times 0.0, 0.1, ...
Bytes every_hook_type_script(std::uint32_t id) {
  std::vector<ScriptEntry> entries;
  for (std::uint32_t type = 0; type <= tarnwick_wire::LAST_HOOK_TYPE; ++type)
    entries.push_back({f64(0.1 * type), hook_record(type, type * 0x01010101u, hook_body(type, 7), 0xA5)});
  return script(id, entries);
}

// A script of CreateParticle hooks like the ones effects use.
Bytes particle_script(std::uint32_t id, std::uint8_t count) {
  std::vector<ScriptEntry> entries;
  for (std::uint8_t k = 0; k < count; ++k)
    entries.push_back({f64(0.25 * k), hook_record(k % 3 == 2 ? 26 : 13, 0, hook_body(13, k))});
  return script(id, entries);
}

// ---------------------------------------------------------------- corpora

class Corpus {
 public:
  explicit Corpus(fs::path dir) : dir_(std::move(dir)) {}
  bool prepare(std::error_code& ec) const {
    fs::remove_all(dir_, ec);
    if (ec) return false;
    fs::create_directories(dir_, ec);
    return !ec;
  }
  bool add(const std::string& name, const Bytes& content) const {
    std::ofstream out(dir_ / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    return static_cast<bool>(out);
  }

 private:
  fs::path dir_;
};

std::vector<std::pair<std::string, Bytes>> animation_hook_seeds() {
  std::vector<std::pair<std::string, Bytes>> seeds;
  Bytes all;
  for (std::uint32_t type = 0; type <= tarnwick_wire::LAST_HOOK_TYPE; ++type) {
    const Bytes record = hook_record(type, 0x100 + type, hook_body(type, static_cast<std::uint8_t>(type)), 0x5A).bytes();
    seeds.emplace_back("hook_type_" + std::to_string(type), record);
    append(all, record);
  }
  seeds.emplace_back("replace_object_long_form", hook_record(5, 0, hook_body(5, 1), 0xEE).bytes());
  seeds.emplace_back("replace_object_short_form", hook_record(5, 0, hook_body(5, 2), 0xEE).bytes());
  seeds.emplace_back("every_type_in_a_row", all);
  seeds.emplace_back("unsupported_type_27", hook_record(27, 0, {}).bytes());
  Bytes cut = hook_record(3, 0, hook_body(3, 0)).bytes();
  cut.resize(cut.size() - 1);
  seeds.emplace_back("type_3_one_byte_short", cut);
  return seeds;
}

std::vector<std::pair<std::string, Bytes>> physics_script_seeds() {
  std::vector<std::pair<std::string, Bytes>> seeds;
  seeds.emplace_back("empty", script(0x33000001, {}));
  Bytes trailing = script(0x33000002, {});
  trailing.resize(trailing.size() + 100, std::byte{0x77});
  seeds.emplace_back("empty_with_trailing_bytes", trailing);
  seeds.emplace_back("every_hook_type", every_hook_type_script(0x33000003));
  seeds.emplace_back("create_particles", particle_script(0x330007DB, 9));
  seeds.emplace_back("odd_times",
                     script(0x33000004, {{f64(std::nan("")), hook_record(5, 0, hook_body(5, 3), 0xFF)},
                                         {0x8000000000000000ull, hook_record(13, 0, hook_body(13, 0))},
                                         {0x7FF0000000000001ull, hook_record(0, 0xFFFFFFFF, {})}}));
  seeds.emplace_back("huge_count_short_input", script(0x33000005, {{0, hook_record(1, 0, hook_body(1, 0))}}, 0xFFFFFFFF));
  Bytes cut = particle_script(0x33000006, 2);
  cut.resize(cut.size() - 20);
  seeds.emplace_back("ends_inside_a_hook", cut);
  seeds.emplace_back("third_hook_unsupported", script(0x33000007, {{0, hook_record(1, 0, hook_body(1, 0))},
                                                                   {0, hook_record(4, 0, {})},
                                                                   {0, hook_record(30, 0, {})}}));
  return seeds;
}

// Content for the compressor, after a first byte that picks the level: shapes with
// matches at every distance and length, runs, noise and a script.
std::vector<std::pair<std::string, Bytes>> compress_lrs_seeds() {
  tarnwick_tools::Rng rng(29);
  Bytes noise(700);
  for (auto& b : noise) b = static_cast<std::byte>(rng.next_u32());
  Bytes runs;
  for (int i = 0; i < 60; ++i) runs.insert(runs.end(), static_cast<std::size_t>(i % 23 + 1), static_cast<std::byte>(i % 3));
  Bytes near_matches;
  for (int k = 0; k < 300; ++k) {
    for (int b = 0; b < 16; ++b) near_matches.push_back(static_cast<std::byte>('a' + b));
    near_matches.push_back(static_cast<std::byte>(k));
  }
  // A phrase, 4,095 bytes of noise, the phrase again: a reference as far back as it goes.
  Bytes far = tarnwick_wire::bytes_of("seventeen bytes!!");
  for (int k = 0; k < 4078; ++k) far.push_back(static_cast<std::byte>(rng.next_u32()));
  const Bytes phrase = tarnwick_wire::bytes_of("seventeen bytes!!");
  far.insert(far.end(), phrase.begin(), phrase.end());
  const Bytes prose = tarnwick_wire::bytes_of("the moon is golden and the sky chain is long; the moon is golden and the sky chain is long");
  std::vector<std::pair<std::string, Bytes>> seeds;
  std::uint8_t level = 0;
  for (const auto& [name, content] : std::vector<std::pair<std::string, Bytes>>{
           {"noise", noise}, {"runs", runs}, {"near_matches", near_matches}, {"far", far}, {"prose", prose},
           {"zeros", Bytes(600)}, {"script", every_hook_type_script(0x33000011)}, {"nothing", Bytes{}}}) {
    Bytes input{static_cast<std::byte>(level++ % 9)};
    input.insert(input.end(), content.begin(), content.end());
    seeds.emplace_back(name, std::move(input));
  }
  // From 16 KiB on, levels 3 to 8 search other structures: the prose with a byte
  // changed in every copy, at level 6.
  Bytes long_prose{std::byte{6}};
  Bytes copy = prose;
  while (long_prose.size() < 17 * 1024) {
    copy[rng.next_u32() % copy.size()] = static_cast<std::byte>('a' + rng.next_u32() % 26);
    long_prose.insert(long_prose.end(), copy.begin(), copy.end());
  }
  seeds.emplace_back("long_prose", std::move(long_prose));
  return seeds;
}

std::vector<std::pair<std::string, Bytes>> decompress_lrs_seeds() {
  std::vector<std::pair<std::string, Bytes>> seeds;
  tarnwick_tools::Rng rng(17);
  Bytes noise(300);
  for (auto& b : noise) b = static_cast<std::byte>(rng.next_u32());
  Bytes runs;
  for (int i = 0; i < 40; ++i) runs.insert(runs.end(), static_cast<std::size_t>(i % 19 + 1), static_cast<std::byte>(i));
  const Bytes prose = tarnwick_wire::bytes_of("the moon is golden and the sky chain is long; the moon is golden and the sky chain is long");
  for (const auto& [name, content] : std::vector<std::pair<std::string, Bytes>>{
           {"noise", noise}, {"runs", runs}, {"prose", prose}, {"zeros", Bytes(600)},
           {"script", every_hook_type_script(0x33000010)}, {"nothing", Bytes{}}})
    seeds.emplace_back("compressed_" + name, tarnwick_tools::compress_lrs(content));

  // Hand-made streams: declared size, flag byte, tokens.
  const auto stream = [](std::uint32_t declared, std::initializer_list<unsigned> tokens) {
    Bytes out = le32(declared);
    for (unsigned t : tokens) out.push_back(static_cast<std::byte>(t));
    return out;
  };
  seeds.emplace_back("literals", stream(3, {0x00, 'a', 'b', 'c'}));
  seeds.emplace_back("overlapping_match", stream(6, {0x20, 'a', 'b', 0x02, 0x02}));
  seeds.emplace_back("distance_beyond_output", stream(8, {0x20, 'a', 'b', 0x05, 0x03}));
  seeds.emplace_back("zero_distance", stream(4, {0x40, 'a', 0x00, 0x00}));
  seeds.emplace_back("stream_ends_early", stream(10, {0x00, 'a', 'b', 'c'}));
  seeds.emplace_back("match_into_empty_output", stream(10, {0x80, 0x01, 0x00}));
  seeds.emplace_back("flag_byte_last", stream(10, {0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x00}));
  seeds.emplace_back("declared_size_huge", stream(0xFFFFFFFF, {0x40, 'a', 0x01, 0x0F}));
  seeds.emplace_back("shorter_than_a_size", Bytes{std::byte{1}, std::byte{2}, std::byte{3}});
  return seeds;
}

std::vector<std::pair<std::string, Bytes>> archive_seeds() {
  std::vector<std::pair<std::string, Bytes>> seeds;

  // A tree of several levels over small blocks: scripts (some compressed) and
  // emitter-info blobs.
  {
    ArchiveOptions options;
    options.block_size = 64;
    options.max_entries_per_node = 3;
    ArchiveBuilder b(options);
    b.add_file(0x330007DB, particle_script(0x330007DB, 3), true);
    b.add_file(0x33000455, every_hook_type_script(0x33000455), true);
    b.add_file(0x33000001, script(0x33000001, {}));
    b.add_file(0x33000002, particle_script(0x33000002, 1));
    b.add_file(0x32000001, tarnwick_wire::bytes_of("emitter info one"));
    b.add_file(0x32000002, Bytes(90, std::byte{0x42}), true);
    b.add_file(0x01000001, Bytes{});
    b.add_file(0x0A000001, tarnwick_wire::bytes_of("x"));
    seeds.emplace_back("tree_of_small_blocks", b.build());
  }
  // Blocks scattered through the file, so chains jump back and forth.
  {
    ArchiveOptions options;
    options.block_size = 256;
    options.max_entries_per_node = 2;
    options.scatter_seed = 3;
    ArchiveBuilder b(options);
    b.add_file(0x33000100, every_hook_type_script(0x33000100));
    b.add_file(0x33000101, particle_script(0x33000101, 2), true);
    b.add_file(0x33000102, Bytes(7, std::byte{0x33}));
    seeds.emplace_back("scattered_blocks", b.build());
  }
  // One block per directory node.
  {
    ArchiveOptions options;
    options.block_size = tarnwick_dat::DIRECTORY_NODE_SIZE + 4;
    ArchiveBuilder b(options);
    b.add_file(0x33000200, particle_script(0x33000200, 2), true);
    seeds.emplace_back("node_per_block", b.build());
  }
  // The smallest block size that carries payload: one byte per block.
  {
    ArchiveOptions options;
    options.block_size = 5;
    ArchiveBuilder b(options);
    b.add_file(0x33000300, script(0x33000300, {{0, hook_record(4, 0, {})}}));
    seeds.emplace_back("one_byte_blocks", b.build());
  }
  // A script of all-zero hooks, compressed: each stored byte expands about eight
  // times, and each 16-byte hook decodes to a whole script entry, the costliest
  // legal archive in heap per byte of file.
  {
    ArchiveOptions options;
    options.block_size = 256;
    ArchiveBuilder b(options);
    const std::vector<ScriptEntry> zeros(4000, ScriptEntry{0, hook_record(0, 0, {})});
    b.add_file(0x33000500, script(0x33000500, zeros), true);
    seeds.emplace_back("zero_hooks_at_full_expansion", b.build());
  }
  // Only the header: no directory.
  seeds.emplace_back("no_directory", ArchiveImage(64).finish());

  // Hand-placed chains: a content chain that loops, a last block read past its
  // end, a compressed entry declaring far more than it holds, an inner node.
  {
    ArchiveImage img(16);
    const auto loop = img.allocate(2);
    img.put_u32(loop[0], loop[1]);
    img.put_bytes(loop[0] + 4, tarnwick_wire::bytes_of("abcdefghijkl"));
    img.put_u32(loop[1], loop[0]);
    img.put_bytes(loop[1] + 4, tarnwick_wire::bytes_of("mnopqrstuvwx"));
    const auto last = img.allocate(2);
    img.put_bytes(last[0] + 4, tarnwick_wire::bytes_of("runs on past the block end"));
    const Bytes huge = tarnwick_wire::cat({le32(0xFFFFFFFF), tarnwick_wire::bytes({0x40, 'a', 0x01, 0x0F})});
    const std::uint32_t huge_at = img.add_chain(huge);
    NodeImage child;
    child.entries = {entry(0x33000402, huge_at, static_cast<std::uint32_t>(huge.size()), 1)};
    NodeImage root;
    root.entries = {entry(0x33000400, loop[0], 40), entry(0x33000401, last[0], 26)};
    root.branches[0] = img.add_chain(child.bytes());
    img.header.root_offset = img.add_chain(root.bytes());
    seeds.emplace_back("odd_chains", img.finish());
  }
  // 2,440 entries each claiming the file's length from a block in its last
  // KiB: every read fails, and must cost what the block holds, not the size.
  seeds.emplace_back("failing_tail", tarnwick_tools::failing_tail(40).finish());
  return seeds;
}

// ---------------------------------------------------------------- script JSON

// JSON texts for pack's reader: a script of every hook type as dump writes
// it (payloads as hex, floats in both forms), and an empty one.
std::vector<std::pair<std::string, Bytes>> script_json_seeds() {
  const auto text = [](const std::string& s) {
    Bytes out;
    for (const char c : s) out.push_back(static_cast<std::byte>(c));
    return out;
  };
  std::string every_type = R"({"id": "0x33000002", "entries": [)";
  for (std::uint32_t type = 0; type <= tarnwick_wire::LAST_HOOK_TYPE; ++type) {
    const HookRecord hook = hook_record(type, 0, hook_body(type, 7));
    Bytes payload = hook.body;
    payload.insert(payload.end(), hook.pad.begin(), hook.pad.end());
    std::string hex;
    for (const std::byte b : payload) {
      static constexpr char DIGITS[] = "0123456789abcdef";
      hex += DIGITS[std::to_integer<unsigned>(b) >> 4];
      hex += DIGITS[std::to_integer<unsigned>(b) & 0xF];
    }
    every_type += (type == 0 ? "\n  " : ",\n  ") + std::string(R"({"time": )") +
                  (type % 2 == 0 ? std::to_string(type) + ".5" : std::string(R"("0x3FF0000000000000")")) +
                  R"(, "hook": {"hook_type": )" + std::to_string(type) + R"(, "hook_aux": 0, "payload": ")" + hex + "\"}}";
  }
  every_type += "\n ]}\n";
  return {{"every_hook_type", text(every_type)}, {"empty", text(R"({"id": 1, "entries": []})")}};
}

// ---------------------------------------------------------------- writer operations

// The archive seeds that fit a u16 length, and new archives, each followed by
// one script of operations (fuzz_writer.cpp describes the input).
std::vector<std::pair<std::string, Bytes>> writer_seeds() {
  const std::vector<unsigned> script = {
      0x00, 1, 20,   // put id 1, 20 bytes, stored
      0x64, 2, 200,  // put id 2, 600 bytes, level 9
      0x02, 0,       // commit
      0x81, 0,       // remove the archive's first id
      0x80, 1, 90,   // replace the archive's second id
      0x41, 1,       // remove id 1
      0x02, 0,       // commit
      0x00, 3, 7,    // put id 3
      0x03, 0,       // discard
      0x40, 4, 255,  // put id 4 compressed, insisting
      0x02, 0,       // commit
  };
  std::vector<std::pair<std::string, Bytes>> seeds;
  const auto with_script = [&script](Bytes prefix) {
    for (const unsigned b : script) prefix.push_back(static_cast<std::byte>(b));
    return prefix;
  };
  for (const std::uint8_t block_size_less_8 : {0, 56, 248})
    seeds.emplace_back("new_" + std::to_string(block_size_less_8 + 8),
                       with_script({std::byte{0}, static_cast<std::byte>(block_size_less_8)}));
  for (auto& [name, archive] : archive_seeds()) {
    if (archive.size() > 0xFFFF) continue;
    Bytes prefix{std::byte{1}, static_cast<std::byte>(archive.size()), static_cast<std::byte>(archive.size() >> 8)};
    append(prefix, archive);
    seeds.emplace_back(name, with_script(std::move(prefix)));
  }
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_seeds DIRECTORY\n";
    return 1;
  }
  const fs::path root = argv[1];
  const std::pair<const char*, std::vector<std::pair<std::string, Bytes>>> corpora[] = {
      {"archive", archive_seeds()},
      {"decompress_lrs", decompress_lrs_seeds()},
      {"compress_lrs", compress_lrs_seeds()},
      {"physics_script", physics_script_seeds()},
      {"animation_hook", animation_hook_seeds()},
      {"script_json", script_json_seeds()},
      {"writer", writer_seeds()},
  };
  for (const auto& [target, seeds] : corpora) {
    const Corpus corpus(root / target);
    std::error_code ec;
    if (!corpus.prepare(ec)) {
      std::cerr << "make_seeds: cannot prepare " << (root / target) << ": " << ec.message() << "\n";
      return 1;
    }
    for (const auto& [name, content] : seeds) {
      if (!corpus.add(name, content)) {
        std::cerr << "make_seeds: cannot write " << (root / target / name) << "\n";
        return 1;
      }
    }
  }
  return 0;
}
