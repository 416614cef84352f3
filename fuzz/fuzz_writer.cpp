// Fuzz target of the archive writer: random operation sequences (put with a
// compression level, remove, commit, discard) on a new archive or on an
// archive taken from the input, hostile ones included. The writer must refuse
// an archive (one plain line, the bytes untouched) or change it so that the
// library's reader and the independent reader both read exactly what a
// std::map model holds after every commit, and it must reopen its own output.
// The archive lives on a simulated 64 MiB disk; a put or commit that finds it
// full fails, and readers then read what was committed.
//
// Input: a mode byte; bit 0 clear: a new archive of block size 8 + the next
// byte; set: a u16 length and that many bytes of archive. The rest are
// operations: a byte whose low two bits choose put, remove, commit or discard,
// and whose high bit picks an id the archive already holds (the next byte
// indexes them) instead of a new small id; a put's length is the next byte
// times one to four, its content drawn from the input.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "properties.hpp"
#include "tarnwick_dat/lib.hpp"
#include "tarnwick_dat/writer.hpp"
#include "wire_model/archive.hpp"
#include "writer_file.hpp"

namespace {

using tarnwick_dat::Bytes;
using tarnwick_dat::DatDatabase;
using tarnwick_dat::DatWriter;
using tarnwick_dat::IoError;

// The disk the memory file stands for. An archive of blocks of megabytes (a
// header may ask for 16 MiB) fills it within a few puts: the writer must then
// fail as on any full disk, leaving what was committed.
constexpr std::size_t DISK_BYTES = std::size_t{64} << 20;

// An archive in memory behind the writer's file interface.
class MemoryFile final : public tarnwick_dat::writer::File {
 public:
  explicit MemoryFile(Bytes& bytes) : bytes_(bytes) {}
  std::expected<void, IoError> read_at(std::uint64_t offset, std::span<std::byte> out) override {
    if (offset > bytes_.size() || out.size() > bytes_.size() - offset)
      return std::unexpected(IoError::fill_whole_buffer());
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return {};
  }
  std::expected<void, IoError> write_at(std::uint64_t offset, std::span<const std::byte> data) override {
    if (offset > DISK_BYTES || data.size() > DISK_BYTES - offset) return std::unexpected(IoError::from_os(ENOSPC));
    if (bytes_.size() < offset + data.size()) bytes_.resize(static_cast<std::size_t>(offset + data.size()));
    std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
    return {};
  }
  std::expected<void, IoError> sync() override { return {}; }
  std::expected<std::uint64_t, IoError> size() override { return bytes_.size(); }
  std::expected<bool, IoError> lock_writer(bool) override { return true; }
  std::expected<bool, IoError> readers_present() override { return false; }

