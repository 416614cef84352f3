// Writes one file's content, as DatDatabase::get_file returns it (decompressed
// when stored compressed), to standard output, so that digests and dumps can be
// taken with ordinary tools.
//   extract_file ARCHIVE 0xID > out.bin
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "tarnwick_dat/lib.hpp"

namespace {

int fail(const std::string& message) {
  std::fputs(("extract_file: " + message + "\n").c_str(), stderr);
  return 1;
}

// Writes everything, retrying interrupted and short writes.
bool write_all(int fd, const std::byte* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: extract_file ARCHIVE 0xID");
  std::string_view id_text = argv[2];
  if (id_text.starts_with("0x") || id_text.starts_with("0X")) id_text.remove_prefix(2);
  std::uint32_t id = 0;
  const auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id, 16);
  if (id_text.empty() || ec != std::errc{} || end != id_text.data() + id_text.size())
    return fail("not a 32-bit hexadecimal file id: " + std::string(argv[2]));

  auto db = tarnwick_dat::DatDatabase::open(argv[1]);
  if (!db) return fail("open " + std::string(argv[1]) + ": " + db.error().debug());
  auto content = db->get_file(id);
  if (!content) return fail(content.error().display());
  if (!write_all(STDOUT_FILENO, content->data(), content->size())) return fail("cannot write standard output");
  return 0;
}
