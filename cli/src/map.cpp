// tarnwick map ARCHIVE -o map.svg|map.html: a picture of where the archive's
// bytes go. One cell per block (per run of blocks when the archive has more
// blocks than MAX_GRID_CELLS), coloured by its owner: the header area,
// directory nodes, content by type prefix, free, unreachable, blocks two
// owners claim. A cell of several blocks takes its dominant owner's colour;
// its hover text gives the shares and names the owners. A black bar at a
// cell's left edge marks where a chain jumped to from elsewhere. Below, a
// legend with the bytes and share of each owner.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "archive_space.hpp"
#include "error_line.hpp"
#include "exit_status.hpp"
#include "file_id.hpp"
#include "subcommand.hpp"
#include "whole_file.hpp"
#include "write_all.hpp"

namespace tarnwick_cli {

namespace {

using tarnwick_dat::ArchiveLayout;
using tarnwick_dat::BlockOwner;
using tarnwick_dat::BlockRun;

// At most this many cells over the block grid (plus one for the header area):
// 256 x 256 cells of 4 pixels, however large the archive.
constexpr std::uint64_t MAX_GRID_CELLS = 65536;
// Type prefixes with a hue of their own: the ones holding the most content.
constexpr std::size_t PREFIX_HUES = 6;

struct MapOptions {
  std::filesystem::path archive;
  std::filesystem::path output;
  bool html = false;
};

// What a cell's bytes can belong to; the legend's rows in this order. No
// colour is a pure grey, so that anti-aliased text is never taken for one.
struct Category {
  std::string name;
  const char* colour;
};

constexpr std::array<const char*, PREFIX_HUES> PREFIX_COLOURS = {"#1f77b4", "#2ca02c", "#ff7f0e",
                                                                 "#17becf", "#bcbd22", "#e377c2"};

// The categories of one archive: header, directory, one per common prefix,
// the other prefixes, free, unreachable, shared.
struct Palette {
  std::vector<Category> categories;
  std::array<int, 256> of_prefix{};  // category index of each prefix's content
  std::size_t header = 0, directory = 1, other = 0, free = 0, unreachable = 0, shared = 0;

  std::size_t of(const BlockRun& run) const {
    switch (run.owner) {
      case BlockOwner::Header: return header;
      case BlockOwner::Directory: return directory;
      case BlockOwner::Content: return static_cast<std::size_t>(of_prefix[run.id >> 24]);
      case BlockOwner::Free: return free;
      case BlockOwner::Unreachable: return unreachable;
      case BlockOwner::Shared: return shared;
    }
    return unreachable;
  }
};

Palette palette_of(const ArchiveLayout& layout) {
  std::array<std::uint64_t, 256> by_prefix{};
  for (const BlockRun& run : layout.runs)
    if (run.owner == BlockOwner::Content) by_prefix[run.id >> 24] += run.length;
  std::vector<int> order;
  for (int p = 0; p < 256; ++p)
    if (by_prefix[static_cast<std::size_t>(p)] > 0) order.push_back(p);
  // Most bytes first; of equal totals, the lower prefix.
  std::sort(order.begin(), order.end(), [&](int a, int b) {
    const auto bytes_a = by_prefix[static_cast<std::size_t>(a)];
    const auto bytes_b = by_prefix[static_cast<std::size_t>(b)];
    return bytes_a != bytes_b ? bytes_a > bytes_b : a < b;
  });
  if (order.size() > PREFIX_HUES) order.resize(PREFIX_HUES);
  std::sort(order.begin(), order.end());

  Palette p;
  p.categories = {{"header", "#3b5b6b"}, {"directory", "#9467bd"}};
  for (std::size_t k = 0; k < order.size(); ++k)
    p.categories.push_back({"content 0x" + prefix_text(static_cast<std::uint8_t>(order[k])), PREFIX_COLOURS[k]});
  p.other = p.categories.size();
  p.categories.push_back({"content, other prefixes", "#8c564b"});
  p.free = p.categories.size();
  p.categories.push_back({"free", "#cfe3c4"});
  p.unreachable = p.categories.size();
  p.categories.push_back({"unreachable", "#ffd92f"});
  p.shared = p.categories.size();
  p.categories.push_back({"shared (claimed twice)", "#d62728"});
  p.of_prefix.fill(static_cast<int>(p.other));
  for (std::size_t k = 0; k < order.size(); ++k) p.of_prefix[static_cast<std::size_t>(order[k])] = static_cast<int>(2 + k);
  return p;
}

// Text for XML: the markup characters escaped, and bytes that are no
// printable ASCII (a path can hold any) written as \xNN so the document
// stays well-formed.
std::string xml_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else if (u < 0x20 || u >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      out += hex;
    } else out += c;
  }
  return out;
}

