// Runs of tarnwick map: the SVG checked as a document (well-formed, cells
// bounded, legend totals against verify's and the files put in, hover text
// naming ids) for a hand-built archive, a large one drawn aggregated and the
// hostile-archive table; the output path rules; and the page rendered by
// headless Chromium, its picture decoded and its colours counted.
#include <zlib.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "archive_writer/archive_writer.hpp"
#include "archive_writer/hostile_archives.hpp"
#include "edit_test_support.hpp"
#include "support/bytes.hpp"
#include "support/temp_file.hpp"
#include "tool_run.hpp"

namespace tarnwick_test {
namespace {

namespace fs = std::filesystem;

std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty string, which xml_fault then reports as having no
  // root element.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search resumes after each hit, so overlapping hits are not counted. `what` must not be
  // empty, since the step forward is its length.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Whether `text` is a well-formed XML document of one root element: tags
// nest and close in order, attribute values are quoted, text holds no raw
// '<' and every '&' starts one of the five predefined entities.
std::optional<std::string> xml_fault(const std::string& text) {
  static const std::regex name_re("[A-Za-z_][-A-Za-z0-9_.:]*");
  // Each attribute must begin with whitespace, so two run together are refused. Inside the quotes,
  // a raw < or & breaks the match unless the & begins one of the five entities.
  static const std::regex attr_re(R"(\s+[A-Za-z_][-A-Za-z0-9_.:]*="[^"<&]*(&(amp|lt|gt|quot|apos);[^"<&]*)*")");
  std::vector<std::string> open;
  int roots = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '&') {
      static const std::regex entity_re("&(amp|lt|gt|quot|apos);");
      // match_continuous pins the match to position i. Without it, a bare & would pass whenever a
      // proper entity came later in the text.
      if (!std::regex_search(text.begin() + static_cast<std::ptrdiff_t>(i), text.end(), entity_re,
                             std::regex_constants::match_continuous))
        return "a bare & at " + std::to_string(i);
      // One character is enough: the rest of the entity, such as `amp;`, is then read as ordinary
      // text.
      ++i;
      continue;
    }
    if (text[i] != '<') {
      // Whitespace before and after the root is allowed, as XML has it; anything else there is a
      // fault.
      if (open.empty() && !std::isspace(static_cast<unsigned char>(text[i]))) return "text outside the root";
      ++i;
      continue;
    }
    const std::size_t end = text.find('>', i);
    if (end == std::string::npos) return "an unclosed tag at " + std::to_string(i);
    std::string tag = text.substr(i + 1, end - i - 1);
    i = end + 1;
    if (tag.starts_with("/")) {
      // The name must equal the innermost open tag, so <a><b></a> is refused at </a>, while b is
      // still on the stack.
      if (open.empty() || open.back() != tag.substr(1)) return "</" + tag.substr(1) + "> closes nothing open";
      open.pop_back();
      continue;
    }
    const bool empty = tag.ends_with("/");
    if (empty) tag.pop_back();
    std::smatch name;
    // A name has to start with a letter or an underscore, so comments, <?xml ...?> and <!DOCTYPE
    // ...> are refused as well. That is why the tests pass this function the bare SVG and not the
    // HTML page.
    if (!std::regex_search(tag, name, name_re, std::regex_constants::match_continuous)) return "a bad tag <" + tag;
    // What follows the name must consist of attributes alone. Trailing whitespace is cut off next,
    // because attr_re needs an attribute after each run of it and would call the remainder bad.
    std::string rest = name.suffix();
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) rest.pop_back();
    std::smatch attr;
    while (!rest.empty()) {
      if (!std::regex_search(rest, attr, attr_re, std::regex_constants::match_continuous))
        return "bad attributes in <" + tag;
      // The match points into `rest`, but the suffix is turned into a new string before the
      // assignment, so it is not overwritten while being read. Each match takes at least an
      // attribute, so the loop ends.
      rest = attr.suffix();
    }
    // An element that starts while nothing is open is a root. <a/><b/> therefore fails at b,
    // although each tag closes properly.
    if (open.empty() && ++roots > 1) return "a second root element";
    if (!empty) open.push_back(name.str());
  }
  if (!open.empty()) return "<" + open.back() + "> never closed";
  if (roots != 1) return "no root element";
  return std::nullopt;
}

