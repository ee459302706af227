#include "internal/gitrepo/object_format.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "internal/platform/format.h"
#include "internal/platform/unicode.h"

namespace chronoset::gitrepo {

using platform::Errorf;
using platform::Fail;
using platform::Result;

namespace {

bool isCrud(unsigned char c) {
  return c <= ' ' || c == '.' || c == ',' || c == ':' || c == ';' || c == '<' || c == '>' ||
         c == '"' || c == '\\' || c == '\'';
}

bool hasNonCrud(std::string_view value) {
  return std::any_of(value.begin(), value.end(),
                     [](char c) { return !isCrud(static_cast<unsigned char>(c)); });
}

// git's own reading of UTF-8 in a commit it writes: it also refuses the non-characters U+xxFFFE,
// U+xxFFFF and U+FDD0 to U+FDEF, which are valid UTF-8 otherwise.
bool gitAcceptsRune(const platform::DecodedRune& d) {
  return d.valid && (d.rune & 0xfffe) != 0xfffe && !(d.rune >= 0xfdd0 && d.rune <= 0xfdef);
}

// A date as a commit object holds it: "<seconds> <+|-><hhmm>".
bool isObjectDate(std::string_view date) {
  const auto digits = [](std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::size_t space = date.find(' ');
  if (space == std::string_view::npos || !digits(date.substr(0, space)))
    return false;
  const std::string_view offset = date.substr(space + 1);
  return offset.size() == 5 && (offset[0] == '+' || offset[0] == '-') && digits(offset.substr(1));
}

// Lines that open a signature at the end of a tag's message, as git recognises them.
bool opensSignature(std::string_view line) {
  for (const std::string_view marker :
       {"-----BEGIN PGP SIGNATURE-----", "-----BEGIN PGP MESSAGE-----",
        "-----BEGIN SSH SIGNATURE-----", "-----BEGIN SIGNED MESSAGE-----"}) {
    if (line.starts_with(marker))
      return true;
  }
  return false;
}

// Calls visit with each header line of object, without its line feed, until visit says stop.
template <typename Visit>
void eachHeaderLine(std::string_view object, Visit visit) {
  for (std::string_view rest = object; !rest.empty() && !rest.starts_with('\n');) {
    const std::size_t lf = rest.find('\n');
    if (!visit(rest.substr(0, lf)))
      return;
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  }
}

// Whether an encoding's name is name, upper-case letters taken as lower-case.
bool isNamed(std::string_view encoding, std::string_view name) {
  return encoding.size() == name.size() &&
         std::equal(encoding.begin(), encoding.end(), name.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? static_cast<char>(x - 'A' + 'a') : x) == y;
         });
}

// git's white space where it reads identities and messages: space, tab, line feed, carriage
// return (not the vertical tab or form feed).
bool isGitSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// What the walk's `git log --date=raw` gives for the date of an identity line, as readDate
// keeps it: after the last ">", the seconds, white space, a sign and digits, else no date; the
// seconds as git reads them, none where they are past what git's time holds (git shows 1970);
// the offset as strtol reads it, 0 where an int cannot hold it.
std::string loggedDate(std::string_view ident) {
  std::size_t at = ident.rfind('>') + 1;
  const auto skipSpace = [&] {
    while (at < ident.size() && isGitSpace(ident[at]))
      ++at;
  };
  const auto digits = [&] {
    const std::size_t from = at;
    while (at < ident.size() && isDigit(ident[at]))
      ++at;
    return ident.substr(from, at - from);
  };
  skipSpace();
  const std::string_view seconds = digits();
  skipSpace();
  if (seconds.empty() || at == ident.size() || (ident[at] != '+' && ident[at] != '-'))
    return {};
  const bool west = ident[at++] == '-';
  const std::string_view zone = digits();
  const std::optional<std::uint64_t> read = ParseDecimal(seconds);
  if (zone.empty() || !read || *read > static_cast<std::uint64_t>(INT64_MAX))
    return {};
  std::uint64_t offset = 0;
  for (const char c : zone) {
    offset = offset * 10 + static_cast<unsigned>(c - '0');
    if (offset > static_cast<std::uint64_t>(INT_MAX) + 1)
      break;
  }
  if (offset >= static_cast<std::uint64_t>(INT_MAX) + (west ? 1 : 0))
    offset = 0;
  char text[48];
  const int n =
      std::snprintf(text, sizeof text, "%llu %c%04llu", static_cast<unsigned long long>(*read),
                    west && offset != 0 ? '-' : '+', static_cast<unsigned long long>(offset));
  return std::string(text, static_cast<std::size_t>(n));
}

std::string latin1ToUtf8(std::string_view text) {
  std::string utf8;
  utf8.reserve(text.size() + text.size() / 8);
  for (const char c : text)
    platform::AppendUtf8(utf8, static_cast<unsigned char>(c));
  return utf8;
}

}  // namespace