std::string hex_offset(std::uint64_t offset) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(offset));
  return text;
}

std::string percent(std::uint64_t part, std::uint64_t whole) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%",
                whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return text;
}

// The owner a run names in hover text.
std::string owner_label(const BlockRun& run) {
  switch (run.owner) {
    case BlockOwner::Header: return "header";
    case BlockOwner::Directory: return "directory node " + std::to_string(run.id);
    case BlockOwner::Content: return id_text(run.id);
    case BlockOwner::Free: return "free";
    case BlockOwner::Unreachable: return "unreachable";
    case BlockOwner::Shared: return id_text(run.id) + " (shared)";
  }
  return "?";
}

// One cell: the bytes [start, end) of the archive.
struct Cell {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::size_t category = 0;
  bool jump = false;  // a chain's later piece starts here
  std::string title;
};

struct Grid {
  std::vector<Cell> cells;
  std::uint64_t blocks_per_cell = 1;
  std::uint64_t blocks = 0;
};

Grid cells_of(const ArchiveLayout& layout, const Palette& palette) {
  Grid grid;
  const std::uint64_t length = layout.length;
  const std::uint64_t start = std::min(layout.grid_start, length);
  const std::uint64_t block = std::max<std::uint64_t>(layout.header.block_size, 1);
  grid.blocks = (length - start + block - 1) / block;
  grid.blocks_per_cell = std::max<std::uint64_t>(1, (grid.blocks + MAX_GRID_CELLS - 1) / MAX_GRID_CELLS);
  const std::uint64_t span = block * grid.blocks_per_cell;
  if (start > 0) grid.cells.push_back({0, start, 0, false, {}});
  for (std::uint64_t at = start; at < length; at += std::min(span, length - at))
    grid.cells.push_back({at, at + std::min(span, length - at), 0, false, {}});

  std::size_t r = 0;
  const std::vector<BlockRun>& runs = layout.runs;
  std::vector<std::uint64_t> bytes(palette.categories.size());
  for (Cell& cell : grid.cells) {
    std::fill(bytes.begin(), bytes.end(), 0);
    std::vector<std::string> names;
    std::uint64_t more = 0;
    while (r < runs.size() && runs[r].offset + runs[r].length <= cell.start) ++r;
    for (std::size_t k = r; k < runs.size() && runs[k].offset < cell.end; ++k) {
      const BlockRun& run = runs[k];
      const std::uint64_t from = std::max(run.offset, cell.start);
      const std::uint64_t to = std::min(run.offset + run.length, cell.end);
      bytes[palette.of(run)] += to - from;
      if (run.piece > 0 && run.offset >= cell.start) cell.jump = true;
      std::string name = owner_label(run);
      if (run.piece > 0 && run.offset >= cell.start) name += " (piece " + std::to_string(run.piece + 1) + ")";
      if (!names.empty() && names.back() == name) continue;
      if (names.size() < 4) names.push_back(std::move(name));
      else ++more;
    }
    cell.category = static_cast<std::size_t>(std::max_element(bytes.begin(), bytes.end()) - bytes.begin());
    const std::uint64_t size = cell.end - cell.start;
    std::string title = hex_offset(cell.start) + "-" + hex_offset(cell.end - 1) + " (" + std::to_string(size) +
                        " bytes): ";
    for (std::size_t k = 0; k < names.size(); ++k) title += (k > 0 ? ", " : "") + names[k];
    if (more > 0) title += " and " + std::to_string(more) + " more";
    if (bytes[cell.category] != size) {
      title += "; mixed:";
      for (std::size_t c = 0; c < bytes.size(); ++c)
        if (bytes[c] > 0) title += " " + palette.categories[c].name + " " + percent(bytes[c], size);
    }
    cell.title = xml_text(title);
  }
  return grid;
}

