/*
 * Checks the helpers in detail that work on the raw text of tag objects, with literals as input,
 * so no repository, reader or writer takes part. Several cases turn on where the header ends, at
 * the first blank line: what looks like a header line after it is message text and must be neither
 * read nor changed. The record test feeds the output of recordTag to parseRecordTag and then hands
 * the parser texts that it must refuse.
 */
#include "internal/apply/refs.h"

#include <gtest/gtest.h>

namespace chronoset::apply {
namespace {

constexpr std::string_view kHeader =
    "object 1111111111111111111111111111111111111111\ntype commit\ntag v1\n"
    "tagger T <t@example.com> 0 +0000\n";
// Equal to kHeader but for the digits of the object line, so every other header byte is expected
// back unchanged. Neither constant holds the blank line that ends a header: the cases add it
// themselves, and the last one leaves it out to cover a tag without a message.
constexpr std::string_view kNewHeader =
    "object 2222222222222222222222222222222222222222\ntype commit\ntag v1\n"
    "tagger T <t@example.com> 0 +0000\n";

TEST(ApplyRebuildTag, KeepsEverythingButTheTargetAndTheSignature) {
  // The blank line inside this block has to go with the rest of it: the cut runs from the marker
  // line to the end of the object. With two blocks it starts at the second marker, so the first
  // block and "then" stay as message text.
  const std::string pgp = "-----BEGIN PGP SIGNATURE-----\n\nabc\n-----END PGP SIGNATURE-----\n";
  const std::string ssh = "-----BEGIN SSH SIGNATURE-----\nabc\n-----END SSH SIGNATURE-----\n";
  const struct {
    std::string object;
    std::string rebuilt;
    bool dropped;
  } cases[] = {
      {std::string(kHeader) + "\nmessage\n\nbody\n",
       std::string(kNewHeader) + "\nmessage\n\nbody\n", false},
      {std::string(kHeader) + "\nno final line feed",
       std::string(kNewHeader) + "\nno final line feed", false},
      {std::string(kHeader) + "\nsigned\n" + pgp, std::string(kNewHeader) + "\nsigned\n", true},
      {std::string(kHeader) + "\n" + ssh, std::string(kNewHeader) + "\n", true},
      // Only a line that starts with the marker opens a signature, and only the last one counts.
      {std::string(kHeader) + "\nquoted: -----BEGIN PGP SIGNATURE-----\n",
       std::string(kNewHeader) + "\nquoted: -----BEGIN PGP SIGNATURE-----\n", false},
      {std::string(kHeader) + "\n" + pgp + "then\n" + pgp,
       std::string(kNewHeader) + "\n" + pgp + "then\n", true},
      // A signature header, with its continuation lines, goes too; other headers stay.
      {std::string(kHeader) + "gpgsig-sha256 -----BEGIN PGP SIGNATURE-----\n \n abc\n"
                              " -----END PGP SIGNATURE-----\nextra header\n\nm\n",
       std::string(kNewHeader) + "extra header\n\nm\n", true},
      {std::string(kHeader), std::string(kNewHeader), false},
  };
  for (const auto& c : cases) {
    const detail::RebuiltTag rebuilt =
        detail::rebuildTag(c.object, "2222222222222222222222222222222222222222");
    EXPECT_EQ(rebuilt.Object, c.rebuilt) << c.object;
    EXPECT_EQ(rebuilt.SignatureDropped, c.dropped) << c.object;
  }
}

TEST(ApplyTagTarget, ReadsObjectAndTypeFromTheHeaderOnly) {
  // If the search ran on past the blank line, the later pair would give def and commit.
  const detail::TagTarget target =
      detail::tagTarget("object abc\ntype tag\ntag t\n\nobject def\ntype commit\n").value();
  EXPECT_EQ(target.Object, "abc");
  EXPECT_EQ(target.Type, "tag");
  // The object line stands only in the message here, so the result is an error and not abc.
  EXPECT_EQ(detail::tagTarget("tag t\n\nobject abc\ntype commit\n").error().Message(),
            "not a tag object");
}

// The tagger's identity is split as git splits an identity line; a new one replaces it and keeps
// the date, and only the tagger line changes.
TEST(ApplyTagger, IsReadAndReplacedAsGitSplitsAnIdentity) {
  // White space before "<" is not part of the name, so "Jo Bloggs  \t" reads as "Jo Bloggs". Empty
  // brackets still give an identity, with both parts empty, which differs from the none of a line
  // without brackets.
  const struct {
    std::string line;
    std::optional<Identity> tagger;
  } cases[] = {
      {"tagger T <t@example.com> 0 +0000", Identity{"T", "t@example.com"}},
      {"tagger Jo Bloggs  \t<jo@x> 1 -0100", Identity{"Jo Bloggs", "jo@x"}},
      {"tagger <> 0 +0000", Identity{"", ""}},
      {"tagger no email 0 +0000", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string object = "object 1\ntype commit\ntag v1\n" + c.line + "\n\nm\n";
    EXPECT_EQ(detail::taggerOf(object), c.tagger) << c.line;
  }
  EXPECT_EQ(detail::taggerOf("object 1\ntype commit\ntag v1\n\ntagger A <a> 0 +0000\n"),
            std::nullopt);

  const Identity alicia{"Alicia", "alicia@example.org"};
  // The target is the one the tag already names, so the tagger line is the only difference to
  // expect.
  const detail::RebuiltTag rebuilt = detail::rebuildTag(
      std::string(kHeader) + "\ntagger in the message <t@example.com>\n",
      "1111111111111111111111111111111111111111", &alicia);
  EXPECT_EQ(rebuilt.Object,
            "object 1111111111111111111111111111111111111111\ntype commit\ntag v1\n"
            "tagger Alicia <alicia@example.org> 0 +0000\n\ntagger in the message <t@example.com>\n");
  EXPECT_FALSE(rebuilt.SignatureDropped);
}

TEST(ApplyUndoRecord, ReadsBackWhatItWrote) {
  const std::string a(40, '1'), b(40, '2'), c(40, '3'), d(40, '4');
  // The values stand as name, new, old, while a record line puts the old one first: {x, b, a} is
  // written as "a b x".
  const std::vector<gitrepo::RefUpdate> moves{{"refs/heads/feature/x", b, a},
                                              {"refs/tags/v1", d, c}};
  const std::string tag = detail::recordTag(moves, "commit", 42);
  EXPECT_EQ(tag, "object " + a + "\ntype commit\ntag undo\ntagger chronoset <> 42 +0000\n\n" +
                     a + " " + b + " refs/heads/feature/x\n" + c + " " + d + " refs/tags/v1\n");
  const std::vector<gitrepo::RefUpdate> read = detail::parseRecordTag(tag, 40).value();
  // Stops the test before read[1] could reach past the end of a shorter list.
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1].Name, "refs/tags/v1");
  EXPECT_EQ(read[1].Old, c);
  EXPECT_EQ(read[1].New, d);
  EXPECT_EQ(read[0].Name, "refs/heads/feature/x");
  const std::string head = "object " + a + "\ntype commit\ntag undo\n\n";
  // Each text breaks one rule: the tag is not named undo, no move is listed, the last line lacks
  // its line feed, a line has no reference name, or a value is not hexadecimal.
  for (const std::string& other :
       {"object " + a + "\ntype commit\ntag v1\n\n" + a + " " + b + " refs/tags/v1\n",
        head, head + a + " " + b + " refs/tags/v1", head + a + " " + b + "\n",
        head + a + " " + std::string(40, 'x') + " refs/tags/v1\n"}) {
    EXPECT_EQ(detail::parseRecordTag(other, 40).error().Message(), "not an undo record") << other;
  }
  // A record written in a SHA-256 repository is read at that length only.
  const std::string e(64, '5'), f(64, '6');
  const std::string wide = detail::recordTag({{"refs/heads/main", f, e}}, "commit", 1);
  EXPECT_EQ(detail::parseRecordTag(wide, 64).value().at(0).Old, e);
  EXPECT_FALSE(detail::parseRecordTag(wide, 40).has_value());
}

}  // namespace
}  // namespace chronoset::apply
