// Assembles the reference archive: the catalogue's ids, each file's content
// from its own seeded stream (so a change to one file moves no other), how it is
// stored, and the archive around them.
#include "reference_archive/reference_archive.hpp"

#include <algorithm>
#include <iterator>

#include "reference_archive/generator.hpp"

namespace tarnwick_tools {
namespace {

using namespace reference;

constexpr std::uint64_t ID_MIX = 0x9E3779B97F4A7C15ull;

Bytes script_content(std::uint32_t id, Rng& rng, const Catalogue& cat, ReferenceFault fault) {
  std::optional<std::vector<ScriptEntry>> known = known_script(id);
  return encode_script(fault, id, known ? std::move(*known) : ordinary_script(rng, cat));
}

}  // namespace

std::vector<ReferenceFile> reference_files(const ReferenceOptions& options) {
  const Catalogue cat = catalogue(options.files);
  // A scaled archive keeps every file within one block's payload.
  const std::uint32_t max_size = options.files ? REFERENCE_BLOCK_SIZE - 4 : UINT32_MAX;
  std::vector<ReferenceFile> files;
  for (const auto& [prefix, ids] : cat) {
    const TypePlan& plan = plan_for(prefix);
    for (const std::uint32_t id : ids) {
      if (options.fault == ReferenceFault::MissingKnownScript && id == MISSING_KNOWN_SCRIPT_ID) continue;
      Rng rng(SEED ^ (std::uint64_t{id} * ID_MIX));
      Bytes content = prefix == PHYSICS_SCRIPT_PREFIX ? script_content(id, rng, cat, options.fault)
                                               : fill_content(plan, rng, max_size);
      // How it is stored draws from a stream of its own. Of the known scripts the sky
      // chain alone is compressed, so that a golden digest covers decompression too.
      Rng meta(~SEED ^ (std::uint64_t{id} * ID_MIX));
      const bool compressed = meta.chance(prefix != PHYSICS_SCRIPT_PREFIX ? plan.compress_per_mille
                                          : content.size() > 600   ? 500
                                                                   : 150);
      const bool known = std::ranges::find(KNOWN_SCRIPT_IDS, id) != std::end(KNOWN_SCRIPT_IDS);
      // A braced list draws in order: the timestamp, then the version.
      files.push_back({id, std::move(content), known ? id == SKY_CHAIN_SCRIPT_ID : compressed,
                       0x4A3B0000u + static_cast<std::uint32_t>(meta.below(0x03000000)),
                       static_cast<std::uint32_t>(meta.between(1, 3))});
    }
  }
  return files;
}

Bytes generate_reference_archive(const ReferenceOptions& options) {
  ArchiveOptions archive;
  archive.block_size = REFERENCE_BLOCK_SIZE;
  // Nodes well below the 61-entry maximum keep the tree three levels deep.
  archive.max_entries_per_node = 20;
  archive.scatter_seed = SEED ^ 0x5CA77E5ull;
  archive.engine_version = 0x00000016;
  archive.game_version = 0x000000E8;
  archive.version_minor = 0x0000B6F2;
  archive.dataset = 1;  // portal
  archive.version_string = "TW-REF-0001.0000";
  archive.banner = "Tarnwick reference portal archive. Generated data, not game content.";
  ArchiveBuilder builder(archive);
  for (ReferenceFile& f : reference_files(options))
    builder.add_file(f.id, std::move(f.content), f.compressed, f.timestamp, f.version);
  Bytes image = builder.build();
  if (options.fault == ReferenceFault::TruncatedHeader) image.resize(TRUNCATED_ARCHIVE_LENGTH);
  return image;
}

}  // namespace tarnwick_tools
