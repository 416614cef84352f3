// Writes archives that are legal entry by entry but costly for the checker and the
// tool, one file per shape, for bench/checker_hostile.sh to time under /usr/bin/time -v:
//   hostile_checker_archives DIRECTORY [--scale K]
// many_entries/        4 MiB: every slot of a chain of 2,438 directory nodes (148,718
//                      script ids) names the same contiguous chain, the whole file's
//                      blocks, at the largest size it holds
// self_linked_block/   16 MiB, block size 5: one block whose link is itself, one entry
//                      of the file's length starting there
// shared_looping_nodes/ 3.4 MB, block size 5: about 1,980 directory nodes in a line,
//                      each chain ending in one shared self-looping block
// hooks/               one compressed script of 1.6 million small hooks, named by the
//                      five known ids and 50 more script ids (about 4 MiB)
// byte_lists/          the moon and sky chain scripts as an empty script followed by
//                      32 MiB of zeros, compressed (about 8 MiB): each golden check
//                      prints a byte-equality failure of that length
// self_linked_entries/ 10.6 KB, block size 5: five directory nodes whose chains share
//                      all but their first four blocks, so 305 slots name the same 61
//                      script ids (the five known ones among them), each entry the
//                      file's length from one block whose link is itself
// device/              2,560 bytes: five script ids claiming 1 GiB each, for a
//                      read-only loop device over the file
// shared_hooks/        about 4 MiB: one compressed stream expanding to a 33 MB
//                      script of 1.68 million hooks (nine in ten with a 4-byte
//                      payload), named by the five known ids and 50 more
// shared_byte_lists/   about 4 MiB: the moon and sky chain ids name one stream, an
//                      empty script followed by 32 MiB of zeros: each golden check
//                      prints a byte-equality failure of that length
// failing_tail/        4 MiB, block size 1720: 2,437 directory nodes in a line whose
//                      148,657 script ids each claim the file's length less one byte
//                      from a last block in its final KiB, so that every read fails
// Each directory holds client_portal.dat. --scale K divides the sizes of hooks,
// byte_lists, shared_hooks and shared_byte_lists by K (K = 1 gives the sizes above); the other shapes are cheap to write.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "archive_writer/archive_writer.hpp"
#include "archive_writer/hostile_shapes.hpp"
#include "wire_model/script.hpp"

