// Texts of the error values, and the operations that build context chains.
#include "tarnwick_dat/error.hpp"

#include <cerrno>
#include <cstring>

#include "tarnwick_common/text.hpp"
#include "tarnwick_common/utf8.hpp"

namespace tarnwick_dat {
namespace {

using tarnwick_common::hex_lower;

// Turns error values into text and grows the context chains that errors gather on their way up.
// The texts are picked by visiting a variant with this struct, which merges one lambda per
// alternative into a single overload set. display gives the full text, which can span lines and
// carry escape codes, plain_line squeezes the same error into one line, and debug shows its
// structure. add_context and combine_rewind_failure both build chains through chain_with, which
// keeps one root error and one flat list of frames, innermost first.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Codes without a case become Other, so the kind alone can lose detail; from_os keeps the number
// beside it. On Linux EWOULDBLOCK equals EAGAIN, and a case of its own would be a duplicate label.
IoErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case EINTR:
      return IoErrorKind::Interrupted;
    case EISDIR:
      return IoErrorKind::IsADirectory;
    case ESPIPE:
      return IoErrorKind::NotSeekable;
    case EAGAIN:
      return IoErrorKind::WouldBlock;
    case ENOMEM:
      return IoErrorKind::OutOfMemory;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    default:
      return IoErrorKind::Other;
  }
}

// Escape character + "[1m" / "[22m": bold on and off, written whatever the sink is.
constexpr std::string_view BOLD = "\x1b[1m";
constexpr std::string_view PLAIN = "\x1b[22m";

// Takes a string, not a char, because the box-drawing characters it repeats are several bytes each
// in UTF-8. A count of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string render_chain(const BinReadError::Context& chain) {
  std::string out = "\n \u257A" + repeat("\u2501", 20) + "\u2505 Backtrace \u2505" + repeat("\u2501", 20) +
                    "\u2578\n\n";
  if (!chain.frames.empty()) {
    const bool all_failed = std::holds_alternative<BinReadError::AllVariantsFailed>(chain.inner->variant());
    const std::string pad = all_failed ? "..." : "       ";
    // Entry 0 carries two texts: the root error, then the message of the frame nearest to it. The
    // inner bold pairs switch bold off across the line break and the pad, although the loop puts
    // another pair around the whole headline.
    const std::string headline = std::string(BOLD) + "Error: " + chain.inner->display() + std::string(PLAIN) +
                                 "\n    " + pad + std::string(BOLD) + chain.frames[0].message() +
                                 std::string(PLAIN);
    // Numbers run outward from the root, the reverse of the order in plain_line.
    for (std::size_t i = 0; i < chain.frames.size(); ++i) {
      const ContextFrame& frame = chain.frames[i];
      out += " " + std::to_string(i) + ": " + std::string(BOLD) + (i == 0 ? headline : frame.message()) +
             std::string(PLAIN) + "\n";
      if (const auto* located = std::get_if<ContextFrame::Located>(&frame.variant())) {
        out += "     at " + located->file + ":" + std::to_string(located->line) + "\n";
        // The code excerpt is appended as stored, so the next entry starts on a fresh line only if
        // the excerpt ends with a line break.
        if (located->code) out += *located->code;
      }
    }
  }
  // 53 makes this rule as wide as the top one: 20 + 1 + 11 for " Backtrace " + 1 + 20 between the
  // two end pieces.
  out += "\n \u257A" + repeat("\u2501", 53) + "\u2578\n\n";
  return out;
}

// `text` with every control character (escape and line breaks included) as a blank.
std::string one_line(std::string text) {
  // Without the cast to unsigned, bytes of 0x80 and up would be negative where char is signed, and
  // multi-byte UTF-8 text would be blanked too.
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return text;
}

// A POSIX path is a run of bytes that need not be valid UTF-8, hence the lossy conversion before
// it joins a message.
std::string path_text(const std::filesystem::path& path) { return tarnwick_common::utf8::to_lossy(path.native()); }

}  // namespace

std::string_view to_string(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound:
      return "NotFound";
    case IoErrorKind::PermissionDenied:
      return "PermissionDenied";
    case IoErrorKind::Interrupted:
      return "Interrupted";
    case IoErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::WriteZero:
      return "WriteZero";
    case IoErrorKind::InvalidInput:
      return "InvalidInput";
    case IoErrorKind::IsADirectory:
      return "IsADirectory";
    case IoErrorKind::NotSeekable:
      return "NotSeekable";
    case IoErrorKind::WouldBlock:
      return "WouldBlock";
    case IoErrorKind::OutOfMemory:
      return "OutOfMemory";
    case IoErrorKind::Other:
      return "Other";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new kind lacks a name.
  return "Other";
}