// One row as drawn: the colour is the swatch's fill, such as #1a2b3c, and the percentage is the
// rounded figure in the text, which is why tests compare it with a tolerance.
struct LegendRow {
  std::string colour;
  std::uint64_t bytes;
  double percent;
};

// The legend's rows by name: the swatch's colour, the bytes and the share.
std::map<std::string, LegendRow> legend_of(const std::string& svg) {
  // Swatch and text must be adjacent elements, so the total line, which has no share in brackets,
  // is not taken for a row. The delimiter re is needed because the pattern itself contains a
  // bracket followed by a quote.
  static const std::regex row_re(
      R"re(<rect x="2" y="\d+" width="12" height="12" fill="(#[0-9a-f]{6})"/><text [^>]*>([^<:]+): (\d+) bytes \(([0-9.]+)%\)</text>)re");
  std::map<std::string, LegendRow> rows;
  // Rows are keyed by name, so a second row of the same name would replace the first. The
  // hand-built test would notice, as its sum would then miss the file's length.
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), row_re); it != std::sregex_iterator(); ++it)
    rows[(*it)[2]] = {(*it)[1], std::stoull((*it)[3]), std::stod((*it)[4])};
  return rows;
}

// The cells: one <rect> with a <title> each.
std::size_t cells_of(const std::string& svg) { return count_of(svg, "<title>") - count_of(svg, "class=\"jumps\""); }

// The common call with an output file. The limit of 60 seconds makes a tool that hangs a failed
// test and not a stuck one.
ToolRun map(const fs::path& archive, const fs::path& output) {
  return run_tool({"map", archive.string(), "-o", output.string()}, {}, std::chrono::seconds(60));
}

// A scattered archive of 64-byte blocks (60 bytes of content each): files
// of three prefixes with known block counts.
struct HandBuilt {
  // The image comes with the figures it was built from, so tests check the legend against what
  // went in and not against a second reading of the archive.
  Bytes image;
  std::map<std::uint32_t, std::uint64_t> blocks_of_prefix;
};

HandBuilt hand_built(std::uint64_t scatter_seed) {
  tarnwick_tools::ArchiveOptions options;
  options.block_size = 64;
  options.scatter_seed = scatter_seed;
  tarnwick_tools::ArchiveBuilder builder(options);
  HandBuilt out;
  // A file of blocks * 60 bytes fills its blocks exactly, so its share of the map is blocks * 64
  // bytes. The filler is the id's low byte. Counts add up per prefix: 25 and 15 make 40 blocks for
  // 0x06, or 2560 bytes in the legend.
  const auto add = [&](std::uint32_t id, std::size_t blocks) {
    builder.add_file(id, Bytes(blocks * 60, static_cast<std::byte>(id)));
    out.blocks_of_prefix[id >> 24] += blocks;
  };
  add(0x06000001, 25);
  add(0x06000002, 15);
  add(0x33000001, 20);
  add(0x0A000001, 3);
  out.image = builder.build();
  return out;
}