std::string svg_of(const std::filesystem::path& archive, const ArchiveLayout& layout) {
  const Palette palette = palette_of(layout);
  const Grid grid = cells_of(layout, palette);
  const std::size_t n = grid.cells.size();
  const int px = n <= 1024 ? 16 : n <= 16384 ? 8 : 4;
  const std::size_t columns = n <= 1024 ? 32 : n <= 16384 ? 128 : 256;
  const std::size_t rows = (n + columns - 1) / columns;
  const int top = 28;
  const int grid_height = static_cast<int>(rows) * px;
  const int legend_top = top + grid_height + 12;
  const int line = 18;
  const int width = std::max(static_cast<int>(columns) * px, 720);
  const int height = legend_top + line * static_cast<int>(palette.categories.size() + 2) + 8;

  std::vector<std::uint64_t> totals(palette.categories.size());
  for (const BlockRun& run : layout.runs) totals[palette.of(run)] += run.length;

  std::string out;
  out.reserve(n * 140 + 4096);
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) + "\" height=\"" +
         std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(width) + " " + std::to_string(height) +
         "\" shape-rendering=\"crispEdges\" font-family=\"monospace\" font-size=\"12\">\n";
  out += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  const std::string per_cell = grid.blocks_per_cell == 1 ? "one cell per block"
                                                         : "one cell per " + std::to_string(grid.blocks_per_cell) +
                                                               " blocks";
  const std::uint64_t problems = layout.problems.size() + layout.more_problems;
  out += "<text x=\"2\" y=\"16\" fill=\"#000000\">" +
         xml_text(archive.filename().string() + ": " + std::to_string(layout.length) + " bytes, block size " +
                  std::to_string(layout.header.block_size) + ", " + std::to_string(grid.blocks) + " blocks, " +
                  per_cell + ", " + std::to_string(layout.entries) + (layout.entries == 1 ? " entry, " : " entries, ") +
                  (problems == 0 ? std::string("sound") : std::to_string(problems) + " problems (see tarnwick verify)")) +
         "</text>\n<g>\n";
  std::string jumps;
  for (std::size_t i = 0; i < n; ++i) {
    const Cell& cell = grid.cells[i];
    const std::string x = std::to_string(static_cast<int>(i % columns) * px);
    const std::string y = std::to_string(top + static_cast<int>(i / columns) * px);
    out += "<rect x=\"" + x + "\" y=\"" + y + "\" width=\"" + std::to_string(px) + "\" height=\"" +
           std::to_string(px) + "\" fill=\"" + palette.categories[cell.category].colour + "\"><title>" + cell.title +
           "</title></rect>\n";
    if (cell.jump) jumps += "M" + x + " " + y + "h" + std::to_string(std::max(1, px / 4)) + "v" + std::to_string(px) +
                            "h-" + std::to_string(std::max(1, px / 4)) + "z";
  }
  out += "</g>\n";
  if (!jumps.empty()) out += "<path class=\"jumps\" fill=\"#000000\" d=\"" + jumps + "\"><title>a chain jumps here from elsewhere</title></path>\n";

  // The legend: a swatch, the owner, its bytes and share of the archive.
  out += "<g class=\"legend\">\n";
  int y = legend_top;
  for (std::size_t c = 0; c < palette.categories.size(); ++c, y += line) {
    out += "<rect x=\"2\" y=\"" + std::to_string(y) + "\" width=\"12\" height=\"12\" fill=\"" +
           palette.categories[c].colour + "\"/><text x=\"20\" y=\"" + std::to_string(y + 11) +
           "\" fill=\"#000000\">" + xml_text(palette.categories[c].name) + ": " + std::to_string(totals[c]) +
           " bytes (" + percent(totals[c], layout.length) + ")</text>\n";
  }
  out += "<rect x=\"2\" y=\"" + std::to_string(y) + "\" width=\"3\" height=\"12\" fill=\"#000000\"/><text x=\"20\" y=\"" +
         std::to_string(y + 11) + "\" fill=\"#000000\">a chain jumps here from elsewhere</text>\n";
  y += line;
  out += "<text x=\"2\" y=\"" + std::to_string(y + 11) + "\" fill=\"#000000\">total: " +
         std::to_string(layout.length) + " bytes (100.0%)</text>\n</g>\n</svg>\n";
  return out;
}

