#include "internal/apply/refs.h"

#include <gtest/gtest.h>

namespace chronoset::apply {
namespace {

constexpr std::string_view kHeader =
    "object 1111111111111111111111111111111111111111\ntype commit\ntag v1\n"
    "tagger T <t@example.com> 0 +0000\n";
constexpr std::string_view kNewHeader =
    "object 2222222222222222222222222222222222222222\ntype commit\ntag v1\n"
    "tagger T <t@example.com> 0 +0000\n";

TEST(ApplyRebuildTag, KeepsEverythingButTheTargetAndTheSignature) {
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
  const detail::TagTarget target =
      detail::tagTarget("object abc\ntype tag\ntag t\n\nobject def\ntype commit\n").value();
  EXPECT_EQ(target.Object, "abc");
  EXPECT_EQ(target.Type, "tag");
  EXPECT_EQ(detail::tagTarget("tag t\n\nobject abc\ntype commit\n").error().Message(),
            "not a tag object");
}

// The tagger's identity is split as git splits an identity line; a new one replaces it and keeps
// the date, and only the tagger line changes.
TEST(ApplyTagger, IsReadAndReplacedAsGitSplitsAnIdentity) {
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
  const detail::RebuiltTag rebuilt = detail::rebuildTag(
      std::string(kHeader) + "\ntagger in the message <t@example.com>\n",
      "1111111111111111111111111111111111111111", &alicia);
  EXPECT_EQ(rebuilt.Object,
            "object 1111111111111111111111111111111111111111\ntype commit\ntag v1\n"
            "tagger Alicia <alicia@example.org> 0 +0000\n\ntagger in the message <t@example.com>\n");
  EXPECT_FALSE(rebuilt.SignatureDropped);
}

TEST(ApplyUndoRecord, ReadsBackWhatItWrote) {
  const std::string old(40, '1');
  const std::string moved(40, '2');
  const std::string tag = detail::recordTag({"refs/heads/feature/x", moved, old}, "commit", 42);
  EXPECT_EQ(tag, "object " + old +
                     "\ntype commit\ntag refs/heads/feature/x\ntagger chronoset <> 42 +0000\n\n"
                     "moved to " + moved + "\n");
  const detail::RecordEntry entry = detail::parseRecordTag(tag, 40).value();
  EXPECT_EQ(entry.Name, "refs/heads/feature/x");
  EXPECT_EQ(entry.Old, old);
  EXPECT_EQ(entry.New, moved);
  for (const std::string& other : {"object " + old + "\ntype commit\ntag v1\n\nrelease\n",
                                   "object " + old + "\ntype commit\n\nmoved to " + moved + "\n",
                                   "object " + old + "\ntype commit\ntag v\n\nmoved to x\n"}) {
    EXPECT_EQ(detail::parseRecordTag(other, 40).error().Message(), "not an undo record") << other;
  }
}

}  // namespace
}  // namespace chronoset::apply