 private:
  Bytes& bytes_;
};

struct File {
  Bytes content;
  std::uint32_t flags;  // without bit 0
  std::uint32_t timestamp;
  std::uint32_t version;
};
using Model = std::map<std::uint32_t, File>;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::size_t remaining() const { return size_ - std::min(at_, size_); }
  std::span<const std::uint8_t> take(std::size_t n) {
    n = std::min(n, remaining());
    const std::span<const std::uint8_t> out(data_ + at_, n);
    at_ += n;
    return out;
  }
  // Content of `n` bytes drawn from the input around the read position, each
  // byte repeated a few times, so that some of it compresses.
  Bytes content(std::size_t n) const {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = size_ == 0 ? std::byte{0} : static_cast<std::byte>(data_[(at_ + i / 3) % size_]);
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// The reader and the independent reader both read `image` as `model`. After
// a failed transaction the file may hold bytes past the header's length.
void check_image(const Bytes& image, const Model& model, bool failed = false) {
  auto db = DatDatabase::open_memory(image);
  TW_FUZZ_CHECK(db.has_value());
  TW_FUZZ_CHECK(db->files().size() == model.size());
  TW_FUZZ_CHECK(failed ? db->header().file_size <= image.size() : db->header().file_size == image.size());
  auto wire = tarnwick_wire::read_archive(image);
  TW_FUZZ_CHECK(wire.has_value());
  TW_FUZZ_CHECK(wire->entries.size() == model.size());
  std::size_t k = 0;
  for (const auto& [id, file] : model) {
    const auto e = db->entry(id);
    TW_FUZZ_CHECK(e.has_value());
    TW_FUZZ_CHECK((e->bit_flags & ~1u) == file.flags && e->timestamp == file.timestamp && e->version == file.version);
    auto content = db->get_file(id);
    TW_FUZZ_CHECK(content.has_value() && *content == file.content);
    TW_FUZZ_CHECK(wire->entries[k].id == id);
    auto wc = tarnwick_wire::read_content(image, *wire, wire->entries[k++]);
    TW_FUZZ_CHECK(wc.has_value() && *wc == file.content);
  }
}

// The only ways a put or a commit of this target may fail: the archive would
// outgrow 32-bit offsets, or the disk is full.
bool expected_failure(const tarnwick_dat::DatError& error) {
  const std::string line = error.plain_line();
  return line.find("32-bit") != std::string::npos || line == "IO error: " + IoError::from_os(ENOSPC).display();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  Bytes image;
  const std::uint8_t mode = in.byte();
  if ((mode & 1) == 0) {
    auto empty = DatWriter::empty_archive({.block_size = 8u + in.byte(), .kept = {}});
    TW_FUZZ_CHECK(empty.has_value());
    image = *empty;
  } else {
    const std::size_t length = in.byte() | (std::size_t{in.byte()} << 8);
    for (const std::uint8_t b : in.take(length)) image.push_back(static_cast<std::byte>(b));
  }
  const Bytes original = image;

  auto opened = DatWriter::open_file(std::make_unique<MemoryFile>(image));
  if (!opened) {
    // Refused: one plain line, and nothing written.
    TW_FUZZ_CHECK(opened.error().plain_line().find('\n') == std::string::npos);
    TW_FUZZ_CHECK(image == original);
    return 0;
  }
  DatWriter& w = *opened;
  // An archive the writer accepts, the reader opens; its contents are the model.
  Model committed;
  {
    auto db = DatDatabase::open_memory(original);
    TW_FUZZ_CHECK(db.has_value());
    for (const auto& [id, e] : db->files()) {
      auto content = db->get_file(id);
      TW_FUZZ_CHECK(content.has_value());
      committed[id] = File{std::move(*content), e.bit_flags & ~1u, e.timestamp, e.version};
    }
  }
  Model staged = committed;
  bool changed = false;
  for (int ops = 0; !in.empty() && ops < 64; ++ops) {
    const std::uint8_t op = in.byte();
    std::uint32_t id = in.byte() % 32;
    if ((op & 0x80) != 0 && !committed.empty())
      id = std::next(committed.begin(), static_cast<std::ptrdiff_t>(id % committed.size()))->first;
    switch (op & 3) {
      case 0: {
        const std::size_t n = std::size_t{in.byte()} * (1 + ((op >> 2) & 3));
        File f{in.content(n), (op & 0x10) != 0 ? 0x100u : 0u, op, static_cast<std::uint32_t>(n)};
        const tarnwick_dat::PutOptions options{.level = (op >> 5) & 3 ? ((op >> 5) & 3) * 3 : 0,
                                               .force_compressed = (op & 0x40) != 0 && (op & 0x20) == 0,
                                               .timestamp = f.timestamp, .version = f.version, .flags = f.flags | 1u};
        // A put writes its chain at once; when it fails, what was
        // committed is what readers read.
        if (auto put = w.put(id, f.content, options); !put) {
          TW_FUZZ_CHECK(expected_failure(put.error()));
          if (changed) check_image(image, committed, true);
          return 0;
        }
        staged[id] = std::move(f);
        break;
      }
      case 1:
        TW_FUZZ_CHECK(w.remove(id).has_value());
        staged.erase(id);
        break;
      case 2: {
        const bool any = w.staged() > 0;
        auto done = w.commit();
        if (!done) {
          TW_FUZZ_CHECK(expected_failure(done.error()));
          if (changed) check_image(image, committed, true);
          return 0;
        }
        committed = staged;
        if (any) {
          changed = true;
          check_image(image, committed);
        }
        break;
      }
      default:
        w.discard();
        staged = committed;
        break;
    }
  }
  if (changed) {
    // The writer's own output always opens again for writing.
    Bytes again = image;
    TW_FUZZ_CHECK(DatWriter::open_file(std::make_unique<MemoryFile>(again)).has_value());
  }
  return 0;
}
