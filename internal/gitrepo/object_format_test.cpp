/*
 * Checks the object format functions against objects and dates written out by hand as strings, so
 * the tests here start no git and need no repository. Several of them walk a table of inputs and
 * expected results, where a new rule is usually one new row. Several inputs repeat a header-like
 * line in the message, which proves that reading stops at the blank line. The tests share no
 * changing state and can run in any order; the two tag headers they have in common are constants.
 */
#include "internal/gitrepo/object_format.h"

#include <gtest/gtest.h>

namespace chronoset::gitrepo {
namespace {

platform::Timestamp parse(const char* text) {
  return platform::ParseRFC3339(text).value();
}

// The seconds are those since the epoch in UTC, and the offset is printed beside them without
// being added. Midnight of 2024-01-01 at -23:59 is 1704067200 + 86340 = 1704153540. A fraction is
// dropped downwards, so the last nanosecond of 1969 is still second -1, not 0.
TEST(GitrepoFormatGitDate, SecondsAndTheValuesOwnOffset) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-03-05T14:30:00+05:30", "1709629200 +0530"},
      {"2023-11-30T23:15:00-03:30", "1701398700 -0330"},
      {"1969-12-31T23:59:59Z", "-1 +0000"},
      {"1969-12-31T23:59:59.999999999Z", "-1 +0000"},
      {"1970-01-01T00:00:00.5-00:00", "0 +0000"},
      {"1970-01-01T01:00:00+01:00", "0 +0100"},
      {"2024-01-01T00:00:00-23:59", "1704153540 -2359"},
      {"0001-01-01T00:00:00Z", "-62135596800 +0000"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatGitDate(parse(c.in)), c.out) << c.in;
}

TEST(GitrepoFormatGitDate, DropsSecondsOfTheOffset) {
  // The offset is -7559 seconds, which is 125 whole minutes and 59 seconds. The minutes are cut
  // towards zero, giving -0205 and not -0206.
  EXPECT_EQ(FormatGitDate({100, 0, -(2 * 3600 + 5 * 60 + 59)}), "100 -0205");
}

// A recreated commit keeps every header but the ones it writes anew, each with its continuation
// lines, in their order; a mergetag goes only when asked.
TEST(GitrepoReadKept, EveryHeaderButTheRecreatedOnesAndTheSignatures) {
  // The signature in this tag sits on lines that start with a space, so it belongs to the mergetag
  // header and has to survive where a gpgsig header of the commit goes.
  const std::string tag = "mergetag object " + std::string(40, 'b') +
                          "\n type commit\n tag v1\n \n m\n -----BEGIN PGP SIGNATURE-----\n x\n "
                          "-----END PGP SIGNATURE-----\n";
  const struct {
    std::string headers;  // after the committer line
    std::string kept;
  } cases[] = {
      {"", ""},
      {"change-id zzzz\n", "change-id zzzz\n"},
      {"encoding UTF-8\nx-a 1\n", "encoding UTF-8\nx-a 1\n"},
      {"encoding ISO-8859-1\nx-a 1\n", "x-a 1\n"},
      {tag + "gpgsig -----BEGIN PGP SIGNATURE-----\n \n abc\n -----END PGP SIGNATURE-----\n" +
           "change-id z\n",
       tag + "change-id z\n"},
      {"gpgsig-sha256 sig\n more\nx-b\n multi\n line\n", "x-b\n multi\n line\n"},
  };
  for (const auto& c : cases) {
    CommitInfo info;
    // The committer line has two spaces after its email and an offset no clock uses. One space
    // separates, the other is part of the raw date, so the expected value below starts with a
    // space: the date is carried over byte for byte, not parsed and printed again.
    ReadKept("tree " + std::string(40, 'a') + "\nparent " + std::string(40, 'c') +
                 "\nauthor A <a@x> 1700000000 -0000\ncommitter C <c@x>  1 +5300\n" + c.headers +
                 "\nmessage\nchange-id not a header\n",
             info);
    EXPECT_EQ(info.Kept, c.kept) << c.headers;
    EXPECT_EQ(info.AuthorDateRaw, "1700000000 -0000");
    EXPECT_EQ(info.CommitterDateRaw, " 1 +5300");
  }
  // The predicate is given the name from the mergetag's "object" line, here forty times b, and not
  // the header's whole text.
  const auto drop = [](std::string_view object) { return object == std::string(40, 'b'); };
  EXPECT_EQ(WithoutMergeTags("x-a 1\n" + tag + "x-b\n", drop), "x-a 1\nx-b\n");
  EXPECT_EQ(WithoutMergeTags("x-a 1\n" + tag, [](std::string_view) { return false; }),
            "x-a 1\n" + tag);
}

TEST(GitrepoParseGitDate, TheFormCommitObjectsHold) {
  // Shows seconds and offset as one text, so that a refused date can be compared in the same way.
  // An offset is hours and minutes turned into seconds: +5300 is 53 * 3600 = 190800, and -0130 is
  // -(3600 + 1800) = -5400.
  const auto offset = [](std::string_view date) {
    const std::optional<platform::Timestamp> t = ParseGitDate(date);
    return t ? std::to_string(t->Seconds) + " " + std::to_string(t->Offset) : "none";
  };
  EXPECT_EQ(offset("1700000000 -0000"), "1700000000 0");
  EXPECT_EQ(offset("1700000000 +5300"), "1700000000 190800");
  EXPECT_EQ(offset("0 -0130"), "0 -5400");
  // Each of these breaks one part of the form: no text, no offset, three offset digits, a leading
  // space, no sign, negative seconds, a letter among the digits. FormatGitDate does print "-1
  // +0000" for a time before 1970, so such a date does not come back through ParseGitDate.
  for (const std::string_view bad :
       {"", "1700000000", "1700000000 +000", " 1 +0000", "1 0000", "-1 +0000", "1 +00a0"})
    EXPECT_EQ(offset(bad), "none") << bad;
}

// Only line feeds at the very end go. A carriage return before the last one stays and also shields
// what is before it, so "last\r\n" becomes "last\r"; spaces, tabs and leading blank lines are
// kept.
TEST(GitrepoNormalizeCommitMessage, DropsOnlyTrailingLineFeeds) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"subject\n\nbody\n\n", "subject\n\nbody"},
      {"line with spaces  \n", "line with spaces  "},
      {"crlf\r\nlast\r\n", "crlf\r\nlast\r"},
      {"\n\n\n", ""},
      {"", ""},
      {"\n\nstarts blank\n", "\n\nstarts blank"},
      {"tab\t\n\n", "tab\t"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NormalizeCommitMessage(c.in), c.out);
}

