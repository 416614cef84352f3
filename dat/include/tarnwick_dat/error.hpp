// The library's error values: IoError (a system or short-read failure),
// BinReadError (the record reader/writer layer, with its context chains) and
// DatError (every archive operation). Each has a display and a debug text;
// both are part of the output users see, so they are fixed to the byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tarnwick_common/text.hpp"
#include "tarnwick_dat/export.hpp"

namespace tarnwick_dat {

using tarnwick_common::hex8;
using tarnwick_common::quoted_text;

// A heap box with value semantics: copying copies the boxed value. Lets the
// recursive error types hold one another.
template <class T>
class Box {
 public:
  Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  Box(const Box& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  const T& operator*() const { return *ptr_; }
  T& operator*() { return *ptr_; }
  const T* operator->() const { return ptr_.get(); }
  T* operator->() { return ptr_.get(); }

 private:
  std::unique_ptr<T> ptr_;
};

// What went wrong in an I/O operation, coarsely.
enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  Interrupted,
  UnexpectedEof,
  WriteZero,
  InvalidInput,
  IsADirectory,
  NotSeekable,
  WouldBlock,
  OutOfMemory,
  Other,
};

TARNWICK_DAT_EXPORT std::string_view to_string(IoErrorKind kind);

// The platform's I/O error: a kind, the operating system's error code when the
// system reported it, and a message.
class TARNWICK_DAT_EXPORT IoError {
 public:
  // The error the operating system reported as `errno_value`.
  static IoError from_os(int errno_value);
  // A fixed-width value the stream could not supply in full.
  static IoError fill_whole_buffer() { return {IoErrorKind::UnexpectedEof, "failed to fill whole buffer"}; }
  // A fixed-count byte field the stream could not supply in full.
  static IoError not_enough_bytes() { return {IoErrorKind::UnexpectedEof, "not enough bytes in reader"}; }
  // A value that did not fit in what is left of a fixed-capacity destination.
  static IoError write_whole_buffer() { return {IoErrorKind::WriteZero, "failed to write whole buffer"}; }

  IoError(IoErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  IoErrorKind kind() const { return kind_; }
  std::optional<int> os_code() const { return os_code_; }
  const std::string& message() const { return message_; }

  // "<message>" for a message error; "<system message> (os error N)" for a system error.
  std::string display() const;
  // `Error { kind: K, message: "..." }` or `Os { code: N, kind: K, message: "..." }`.
  std::string debug() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoErrorKind kind_;
  std::optional<int> os_code_;
  std::string message_;
};

class BinReadError;

// One frame of a context chain.
class TARNWICK_DAT_EXPORT ContextFrame {
 public:
  // A field that could not be read: its message and the source location of its
  // declaration (repository-relative file, line), optionally with code text.
  struct Located {
    std::string message;
    std::string file;
    std::uint32_t line = 0;
    std::optional<std::string> code;
  };
  struct Note {
    std::string message;
  };
  struct Wrapped {
    Box<BinReadError> error;
  };
  using Variant = std::variant<Located, Note, Wrapped>;

  // Defined below BinReadError: building the variant needs every alternative complete.
  ContextFrame(Located f);  // NOLINT: implicit by design
  ContextFrame(Note f);     // NOLINT
  ContextFrame(Wrapped f);  // NOLINT

  // The message shown for the frame: its own message, or the display text of
  // the wrapped error.
  std::string message() const;
  const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

// The error of the binary reader/writer layer. Display and debug texts are the
// same for every kind.
class TARNWICK_DAT_EXPORT BinReadError {
 public:
  struct Io {
    IoError error;
  };
  struct MagicMismatch {
    std::uint64_t pos = 0;
    std::string found_debug;  // debug text of the value found
  };
  struct AssertionFailed {
    std::uint64_t pos = 0;
    std::string message;
  };
  struct Custom {
    std::uint64_t pos = 0;
    std::string message;  // display text of the custom error
  };
  struct NoVariantMatched {
    std::uint64_t pos = 0;
  };
  struct AllVariantsFailed {
    std::uint64_t pos = 0;
    std::vector<std::pair<std::string, BinReadError>> errors;
  };
  // A chain: the headline error and the frames attached to it, innermost
  // first. The inner error is never itself a Context.
  struct Context {
    Box<BinReadError> inner;
    std::vector<ContextFrame> frames;
  };
  using Variant =
      std::variant<Io, MagicMismatch, AssertionFailed, Custom, NoVariantMatched, AllVariantsFailed, Context>;

  BinReadError(IoError e) : v_(Io{std::move(e)}) {}  // NOLINT: implicit by design
  BinReadError(Io e) : v_(std::move(e)) {}           // NOLINT
  BinReadError(MagicMismatch e) : v_(std::move(e)) {}     // NOLINT
  BinReadError(AssertionFailed e) : v_(std::move(e)) {}   // NOLINT
  BinReadError(Custom e) : v_(std::move(e)) {}            // NOLINT
  BinReadError(NoVariantMatched e) : v_(e) {}             // NOLINT
  BinReadError(AllVariantsFailed e) : v_(std::move(e)) {}  // NOLINT
  BinReadError(Context e) : v_(std::move(e)) {}           // NOLINT