TEST(TarnwickMap, HandBuiltArchiveGivesACellPerBlockLegendTotalsAndTitlesNamingIds) {
  const TempDir dir;
  const HandBuilt built = hand_built(5);
  const fs::path archive = dir.write("a.dat", built.image);
  const fs::path svg_path = dir.path() / "map.svg";
  const ToolRun run = map(archive, svg_path);
  ASSERT_EQ(run.status, 0) << shown(run);
  EXPECT_TRUE(run.out.empty());
  const std::string svg = text_of(svg_path);
  ASSERT_EQ(xml_fault(svg), std::nullopt) << xml_fault(svg).value_or("");

  const ToolRun verify = run_tool({"verify", archive.string(), "--json"});
  ASSERT_EQ(verify.status, 0) << shown(verify);
  const nlohmann::json j = nlohmann::json::parse(verify.out);
  const std::uint64_t length = j["length"].get<std::uint64_t>();
  // The cell count below rounds the last block up: 1000 bytes after the first block would make
  // (1000 + 63) / 64 = 16 cells, and the header area adds one more.
  const std::uint64_t first = j["first_block"].get<std::uint64_t>();
  // One cell for the header area, one per block.
  EXPECT_EQ(cells_of(svg), 1 + (length - first + 63) / 64);
  EXPECT_NE(svg.find("one cell per block"), std::string::npos);

  const auto legend = legend_of(svg);
  // The names are asserted before at() is used on them. On failure, the message shows the SVG from
  // the legend on.
  ASSERT_TRUE(legend.contains("header") && legend.contains("directory") && legend.contains("free") &&
              legend.contains("unreachable") && legend.contains("shared (claimed twice)"))
      << svg.substr(svg.find("class=\"legend\""));
  // verify computes its byte totals in a run of its own, so the two commands must agree on where
  // the header and directory lie.
  EXPECT_EQ(legend.at("header").bytes, j["bytes"]["header"].get<std::uint64_t>());
  EXPECT_EQ(legend.at("directory").bytes, j["bytes"]["directory"].get<std::uint64_t>());
  EXPECT_EQ(legend.at("free").bytes, 0u);
  EXPECT_EQ(legend.at("shared (claimed twice)").bytes, 0u);
  for (const auto& [prefix, blocks] : built.blocks_of_prefix) {
    // A stream in hexadecimal writes 0x0A as a single A, so prefixes below 0x10 get a zero in
    // front to match the legend's two digits.
    const std::string name = "content 0x" + (prefix < 0x10 ? std::string("0") : "") +
                             (std::ostringstream() << std::uppercase << std::hex << prefix).str();
    ASSERT_TRUE(legend.contains(name)) << name;
    EXPECT_EQ(legend.at(name).bytes, blocks * 64) << name;
    // The tolerance covers a share printed with one decimal, whose rounding can be off by up to
    // 0.05.
    EXPECT_NEAR(legend.at(name).percent, 100.0 * static_cast<double>(blocks * 64) / static_cast<double>(length), 0.06);
  }
  std::uint64_t sum = 0;
  std::set<std::string> colours;
  for (const auto& [name, row] : legend) {
    sum += row.bytes;
    colours.insert(row.colour);
  }
  // The rows divide up the file: their bytes together are its length, so each byte belongs to
  // exactly one kind.
  EXPECT_EQ(sum, length);
  // Distinct colours matter beyond looks, since the test of the rendered page tells the kinds
  // apart by counting pixels of each colour.
  EXPECT_EQ(colours.size(), legend.size()) << "each legend row has a colour of its own";
  EXPECT_NE(svg.find("total: " + std::to_string(length) + " bytes"), std::string::npos);

  // Hover text names the entries; the scattered chains jump, and are marked.
  for (const char* id : {"0x06000001", "0x06000002", "0x33000001", "0x0A000001"})
    EXPECT_GT(count_of(svg, id), 1u) << id;
  EXPECT_NE(svg.find("<title>0x00000000-"), std::string::npos) << "the header area has a cell";
  // The jump marks carry titles of their own, which is why cells_of takes them off its count.
  EXPECT_NE(svg.find("class=\"jumps\""), std::string::npos);
  // A chain that is not contiguous is numbered in pieces, so a second piece proves that a file was
  // really scattered.
  EXPECT_NE(svg.find("(piece 2)"), std::string::npos);
}

