// The compression corpus: each item from its own seed, so that changing one moves no other.
#include "compression_corpus/corpus.hpp"

#include <bit>
#include <string_view>

#include "reference_archive/reference_archive.hpp"

namespace tarnwick_tools {
namespace {

constexpr std::size_t ITEM_SIZE = 256 * 1024;

void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::byte>(v));
  out.push_back(static_cast<std::byte>(v >> 8));
}
// Low byte first whatever the machine's byte order: 0x06000001 goes out as 01 00 00 06.
void put_u32(Bytes& out, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::byte>(v >> (8 * k)));
}

Bytes text() {
  static constexpr std::string_view WORDS[] = {
      "the",    "archive",  "block", "of",    "chain", "entry",  "node",      "script", "hook",
      "create", "particle", "and",   "a",     "to",    "size",   "offset",    "file",   "read",
      "when",   "which",    "every", "after", "first", "length", "directory", "table",  "value"};
  Rng rng(0x7E47);
  std::string s;
  while (s.size() < ITEM_SIZE) {
    s += WORDS[rng.below(std::size(WORDS))];
    // The second draw happens only when the first fails. Adding, dropping or reordering a draw
    // changes all the text that follows it.
    s += rng.chance(80) ? "\n" : rng.chance(60) ? ", " : " ";
    if (rng.chance(30)) s += std::to_string(rng.below(100000));
  }
  // The loop stops at or past the target, so this cut may fall inside a word or number.
  s.resize(ITEM_SIZE);
  const auto* begin = reinterpret_cast<const std::byte*>(s.data());
  return Bytes(begin, begin + s.size());
}

// Tables of a mesh: vertices (three floats on a coarse grid with jitter in the low
// bits, a normal from a few directions), then triangles of nearby vertex indices.
Bytes binary() {
  Rng rng(0xB1A7);
  Bytes out;
  while (out.size() < ITEM_SIZE) {
    const std::uint32_t vertices = static_cast<std::uint32_t>(rng.between(50, 400));
    put_u32(out, vertices);
    for (std::uint32_t v = 0; v < vertices; ++v) {
      for (int axis = 0; axis < 3; ++axis) {
        // The draw becomes an int before 32 is taken off, so that low draws turn negative. Values
        // run from -8.0 to 7.75 in steps of 0.25.
        const float grid = static_cast<float>(static_cast<int>(rng.below(64)) - 32) / 4.0f;
        // The XOR touches only the lowest four mantissa bits, so sign, exponent and high mantissa
        // bytes still repeat between vertices while the lowest byte varies.
        put_u32(out, std::bit_cast<std::uint32_t>(grid) ^ static_cast<std::uint32_t>(rng.below(16)));
      }
      static constexpr float NORMALS[] = {0.0f, 1.0f, -1.0f, 0.5f};
      for (int axis = 0; axis < 3; ++axis) put_u32(out, std::bit_cast<std::uint32_t>(NORMALS[rng.below(4)]));
    }
    const std::uint32_t triangles = vertices;
    put_u32(out, triangles);
    for (std::uint32_t t = 0; t < triangles; ++t) {
      const auto base = static_cast<std::uint16_t>(rng.below(vertices));
      put_u16(out, base);
      // The modulo keeps indices inside this mesh: with 50 vertices and base 49, an offset of 1
      // wraps to vertex 0.
      put_u16(out, static_cast<std::uint16_t>((base + 1 + rng.below(3)) % vertices));
      put_u16(out, static_cast<std::uint16_t>((base + 2 + rng.below(5)) % vertices));
      put_u16(out, static_cast<std::uint16_t>(rng.below(4)));  // surface
    }
  }
  // Size is tested only between meshes, and a mesh of v vertices takes 32v + 8 bytes. The cut can
  // therefore end the last mesh early, with its counts promising more than follows.
  out.resize(ITEM_SIZE);
  return out;
}

// 40-byte records: an id that steps, a type from a few, a flag word, a timestamp that
// creeps up, four small counts and a float from a few values.
Bytes records() {
  Rng rng(0x4EC0);
  Bytes out;
  std::uint32_t id = 0x06000000;
  std::uint32_t time = 0x5EED0000;
  while (out.size() < ITEM_SIZE) {
    // Ids strictly increase, whereas the time may repeat, since its step can be 0.
    id += static_cast<std::uint32_t>(rng.between(1, 3));
    time += static_cast<std::uint32_t>(rng.below(50));
    put_u32(out, id);
    put_u32(out, static_cast<std::uint32_t>(rng.below(6)));
    put_u32(out, rng.chance(900) ? 0x00000001u : 0x00010001u);
    put_u32(out, time);
    for (int k = 0; k < 4; ++k) put_u32(out, static_cast<std::uint32_t>(rng.below(k == 0 ? 4 : 40)));
    static constexpr float SCALES[] = {1.0f, 0.5f, 2.0f, 0.25f};
    put_u32(out, std::bit_cast<std::uint32_t>(SCALES[rng.below(4)]));
    put_u32(out, 0);
  }
  // 256 KiB is not a multiple of 40: the loop writes 6554 records, and the last keeps only its
  // first 24 bytes.
  out.resize(ITEM_SIZE);
  return out;
}

}  // namespace

std::vector<CorpusItem> compression_corpus() {
  CorpusItem reference{"reference", {}};
  // Entries stored uncompressed are skipped. The content is moved out, as the file list is not
  // used again.
  for (ReferenceFile& f : reference_files({}))
    if (f.compressed) reference.contents.push_back(std::move(f.content));
  std::vector<CorpusItem> corpus;
  corpus.push_back(std::move(reference));
  corpus.push_back({"text", {text()}});
  corpus.push_back({"binary", {binary()}});
  corpus.push_back({"records", {records()}});
  return corpus;
}

std::vector<CorpusItem> hard_shapes(std::size_t size) {
  Bytes zeros(size, std::byte{0});

  // One generator serves `runs` and then `noise`, so a change to how `runs` draws also changes
  // `noise`.
  Rng rng(0x4A4D);
  Bytes runs;
  while (runs.size() < size)
    runs.insert(runs.end(), rng.between(1, 300), static_cast<std::byte>(rng.below(4)));
  runs.resize(size);

  Bytes near_matches;
  for (std::uint32_t k = 0; near_matches.size() < size; ++k) {
    for (int b = 0; b < 16; ++b) near_matches.push_back(static_cast<std::byte>('a' + b));
    // 251 is prime, so k * 7 % 251 takes 251 different values before it repeats: 0, 7, 14 and so
    // on, with k = 36 giving 1. Equal 17th bytes thus lie 251 * 17 = 4267 bytes apart.
    near_matches.push_back(static_cast<std::byte>(k * 7 % 251));
  }
  near_matches.resize(size);

  Bytes noise(size);
  for (std::byte& b : noise) b = static_cast<std::byte>(rng.next());

  std::vector<CorpusItem> shapes;
  shapes.push_back({"zeros", {std::move(zeros)}});
  shapes.push_back({"runs", {std::move(runs)}});
  shapes.push_back({"near_matches", {std::move(near_matches)}});
  shapes.push_back({"noise", {std::move(noise)}});
  return shapes;
}

}  // namespace tarnwick_tools