std::string html_of(const std::filesystem::path& archive, const std::string& svg) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>tarnwick map: " +
         xml_text(archive.filename().string()) +
         "</title><style>html,body{margin:0;padding:0;background:#ffffff}svg{display:block}</style></head><body>\n" +
         svg + "</body></html>\n";
}

bool wants_html(const MapOptions& options) {
  if (options.html) return true;
  std::string extension = options.output.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return extension == ".html" || extension == ".htm";
}

// Refuses an output path that exists as anything but a regular file (a
// directory, a link, a device, a FIFO).
std::expected<void, std::string> check_output(const std::filesystem::path& path) {
  if (path == "-") return {};
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(std::string(std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  return {};
}

// `text` to standard output for "-", else written whole as `path` (a new
// file given the name only when complete): the old file stays whole when
// anything fails.
std::expected<void, std::string> write_output(const std::filesystem::path& path, const std::string& text) {
  const auto bytes = std::as_bytes(std::span(text.data(), text.size()));
  if (path == "-") {
    if (const int error = write_all(STDOUT_FILENO, bytes); error != 0) return std::unexpected(std::string(std::strerror(error)));
    return {};
  }
  // Checked again just before writing: something other than a regular file
  // may have appeared at the path while the archive was mapped.
  if (const auto checked = check_output(path); !checked) return checked;
  const std::filesystem::path parent = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  const int dir_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  const Descriptor dir(dir_fd);
  if (const int error = write_whole_file(dir.fd(), path.filename().string(), bytes, true); error != 0)
    return std::unexpected(std::string(std::strerror(error)));
  return {};
}

int run_map(const MapOptions& options) {
  const std::string out_what = "map: " + (options.output == "-" ? std::string("standard output") : options.output.string());
  if (const auto checked = check_output(options.output); !checked) {
    report(out_what, checked.error());
    return EXIT_USAGE;
  }
  const auto layout = map_archive("map", options.archive);
  if (!layout) return layout.error();
  const std::string svg = svg_of(options.archive, *layout);
  const auto written = write_output(options.output, wants_html(options) ? html_of(options.archive, svg) : svg);
  if (!written) {
    report(out_what, written.error());
    return EXIT_USAGE;
  }
  return EXIT_OK;
}

}  // namespace

Subcommand add_map_command(CLI::App& app) {
  auto options = std::make_shared<MapOptions>();
  auto* cmd = app.add_subcommand("map", "Draw where the archive's bytes go as SVG, or as an HTML page holding it");
  cmd->add_option("ARCHIVE", options->archive, "the archive")->required();
  cmd->add_option("-o,--output", options->output,
                  "the picture to write (.svg, or .html for a page; - for standard output; replaced whole)")
      ->required();
  cmd->add_flag("--html", options->html, "an HTML page whatever the output's name");
  return {cmd, [options] { return run_map(*options); }};
}

}  // namespace tarnwick_cli