TEST(TarnwickMap, ALargeArchiveIsDrawnInABoundedNumberOfCells) {
  // The scatter seed keeps its default here; the size of the archive is what this test is about.
  tarnwick_tools::ArchiveOptions options;
  options.block_size = 64;
  tarnwick_tools::ArchiveBuilder builder(options);
  // About 200,000 blocks: 99 files of one prefix, 101 of another, 999 blocks
  // each, so that a cell of several blocks holds the end of one and the start
  // of the next.
  for (std::uint32_t k = 0; k < 200; ++k)
    builder.add_file((k < 99 ? 0x06000000 : 0x33000000) + k, Bytes(60 * 999, std::byte{1}));
  const TempDir dir;
  const fs::path archive = dir.write("large.dat", builder.build());
  const fs::path svg_path = dir.path() / "map.svg";
  const ToolRun run = map(archive, svg_path);
  ASSERT_EQ(run.status, 0) << shown(run);
  const std::string svg = text_of(svg_path);
  ASSERT_EQ(xml_fault(svg), std::nullopt) << xml_fault(svg).value_or("");
  // The limit is 65,536 cells and one for the header area. The 200 files hold 199,800 blocks:
  // three per cell would still need 66,600 cells, four need 49,950, which also lies above the
  // lower bound checked next.
  EXPECT_LE(cells_of(svg), 65537u);
  EXPECT_GE(cells_of(svg), 40000u);
  EXPECT_NE(svg.find("one cell per 4 blocks"), std::string::npos);
  const auto legend = legend_of(svg);
  ASSERT_TRUE(legend.contains("content 0x06") && legend.contains("content 0x33"));
  // Drawing several blocks in one cell must not blur the totals: the legend still counts exact
  // blocks, 99 files of 999 blocks of 64 bytes each.
  EXPECT_EQ(legend.at("content 0x06").bytes, 99u * 999 * 64);
  EXPECT_EQ(legend.at("content 0x33").bytes, 101u * 999 * 64);
  // This is the last file added: k is 199, or C7 in hexadecimal, and from k = 99 on ids begin at
  // 0x33000000 + k.
  EXPECT_GT(count_of(svg, "0x330000C7"), 0u);
  // The pattern asks for one title with an id of each prefix and then both shares. As 999 is not a
  // multiple of 4, the ends of files do not keep step with the ends of cells.
  EXPECT_TRUE(std::regex_search(
      svg, std::regex(R"(<title>[^<]*0x06[0-9A-F]{6}, 0x33[0-9A-F]{6}; mixed: content 0x06 [0-9.]+% content 0x33 [0-9.]+%</title>)")))
      << "a cell over two files of different prefixes names both and their shares";
}