std::optional<std::uint64_t> ParseDecimal(std::string_view text) {
  if (text.empty())
    return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9' || value > (UINT64_MAX - static_cast<unsigned>(c - '0')) / 10)
      return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

bool IsObjectHash(std::string_view hash, std::size_t size) {
  return platform::IsLowerHex(hash, size);
}

std::string_view ObjectHeader(std::string_view object) {
  const std::size_t blank = object.find("\n\n");
  return object.substr(0, blank == std::string_view::npos ? object.size() : blank + 1);
}

std::optional<std::string_view> HeaderField(std::string_view object, std::string_view key) {
  std::optional<std::string_view> value;
  eachHeaderLine(object, [&](std::string_view line) {
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ')
      value = line.substr(key.size() + 1);
    return !value;
  });
  return value;
}

std::optional<Identity> SplitIdent(std::string_view line) {
  const std::size_t open = line.find('<');
  if (open == std::string_view::npos)
    return std::nullopt;
  const std::size_t close = line.find('>', open + 1);
  if (close == std::string_view::npos)
    return std::nullopt;
  std::size_t end = open;
  while (end > 0 && std::string_view(" \t\n\r").find(line[end - 1]) != std::string_view::npos)
    --end;
  return Identity{std::string(line.substr(0, end)),
                  std::string(line.substr(open + 1, close - open - 1))};
}

std::string WithoutCrud(std::string_view value) {
  value = value.substr(0, value.find('\0'));
  while (!value.empty() && isCrud(static_cast<unsigned char>(value.front())))
    value.remove_prefix(1);
  while (!value.empty() && isCrud(static_cast<unsigned char>(value.back())))
    value.remove_suffix(1);
  std::string kept;
  kept.reserve(value.size());
  for (const char c : value) {
    if (c != '\n' && c != '<' && c != '>')
      kept += c;
  }
  return kept;
}

std::string StoredIdent(std::string_view value) {
  return RepairUtf8(WithoutCrud(value));
}

std::string RefusedName(std::string_view name) {
  name = name.substr(0, name.find('\0'));
  if (name.empty())
    return "empty ident name not allowed";
  if (!hasNonCrud(name))
    return "name consists only of disallowed characters";
  return "";
}

std::string RepairUtf8(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      kept += text[i++];
    } else if (const platform::DecodedRune d = platform::DecodeRune(text.substr(i));
               gitAcceptsRune(d)) {
      kept.append(text.substr(i, d.size));
      i += d.size;
    } else {
      platform::AppendUtf8(kept, c);  // the byte as Latin-1
      ++i;
    }
  }
  return kept;
}

std::string NormalizeCommitMessage(std::string_view message) {
  const std::size_t end = message.find_last_not_of('\n');
  return std::string(end == std::string_view::npos ? std::string_view()
                                                   : message.substr(0, end + 1));
}

bool NamesUtf8(std::string_view encoding) {
  const auto is = [&](std::string_view name) { return isNamed(encoding, name); };
  return encoding.empty() || is("utf-8") || is("utf8");
}

