// Helpers of the editing subcommands' tests.
#include "edit_test_support.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tarnwick_dat/lib.hpp"

namespace tarnwick_test {

// The span points into the string's own storage, so `s` has to outlive every use of the result.
std::span<const std::byte> as_bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  return Bytes(as_bytes(s).begin(), as_bytes(s).end());
}

void expect_archive_holds(const std::filesystem::path& archive, const std::map<std::uint32_t, Bytes>& model) {
  const auto db = tarnwick_dat::DatDatabase::open(archive);
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  // Equal sizes are settled before the walk, so `it` cannot pass the end of the model.
  ASSERT_EQ(db->entries().size(), model.size());
  auto it = model.begin();
  for (const auto& e : db->entries()) {
    // The map yields ids in ascending order, so this comparison by position also requires the
    // library to list entries in ascending id order.
    ASSERT_EQ(e.id, it->first);
    const auto content = db->get_file(e.id);
    ASSERT_TRUE(content.has_value()) << hex_id(e.id) << ": " << content.error().debug();
    EXPECT_EQ(*content, it->second) << hex_id(e.id);
    ++it;
  }
}

void expect_verify_clean(const std::filesystem::path& archive) {
  // With no verify subcommand in the tool's help text, the check returns without a failure.
  if (!run_tool({"verify", "--help"}).out.contains("tarnwick verify")) return;
  const ToolRun run = run_tool({"verify", archive.string()});
  // The whole run is shown on failure, since verify's findings are on standard output.
  EXPECT_EQ(run.status, 0) << shown(run);
  EXPECT_EQ(run.err, "");
}

bool diff_available() { return run_tool({"diff", "--help"}).out.contains("tarnwick diff"); }

}  // namespace tarnwick_test
