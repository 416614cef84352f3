// The writer on archives it did not write: trees of other shapes, free lists
// that check out and ones that do not, and the hostile-archive table, each
// refused with one plain line or changed soundly.
#include <gtest/gtest.h>

#include <fstream>

#include "archive_writer/hostile_archives.hpp"
#include "support/temp_file.hpp"
#include "tarnwick_dat/writer.hpp"
#include "writer_support.hpp"

namespace tarnwick_test {
namespace {

using tarnwick_dat::DatDatabase;
using tarnwick_dat::DatFileEntry;
using tarnwick_dat::DatWriter;
using tarnwick_dat::PutOptions;
using tarnwick_tools::ArchiveBuilder;
using tarnwick_tools::ArchiveImage;
using tarnwick_tools::ArchiveOptions;
using tarnwick_tools::Rng;

std::optional<DatWriter> open_sim(const std::shared_ptr<DiskState>& disk) {
  auto w = DatWriter::open_file(std::make_unique<SimDisk>(disk));
  if (!w) {
    ADD_FAILURE() << w.error().plain_line();
    return std::nullopt;
  }
  return std::move(*w);
}

Bytes read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bytes_of(text);
}

TEST(DatWriterForeign, AProperTreeOfAnyFillIsKeptAndChanged) {
  // Three entries per node, chains scattered through the file, some compressed.
  for (const std::uint32_t per_node : {3u, 61u}) {
    SCOPED_TRACE(testing::Message() << per_node << " entries per node");
    ArchiveOptions options;
    options.block_size = 256;
    options.max_entries_per_node = per_node;
    options.scatter_seed = 11;
    ArchiveBuilder builder(options);
    Rng rng(per_node);
    Model model;
    for (std::uint32_t id = 1; id <= 700; id += 1 + static_cast<std::uint32_t>(rng.below(3))) {
      ModelFile f{content_of(rng, rng.below(900)), 0, 1, 0};
      builder.add_file(id * 16, f.content, rng.chance(300));
      model[id * 16] = f;
    }
    auto disk = std::make_shared<DiskState>();
    disk->reset(builder.build());
    for (auto& [id, f] : model) f.timestamp = DatDatabase::open_memory(disk->durable)->entry(id)->timestamp;
    auto w = open_sim(disk);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->put(5, bytes_of("new"), {.level = 0}).has_value());
    model[5] = ModelFile{bytes_of("new"), 0, 0, 0};
    ASSERT_TRUE(w->remove(32).has_value());
    model.erase(32);
    ASSERT_TRUE(w->commit().has_value());
    EXPECT_EQ(compare_with_model(disk->durable, model), "");
    EXPECT_EQ(check_btree(disk->durable, 1), "");
    EXPECT_EQ(check_blocks(disk->durable), "");
  }
}

