// Entries whose contents share bytes: the claimed read, which stops a chain at
// the first block whose bytes a BlockClaims already holds, and the overlap
// finder, which follows every entry's chain in id order claiming the bytes
// each block contributes, and names for each entry that stops the entry that
// claimed those bytes first.
#include <algorithm>
#include <iterator>
#include <vector>

#include "chain.hpp"
#include "tarnwick_dat/lib.hpp"

namespace tarnwick_dat {
namespace {

// Lets a chain go on while each block's bytes can be claimed. (A block that
// reaches past the end of an archive of known length never gets here: its
// read fails first, and it claims nothing.)
class ClaimGate final : public chain::BlockGate {
 public:
  explicit ClaimGate(BlockClaims& claims) : claims_(claims) {}
  bool enter(std::uint64_t block, std::uint64_t end) override {
    if (claims_.claim(block, end)) return true;
    refused_ = block;
    return false;
  }
  std::optional<std::uint64_t> refused() const { return refused_; }

 private:
  BlockClaims& claims_;
  std::optional<std::uint64_t> refused_;
};

// Who claimed what, for naming the entry an overlap ran into: one record per
// run of adjacent blocks of one entry, in claiming order, then sorted.
class ClaimOwners {
 public:
  // [begin, end) claimed by `owner`; never overlaps a range added before.
  void add(std::uint64_t begin, std::uint64_t end, std::uint32_t owner) {
    if (!ranges_.empty() && ranges_.back().owner == owner && ranges_.back().end == begin)
      ranges_.back().end = end;
    else
      ranges_.push_back({begin, end, owner});
  }
  // The owner of claimed byte `at`. Call after the last add.
  std::uint32_t owner_of(std::uint64_t at) {
    if (!sorted_) {
      std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
      sorted_ = true;
    }
    // Ranges never overlap, so the last one beginning at or before `at` holds it.
    const auto after = std::upper_bound(ranges_.begin(), ranges_.end(), at,
                                        [](std::uint64_t key, const Range& r) { return key < r.begin; });
    return std::prev(after)->owner;
  }

 private:
  struct Range {
    std::uint64_t begin;
    std::uint64_t end;
    std::uint32_t owner;
  };
  std::vector<Range> ranges_;
  bool sorted_ = false;
};

}  // namespace

std::expected<ClaimedContent, DatError> DatDatabase::read_file_data_claiming(std::uint32_t offset, std::uint32_t size,
                                                                             BlockClaims& claims) const {
  chain::BlockReader reader(fd_, memory_, length_);
  ClaimGate gate(claims);
  ClaimedContent content;
  TW_RETURN_IF_ERROR(chain::read_content(reader, header_.block_size, offset, size, content.bytes, &gate));
  // Blocks are u32 offsets: the first is `offset`, the others links.
  if (const auto block = gate.refused()) return ClaimedContent{{}, static_cast<std::uint32_t>(*block)};
  return content;
}

std::expected<std::vector<Overlap>, DatError> DatDatabase::find_overlaps() const {
  std::vector<Overlap> found;
  std::vector<std::uint64_t> first_hit;  // per overlap, the first claimed byte it reached
  chain::BlockReader reader(fd_, memory_, length_);
  BlockClaims claims;
  ClaimOwners owners;
  // True when the bytes up to `end` can be read; an OS error is returned.
  const auto readable_to = [&](std::uint64_t end) -> std::expected<bool, IoError> {
    if (reader.length()) return reader.holds(end);
    auto last = reader.view(end - 1, 1, 1);
    if (!last && last.error().os_code()) return std::unexpected(last.error());
    return last.has_value();
  };

  for (const DatFileEntry& e : entries_) {
    // Nothing read, or refused before reading: nothing claimed.
    if (e.size == 0 || chain::refusal(header_.block_size, length_, e.offset, e.size)) continue;
    chain::ChainCursor chain(e.offset, e.size, header_.block_size);
    while (!chain.done()) {
      auto raw_link = reader.view(chain.block(), 4, chain.ahead());
      if (!raw_link) {
        if (raw_link.error().os_code()) return std::unexpected(DatError(raw_link.error()));
        break;
      }
      const chain::ChainStep step = chain.step(load_le<std::uint32_t>(raw_link->first<4>()));
      TW_ASSIGN_OR_RETURN(const bool readable, readable_to(step.end()));
      if (!readable) break;
      if (const auto hit = claims.first_claimed(step.block, step.end())) {
        found.push_back({e.id, static_cast<std::uint32_t>(step.block), 0});
        first_hit.push_back(*hit);
        break;
      }
      claims.claim(step.block, step.end());
      owners.add(step.block, step.end(), e.id);
      chain.advance(step);
    }
  }
  for (std::size_t i = 0; i < found.size(); ++i) found[i].claimed_by = owners.owner_of(first_hit[i]);
  return found;
}

}  // namespace tarnwick_dat