TEST(TarnwickMap, OutputPathsAndFormats) {
  const TempDir dir;
  const fs::path archive = dir.write("a.dat", hand_built(0).image);

  // This output is the reference for the rest of the test: the page must contain it, and the
  // replaced file must equal it.
  const ToolRun out = run_tool({"map", archive.string(), "-o", "-"});
  ASSERT_EQ(out.status, 0) << shown(out);
  EXPECT_TRUE(out.out.starts_with("<svg ")) << out.out.substr(0, 80);
  EXPECT_EQ(xml_fault(out.out), std::nullopt);

  // The extension is in capitals on purpose: the choice of an HTML page must not depend on its
  // case.
  const fs::path page = dir.path() / "Map.HTML";
  ASSERT_EQ(map(archive, page).status, 0);
  const std::string html = text_of(page);
  EXPECT_TRUE(html.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(html.find(out.out), std::string::npos) << "the page holds the same SVG";
  // Standard output has no extension to judge by, so --html is the way to ask for a page there.
  const ToolRun forced = run_tool({"map", archive.string(), "-o", "-", "--html"});
  EXPECT_TRUE(forced.out.starts_with("<!DOCTYPE html>"));

  // An existing regular file is replaced whole; nothing is left beside it.
  const fs::path old = dir.write("old.svg", bytes_of("old"));
  ASSERT_EQ(map(archive, old).status, 0);
  EXPECT_EQ(text_of(old), out.out);

  // One refused call: what is wrong with it, its two paths and the status expected. Unusable paths
  // give 2, and a readable file that is no archive gives 1.
  struct Refused {
    std::string name;
    fs::path archive;
    fs::path output;
    int status;
  };
  fs::create_directory(dir.path() / "subdir");
  const fs::path target = dir.write("target", bytes_of("keep"));
  // The link leads to a file with known content, so the checks after the loop can tell a refusal
  // from a write through the link.
  fs::create_symlink(target, dir.path() / "link.svg");
  const fs::path not_archive = dir.write("short.dat", Bytes(10, std::byte{0x5a}));
  for (const Refused& c : std::vector<Refused>{
           {"output is a directory", archive, dir.path() / "subdir", 2},
           {"output is a link", archive, dir.path() / "link.svg", 2},
           {"output's directory is missing", archive, dir.path() / "none" / "m.svg", 2},
           {"archive is missing", dir.path() / "missing.dat", dir.path() / "m.svg", 2},
           {"archive is a directory", dir.path() / "subdir", dir.path() / "m.svg", 2},
           {"archive is no archive", not_archive, dir.path() / "m.svg", 1}}) {
    SCOPED_TRACE(c.name);
    const ToolRun run = map(c.archive, c.output);
    EXPECT_EQ(run.status, c.status) << shown(run);
    EXPECT_TRUE(run.err.starts_with("tarnwick: map: ")) << run.err;
    expect_one_error_line(run);
    EXPECT_FALSE(fs::exists(dir.path() / "m.svg"));
  }
  // After the refusals, the directory, the link and the link's target must be as they were, and no
  // temporary file may remain next to them.
  EXPECT_TRUE(fs::is_directory(dir.path() / "subdir"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link.svg"));
  EXPECT_EQ(text_of(target), "keep");
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tarnwick-")) << e.path();
}

// Every hostile archive gives a well-formed, bounded map or one error line.
TEST(TarnwickMap, HostileArchivesGiveAMapOrOneLine) {
  const TempDir dir;
  for (tarnwick_tools::HostileArchive& hostile : tarnwick_tools::hostile_archives()) {
    SCOPED_TRACE(hostile.name);
    const fs::path archive = dir.path() / "hostile.dat";
    tarnwick_tools::write_archive_file(hostile.build(), archive);
    const fs::path svg_path = dir.path() / "hostile.svg";
    // All archives share these two paths. A map left by the round before would otherwise pass for
    // this round's output, or break the check that a failed run writes none.
    fs::remove(svg_path);
    const ToolRun run = run_tool({"map", archive.string(), "-o", svg_path.string()}, {}, std::chrono::seconds(30));
    EXPECT_FALSE(run.timed_out);
    // Either outcome is accepted, but not a mixture: a map comes with an empty standard error, and
    // an error line comes without a file.
    if (run.status == 0) {
      const std::string svg = text_of(svg_path);
      EXPECT_EQ(xml_fault(svg), std::nullopt) << xml_fault(svg).value_or("");
      EXPECT_LE(cells_of(svg), 65537u);
      EXPECT_TRUE(run.err.empty()) << run.err;
    } else {
      EXPECT_TRUE(run.status == 1 || run.status == 2) << shown(run);
      expect_one_error_line(run);
      EXPECT_FALSE(fs::exists(svg_path));
    }
  }
}

// ---------------------------------------------------------------- the picture

struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> rgb;  // 0xRRGGBB per pixel, row by row
};

std::uint32_t be32(const std::string& s, std::size_t at) {
  // Each char passes through unsigned char first. Where char is signed, a byte such as 0x89 would
  // otherwise extend its sign and set all the higher bits. The caller makes sure that four bytes
  // are there.
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at]) << 24 | static_cast<unsigned char>(s[at + 1]) << 16 |
                                    static_cast<unsigned char>(s[at + 2]) << 8 | static_cast<unsigned char>(s[at + 3]));
}

