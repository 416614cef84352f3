// Writes archives that are legal entry by entry but costly for the checker, one file per
// shape, for bench/checker_hostile.sh to time under /usr/bin/time -v:
//   hostile_checker_archives DIRECTORY [--scale K]
// hooks/client_portal.dat      one compressed script of 1.6 million small hooks, named by
//                              the five known ids and 50 more script ids (about 4 MiB)
// byte_lists/client_portal.dat the moon and sky chain scripts as an empty script followed by
//                              32 MiB of zeros, compressed (about 8 MiB): each golden check
//                              prints a byte-equality failure of that length
// overlap/client_portal.dat    61 script ids whose content is one 4 MiB chain
// --scale K divides every size by K (K = 1 gives the sizes above).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "archive_writer/archive_writer.hpp"
#include "wire_model/script.hpp"

namespace {

using tarnwick_dat::Bytes;
using tarnwick_dat::DatFileEntry;
using tarnwick_tools::ArchiveImage;
using tarnwick_tools::DirectoryNode;

constexpr std::uint32_t KNOWN_IDS[] = {0x33000007, 0x33000008, 0x33000009, 0x33000455, 0x330007DB};

// An archive whose single directory node lists `entries`; each entry's offset names one
// of `chains` (by index), which are written first.
Bytes single_node_archive(const std::vector<Bytes>& chains, std::vector<DatFileEntry> entries,
                          const std::vector<std::size_t>& chain_of_entry) {
  ArchiveImage image(1024);
  std::vector<std::uint32_t> offsets;
  for (const Bytes& chain : chains) offsets.push_back(image.add_chain(chain));
  for (std::size_t k = 0; k < entries.size(); ++k) entries[k].offset = offsets[chain_of_entry[k]];
  DirectoryNode node;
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

Bytes hooks_archive(std::size_t scale) {
  const std::size_t hooks = 1'600'000 / scale;
  std::vector<tarnwick_wire::ScriptEntry> script(hooks);
  for (std::size_t k = 0; k < hooks; ++k) {
    script[k].time_bits = k % 7;
    script[k].hook = tarnwick_wire::fixed_hook(0, static_cast<std::uint32_t>(k % 3), {});
  }
  const Bytes stored = tarnwick_tools::compress_lrs(tarnwick_wire::encode_script(KNOWN_IDS[4], script));
  std::vector<DatFileEntry> entries;
  for (const std::uint32_t id : KNOWN_IDS) entries.push_back(entry(id, stored.size(), true));
  for (std::uint32_t k = 0; k < 50; ++k) entries.push_back(entry(0x33001000 + k, stored.size(), true));
  std::sort(entries.begin(), entries.end(), [](const DatFileEntry& a, const DatFileEntry& b) { return a.id < b.id; });
  return single_node_archive({stored}, entries, std::vector<std::size_t>(entries.size(), 0));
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

Bytes overlap_archive(std::size_t scale) {
  Bytes content = tarnwick_wire::encode_script(0x33002000, {});
  content.resize((4u << 20) / scale);
  std::vector<DatFileEntry> entries;
  for (std::uint32_t k = 0; k < 61; ++k) entries.push_back(entry(0x33002000 + k, content.size(), false));
  return single_node_archive({content}, entries, std::vector<std::size_t>(entries.size(), 0));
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
  const bool ok = write(dir, "hooks", hooks_archive(scale)) && write(dir, "byte_lists", byte_lists_archive(scale)) &&
                  write(dir, "overlap", overlap_archive(scale));
  return ok ? 0 : 1;
}