namespace {

using tarnwick_dat::Bytes;
using tarnwick_dat::DatFileEntry;
using tarnwick_tools::ArchiveImage;
using tarnwick_tools::NodeImage;

constexpr std::uint32_t KNOWN_IDS[] = {0x33000007, 0x33000008, 0x33000009, 0x33000455, 0x330007DB};

// An archive whose single directory node lists `entries`; each entry's offset names one
// of `chains` (by index), which are written first.
Bytes single_node_archive(const std::vector<Bytes>& chains, std::vector<DatFileEntry> entries,
                          const std::vector<std::size_t>& chain_of_entry) {
  ArchiveImage image(1024);
  std::vector<std::uint32_t> offsets;
  for (const Bytes& chain : chains) offsets.push_back(image.add_chain(chain));
  for (std::size_t k = 0; k < entries.size(); ++k) entries[k].offset = offsets[chain_of_entry[k]];
  NodeImage node;
  node.entries = std::move(entries);
  image.header.root_offset = image.add_chain(node.bytes());
  return image.finish();
}

DatFileEntry entry(std::uint32_t id, std::size_t stored_size, bool compressed) {
  DatFileEntry e;
  e.bit_flags = compressed ? 1 : 0;
  e.id = id;
  e.size = static_cast<std::uint32_t>(stored_size);
  e.version = 1;
  return e;
}

// The five known ids and 50 more, each naming all of `stored`, compressed.
Bytes shared_stream_archive(const Bytes& stored) {
  std::vector<DatFileEntry> entries;
  for (const std::uint32_t id : KNOWN_IDS) entries.push_back(entry(id, stored.size(), true));
  for (std::uint32_t k = 0; k < 50; ++k) entries.push_back(entry(0x33001000 + k, stored.size(), true));
  std::sort(entries.begin(), entries.end(), [](const DatFileEntry& a, const DatFileEntry& b) { return a.id < b.id; });
  return single_node_archive({stored}, entries, std::vector<std::size_t>(entries.size(), 0));
}

Bytes hooks_archive(std::size_t scale) {
  const std::size_t hooks = 1'600'000 / scale;
  std::vector<tarnwick_wire::ScriptEntry> script(hooks);
  for (std::size_t k = 0; k < hooks; ++k) {
    script[k].time_bits = k % 7;
    script[k].hook = tarnwick_wire::fixed_hook(0, static_cast<std::uint32_t>(k % 3), {});
  }
  return shared_stream_archive(tarnwick_tools::compress_lrs(tarnwick_wire::encode_script(KNOWN_IDS[4], script)));
}

// 1.68 million hooks, nine in ten of type 1 (a 4-byte payload), the rest of type 0.
Bytes shared_hooks_archive(std::size_t scale) {
  const std::size_t hooks = 1'680'000 / scale;
  std::vector<tarnwick_wire::ScriptEntry> script(hooks);
  for (std::size_t k = 0; k < hooks; ++k) {
    const bool empty = k % 10 == 9;
    script[k].time_bits = 0x3FF0000000000000;
    script[k].hook = tarnwick_wire::fixed_hook(empty ? 0 : 1, 0, empty ? Bytes{} : Bytes(4));
  }
  return shared_stream_archive(tarnwick_tools::compress_lrs(tarnwick_wire::encode_script(KNOWN_IDS[4], script)));
}

// The moon and sky chain ids name one stream: an empty moon script and 32 MiB of zeros.
Bytes shared_byte_lists_archive(std::size_t scale) {
  Bytes content = tarnwick_wire::encode_script(KNOWN_IDS[4], {});
  content.resize(content.size() + (32u << 20) / scale);
  const Bytes stored = tarnwick_tools::compress_lrs(content);
  return single_node_archive({stored},
                             {entry(0x33000455, stored.size(), true), entry(0x330007DB, stored.size(), true)}, {0, 0});
}

Bytes byte_lists_archive(std::size_t scale) {
  Bytes content = tarnwick_wire::encode_script(KNOWN_IDS[4], {});
  content.resize(content.size() + (32u << 20) / scale);
  Bytes moon = content;
  Bytes sky = content;
  moon[0] = std::byte{0xDB}, moon[1] = std::byte{0x07}, moon[2] = std::byte{0x00}, moon[3] = std::byte{0x33};
  sky[0] = std::byte{0x55}, sky[1] = std::byte{0x04}, sky[2] = std::byte{0x00}, sky[3] = std::byte{0x33};
  const Bytes moon_stored = tarnwick_tools::compress_lrs(moon);
  const Bytes sky_stored = tarnwick_tools::compress_lrs(sky);
  return single_node_archive({sky_stored, moon_stored},
                             {entry(0x33000455, sky_stored.size(), true), entry(0x330007DB, moon_stored.size(), true)},
                             {0, 1});
}

// Block size 1720 carries one directory node per block. Every block of the file, in
// order, is one contiguous chain and one node; node k's first branch names node k + 1,
// and its 61 entries all name the chain from its first block, at the size of all the
// payload it holds (no more than the file's length).
Bytes many_entries_archive() {
  constexpr std::uint32_t LENGTH = 4u << 20;
  constexpr std::uint32_t BLOCK_SIZE = tarnwick_dat::DIRECTORY_NODE_SIZE + 4;
  ArchiveImage image(BLOCK_SIZE);
  const std::size_t nodes = (LENGTH - image.size()) / BLOCK_SIZE;
  const std::vector<std::uint32_t> blocks = image.allocate(nodes);
  const auto chain_size = static_cast<std::uint32_t>(nodes * image.payload_per_block());
  std::uint32_t id = 0x33010000;
  for (std::size_t k = 0; k < nodes; ++k) {
    NodeImage node;
    const std::uint32_t next = k + 1 < nodes ? blocks[k + 1] : 0;
    node.branches[0] = next;
    for (std::uint32_t j = 0; j < tarnwick_dat::NODE_ENTRIES; ++j) node.entries.push_back(entry(id++, chain_size, false));
    for (DatFileEntry& e : node.entries) e.offset = blocks[0];
    image.put_u32(blocks[k], next);
    image.put_bytes(blocks[k] + 4, node.bytes());
  }
  image.header.root_offset = blocks[0];
  return image.finish();
}

// Block size 5, padded to 10,600 bytes: nodes 0 to 4 in a line. Node k's chain is four
// blocks of its own (the first branch: node k + 1's offset) followed by one tail shared
// by all: the other 61 branches (0), the entry count and 61 entries. Every entry starts
// at a block holding "z" whose link is itself and is as long as the file.
Bytes self_linked_entries_archive() {
  constexpr std::uint32_t LENGTH = 10'600;
  constexpr std::uint32_t NODES = 5;
  ArchiveImage image(5);
  const std::uint32_t z = image.allocate(1)[0];
  image.put_u32(z, z);
  image.put_bytes(z + 4, Bytes{std::byte{'z'}});

  NodeImage shared;
  std::vector<std::uint32_t> ids(std::begin(KNOWN_IDS), std::end(KNOWN_IDS));
  for (std::uint32_t k = 0; ids.size() < tarnwick_dat::NODE_ENTRIES; ++k) ids.push_back(0x33002000 + k);
  std::sort(ids.begin(), ids.end());
  for (const std::uint32_t id : ids) shared.entries.push_back(entry(id, LENGTH, false));
  for (DatFileEntry& e : shared.entries) e.offset = z;
  const Bytes node_bytes = shared.bytes();
  const std::uint32_t tail = image.add_chain(std::span(node_bytes).subspan(4));

  image.header.root_offset = tarnwick_tools::nodes_in_a_line(image, NODES, tail);
  image.put_bytes(LENGTH - 1, Bytes{std::byte{0}});
  return image.finish();
}

// Block size 64, 2,560 bytes: one node at 448 whose five script entries claim 1 GiB each.
Bytes device_archive() {
  ArchiveImage image(64);
  NodeImage node;
  for (std::uint32_t k = 0; k < 5; ++k) node.entries.push_back(entry(0x33000001 + k, 1u << 30, false));
  for (DatFileEntry& e : node.entries) e.offset = 448;
  image.header.root_offset = image.add_chain(node.bytes());
  image.put_bytes(2559, Bytes{std::byte{0}});
  return image.finish();
}

bool write(const std::filesystem::path& dir, const std::string& shape, const Bytes& image) {
  std::filesystem::create_directories(dir / shape);
  std::ofstream file(dir / shape / "client_portal.dat", std::ios::binary);
  file.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 4 && std::string(argv[2]) == "--scale")) {
    std::cerr << "usage: hostile_checker_archives DIRECTORY [--scale K]\n";
    return 2;
  }
  const std::size_t scale = argc == 4 ? std::max<std::size_t>(1, std::strtoul(argv[3], nullptr, 10)) : 1;
  const std::filesystem::path dir = argv[1];
  const bool ok =
      write(dir, "many_entries", many_entries_archive()) &&
      write(dir, "self_linked_block", tarnwick_tools::self_linked_block(16u << 20).finish()) &&
      write(dir, "shared_looping_nodes",
            tarnwick_tools::nodes_sharing_a_looping_block(3'400'000 / tarnwick_dat::DIRECTORY_NODE_SIZE, 3'400'000)
                .finish()) &&
      write(dir, "hooks", hooks_archive(scale)) && write(dir, "byte_lists", byte_lists_archive(scale)) &&
      write(dir, "self_linked_entries", self_linked_entries_archive()) && write(dir, "device", device_archive()) &&
      write(dir, "shared_hooks", shared_hooks_archive(scale)) &&
      write(dir, "shared_byte_lists", shared_byte_lists_archive(scale)) &&
      write(dir, "failing_tail",
            tarnwick_tools::failing_tail((4u << 20) / (tarnwick_dat::DIRECTORY_NODE_SIZE + 4) - 1).finish());
  return ok ? 0 : 1;
}