TEST(DatWriterForeign, ATreeThatIsNotABTreeIsRebuiltBalancedAtTheFirstCommit) {
  struct Case {
    std::string name;
    std::vector<std::uint32_t> root_ids;   // the root's entries, in slot order
    std::vector<std::uint32_t> child_ids;  // a leaf in slot 0 (none when empty)
  };
  for (const Case& c : {Case{"ids out of order, one twice", {9, 3, 5, 3}, {}},
                        Case{"an entry below its separator's wrong side", {10}, {1, 12}},
                        Case{"an inner node lacking a child", {10, 20}, {1, 2}}}) {
    SCOPED_TRACE(c.name);
    ArchiveImage img(256);
    Model model;
    std::vector<DatFileEntry> root_entries;
    for (std::uint32_t id : c.root_ids) {
      const Bytes content = bytes_of("file " + std::to_string(id) + " slot " + std::to_string(root_entries.size()));
      root_entries.push_back(tarnwick_tools::entry(id, img.add_chain(content), static_cast<std::uint32_t>(content.size())));
      model[id] = ModelFile{content, 0x5EED, 3, 0};  // the entry visited last stays
    }
    tarnwick_tools::NodeImage root = tarnwick_tools::leaf(root_entries);
    if (!c.child_ids.empty()) {
      std::vector<DatFileEntry> child_entries;
      for (std::uint32_t id : c.child_ids) {
        const Bytes content = bytes_of("child " + std::to_string(id));
        child_entries.push_back(tarnwick_tools::entry(id, img.add_chain(content), static_cast<std::uint32_t>(content.size())));
        model[id] = ModelFile{content, 0x5EED, 3, 0};
      }
      root.branches[0] = img.add_chain(tarnwick_tools::leaf(child_entries).bytes());
      if (c.root_ids.size() == 1) root.branches[1] = img.add_chain(tarnwick_tools::leaf({}).bytes());
    }
    img.header.root_offset = img.add_chain(root.bytes());
    auto disk = std::make_shared<DiskState>();
    disk->reset(img.finish());
    ASSERT_EQ(compare_with_model(disk->durable, model), "");
    auto w = open_sim(disk);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->put(100, bytes_of("hundred"), {.level = 0}).has_value());
    model[100] = ModelFile{bytes_of("hundred"), 0, 0, 0};
    ASSERT_TRUE(w->commit().has_value());
    EXPECT_EQ(compare_with_model(disk->durable, model), "");
    EXPECT_EQ(check_btree(disk->durable), "");
    EXPECT_EQ(check_blocks(disk->durable), "");
  }
}

// Block size 256: file 1 (one block at 512), and free blocks at 768, 1024,
// 1280 chained in that order; the header's free-list fields as given.
Bytes with_free_list(std::uint32_t head, std::uint32_t tail, std::uint32_t count) {
  ArchiveImage img(256);
  const std::uint32_t content = img.add_chain(bytes_of("one"));
  const auto free_blocks = img.allocate(3);
  img.put_u32(free_blocks[0], free_blocks[1]);
  img.put_u32(free_blocks[1], free_blocks[2]);
  img.put_u32(free_blocks[2], 0);
  img.header.root_offset = img.add_chain(tarnwick_tools::leaf({tarnwick_tools::entry(1, content, 3)}).bytes());
  img.header.free_head = head;
  img.header.free_tail = tail;
  img.header.free_count = count;
  img.header.file_size = static_cast<std::uint32_t>(img.size());
  return img.finish();
}

TEST(DatWriterForeign, AFileEndingInsideItsLastBlockGrowsWhenThatBlockIsReusedAndTheHeaderSaysSo) {
  // The directory's one node, then file 1, whose last block the file ends
  // inside (after 10 of its 252 payload bytes), as a compact writer leaves it.
  ArchiveImage img(256);
  const std::vector<std::uint32_t> node = img.allocate(img.blocks_for(tarnwick_dat::DIRECTORY_NODE_SIZE));
  const Bytes small = bytes_of("ten bytes!");
  const std::uint32_t last = img.add_chain(small);
  img.write_chain(node, tarnwick_tools::leaf({tarnwick_tools::entry(1, last, 10)}).bytes());
  img.header.root_offset = node.front();
  Bytes bytes = img.finish();
  bytes.resize(last + 4 + small.size());
  img.header.file_size = static_cast<std::uint32_t>(bytes.size());
  {
    Bytes head;
    tarnwick_dat::ByteWriter hw(head);
    img.header.write(hw);
    std::copy(head.begin(), head.end(), bytes.begin() + tarnwick_dat::HEADER_OFFSET);
  }
  auto disk = std::make_shared<DiskState>();
  disk->reset(bytes);
  auto w = open_sim(disk);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->remove(1).has_value());
  ASSERT_TRUE(w->commit().has_value());
  // Blocks set free are reused lowest first: file 2 takes the old node's
  // first, and the new node the rest and file 1's, where its last 204 bytes
  // run past the end of the file.
  const Bytes content = bytes_of("file 2");
  ASSERT_TRUE(w->put(2, content, {.level = 0}).has_value());
  ASSERT_TRUE(w->commit().has_value());
  const Bytes& image = disk->durable;
  EXPECT_EQ(image.size(), std::uint64_t{last} + 4 + 204);
  EXPECT_EQ(u32_at(image, 328), image.size());
  EXPECT_EQ(compare_with_model(image, Model{{2, ModelFile{content, 0, 0, 0}}}), "");
  EXPECT_EQ(check_blocks(image), "");
}