// An 8-bit RGB or RGBA, non-interlaced PNG decoded.
std::optional<Picture> decode_png(const std::string& png) {
  // The least size is the 8-byte signature and the 25 bytes of the IHDR chunk: length, type, 13
  // bytes of data and checksum.
  if (png.size() < 33 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return std::nullopt;
  Picture p;
  std::string idat;
  int channels = 0;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = be32(png, at);
    const std::string type = png.substr(at + 4, 4);
    // A chunk takes 12 bytes besides its data: length, type and checksum. One that claims to run
    // past the end is refused before any of its data is read.
    if (at + 12 + length > png.size()) return std::nullopt;
    if (type == "IHDR") {
      p.width = be32(png, at + 8);
      p.height = be32(png, at + 12);
      // IHDR's data starts 8 bytes into the chunk, after length and type: width, height, then
      // depth at 16, colour type at 17 and interlacing at 20. Colour type 2 is RGB, 6 is RGBA.
      const int depth = png[at + 16];
      const int colour = png[at + 17];
      if (depth != 8 || (colour != 2 && colour != 6) || png[at + 20] != 0) return std::nullopt;
      channels = colour == 6 ? 4 : 3;
    } else if (type == "IDAT") {
      // A PNG may split its compressed stream over several IDAT chunks at arbitrary points, so
      // they are joined before they are unpacked.
      idat += png.substr(at + 8, length);
    }
    at += 12 + length;
  }
  // The dimensions come from the file, so they are bounded before they set the size of a buffer.
  // Zero channels means that no IHDR was found.
  if (channels == 0 || p.width == 0 || p.width > 8192 || p.height > 8192) return std::nullopt;
  const std::size_t stride = std::size_t{p.width} * static_cast<std::size_t>(channels);
  // Each row is stored with one byte in front that names its filter. An RGB picture 100 pixels
  // wide thus has 301 bytes per row.
  std::vector<unsigned char> raw((stride + 1) * p.height);
  uLongf raw_size = raw.size();
  if (uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
      raw_size != raw.size())
    return std::nullopt;
  // The row above the first one counts as all zeros, as the PNG format defines it.
  std::vector<unsigned char> prev(stride, 0);
  std::vector<unsigned char> row(stride);
  // Picks whichever of left, above and upper left is closest to a + b - c, with ties going to a,
  // then b. For a = 10, b = 20, c = 12 the distances are 8, 2 and 6, so the result is b.
  const auto paeth = [](int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
  };
  for (std::uint32_t y = 0; y < p.height; ++y) {
    const unsigned char* in = &raw[y * (stride + 1)];
    for (std::size_t x = 0; x < stride; ++x) {
      // The left neighbour is the same channel of the previous pixel, 3 or 4 bytes back, already
      // decoded. The first pixel of a row has none, and zero stands in.
      const int a = x >= static_cast<std::size_t>(channels) ? row[x - static_cast<std::size_t>(channels)] : 0;
      const int b = prev[x];
      const int c = x >= static_cast<std::size_t>(channels) ? prev[x - static_cast<std::size_t>(channels)] : 0;
      int v = in[1 + x];
      switch (in[0]) {
        case 0: break;
        case 1: v += a; break;
        case 2: v += b; break;
        case 3: v += (a + b) / 2; break;
        case 4: v += paeth(a, b, c); break;
        default: return std::nullopt;
      }
      // Filters work modulo 256, and the cast does the wrapping: 250 + 10 = 260 is stored as 4.
      row[x] = static_cast<unsigned char>(v);
    }
    for (std::uint32_t x = 0; x < p.width; ++x) {
      const unsigned char* px = &row[x * static_cast<std::size_t>(channels)];
      // For RGBA the fourth byte is dropped, so both kinds of picture give the same 0xRRGGBB
      // values.
      p.rgb.push_back(std::uint32_t{px[0]} << 16 | std::uint32_t{px[1]} << 8 | px[2]);
    }
    // The next row's filters refer to decoded bytes, so it is `row` that is kept and not the
    // filtered input.
    prev = row;
  }
  return p;
}