bool NamesLatin1(std::string_view encoding) {
  const auto is = [&](std::string_view name) { return isNamed(encoding, name); };
  return is("iso-8859-1") || is("iso8859-1") || is("latin1");
}

std::optional<CommitInfo> LoggedCommit(const std::string& hash, std::vector<std::string> parents,
                                       std::string_view object, std::size_t hashSize) {
  const std::string_view header = ObjectHeader(object);
  if (header.find('\0') != std::string_view::npos || !header.starts_with("tree ") ||
      header.size() <= 5 + hashSize || !IsObjectHash(header.substr(5, hashSize), hashSize) ||
      header[5 + hashSize] != '\n') {
    return std::nullopt;
  }
  CommitInfo info;
  info.Hash = hash;
  info.Parents = std::move(parents);
  info.Tree = header.substr(5, hashSize);
  std::string_view author;
  std::string_view committer;
  bool encoded = false;
  for (std::string_view rest = header; !rest.empty();) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    // Of repeated identity lines git prints the last; of encoding lines it reads the first.
    if (line.starts_with("author ")) {
      author = line.substr(7);
    } else if (line.starts_with("committer ")) {
      committer = line.substr(10);
    } else if (line.starts_with("encoding ") && !encoded) {
      info.Encoding = line.substr(9);
      encoded = true;
    }
  }
  // An empty name still makes git ask iconv; other encodings than these git re-encodes through it.
  const bool latin1 = encoded && !NamesUtf8(info.Encoding);
  if ((encoded && info.Encoding.empty()) || (latin1 && !NamesLatin1(info.Encoding)))
    return std::nullopt;
  const auto text = [&](std::string_view bytes) {
    return latin1 ? latin1ToUtf8(bytes) : std::string(bytes);
  };
  // An identity git cannot split it prints as empty name, email and date.
  if (const std::optional<Identity> split = SplitIdent(author)) {
    info.AuthorName = text(split->Name);
    info.AuthorEmail = text(split->Email);
    info.AuthorDate = loggedDate(author);
  }
  if (const std::optional<Identity> split = SplitIdent(committer)) {
    info.CommitterName = text(split->Name);
    info.CommitterEmail = text(split->Email);
    info.CommitterDate = loggedDate(committer);
  }
  // git prints the message up to its first NUL. Where that is only white space, its subject is
  // empty, and the walk takes the message from the object itself, as settleMessage does.
  info.NoMessage = header.size() == object.size();
  const std::string_view message = info.NoMessage ? "" : object.substr(header.size() + 1);
  const std::string_view printed = message.substr(0, message.find('\0'));
  if (std::all_of(printed.begin(), printed.end(), isGitSpace)) {
    info.Message = message;
  } else {
    info.Message = text(printed);
  }
  return info;
}

bool IsSignedCommit(std::string_view header) {
  return header.starts_with("gpgsig ") || header.starts_with("gpgsig-sha256 ") ||
         header.find("\ngpgsig ") != std::string_view::npos ||
         header.find("\ngpgsig-sha256 ") != std::string_view::npos;
}