  // The short-read error: Io, "failed to fill whole buffer".
  static BinReadError short_read() { return IoError::fill_whole_buffer(); }

  std::string display() const;
  std::string debug() const { return display(); }
  // One line for logs and command-line tools: the headline text, preceded by
  // the chain's frames outermost first ("While parsing field 'x' in Y: ...
  // failed to fill whole buffer"), without banner, source locations, terminal
  // escapes or a trailing newline; control characters become blanks.
  std::string plain_line() const;

  const Variant& variant() const& { return v_; }
  Variant&& variant() && { return std::move(v_); }
  bool is_context() const { return std::holds_alternative<Context>(v_); }
  // The frames of a Context chain, or an empty list for any other kind.
  const std::vector<ContextFrame>& frames() const;
  // The headline error of a chain, or this error itself when it is not one.
  const BinReadError& root() const;

 private:
  Variant v_;
};

inline ContextFrame::ContextFrame(Located f) : v_(std::move(f)) {}
inline ContextFrame::ContextFrame(Note f) : v_(std::move(f)) {}
inline ContextFrame::ContextFrame(Wrapped f) : v_(std::move(f)) {}

// Attaches `frame` to `error`: appended to an existing chain, or a new chain
// with `error` as its inner error.
TARNWICK_DAT_EXPORT BinReadError add_context(BinReadError error, ContextFrame frame);

// Joins the error of a failed read with the error of the failed attempt to
// restore the stream position: the seek error becomes the headline, followed
// by a "rewinding after a failure" note and the original error (its frames,
// if any, kept after it).
TARNWICK_DAT_EXPORT BinReadError combine_rewind_failure(BinReadError error, BinReadError seek_error);

// The archive library's error. This library raises Io, BinRead, NotFound,
// Corruption and PathError; the other kinds are never raised here, and keep
// their texts for callers that build them.
class TARNWICK_DAT_EXPORT DatError {
 public:
  struct Io {
    IoError error;
  };
  struct BinRead {
    BinReadError error;
  };
  struct NotFound {
    std::uint32_t file_id = 0;
  };
  struct DuplicateId {
    std::uint32_t file_id = 0;
  };
  struct DuplicateNamespacedId {
    std::string namespace_;  // rendered as `namespace`
    std::uint32_t file_id = 0;
  };
  struct InvalidMagic {
    std::string message;
  };
  struct UnsupportedVersion {
    std::uint32_t version = 0;
  };
  struct InvalidNamespace {
    std::string message;
  };
  struct Corruption {
    std::string message;
  };
  struct DecompressionFailed {
    std::uint32_t file_id = 0;
  };
  struct PathError {
    std::filesystem::path path;
    IoError source;
  };
  struct Other {
    std::string message;
  };
  using Variant = std::variant<Io, BinRead, NotFound, DuplicateId, DuplicateNamespacedId, InvalidMagic,
                               UnsupportedVersion, InvalidNamespace, Corruption, DecompressionFailed,
                               PathError, Other>;

  // A lower failure becomes a DatError by construction.
  DatError(IoError e) : v_(Io{std::move(e)}) {}               // NOLINT: implicit by design
  DatError(BinReadError e) : v_(BinRead{std::move(e)}) {}     // NOLINT
  DatError(Io e) : v_(std::move(e)) {}                        // NOLINT
  DatError(BinRead e) : v_(std::move(e)) {}                   // NOLINT
  DatError(NotFound e) : v_(e) {}                             // NOLINT
  DatError(DuplicateId e) : v_(e) {}                          // NOLINT
  DatError(DuplicateNamespacedId e) : v_(std::move(e)) {}     // NOLINT
  DatError(InvalidMagic e) : v_(std::move(e)) {}              // NOLINT
  DatError(UnsupportedVersion e) : v_(e) {}                   // NOLINT
  DatError(InvalidNamespace e) : v_(std::move(e)) {}          // NOLINT
  DatError(Corruption e) : v_(std::move(e)) {}                // NOLINT
  DatError(DecompressionFailed e) : v_(e) {}                  // NOLINT
  DatError(PathError e) : v_(std::move(e)) {}                 // NOLINT
  DatError(Other e) : v_(std::move(e)) {}                     // NOLINT

  std::string display() const;
  std::string debug() const;
  // One line for logs and command-line tools: the display text, with a
  // BinRead error's chain as BinReadError::plain_line gives it; no terminal
  // escapes, no banner, no trailing newline, control characters as blanks.
  std::string plain_line() const;
  const Variant& variant() const& { return v_; }
  Variant&& variant() && { return std::move(v_); }

 private:
  Variant v_;
};

inline std::ostream& operator<<(std::ostream& os, const IoError& e) { return os << e.display(); }
inline std::ostream& operator<<(std::ostream& os, const BinReadError& e) { return os << e.display(); }
inline std::ostream& operator<<(std::ostream& os, const DatError& e) { return os << e.display(); }

}  // namespace tarnwick_dat