// Ends after its last header line, without the blank line. The cases add that line feed
// themselves, which lets one of them put another header first and the last one stand for a tag
// with no message at all.
constexpr std::string_view kHeader =
    "object 1111111111111111111111111111111111111111\ntype commit\ntag v1\n"
    "tagger T <t@example.com> 0 +0000\n";
constexpr std::string_view kNewHeader =
    "object 2222222222222222222222222222222222222222\ntype commit\ntag v1\n"
    "tagger T <t@example.com> 0 +0000\n";

TEST(GitrepoRebuildTag, KeepsEverythingButTheTargetAndTheSignature) {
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
    // No tagger is passed here, so the tagger line has to come through unchanged.
    const RebuiltTag rebuilt = RebuildTag(c.object, "2222222222222222222222222222222222222222");
    EXPECT_EQ(rebuilt.Object, c.rebuilt) << c.object;
    EXPECT_EQ(rebuilt.SignatureDropped, c.dropped) << c.object;
  }
}

// The message repeats "object" and "type" lines with other values. They must neither override the
// header's nor, when the header has none, stand in for them: the second object is refused although
// its message would parse.
TEST(GitrepoTagTarget, ReadsObjectAndTypeFromTheHeaderOnly) {
  const TagTarget target =
      ParseTagTarget("object abc\ntype tag\ntag t\n\nobject def\ntype commit\n").value();
  EXPECT_EQ(target.Object, "abc");
  EXPECT_EQ(target.Type, "tag");
  EXPECT_EQ(ParseTagTarget("tag t\n\nobject abc\ntype commit\n").error().Message(),
            "not a tag object");
}

