// git's object format, read and written in this process: the header fields of commit and tag
// objects, identity lines split as git splits them, what git stores of a name or email, signatures
// found and dropped, commit objects built as `git commit-tree` builds them and tag objects
// rebuilt as `git mktag` stores them. Nothing here runs git.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/timestamp.h"

namespace chronoset::gitrepo {

// A name and email pair as an object holds it, bytes unchanged.
struct Identity {
  std::string Name;
  std::string Email;

  auto operator<=>(const Identity&) const = default;
};

// Decimal digits as a number; none for empty text, any other byte, or more than 64 bits hold.
std::optional<std::uint64_t> ParseDecimal(std::string_view text);

// A full object name as git prints it: size lower-case hexadecimal digits (a Repo's HashSize).
bool IsObjectHash(std::string_view hash, std::size_t size);

// An object's header: its lines up to the blank one, each with its line feed; the whole object
// when it has no blank line.
std::string_view ObjectHeader(std::string_view object);
// The value of the first header line that starts with key and a space; none without one.
std::optional<std::string_view> HeaderField(std::string_view object, std::string_view key);

// git's split of an identity line "Name <email> date" (the part after "author ", "committer "
// or "tagger "): the name is what comes before the first "<", without the white space before it;
// the email runs from there to the first ">". None where git finds no "<" or no ">" after it.
std::optional<Identity> SplitIdent(std::string_view line);

// What git writes into an object for a name or email handed to commit-tree: the value cut at a
// NUL, without leading and trailing "crud" (bytes up to space and . , : ; < > " \ '), without
// any <, > or line feed inside, and with each byte of invalid UTF-8 taken as Latin-1. git refuses
// a name for which this is empty.
std::string StoredIdent(std::string_view value);
// Why git would refuse to write a commit with this author or committer name (git's own words),
// or empty text when it would not.
std::string RefusedName(std::string_view name);
// git's cleaning of a name or email before it writes it: cut at a NUL, without leading and
// trailing crud, without any <, > or line feed inside.
std::string WithoutCrud(std::string_view value);
// Each byte that does not begin a sequence git takes as UTF-8 becomes the character of that byte
// in Latin-1, as git does to every commit it writes in UTF-8.
std::string RepairUtf8(std::string_view text);
// A message as git prints it, without its trailing line feeds.
std::string NormalizeCommitMessage(std::string_view message);
// Whether a commit with this encoding header (empty: none) is in UTF-8, which git then prints as
// it is stored.
bool NamesUtf8(std::string_view encoding);

// Whether a commit with this encoding header is in ISO-8859-1 by one of the names git writes and
// iconv takes, which git prints re-encoded to UTF-8 byte for byte: each byte the character of
// that number.
bool NamesLatin1(std::string_view encoding);

// Whether a commit's header holds a signature (gpgsig, or gpgsig-sha256 in SHA-256).
bool IsSignedCommit(std::string_view header);

// One commit as git log prints it; the dates are still text.
struct CommitInfo {
  std::string Hash;
  std::string AuthorDate;
  std::string CommitterDate;
  std::string Message;  // raw, as git prints it
  std::string AuthorName;
  std::string AuthorEmail;
  std::string CommitterName;
  std::string CommitterEmail;
  std::vector<std::string> Parents;  // first parent first; empty for a root commit
  std::string Tree;
  // The object ends after its headers: no blank line, no message, not even an empty one.
  bool NoMessage = false;
  std::string Encoding;  // the encoding header's value; empty without one
  // Read from the object itself (ReadKept), for a commit to recreate; empty otherwise.
  std::string Kept;              // the header lines a recreated commit keeps (KeptHeaders)
  std::string AuthorDateRaw;     // the date of the author line as the object holds it
  std::string CommitterDateRaw;  // the same of the committer line
};

// What `git log` prints of a commit object, read from the object itself: the tree, the parents,
// the author's and committer's names and emails, the message and NoMessage (the dates stay
// empty), and what ReadKept reads. The message is the object's, NUL bytes and what follows them
// included, where git log stops at the first; a commit in ISO-8859-1 is read as LoggedCommit
// reads it (re-encoded, the message up to its first NUL). Nothing where git would print
// something else: a message it re-encodes from another encoding than those, a NUL byte in the
// header, an identity line it cannot split.
std::optional<CommitInfo> CommitFromObject(const std::string& hash, std::string_view object);

// What the walk's `git log -z --date=raw` prints of a commit (the reading of its record; a
// message whose subject is empty, which may be no message part at all, taken from the object
// itself), read from the object, with the parents git lists for it; the dates in git's raw form,
// empty where git reads none or reads another than the one stored. Nothing where only git can
// tell: a NUL byte in the header, a first line that is no tree of hashSize digits, an encoding
// header that names neither UTF-8 nor ISO-8859-1 (git re-encodes through iconv), or an empty one.
std::optional<CommitInfo> LoggedCommit(const std::string& hash, std::vector<std::string> parents,
                                       std::string_view object, std::size_t hashSize);

// Sets info's Kept to the header lines a recreated commit keeps of object, each whole (with the
// lines after it that start with a space), in their order: every line but tree, parent, author,
// committer, the signatures (gpgsig, gpgsig-sha256) and an encoding other than UTF-8 (the
// message is then written in UTF-8). mergetag lines are among them; the plan drops those whose
// tagged commit is recreated (WithoutMergeTags). Sets AuthorDateRaw and CommitterDateRaw to what
// follows the email of the last author and committer lines.
void ReadKept(std::string_view object, CommitInfo& info);

// headers (as ReadKept keeps them) without each mergetag whose tagged object drop says goes.
std::string WithoutMergeTags(std::string_view headers,
                             const std::function<bool(std::string_view object)>& drop);

// A date as an object holds it, "<seconds> <+|-><hhmm>"; none in another form. "-0000" reads
// as offset 0.
std::optional<platform::Timestamp> ParseGitDate(std::string_view date);

// git's internal date form, "<seconds since the epoch> <+|-><hhmm>".
std::string FormatGitDate(const platform::Timestamp& t);

// What a new commit carries besides tree and parents. The dates are in git's internal form,
// "<seconds> <+|-><hhmm>"; names, emails and message are stored as git commit-tree stores them,
// except that the message may hold NUL bytes. Headers are written after the committer line
// exactly as given.
struct CommitMeta {
  std::string Message;
  std::string AuthorName;
  std::string AuthorEmail;
  std::string AuthorDate;
  std::string CommitterName;
  std::string CommitterEmail;
  std::string CommitterDate;
  std::string Headers = {};  // whole header lines, each ending in a line feed
};

// The object `git commit-tree --no-gpg-sign` writes for these inputs when i18n.commitEncoding is
// encoding (empty: UTF-8), in a repository whose object names have hashSize digits, or git's
// reason for refusing it; with meta's Headers after the committer line, left as they are, and a
// NUL byte in the message kept (commit-tree refuses one; a message read from a commit may hold
// it).
platform::Result<std::string> CommitObject(const std::string& tree,
                                           const std::vector<std::string>& parents,
                                           const CommitMeta& meta, std::string_view encoding,
                                           std::size_t hashSize);

// What a tag object names: its "object" and "type" header lines.
struct TagTarget {
  std::string Object;
  std::string Type;
};
platform::Result<TagTarget> ParseTagTarget(std::string_view object);
// The name of a tag object's "tag" line; empty without one.
std::string TagName(std::string_view object);
// The identity of a tag object's tagger line; none without one, or where git cannot split it.
std::optional<Identity> TaggerOf(std::string_view object);

// A tag object's bytes pointing at target instead, with tagger as its tagger line's identity when
// given (the date stays), every other header line and the message kept, without a signature (a
// signed tag cannot stay valid when anything changes).
struct RebuiltTag {
  std::string Object;
  bool SignatureDropped = false;
};
RebuiltTag RebuildTag(std::string_view object, std::string_view target,
                      const Identity* tagger = nullptr);

// One entry of a tree object: its mode as trees write it ("100644", "40000"), its name, and the
// object it names in hexadecimal.
struct TreeEntry {
  std::string Mode;
  std::string Name;
  std::string Object;

  bool operator==(const TreeEntry&) const = default;
};
// Whether a tree entry's mode is a directory's, or a file's (executable or not).
bool IsTreeMode(std::string_view mode);
bool IsFileMode(std::string_view mode);
// The entries of a tree object in its order; an error where the bytes are no tree whose names
// have hashSize digits.
platform::Result<std::vector<TreeEntry>> ParseTree(std::string_view object, std::size_t hashSize);
// The tree object of these entries (names in hexadecimal, of one length), in git's order: by
// name, a directory's compared as if it ended in "/".
std::string TreeObject(std::vector<TreeEntry> entries);

}  // namespace chronoset::gitrepo