TEST(DatWriterForeign, AFreeListThatDoesNotCheckOutIsNeverWrittenThrough) {
  struct Case {
    std::uint32_t head, tail, count;
  };
  // The list as written, then lists that do not check out: count short or
  // long, tail elsewhere, a head reached by file 1, a head off the grid; none.
  for (const Case c : {Case{768, 1280, 3}, Case{768, 1280, 2}, Case{768, 1024, 3}, Case{768, 1280, 4},
                       Case{512, 1280, 3}, Case{770, 1280, 3}, Case{0, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << "head " << c.head << " tail " << c.tail << " count " << c.count);
    auto disk = std::make_shared<DiskState>();
    disk->reset(with_free_list(c.head, c.tail, c.count));
    const std::size_t start = disk->durable.size();
    auto w = open_sim(disk);
    ASSERT_TRUE(w);
    // Two blocks of content: from the free list when it checks out, else
    // from the blocks nothing reaches (the same ones): never from file 1's.
    const Bytes two_blocks(300, std::byte{7});
    ASSERT_TRUE(w->put(2, two_blocks, {.level = 0}).has_value());
    ASSERT_TRUE(w->commit().has_value());
    EXPECT_EQ(compare_with_model(disk->durable, {{1, ModelFile{bytes_of("one"), 0x5EED, 3, 0}},
                                                 {2, ModelFile{two_blocks, 0, 0, 0}}}),
              "");
    EXPECT_EQ(check_blocks(disk->durable), "");
    EXPECT_EQ(u32_at(disk->durable, 328), disk->durable.size());
    // The three free blocks are reused either way (a list that does not check
    // out leaves blocks nothing reaches, which are reused as such); the new
    // root needs seven blocks and the content two.
    EXPECT_EQ(disk->durable.size(), start + 6 * 256);
  }
}

TEST(DatWriterForeign, HostileArchivesAreRefusedWithOneLineOrChangedSoundly) {
  TempDir dir;
  for (const auto& hostile : tarnwick_tools::hostile_archives()) {
    SCOPED_TRACE(hostile.name);
    const auto path = dir.path() / (hostile.name + ".dat");
    const tarnwick_tools::ArchiveFile file = hostile.build();
    tarnwick_tools::write_archive_file(file, path);
    const auto size_before = std::filesystem::file_size(path);
    auto w = DatWriter::open(path);
    if (!w) {
      const std::string line = w.error().plain_line();
      EXPECT_EQ(line.find('\n'), std::string::npos) << line;
      EXPECT_EQ(std::filesystem::file_size(path), size_before);
      if (file.length == 0) {
        EXPECT_EQ(read_all(path), file.bytes);
      }
      continue;
    }
    auto before = DatDatabase::open(path);
    ASSERT_TRUE(before.has_value()) << before.error().plain_line();
    ASSERT_TRUE(w->put(0x7FFFFFFF, bytes_of("written"), {.level = 0}).has_value());
    ASSERT_TRUE(w->commit().has_value());
    auto after = DatDatabase::open(path);
    ASSERT_TRUE(after.has_value()) << after.error().plain_line();
    EXPECT_EQ(*after->get_file(0x7FFFFFFF), bytes_of("written"));
    EXPECT_EQ(after->files().size(), before->files().size() + 1);
    for (const auto& [id, e] : before->files()) {
      auto old_content = before->get_file(id);
      auto new_content = after->get_file(id);
      ASSERT_EQ(old_content.has_value(), new_content.has_value());
      if (old_content) {
        EXPECT_EQ(*old_content, *new_content);
      }
    }
    const Bytes image = read_all(path);
    EXPECT_EQ(check_blocks(image), "");
    EXPECT_EQ(check_btree(image), "");
  }
}

}  // namespace
}  // namespace tarnwick_test