IoError IoError::from_os(int errno_value) {
  // strerrordesc_np is thread-safe and returns null for unknown codes.
  const char* description = strerrordesc_np(errno_value);
  IoError e(kind_of_errno(errno_value),
            description != nullptr ? description : "Unknown error " + std::to_string(errno_value));
  // Keeps the exact code where the kind is coarse: EROFS maps to Other, yet its display still ends
  // in "(os error 30)" on Linux.
  e.os_code_ = errno_value;
  return e;
}

std::string IoError::display() const {
  if (os_code_) return message_ + " (os error " + std::to_string(*os_code_) + ")";
  return message_;
}

// The presence of an OS code picks the form: ENOENT from from_os starts "Os { code: 2, kind:
// NotFound", while an error without a code starts "Error { kind: ".
std::string IoError::debug() const {
  if (os_code_)
    return "Os { code: " + std::to_string(*os_code_) + ", kind: " + std::string(to_string(kind_)) +
           ", message: " + quoted_text(message_) + " }";
  return "Error { kind: " + std::string(to_string(kind_)) + ", message: " + quoted_text(message_) + " }";
}

// A Wrapped frame has no text of its own and shows its error's display, which spans several lines
// if that error is a chain or a list of failed variants.
std::string ContextFrame::message() const {
  return std::visit<std::string>(Overloaded{
                        [](const Located& f) { return f.message; },
                        [](const Note& f) { return f.message; },
                        [](const Wrapped& f) { return f.error->display(); },
                    },
                    v_);
}

std::string BinReadError::display() const {
  // No catch-all: a new kind does not compile until it has its text.
  return std::visit<std::string>(
      Overloaded{
          [](const Io& e) { return e.error.display(); },
          [](const MagicMismatch& e) { return "bad magic at 0x" + hex_lower(e.pos) + ": " + e.found_debug; },
          [](const AssertionFailed& e) { return e.message + " at 0x" + hex_lower(e.pos); },
          [](const Custom& e) { return e.message + " at 0x" + hex_lower(e.pos); },
          [](const NoVariantMatched& e) { return "no variants matched at 0x" + hex_lower(e.pos); },
          [](const AllVariantsFailed& e) {
            std::string out = "no variants matched at 0x" + hex_lower(e.pos) + ":";
            // Recurses into each variant's error. Only the first line of a nested multi-line text
            // gets this indent.
            for (const auto& [name, error] : e.errors) out += "\n  " + name + ": " + error.display();
            return out;
          },
          [](const Context& e) { return render_chain(e); },
      },
      v_);
}

std::string BinReadError::plain_line() const {
  const auto frame_text = [](const ContextFrame& frame) {
    // A wrapped error is flattened by its own plain_line. Blanking the escape characters in its
    // display would still leave "[1m" remnants and the frame drawing in the line.
    if (const auto* wrapped = std::get_if<ContextFrame::Wrapped>(&frame.variant())) return wrapped->error->plain_line();
    return one_line(frame.message());
  };
  // For an exact match the compiler prefers the two typed lambdas over the generic last one. A new
  // kind falls to the generic one without a compile error, so a kind that nests other errors needs
  // its own lambda here.
  return std::visit<std::string>(
      Overloaded{
          [](const AllVariantsFailed& e) {
            std::string out = "no variants matched at 0x" + hex_lower(e.pos) + ":";
            for (std::size_t i = 0; i < e.errors.size(); ++i)
              out += (i == 0 ? " " : "; ") + one_line(e.errors[i].first) + ": " + e.errors[i].second.plain_line();
            return out;
          },
          [&](const Context& e) {
            std::string out;
            // Outermost frame first, root last: frames [a, b] around error e read "b: a: e".
            for (auto frame = e.frames.rbegin(); frame != e.frames.rend(); ++frame) out += frame_text(*frame) + ": ";
            return out + e.inner->plain_line();
          },
          [this](const auto&) { return one_line(display()); },
      },
      v_);
}

const std::vector<ContextFrame>& BinReadError::frames() const {
  // The result is a reference, so the empty case needs a vector that outlives the call. For a
  // chain, the reference points into this error and lasts no longer than it does.
  static const std::vector<ContextFrame> NONE;
  if (const auto* chain = std::get_if<Context>(&v_)) return chain->frames;
  return NONE;
}

const BinReadError& BinReadError::root() const {
  // One step is enough for chains built by chain_with, which wraps an error only when it is not a
  // chain already.
  if (const auto* chain = std::get_if<Context>(&v_)) return *chain->inner;
  return *this;
}

namespace {

// A chain from `error` followed by `frames`: an existing chain keeps its inner
// error and frames and gains the new frames after them.
BinReadError chain_with(BinReadError error, std::vector<ContextFrame> frames) {
  if (error.is_context()) {
    // std::get throws on the wrong alternative, so the is_context check must come first. Reusing
    // the chain keeps the list flat instead of nesting one backtrace in another.
    auto chain = std::get<BinReadError::Context>(std::move(error).variant());
    for (auto& f : frames) chain.frames.push_back(std::move(f));
    return chain;
  }
  return BinReadError::Context{Box<BinReadError>(std::move(error)), std::move(frames)};
}

}  // namespace