TEST(TarnwickMap, TheRenderedPageShowsTheLegendsColoursInProportion) {
  const fs::path chromium = "/usr/bin/chromium";
  if (!fs::exists(chromium)) GTEST_SKIP() << "no " << chromium << " (tools/install_deps.sh browser installs it)";
  const TempDir dir;
  const HandBuilt built = hand_built(0);
  const fs::path archive = dir.write("a.dat", built.image);
  const fs::path page = dir.path() / "map.html";
  ASSERT_EQ(map(archive, page).status, 0);
  const std::string html = text_of(page);
  // The window is given the SVG's own width and height, so the picture shows it whole and at one
  // pixel per unit, which the pixel counts below depend on.
  std::smatch size;
  ASSERT_TRUE(std::regex_search(html, size, std::regex(R"re(<svg [^>]*width="(\d+)" height="(\d+)")re")));
  const int width = std::stoi(size[1]);
  const int height = std::stoi(size[2]);

  const fs::path png = dir.path() / "map.png";
  // Chromium keeps its profile, log and screenshot in the temporary directory. The fixed sRGB
  // profile keeps the drawn colours equal to those in the SVG, and `timeout` ends a browser that
  // hangs.
  const std::string command = "timeout 120 " + chromium.string() +
                              " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
                              " --disable-background-networking --disable-component-update --disable-sync"
                              " --force-color-profile=srgb --hide-scrollbars --user-data-dir=" +
                              (dir.path() / "profile").string() + " --window-size=" + std::to_string(width) + "," +
                              std::to_string(height) + " --screenshot=" + png.string() + " file://" + page.string() +
                              " >" + (dir.path() / "chromium.log").string() + " 2>&1";
  const int status = std::system(command.c_str());
  // The screenshot decides, not the exit status: a browser that cannot run on this machine skips
  // the test, with its log in the message.
  if (!fs::exists(png))
    GTEST_SKIP() << "chromium made no screenshot (status " << status << "): " << text_of(dir.path() / "chromium.log");
  const auto picture = decode_png(text_of(png));
  ASSERT_TRUE(picture) << "not a PNG this test decodes";
  EXPECT_EQ(picture->width, static_cast<std::uint32_t>(width));
  EXPECT_EQ(picture->height, static_cast<std::uint32_t>(height));

  std::map<std::uint32_t, std::uint64_t> pixels;
  for (const std::uint32_t rgb : picture->rgb) ++pixels[rgb];
  const auto legend = legend_of(html);
  const auto count = [&](const std::string& name) {
    // The colour #rrggbb without its # reads as the same number as a pixel. A colour that appears
    // nowhere gives 0 here, since operator[] adds the missing key.
    return pixels[static_cast<std::uint32_t>(std::stoul(legend.at(name).colour.substr(1), nullptr, 16))];
  };
  // Blocks are 16 x 16 pixel cells; each legend row adds a 12 x 12 swatch.
  for (const auto& [name, blocks] : std::map<std::string, std::uint64_t>{
           {"content 0x06", built.blocks_of_prefix.at(0x06)},
           {"content 0x33", built.blocks_of_prefix.at(0x33)},
           {"content 0x0A", built.blocks_of_prefix.at(0x0A)},
           {"header", 1}}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(legend.contains(name));
    // The 40 blocks of 0x06 should give 40 * 256 + 144 = 10,384 pixels, with some 208 either way
    // allowed. The header's single cell gives 400, give or take 8.
    EXPECT_NEAR(static_cast<double>(count(name)), static_cast<double>(blocks * 256 + 144),
                0.02 * static_cast<double>(blocks * 256 + 144));
  }
  // The sum is one swatch and one cell, so the directory must cover more than a single block.
  EXPECT_GT(count("directory"), 144u + 256u);
  // Free, unreachable and shared hold nothing: their swatches alone.
  for (const char* name : {"free", "unreachable", "shared (claimed twice)"})
    EXPECT_NEAR(static_cast<double>(count(name)), 144.0, 10.0) << name;
}

}  // namespace
}  // namespace tarnwick_test