// The tagger's identity is split as git splits an identity line; a new one replaces it and keeps
// the date, and only the tagger line changes.
TEST(GitrepoTagger, IsReadAndReplacedAsGitSplitsAnIdentity) {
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
    EXPECT_EQ(TaggerOf(object), c.tagger) << c.line;
  }
  // A tagger line after the blank line is message text, so this tag has no tagger.
  EXPECT_EQ(TaggerOf("object 1\ntype commit\ntag v1\n\ntagger A <a> 0 +0000\n"), std::nullopt);

  const Identity alicia{"Alicia", "alicia@example.org"};
  // The target is the one the tag already has, which leaves the tagger line as the only difference
  // to look for.
  const RebuiltTag rebuilt =
      RebuildTag(std::string(kHeader) + "\ntagger in the message <t@example.com>\n",
                 "1111111111111111111111111111111111111111", &alicia);
  EXPECT_EQ(
      rebuilt.Object,
      "object 1111111111111111111111111111111111111111\ntype commit\ntag v1\n"
      "tagger Alicia <alicia@example.org> 0 +0000\n\ntagger in the message <t@example.com>\n");
  EXPECT_FALSE(rebuilt.SignatureDropped);
}

// One splitter for every identity line, with git's rules: white space before the "<" goes,
// including a carriage return, and a line without "<" or ">" after it is not split.
TEST(GitrepoSplitIdent, AsGitSplitsAnIdentityLine) {
  // The first "<" opens the email and the first ">" after it closes it, so a second "<" in between
  // is part of the email: "e@x <f". An empty name or email still counts as split.
  const struct {
    std::string_view line;
    std::optional<Identity> split;
  } cases[] = {
      {"A U Thor <a@example.com> 1 +0000", Identity{"A U Thor", "a@example.com"}},
      {"Name\r <e> 1 +0000", Identity{"Name", "e"}},
      {" <> 1 +0000", Identity{"", ""}},
      {"Name <e@x <f> 1 +0000", Identity{"Name", "e@x <f"}},
      {"Name e@x> 1 +0000", std::nullopt},
      {"Name <e@x 1 +0000", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SplitIdent(c.line), c.split) << c.line;
}

// A field that occurs twice gives its first value, p1 here. "par" finds nothing although "parent"
// starts with it, because the key must be followed by a space.
TEST(GitrepoHeaderField, ReadsTheHeaderOnly) {
  const std::string_view object = "tree t\nparent p1\nparent p2\nauthor A\n\nparent m\n";
  EXPECT_EQ(HeaderField(object, "parent"), "p1");
  EXPECT_EQ(HeaderField(object, "author"), "A");
  EXPECT_EQ(HeaderField(object, "par"), std::nullopt);
  EXPECT_EQ(HeaderField(object, "committer"), std::nullopt);
  EXPECT_EQ(ObjectHeader(object), "tree t\nparent p1\nparent p2\nauthor A\n");
  EXPECT_EQ(ObjectHeader("tree t\n"), "tree t\n");
}

}  // namespace
}  // namespace chronoset::gitrepo

namespace chronoset::gitrepo {
namespace {

// A tree's entries in git's order, a directory's name compared as if it ended in "/"; read back
// as written, and a tree cut short refused.
TEST(GitrepoTreeObject, GitsOrderAndBack) {
  const std::string a(40, 'a'), b(40, 'b'), c(40, 'c');
  // The order turns on one byte after the "a": "." is 0x2E, the "/" assumed after a directory is
  // 0x2F and "0" is 0x30. That gives a.b, a, a0, where plain name order would put a first.
  const std::string tree =
      TreeObject({{"40000", "a", a}, {"100644", "a0", b}, {"100755", "a.b", c}});
  // An entry holds its object name as bytes, not digits, so the 40 digits become 20 bytes.
  const std::string raw = [](const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2)
      bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
  }(c);
  // The first entry is 11 bytes of mode, name and NUL, then 20 bytes of object name; two more
  // bytes show that the directory's "40000" comes next. The explicit length 11 keeps the NUL in
  // the string.
  EXPECT_EQ(tree.substr(0, 13 + raw.size()), std::string("100755 a.b\0", 11) + raw + "40");
  const std::vector<TreeEntry> read = ParseTree(tree, 40).value();
  EXPECT_EQ(read,
            (std::vector<TreeEntry>{{"100755", "a.b", c}, {"40000", "a", a}, {"100644", "a0", b}}));
  // In turn: the last object name is one byte short, the name has no NUL after it, and the mode
  // has no space and name after it.
  for (const std::string& cut : {tree.substr(0, tree.size() - 1), std::string("100644 x"),
                                 std::string("100644\0", 7) + std::string(20, 'x')}) {
    EXPECT_EQ(ParseTree(cut, 40).error().Message(), "malformed tree object");
  }
}

}  // namespace
}  // namespace chronoset::gitrepo
