/*
 * Lets several Python threads share one DatWriter. Its operations release the interpreter lock,
 * take the mutex and then use the writer, mostly through run(), and turn the outcome into a result
 * or an exception once the interpreter lock is back. Beside the writer, staged_ remembers the last
 * uncommitted put or remove of each id, from which contains() and size() tell the state after the
 * commit. Commit, abandon and close empty it.
 */
#include "writer.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "archive.hpp"
#include "errors.hpp"
#include "path.hpp"
#include "tarnwick_common/try.hpp"

namespace tarnwick_python {

namespace {

using tarnwick_dat::DatError;
using tarnwick_dat::DatWriter;

// Runs `f` on the writer without the interpreter lock and with the writer's
// mutex held, and gives back what it returns; ValueError when closed.
template <class F>
auto run(std::mutex& mutex, const std::unique_ptr<DatWriter>& writer, F&& f) {
  std::optional<decltype(f(*writer))> out;
  {
    // Declared first, so that the mutex is freed before the interpreter lock is taken back. In the
    // other order two threads could each hold one lock and wait for the other. As f runs without
    // the interpreter lock, it must not touch Python objects.
    const py::gil_scoped_release release;
    const std::lock_guard lock(mutex);
    if (writer) out.emplace(f(*writer));
  }
  if (!out) throw py::value_error("I/O operation on a closed writer");
  return std::move(*out);
}

// The pauses between two tries at a busy archive: doubling from the first to the last.
constexpr std::chrono::milliseconds FIRST_PAUSE{1};
constexpr std::chrono::milliseconds LAST_PAUSE{50};

}  // namespace

Writer::Writer(DatWriter writer, py::str name)
    : writer_(std::make_unique<DatWriter>(std::move(writer))), name_(std::move(name)) {}

Writer::Writer(const py::object& path, bool wait) {
  PathArgument p = path_argument(path);
  // The library's waiting open sleeps in the kernel, where Ctrl-C cannot
  // reach it. So the open is tried without waiting, again and again while
  // another writer holds the archive, and the signals that arrived are
  // handled between the tries (a KeyboardInterrupt ends the wait).
  auto pause = FIRST_PAUSE;
  for (;;) {
    auto writer = [&] {
      const py::gil_scoped_release release;
      return DatWriter::open(p.native, tarnwick_dat::WriterOptions{.wait_for_lock = false});
    }();
    // Success, a caller that won't wait, and an error other than a busy archive all end the loop
    // here; value_or_throw() then turns an error into its exception.
    if (writer || !wait || !tarnwick_dat::is_writer_busy(writer.error())) {
      writer_ = std::make_unique<DatWriter>(value_or_throw(std::move(writer)));
      break;
    }
    {
      const py::gil_scoped_release release;
      std::this_thread::sleep_for(pause);
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    // Gives pauses of 1, 2, 4, 8, 16, 32 and then 50 ms for good, as 64 is over the limit.
    pause = std::min(pause * 2, LAST_PAUSE);
  }
  name_ = std::move(p.name);
}

std::unique_ptr<Writer> Writer::create(const py::object& path, const tarnwick_dat::CreateOptions& options) {
  PathArgument p = path_argument(path);
  DatWriter writer = value_or_throw([&] {
    const py::gil_scoped_release release;
    return DatWriter::create(p.native, options);
  }());
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Writer>(new Writer(std::move(writer), std::move(p.name)));
}

bool Writer::present(std::uint32_t id) const {
  // A staged change outweighs the archive: an id removed but not committed counts as absent
  // although its entry is still stored.
  if (const auto s = staged_.find(id); s != staged_.end()) return s->second;
  return writer_->entry(id).has_value();
}

void Writer::put(std::uint32_t id, const py::object& data, const PutRequest& request) {
  if (request.level < 0 || request.level > 9)
    throw py::value_error("level " + std::to_string(request.level) + " is outside 0 to 9");
  if (PyObject_CheckBuffer(data.ptr()) == 0)
    throw py::type_error("put() takes a bytes-like object, not " + std::string(Py_TYPE(data.ptr())->tp_name));
  const HeldBuffer held(data, PyBUF_SIMPLE);
  const std::span<const std::byte> content = held.bytes();
  const bool staged = value_or_throw(run(mutex_, writer_, [&](DatWriter& w) -> std::expected<bool, DatError> {
    // Tested under the same lock as the write, so no other thread can add the id in between.
    if (!request.replace && present(id)) return false;
    const auto old = w.entry(id);
    tarnwick_dat::PutOptions options;
    options.level = request.level;
    options.force_compressed = request.force_compressed;
    options.timestamp = request.timestamp.value_or(old ? old->timestamp : static_cast<std::uint32_t>(std::time(nullptr)));
    options.version = request.version.value_or(old ? old->version : 0);
    // Bit 0 marks compressed content and is cleared from given and inherited flags alike, so 3
    // becomes 2: the old entry's compression says nothing about the new bytes.
    options.flags = request.flags.value_or(old ? old->bit_flags : 0) & ~1u;
    TW_RETURN_IF_ERROR(w.put(id, content, options));
    staged_.insert_or_assign(id, true);
    return true;
  }));
  if (!staged) throw ExistsException{id};
}

void Writer::remove(std::uint32_t id, bool missing_ok) {
  const bool removed = value_or_throw(run(mutex_, writer_, [&](DatWriter& w) -> std::expected<bool, DatError> {
    if (!present(id)) return false;
    TW_RETURN_IF_ERROR(w.remove(id));
    staged_.insert_or_assign(id, false);
    return true;
  }));
  if (!removed && !missing_ok) throw DatException{DatError::NotFound{id}};
}

void Writer::commit() {
  value_or_throw(run(mutex_, writer_, [&](DatWriter& w) -> std::expected<bool, DatError> {
    TW_RETURN_IF_ERROR(w.commit());
    // A failed commit returns above and leaves staged_ as it was.
    staged_.clear();
    return true;
  }));
}

void Writer::abandon() {
  // The lambda returns true only because run() keeps the result in an optional, which cannot hold
  // void.
  run(mutex_, writer_, [&](DatWriter& w) {
    w.discard();
    staged_.clear();
    return true;
  });
}

// Does without run(), so closing twice is no error.
void Writer::close() {
  const py::gil_scoped_release release;
  const std::lock_guard lock(mutex_);
  writer_.reset();
  staged_.clear();
}

bool Writer::closed() const {
  const py::gil_scoped_release release;
  const std::lock_guard lock(mutex_);
  return writer_ == nullptr;
}

tarnwick_dat::DatHeader Writer::header() const {
  return run(mutex_, writer_, [](const DatWriter& w) { return w.header(); });
}

Entry Writer::entry(std::uint32_t id) const {
  const auto e = run(mutex_, writer_, [&](const DatWriter& w) { return w.entry(id); });
  if (!e) throw DatException{DatError::NotFound{id}};
  return Entry{*e};
}

bool Writer::contains(const py::object& id) const {
  std::optional<std::uint32_t> key;
  if (py::isinstance<py::int_>(id)) {
    const auto value = id.cast<py::int_>();
    // Compared as Python integers, because casting 2**32 or -1 to 32 bits would throw. An unfit id
    // is simply not contained, yet run() is still called so that a closed writer raises.
    if (value >= py::int_(0) && value <= py::int_(0xFFFFFFFFu)) key = value.cast<std::uint32_t>();
  }
  return run(mutex_, writer_, [&](const DatWriter&) { return key && present(*key); });
}

std::size_t Writer::size() const {
  return run(mutex_, writer_, [&](const DatWriter& w) {
    // With 10 entries, a staged new id adds 1, a replacement adds 0 and a removal takes 1 off. A
    // new id put and then removed before the commit changes nothing.
    std::size_t n = w.size();
    for (const auto& [id, after] : staged_) {
      const bool before = w.entry(id).has_value();
      if (after && !before) ++n;
      if (!after && before) --n;
    }
    return n;
  });
}

std::size_t Writer::staged() const {
  return run(mutex_, writer_, [](const DatWriter& w) { return w.staged(); });
}

}  // namespace tarnwick_python