std::optional<CommitInfo> CommitFromObject(const std::string& hash, std::string_view object) {
  const std::string_view header = ObjectHeader(object);
  if (header.find('\0') != std::string_view::npos)
    return std::nullopt;
  CommitInfo info;
  info.Hash = hash;
  info.NoMessage = header.size() == object.size();
  if (!info.NoMessage)
    info.Message = object.substr(header.size() + 1);
  std::optional<Identity> author;
  std::optional<Identity> committer;
  bool encoded = false;
  for (std::string_view rest = header; !rest.empty();) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    // Of repeated lines git prints the last, but it re-encodes by the first encoding line.
    if (line.starts_with("tree ")) {
      info.Tree = line.substr(5);
    } else if (line.starts_with("parent ")) {
      info.Parents.emplace_back(line.substr(7));
    } else if (line.starts_with("author ")) {
      author = SplitIdent(line.substr(7));
    } else if (line.starts_with("committer ")) {
      committer = SplitIdent(line.substr(10));
    } else if (line.starts_with("encoding ") && !encoded) {
      info.Encoding = line.substr(9);
      encoded = true;
    }
  }
  if (!NamesUtf8(info.Encoding) && NamesLatin1(info.Encoding)) {
    // What git log prints of it, which is what git commit-tree is then given.
    std::optional<CommitInfo> printed =
        LoggedCommit(hash, std::move(info.Parents), object, info.Tree.size());
    if (printed)
      ReadKept(object, *printed);
    return printed;
  }
  if (!author || !committer || !NamesUtf8(info.Encoding))
    return std::nullopt;
  info.AuthorName = std::move(author->Name);
  info.AuthorEmail = std::move(author->Email);
  info.CommitterName = std::move(committer->Name);
  info.CommitterEmail = std::move(committer->Email);
  ReadKept(object, info);
  return info;
}

namespace {

// Each header line of object with the lines after it that start with a space (a multi-line
// value: a signature, an embedded tag), handed to visit whole with their line feeds.
template <typename Visit>
void eachHeader(std::string_view header, Visit visit) {
  while (!header.empty()) {
    std::size_t end = 0;
    do {
      const std::size_t lf = header.find('\n', end);
      end = lf == std::string_view::npos ? header.size() : lf + 1;
    } while (end < header.size() && header[end] == ' ');
    visit(header.substr(0, end));
    header.remove_prefix(end);
  }
}

// What follows the email of an identity line's value, without the space before it.
std::string_view identDate(std::string_view ident) {
  const std::size_t lt = ident.find('<');
  const std::size_t gt = lt == std::string_view::npos ? lt : ident.find('>', lt);
  if (gt == std::string_view::npos)
    return {};
  std::string_view date = ident.substr(gt + 1);
  if (date.starts_with(' '))
    date.remove_prefix(1);
  return date;
}

}  // namespace

void ReadKept(std::string_view object, CommitInfo& info) {
  info.Kept.clear();
  eachHeader(ObjectHeader(object), [&](std::string_view whole) {
    const std::string_view line = whole.substr(0, whole.find('\n'));
    if (line.starts_with("author ")) {
      info.AuthorDateRaw = identDate(line.substr(7));
    } else if (line.starts_with("committer ")) {
      info.CommitterDateRaw = identDate(line.substr(10));
    } else if (line.starts_with("encoding ")) {
      if (NamesUtf8(line.substr(9)))
        info.Kept.append(whole);
    } else if (!line.starts_with("tree ") && !line.starts_with("parent ") &&
               !line.starts_with("gpgsig ") && !line.starts_with("gpgsig-sha256 ")) {
      info.Kept.append(whole);
    }
  });
}

std::string WithoutMergeTags(std::string_view headers,
                             const std::function<bool(std::string_view object)>& drop) {
  std::string kept;
  eachHeader(headers, [&](std::string_view whole) {
    // The embedded tag's first line, "object <name>", follows the key.
    if (whole.starts_with("mergetag object ")) {
      std::string_view object = whole.substr(16);
      object = object.substr(0, object.find('\n'));
      if (drop(object))
        return;
    }
    kept.append(whole);
  });
  return kept;
}

