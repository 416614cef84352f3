// Display and debug texts of the error values, and the chain-building operations.
#include "tarnwick_dat/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick_dat {
namespace {

// SGR 1 turns bold on and SGR 22 returns to normal intensity. The expected texts spell these codes
// out because the rendered chain carries them byte for byte.
const std::string B = "\x1b[1m";
const std::string R = "\x1b[22m";
// Each box-drawing character takes three bytes in UTF-8 but one column on screen, so the byte
// length checked further down is far larger than the visible width.
const std::string OPEN_BANNER =
    "\n \u257A\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501"
    "\u2501\u2501\u2501\u2505 Backtrace \u2505\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501"
    "\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2578\n\n";

std::string close_banner() {
  std::string out = "\n \u257A";
  // 53 bars plus the two end pieces make 55 columns, the same as the opening banner's 44 box
  // characters plus the 11 of " Backtrace ". Changing one banner without the other breaks that
  // alignment.
  for (int i = 0; i < 53; ++i) out += "\u2501";
  return out + "\u2578\n\n";
}

// The empty last member means the frame carries no source excerpt, so it renders as its message
// and an "at file:line" line.
ContextFrame located(std::string message, std::string file, std::uint32_t line) {
  return ContextFrame::Located{std::move(message), std::move(file), line, std::nullopt};
}

// Builds a chain of one frame whose root is the short read. File and line are fixed literals, so
// the expected texts do not shift when this source is edited.
BinReadError short_read_in(std::string field) {
  return add_context(BinReadError::short_read(),
                     located("While parsing field '" + field + "' in DatHeader", "dat/include/x.hpp", 42));
}

TEST(DatErrorText, DisplayAndDebugOfEachVariant) {
  struct Case {
    DatError error;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {DatError::NotFound{0x330007DB}, "File ID 330007DB not found in provider", "NotFound(855640027)"},
      {DatError::DuplicateId{1}, "Duplicate File ID 00000001 detected", "DuplicateId(1)"},
      {DatError::DuplicateNamespacedId{"x", 0xAB}, "Duplicate namespaced file x:000000AB detected",
       "DuplicateNamespacedId { namespace: \"x\", file_id: 171 }"},
      {DatError::InvalidMagic{"portal"}, "Invalid magic for format: portal", "InvalidMagic(\"portal\")"},
      {DatError::UnsupportedVersion{4096}, "Unsupported version: 4096", "UnsupportedVersion(4096)"},
      {DatError::InvalidNamespace{"a\"b"}, "Invalid namespace: a\"b", "InvalidNamespace(\"a\\\"b\")"},
      {DatError::Corruption{"bad\tnode\n"}, "Corruption detected: bad\tnode\n", "Corruption(\"bad\\tnode\\n\")"},
      {DatError::DecompressionFailed{0xABCDEF}, "Failed to recover compressed file 00ABCDEF",
       "DecompressionFailed(11259375)"},
      {DatError::Other{"x\x01y\\"}, "Other error: x\x01y\\", "Other(\"x\\u{1}y\\\\\")"},
      {IoError::fill_whole_buffer(), "IO error: failed to fill whole buffer",
       "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"},
      {DatError::PathError{"/no/such/client_portal.dat", IoError::from_os(ENOENT)},
       "Failed to open file at /no/such/client_portal.dat: No such file or directory (os error 2)",
       "PathError { path: \"/no/such/client_portal.dat\", source: Os { code: 2, kind: NotFound, message: \"No "
       "such file or directory\" } }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(DatErrorText, PathThatIsNotUtf8IsShownWithReplacementCharacters) {
  // The literal is split after \xFF because a hex escape takes as many hex digits as follow, and
  // "b" is one. The lone 0xFF byte is not valid UTF-8 and comes out as a single U+FFFD in both
  // texts.
  const DatError e = DatError::PathError{std::filesystem::path("/tmp/a\xFF" "b"), IoError::from_os(EACCES)};
  EXPECT_EQ(e.display(), "Failed to open file at /tmp/a\uFFFDb: Permission denied (os error 13)");
  EXPECT_EQ(e.debug(),
            "PathError { path: \"/tmp/a\uFFFDb\", source: Os { code: 13, kind: PermissionDenied, message: "
            "\"Permission denied\" } }");
}

// The fixed messages carry no OS code and so end without the "(os error N)" suffix that from_os
// adds. The two read failures share the kind UnexpectedEof although their messages differ, so the
// kind alone cannot tell them apart.
TEST(IoErrorText, FixedMessagesAndKinds) {
  EXPECT_EQ(IoError::fill_whole_buffer().display(), "failed to fill whole buffer");
  EXPECT_EQ(IoError::not_enough_bytes().display(), "not enough bytes in reader");
  EXPECT_EQ(IoError::write_whole_buffer().display(), "failed to write whole buffer");
  EXPECT_EQ(IoError::write_whole_buffer().kind(), IoErrorKind::WriteZero);
  EXPECT_EQ(IoError::not_enough_bytes().kind(), IoErrorKind::UnexpectedEof);
  EXPECT_FALSE(IoError::fill_whole_buffer().os_code().has_value());
  EXPECT_EQ(IoError::from_os(EISDIR).display(), "Is a directory (os error 21)");
}

TEST(BinReadErrorText, PositionsAreLowerCaseHexWithoutPadding) {
  struct Case {
    BinReadError error;
    std::string text;
  };
  // The cases cover position zero, which still prints as 0x0, and a position wider than 32 bits,
  // which must not be cut. Nested variants go on lines of their own, indented by two spaces, each
  // with its own position if it has one.
  const Case cases[] = {
      {BinReadError::Custom{0, "Unsupported AnimationHook type: 0x0000001B"},
       "Unsupported AnimationHook type: 0x0000001B at 0x0"},
      {BinReadError::Custom{0xAB, "a sentence."}, "a sentence. at 0xab"},
      {BinReadError::AssertionFailed{0x1000, "count too large"}, "count too large at 0x1000"},
      {BinReadError::NoVariantMatched{0xFFFFFFFFFull}, "no variants matched at 0xfffffffff"},
      {BinReadError::MagicMismatch{16, "[1, 2]"}, "bad magic at 0x10: [1, 2]"},
      {BinReadError::AllVariantsFailed{8,
                                       {{"A", BinReadError::short_read()},
                                        {"B", BinReadError::Custom{9, "no"}}}},
       "no variants matched at 0x8:\n  A: failed to fill whole buffer\n  B: no at 0x9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // For these errors without context, debug gives the same text as display, unlike DatError,
    // whose debug names the variant.
    EXPECT_EQ(c.error.display(), c.text);
    EXPECT_EQ(c.error.debug(), c.text);
  }
}

TEST(BinReadErrorText, HeaderFieldChainRendersLineByLine) {
  const DatError e = short_read_in("block_size");
  // Frame 0 opens bold twice before the headline, closes it once after, then opens it again for
  // the message and closes it twice. The pad of 11 spaces is the width of " 0: " (4) plus "Error:
  // " (7), which puts the message right under the root error's text.
  const std::string chain = OPEN_BANNER + " 0: " + B + B + "Error: failed to fill whole buffer" + R + "\n" +
                            std::string(11, ' ') + B + "While parsing field 'block_size' in DatHeader" + R + R +
                            "\n" + "     at dat/include/x.hpp:42\n" + close_banner();
  EXPECT_EQ(e.display(), "Binary read error: " + chain);
  // The debug text embeds the chain unquoted, escapes and line feeds included.
  EXPECT_EQ(e.debug(), "BinRead(" + chain + ")");
}

TEST(BinReadErrorText, BannersHaveTheirFixedLengths) {
  // The sizes are in bytes. Opening: 44 box characters at 3 bytes, 11 for the title with its
  // spaces, and 4 for the line feeds and leading space, 147 together. Closing: 55 times 3 plus 4,
  // which is 169.
  EXPECT_EQ(OPEN_BANNER.size(), 147u);
  EXPECT_EQ(close_banner().size(), 169u);
  // A chain with no frames shows only the two banners.
  const BinReadError empty = BinReadError::Context{BinReadError::short_read(), {}};
  // The root error is printed as part of frame 0, so without frames its text does not appear at
  // all.
  EXPECT_EQ(empty.display(), OPEN_BANNER + close_banner());
}

TEST(BinReadErrorText, OnlyLocatedFramesHaveAnAtLineAndOnlyFrameZeroTheHeadline) {
  // One frame of each kind, with the located kind both without and with a code excerpt. Frames are
  // numbered from 0 in the order of the list.
  BinReadError e = BinReadError::Context{
      BinReadError::short_read(),
      {located("first", "a.hpp", 1), ContextFrame::Note{"a note"},
       ContextFrame::Wrapped{BinReadError(BinReadError::Custom{4, "inner"})},
       ContextFrame::Located{"with code", "b.hpp", 7, std::string("  code line\n")}}};
  // A wrapped frame shows the full display text of its inner error, position included. The excerpt
  // follows the "at" line unchanged and brings its own line feed, so none is added after it.
  const std::string expected = OPEN_BANNER + " 0: " + B + B + "Error: failed to fill whole buffer" + R + "\n" +
                               std::string(11, ' ') + B + "first" + R + R + "\n" + "     at a.hpp:1\n" + " 1: " + B +
                               "a note" + R + "\n" + " 2: " + B + "inner at 0x4" + R + "\n" + " 3: " + B +
                               "with code" + R + "\n" + "     at b.hpp:7\n" + "  code line\n" + close_banner();
  EXPECT_EQ(e.display(), expected);
}

// The headline for this variant ends in a colon, and the message below is padded with four spaces
// and three dots instead of 11 spaces. The variant list is empty here, so nothing comes between
// the two.
TEST(BinReadErrorText, AllVariantsFailedHeadlineUsesDotsAsPad) {
  const BinReadError e = add_context(BinReadError::AllVariantsFailed{0, {}}, ContextFrame::Note{"n"});
  EXPECT_EQ(e.display(), OPEN_BANNER + " 0: " + B + B + "Error: no variants matched at 0x0:" + R + "\n    ..." + B +
                             "n" + R + R + "\n" + close_banner());
}

TEST(AddContext, AppendsToAChainAndNeverNests) {
  BinReadError e = add_context(BinReadError::short_read(), ContextFrame::Note{"one"});
  // Adding context to an error that is already a chain pushes onto its frame list, so the
  // innermost context stays at index 0 and root() still reaches the original short read. Wrapping
  // the chain in a second one would leave a single frame here.
  e = add_context(std::move(e), ContextFrame::Note{"two"});
  ASSERT_EQ(e.frames().size(), 2u);
  e = add_context(std::move(e), ContextFrame::Note{"three"});
  ASSERT_EQ(e.frames().size(), 3u);
  EXPECT_EQ(e.frames()[0].message(), "one");
  EXPECT_EQ(e.frames()[2].message(), "three");
  EXPECT_FALSE(e.root().is_context());
  EXPECT_EQ(e.root().display(), "failed to fill whole buffer");
}

TEST(CombineRewindFailure, ChainKeepsItsFramesAfterTheSeekError) {
  const BinReadError seek = IoError::from_os(ESPIPE);
  // The seek error becomes the new root and the earlier failure moves into the frames: first the
  // note, then the old root as a wrapped frame, then the old chain's own frames. With one old
  // frame that makes 1 + 1 + 1 = 3.
  const BinReadError combined = combine_rewind_failure(short_read_in("magic"), seek);
  EXPECT_EQ(combined.root().display(), "Illegal seek (os error 29)");
  ASSERT_EQ(combined.frames().size(), 3u);
  EXPECT_EQ(combined.frames()[0].message(), "rewinding after a failure");
  // message() returns plain text for either kind of frame, so the variant is checked separately to
  // tell a note from a wrapped error.
  EXPECT_TRUE(std::holds_alternative<ContextFrame::Note>(combined.frames()[0].variant()));
  EXPECT_EQ(combined.frames()[1].message(), "failed to fill whole buffer");
  EXPECT_TRUE(std::holds_alternative<ContextFrame::Wrapped>(combined.frames()[1].variant()));
  EXPECT_EQ(combined.frames()[2].message(), "While parsing field 'magic' in DatHeader");
}

TEST(CombineRewindFailure, PlainErrorBecomesATwoFrameChain) {
  const BinReadError combined =
      combine_rewind_failure(BinReadError::Custom{3, "bad"}, BinReadError(IoError::from_os(EIO)));
  EXPECT_EQ(combined.root().display(), "Input/output error (os error 5)");
  ASSERT_EQ(combined.frames().size(), 2u);
  EXPECT_EQ(combined.frames()[0].message(), "rewinding after a failure");
  // The wrapped error keeps its position in the message, so where the first failure happened is
  // still known after the seek error has taken over as root.
  EXPECT_EQ(combined.frames()[1].message(), "bad at 0x3");
}

TEST(CombineRewindFailure, SeekErrorThatIsAChainKeepsItsOwnFramesFirst) {
  // Here the seek error already has a frame. The note and the wrapped read error are appended
  // after it, 1 + 2 = 3, and the root remains the plain I/O error rather than a nested chain.
  const BinReadError seek = add_context(BinReadError(IoError::from_os(EIO)), ContextFrame::Note{"seek"});
  const BinReadError combined = combine_rewind_failure(BinReadError::short_read(), seek);
  ASSERT_EQ(combined.frames().size(), 3u);
  EXPECT_EQ(combined.frames()[0].message(), "seek");
  EXPECT_EQ(combined.frames()[1].message(), "rewinding after a failure");
  EXPECT_FALSE(combined.root().is_context());
}

}  // namespace
}  // namespace tarnwick_dat