BinReadError add_context(BinReadError error, ContextFrame frame) {
  std::vector<ContextFrame> frames;
  // push_back moves the frame in, where an initializer list would copy it. The new frame ends up
  // last, as the outermost.
  frames.push_back(std::move(frame));
  return chain_with(std::move(error), std::move(frames));
}

// The seek error becomes the root and the first error is kept among its frames. With error X under
// frames [a, b] and a plain seek error S, the chain is S with [note, X, a, b], which plain_line
// reads as "b: a: X: rewinding after a failure: S".
BinReadError combine_rewind_failure(BinReadError error, BinReadError seek_error) {
  std::vector<ContextFrame> frames;
  frames.emplace_back(ContextFrame::Note{"rewinding after a failure"});
  if (error.is_context()) {
    auto chain = std::get<BinReadError::Context>(std::move(error).variant());
    // Only the inner error is wrapped and its frames follow one by one. Wrapping the whole chain
    // would print a complete backtrace inside a single frame.
    frames.emplace_back(ContextFrame::Wrapped{std::move(chain.inner)});
    for (auto& f : chain.frames) frames.push_back(std::move(f));
  } else {
    frames.emplace_back(ContextFrame::Wrapped{Box<BinReadError>(std::move(error))});
  }
  return chain_with(std::move(seek_error), std::move(frames));
}

std::string DatError::display() const {
  // No catch-all: a new variant does not compile until it has its text.
  return std::visit<std::string>(
      Overloaded{
          [](const Io& e) { return "IO error: " + e.error.display(); },
          [](const BinRead& e) { return "Binary read error: " + e.error.display(); },
          [](const NotFound& e) { return "File ID " + hex8(e.file_id) + " not found in provider"; },
          [](const DuplicateId& e) { return "Duplicate File ID " + hex8(e.file_id) + " detected"; },
          [](const DuplicateNamespacedId& e) {
            return "Duplicate namespaced file " + e.namespace_ + ":" + hex8(e.file_id) + " detected";
          },
          [](const InvalidMagic& e) { return "Invalid magic for format: " + e.message; },
          [](const UnsupportedVersion& e) { return "Unsupported version: " + std::to_string(e.version); },
          [](const InvalidNamespace& e) { return "Invalid namespace: " + e.message; },
          [](const Corruption& e) { return "Corruption detected: " + e.message; },
          [](const DecompressionFailed& e) { return "Failed to recover compressed file " + hex8(e.file_id); },
          [](const PathError& e) {
            return "Failed to open file at " + path_text(e.path) + ": " + e.source.display();
          },
          [](const Other& e) { return "Other error: " + e.message; },
      },
      v_);
}

std::string DatError::plain_line() const {
  // BinRead is singled out because its display can be a whole backtrace. The other variants hold
  // plain fields or an IoError, for which blanking control characters is enough.
  if (const auto* e = std::get_if<BinRead>(&v_)) return "Binary read error: " + e->error.plain_line();
  return one_line(display());
}

// File IDs are decimal here but go through hex8 in display, so the same ID looks different in the
// two texts.
std::string DatError::debug() const {
  return std::visit<std::string>(
      Overloaded{
          [](const Io& e) { return "Io(" + e.error.debug() + ")"; },
          [](const BinRead& e) { return "BinRead(" + e.error.display() + ")"; },
          [](const NotFound& e) { return "NotFound(" + std::to_string(e.file_id) + ")"; },
          [](const DuplicateId& e) { return "DuplicateId(" + std::to_string(e.file_id) + ")"; },
          [](const DuplicateNamespacedId& e) {
            return "DuplicateNamespacedId { namespace: " + quoted_text(e.namespace_) +
                   ", file_id: " + std::to_string(e.file_id) + " }";
          },
          [](const InvalidMagic& e) { return "InvalidMagic(" + quoted_text(e.message) + ")"; },
          [](const UnsupportedVersion& e) { return "UnsupportedVersion(" + std::to_string(e.version) + ")"; },
          [](const InvalidNamespace& e) { return "InvalidNamespace(" + quoted_text(e.message) + ")"; },
          [](const Corruption& e) { return "Corruption(" + quoted_text(e.message) + ")"; },
          [](const DecompressionFailed& e) { return "DecompressionFailed(" + std::to_string(e.file_id) + ")"; },
          [](const PathError& e) {
            return "PathError { path: " + quoted_text(path_text(e.path)) + ", source: " + e.source.debug() + " }";
          },
          [](const Other& e) { return "Other(" + quoted_text(e.message) + ")"; },
      },
      v_);
}

}  // namespace tarnwick_dat