std::optional<platform::Timestamp> ParseGitDate(std::string_view date) {
  if (!isObjectDate(date))
    return std::nullopt;
  const std::size_t space = date.find(' ');
  platform::Timestamp t;
  const std::string_view seconds = date.substr(0, space);
  if (seconds.size() > 18)
    return std::nullopt;
  t.Seconds = 0;
  for (const char c : seconds)
    t.Seconds = t.Seconds * 10 + (c - '0');
  const std::string_view offset = date.substr(space + 1);
  const int hours = (offset[1] - '0') * 10 + (offset[2] - '0');
  const int minutes = (offset[3] - '0') * 10 + (offset[4] - '0');
  t.Offset = (offset[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
  return t;
}

std::string FormatGitDate(const platform::Timestamp& t) {
  const char* sign = t.Offset < 0 ? "-" : "+";
  const std::int32_t offset = std::abs(t.Offset);
  return platform::Sprintf("%d %s%02d%02d", t.Seconds, sign, offset / 3600, offset % 3600 / 60);
}

Result<std::string> CommitObject(const std::string& tree, const std::vector<std::string>& parents,
                                 const CommitMeta& meta, std::string_view encoding,
                                 std::size_t hashSize) {
  // git's checks and its words, in its order: the author's identity, then the committer's.
  const auto ident = [](std::string_view name, std::string_view email,
                        std::string_view date) -> Result<std::string> {
    if (const std::string refused = RefusedName(name); !refused.empty())
      return Fail(Errorf("%s: %q", refused, name));
    if (!isObjectDate(date))
      return Fail(Errorf("invalid date format: %s", date));
    std::string line = WithoutCrud(name);
    line.append(" <").append(WithoutCrud(email)).append("> ").append(date).append("\n");
    return line;
  };
  TRY_ASSIGN(const std::string author, ident(meta.AuthorName, meta.AuthorEmail, meta.AuthorDate));
  TRY_ASSIGN(const std::string committer,
             ident(meta.CommitterName, meta.CommitterEmail, meta.CommitterDate));
  if (!IsObjectHash(tree, hashSize))
    return Fail(Errorf("not a valid object name %s", tree));
  std::string object = "tree " + tree + "\n";
  for (std::size_t i = 0; i < parents.size(); ++i) {
    if (!IsObjectHash(parents[i], hashSize))
      return Fail(Errorf("not a valid object name %s", parents[i]));
    // commit-tree keeps the first of repeated parents ("duplicate parent ... ignored").
    if (std::find(parents.begin(), parents.begin() + static_cast<std::ptrdiff_t>(i), parents[i]) ==
        parents.begin() + static_cast<std::ptrdiff_t>(i)) {
      object.append("parent ").append(parents[i]).append("\n");
    }
  }
  object.append("author ").append(author);
  object.append("committer ").append(committer);
  const bool utf8 = NamesUtf8(encoding);
  // Like commit-tree, a commit in UTF-8 is made valid UTF-8, one in another encoding left as
  // given; the headers kept from another commit are left as they are (a mergetag's signature
  // covers its bytes).
  std::string whole = utf8 ? RepairUtf8(object) : object;
  whole.append(meta.Headers);
  if (!utf8)
    whole.append("encoding ").append(encoding).append("\n");
  whole += '\n';
  whole.append(utf8 ? RepairUtf8(meta.Message) : meta.Message);
  return whole;
}

Result<TagTarget> ParseTagTarget(std::string_view object) {
  TagTarget target;
  target.Object = HeaderField(object, "object").value_or("");
  target.Type = HeaderField(object, "type").value_or("");
  if (target.Object.empty() || target.Type.empty())
    return Fail(platform::Error("not a tag object"));
  return target;
}

std::string TagName(std::string_view object) {
  return std::string(HeaderField(object, "tag").value_or(""));
}

std::optional<Identity> TaggerOf(std::string_view object) {
  const std::optional<std::string_view> ident = HeaderField(object, "tagger");
  return ident ? SplitIdent(*ident) : std::nullopt;
}

RebuiltTag RebuildTag(std::string_view object, std::string_view target, const Identity* tagger) {
  RebuiltTag rebuilt;
  std::string_view header = ObjectHeader(object);
  const std::size_t headerEnd = header.size();
  bool inSignature = false;
  while (!header.empty()) {
    const std::size_t lf = header.find('\n');
    const std::size_t end = lf == std::string_view::npos ? header.size() : lf + 1;
    const std::string_view line = header.substr(0, end);
    header.remove_prefix(end);
    // A gpgsig header runs on over the lines that start with a space.
    if (inSignature && line.starts_with(' '))
      continue;
    inSignature = line.starts_with("gpgsig ") || line.starts_with("gpgsig-sha256 ");
    if (inSignature) {
      rebuilt.SignatureDropped = true;
    } else if (line.starts_with("object ")) {
      rebuilt.Object.append("object ").append(target).append("\n");
    } else if (tagger != nullptr && line.starts_with("tagger ")) {
      // The identity goes; whatever follows it (the date) stays.
      const std::size_t gt = line.find('>');
      rebuilt.Object.append("tagger ").append(tagger->Name).append(" <").append(tagger->Email);
      rebuilt.Object.append(gt == std::string_view::npos ? std::string_view(">\n")
                                                         : line.substr(gt));
    } else {
      rebuilt.Object.append(line);
    }
  }
  // The message, up to the last line that opens a signature.
  const std::string_view message = object.substr(headerEnd);
  std::size_t keep = message.size();
  for (std::size_t at = 0; at < message.size();) {
    const std::size_t lf = message.find('\n', at);
    if (opensSignature(message.substr(at)))
      keep = at;
    at = lf == std::string_view::npos ? message.size() : lf + 1;
  }
  if (keep != message.size())
    rebuilt.SignatureDropped = true;
  rebuilt.Object.append(message.substr(0, keep));
  return rebuilt;
}

bool IsTreeMode(std::string_view mode) {
  return mode == "40000" || mode == "040000";
}

// git takes any mode of the regular-file type as a file's (S_ISREG): 100644, 100755, and the
// 100664 of old trees.
bool IsFileMode(std::string_view mode) {
  return mode.size() == 6 && mode.starts_with("100") &&
         std::all_of(mode.begin(), mode.end(), [](char c) { return c >= '0' && c <= '7'; });
}

Result<std::vector<TreeEntry>> ParseTree(std::string_view object, std::size_t hashSize) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t raw = hashSize / 2;
  std::vector<TreeEntry> entries;
  // "<mode> <name>", a NUL, the object's name in raw bytes.
  while (!object.empty()) {
    const std::size_t space = object.find(' ');
    const std::size_t nul = object.find('\0', space == std::string_view::npos ? 0 : space);
    if (space == 0 || space == std::string_view::npos || nul == std::string_view::npos ||
        nul == space + 1 || object.size() - nul - 1 < raw) {
      return Fail(platform::Error("malformed tree object"));
    }
    TreeEntry& entry = entries.emplace_back();
    entry.Mode = object.substr(0, space);
    entry.Name = object.substr(space + 1, nul - space - 1);
    for (const unsigned char byte : object.substr(nul + 1, raw)) {
      entry.Object += kHex[byte >> 4];
      entry.Object += kHex[byte & 15];
    }
    object.remove_prefix(nul + 1 + raw);
  }
  return entries;
}

std::string TreeObject(std::vector<TreeEntry> entries) {
  // A directory sorts as if its name ended in "/": "a.b" before the directory "a", "a0" after.
  const auto key = [](const TreeEntry& entry) {
    return IsTreeMode(entry.Mode) ? entry.Name + "/" : entry.Name;
  };
  std::sort(entries.begin(), entries.end(),
            [&](const TreeEntry& a, const TreeEntry& b) { return key(a) < key(b); });
  std::string tree;
  for (const TreeEntry& entry : entries) {
    tree.append(IsTreeMode(entry.Mode) ? "40000" : entry.Mode).append(" ").append(entry.Name);
    tree += '\0';
    for (std::size_t i = 0; i + 1 < entry.Object.size(); i += 2) {
      const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
      tree += static_cast<char>(nibble(entry.Object[i]) << 4 | nibble(entry.Object[i + 1]));
    }
  }
  return tree;
}

}  // namespace chronoset::gitrepo
