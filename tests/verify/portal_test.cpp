// Locating the archive: the variable wins only when it names something that exists.
#include "portal.hpp"

#include <gtest/gtest.h>

#include "support/temp_file.hpp"

namespace create_particle_hook_parity {
namespace {

// Runs one lookup function over a table of cases in a temporary directory. The fixtures come
// first: two real files, one path with nothing behind it, a name that is not UTF-8, and two links.
// Each row pairs a variable value and a default path with the expected result, and a result counts
// as correct when it is the given path unchanged, so a link comes back as the link and not as its
// target.
TEST(LocatePortalDat, VariableThenDefaultThenNothing) {
  tarnwick_test::TempDir dir;
  const std::string variable_file = dir.write("mine.dat", {}).string();
  const std::string default_file = dir.write("client_portal.dat", {}).string();
  const std::string missing = (dir.path() / "missing" / "client_portal.dat").string();
  const std::string not_utf8 = dir.write("bad\xFF.dat", {}).string();  // exists, but its name is not UTF-8
  std::filesystem::create_symlink(variable_file, dir.path() / "link.dat");
  // Creating a link does not need its target, so this name is present in the directory while
  // following it finds nothing.
  std::filesystem::create_symlink(missing, dir.path() / "dangling.dat");
  const std::string link = (dir.path() / "link.dat").string();
  const std::string dangling = (dir.path() / "dangling.dat").string();

  struct Case {
    const char* name;
    // Null stands for an unset variable, which is a separate case from an empty string.
    const char* variable;
    std::string default_path;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"variable names an existing file", variable_file.c_str(), default_file, variable_file},
      {"variable names a directory", dir.path().c_str(), default_file, dir.path().string()},
      {"variable through a symbolic link", link.c_str(), default_file, link},
      {"variable unset", nullptr, default_file, default_file},
      {"variable empty", "", default_file, default_file},
      {"variable names nothing", missing.c_str(), default_file, default_file},
      {"variable is a dangling link", dangling.c_str(), default_file, default_file},
      {"variable not UTF-8", not_utf8.c_str(), default_file, default_file},
      {"neither exists", missing.c_str(), missing, std::nullopt},
      {"variable unset and no default", nullptr, missing, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = locate_portal_dat(c.variable, c.default_path);
    // An assertion, not an expectation: a mismatch ends the test before the empty optional could
    // be dereferenced below.
    ASSERT_EQ(found.has_value(), c.expected.has_value());
    if (found) {
      EXPECT_EQ(found->string(), *c.expected);
    }
  }
}

}  // namespace
}  // namespace create_particle_hook_parity
