/*
 * Names, reads and writes git objects in bulk. Names are computed in this process with libcrypto;
 * reading and writing each keep one git child running and talk to it through pipes, so that many
 * objects cost one process start. Reads all pass through ObjectReader::stream, which sends
 * questions in windows and hands over the answers in the order asked. Writes put each object in a
 * temporary file, send git the paths and read back one hash per path. Close ends the child and
 * reports its failure; the destructors call it too but drop the result, so a caller that needs it
 * has to call Close itself.
 */
#include "internal/gitrepo/objects.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <random>
#include <unordered_set>
#include <utility>

#include "internal/gitrepo/object_format.h"
#include "internal/gitrepo/stream.h"
#include "internal/platform/format.h"
#include "internal/platform/path.h"
#include "internal/platform/sys.h"

namespace chronoset::gitrepo {

using platform::Errorf;
using platform::Fail;
using platform::Result;

namespace {

// The directory for the temporary file, made absolute: git runs elsewhere and must find it.
Result<std::string> tempDir() {
  // A TMPDIR that is set but empty counts as unset.
  const char* env = std::getenv("TMPDIR");
  return platform::Abs(env != nullptr && *env != '\0' ? env : "/tmp");
}

// The temporary directory that hands objects to git, one file each: created owner-only under an
// unused name, its files rewritten for every batch, removed with them when dropped.
class ObjectDir {
 public:
  static Result<ObjectDir> Create() {
    TRY_ASSIGN(const std::string dir, tempDir());
    std::string path = dir + "/chronoset-msg-XXXXXX";
    // mkdtemp writes the chosen name over the six X in place, so from here on path is the real
    // directory.
    if (::mkdtemp(path.data()) == nullptr)
      return Fail(platform::PathError("mkdtemp", path, errno));
    return ObjectDir(std::move(path));
  }

  // Leaves the other object without a path, so that its destructor removes nothing. Otherwise the
  // directory would vanish when the temporary of Create or Start is destroyed.
  ObjectDir(ObjectDir&& other) noexcept
      : path_(std::exchange(other.path_, {})), files_(other.files_) {}
  ObjectDir& operator=(ObjectDir&&) = delete;
  ~ObjectDir() { Remove(); }

  // Unlinks the files first, since rmdir takes only an empty directory, and empties path_ last
  // because file(i) builds on it. With path_ empty a second call does nothing, so Close and the
  // destructor may both call it. Errors are ignored.
  void Remove() {
    if (path_.empty())
      return;
    for (std::size_t i = 0; i < files_; ++i)
      ::unlink(file(i).c_str());
    ::rmdir(std::exchange(path_, {}).c_str());
  }

  // The path of the i-th file, which now holds exactly bytes.
  Result<std::string> Put(std::size_t i, std::string_view bytes) {
    std::string path = file(i);
    platform::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.Valid())
      return Fail(Errorf("write temp file: %w", platform::PathError("open", path, errno)));
    // Counted before the write, so that a file left half written is removed too. The count never
    // falls: after a batch of three and then one of a single object it is still 3.
    files_ = std::max(files_, i + 1);
    TRY(platform::WriteAll(fd.Get(), bytes, path));
    return path;
  }

  const std::string& Path() const { return path_; }

 private:
  explicit ObjectDir(std::string path) : path_(std::move(path)) {}
  std::string file(std::size_t i) const { return path_ + "/" + std::to_string(i); }

  std::string path_;
  std::size_t files_ = 0;  // files 0 to files_ - 1 may exist
};

}  // namespace

// The digest and the context every Name call reuses, which is why one namer must not be used by
// two threads at once. Both free functions accept null, so a failed fetch needs no special case
// here.
struct ObjectNamer::State {
  EVP_MD* md = nullptr;
  EVP_MD_CTX* ctx = nullptr;
  ~State() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
};

// Any hashSize but 64 means SHA-1. A failed fetch or allocation leaves a null that the first call
// of Name reports, as a constructor has no result to return.
ObjectNamer::ObjectNamer(std::size_t hashSize) : state_(std::make_unique<State>()) {
  // Fetched once: an implicit fetch at every object would cost more than the hashing.
  state_->md = EVP_MD_fetch(nullptr, hashSize == 64 ? "SHA256" : "SHA1", nullptr);
  state_->ctx = EVP_MD_CTX_new();
}
ObjectNamer::ObjectNamer(ObjectNamer&&) noexcept = default;
ObjectNamer::~ObjectNamer() = default;

// git names an object by the digest of its type, its size in decimal, a NUL and the content. For a
// blob "hello" the header is "blob 5", and 7 bytes of it are hashed: the string's own terminator
// serves as the NUL.
Result<std::string> ObjectNamer::Name(std::string_view type, std::string_view content) {
  const std::string header = platform::Sprintf("%s %d", type, content.size());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  State& s = *state_;
  if (s.md == nullptr || s.ctx == nullptr || EVP_DigestInit_ex(s.ctx, s.md, nullptr) != 1 ||
      EVP_DigestUpdate(s.ctx, header.data(), header.size() + 1) != 1 ||  // with its NUL
      EVP_DigestUpdate(s.ctx, content.data(), content.size()) != 1 ||
      EVP_DigestFinal_ex(s.ctx, digest, &size) != 1) {
    return Fail(platform::Error("hash object: libcrypto failed"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // Two digits a byte, high half first: 0x3f becomes "3f", and a SHA-1 digest of 20 bytes gives 40
  // digits.
  std::string name(2 * size, '0');
  for (unsigned int i = 0; i < size; ++i) {
    name[2 * i] = kHex[digest[i] >> 4];
    name[2 * i + 1] = kHex[digest[i] & 15];
  }
  return name;
}

// The repository is held by reference and must outlive the reader. git stays empty until the first
// read, so a reader that is never used starts no process.
struct ObjectReader::State {
  const Repo& repo;
  std::stop_token stop;
  std::optional<platform::CoProcess> git;
  bool closed = false;
};

ObjectReader::ObjectReader(const Repo& repo, std::stop_token stop)
    : state_(std::make_unique<State>(State{repo, std::move(stop), std::nullopt})) {}
ObjectReader::ObjectReader(ObjectReader&&) noexcept = default;
// A moved-from reader has no state left to close.
ObjectReader::~ObjectReader() {
  if (state_ != nullptr)
    (void)Close();
}

Result<RawObject> ObjectReader::Read(const std::string& name) {
  TRY_ASSIGN(std::vector<RawObject> objects, ReadMany({name}));
  return std::move(objects.front());
}

// Holds all the objects in memory at once, in the order of names; Stream is the way to look at
// them one by one. A name git does not find fails the whole call.
Result<std::vector<RawObject>> ObjectReader::ReadMany(const std::vector<std::string>& names) {
  std::vector<RawObject> objects;
  objects.reserve(names.size());
  TRY(Stream(
      names.size(), [&](std::size_t i) { return std::string_view(names[i]); },
      [&](std::size_t, RawObject& object) {
        objects.push_back(std::move(object));
        return platform::Status();
      }));
  return objects;
}

platform::Status ObjectReader::Stream(
    std::size_t count, const std::function<std::string_view(std::size_t)>& name,
    const std::function<platform::Status(std::size_t, RawObject&)>& visit) {
  return stream(count, name, visit, false);
}

// Asks for the objects themselves and keeps just the full name from each answer. A missing or
// ambiguous name gives an empty string in its place, so result i always belongs to names[i].
Result<std::vector<std::string>> ObjectReader::Resolve(const std::vector<std::string>& names) {
  std::vector<std::string> full;
  full.reserve(names.size());
  TRY(stream(
      names.size(), [&](std::size_t i) { return std::string_view(names[i]); },
      [&](std::size_t, RawObject& object) {
        full.push_back(std::move(object.Name));
        return platform::Status();
      },
      true));
  return full;
}

platform::Status ObjectReader::Open() {
  State& s = *state_;
  // Still set after Close, so a closed reader does not start a second git.
  if (s.git)
    return {};
  // Buffered, its answers written out a window at a time (each window ends in a flush), not in
  // three writes an object.
  TRY_ASSIGN(platform::CoProcess git,
             s.repo.start(s.stop, {"cat-file", "--batch-command", "--buffer"}));
  s.git.emplace(std::move(git));
  return {};
}

// With 1300 names, 0 to 511 are asked before the loop, 512 to 1023 at i = 0 and 1024 to 1299 at i
// = 512; at i = 1024 nothing is left to ask. If visit fails, answers already asked for stay unread
// in the pipe, so the reader must not be used for another stream.
platform::Status ObjectReader::stream(
    std::size_t count, const std::function<std::string_view(std::size_t)>& name,
    const std::function<platform::Status(std::size_t, RawObject&)>& visit, bool absentAnswers) {
  State& s = *state_;
  TRY(Open());
  platform::CoProcess& git = *s.git;
  // The questions go a window ahead of the answers read, so that git always has the next
  // question, and at most two windows of answers are ever held here (a write drains git's output
  // while it waits, so neither side can block the other).
  constexpr std::size_t kWindow = 512;
  std::size_t asked = 0;
  const auto ask = [&]() -> platform::Status {
    std::string questions;
    for (const std::size_t end = std::min(count, asked + kWindow); asked < end; ++asked) {
      const std::string_view next = name(asked);
      // A name holding a line feed would be two questions.
      if (next.find('\n') != std::string_view::npos)
        return Fail(Errorf("git cat-file: %q: not an object name", next));
      questions.append("contents ").append(next).append("\n");
    }
    // With --buffer git may hold its answers back until it is told to flush; without this line the
    // reads below could wait for ever.
    questions.append("flush\n");
    if (platform::Status written = git.Write(questions); !written)
      return Fail(detail::streamFailure(git, "cat-file", written.error().Message()));
    return {};
  };
  TRY(ask());
  for (std::size_t i = 0; i < count; ++i) {
    if (i % kWindow == 0 && asked < count)
      TRY(ask());
    TRY_ASSIGN(RawObject object, readOne(git, absentAnswers));
    TRY(visit(i, object));
  }
  return {};
}

Result<RawObject> ObjectReader::readOne(platform::CoProcess& git, bool absentAnswers) {
  // "<hash> <type> <size>", the object, a line feed; "<name> missing" for no such object,
  // "<name> ambiguous" for a short name that more than one object's starts with.
  std::string header;
  TRY_ASSIGN(const bool complete, git.ReadUntil('\n', header));
  if (!complete)
    return Fail(detail::streamFailure(git, "cat-file", "unexpected end of output"));
  header.pop_back();
  if (absentAnswers && (header.ends_with(" missing") || header.ends_with(" ambiguous")))
    return RawObject{};
  // For "abc blob 5" the spaces are at 3 and 8, so the type is the 4 bytes from 4 and the size
  // starts at 9. A line with fewer than two spaces, such as "abc missing", ends in the error below
  // with git's own words.
  const std::size_t first = header.find(' ');
  const std::size_t second = header.find(' ', first == std::string::npos ? first : first + 1);
  std::size_t size = 0;
  const char* end = header.data() + header.size();
  if (second == std::string::npos ||
      std::from_chars(header.data() + second + 1, end, size).ptr != end) {
    return Fail(Errorf("git cat-file: %s", header));
  }
  RawObject object{header.substr(first + 1, second - first - 1), {}, header.substr(0, first)};
  // One byte more than the size takes in the line feed git adds after the object, which would
  // otherwise begin the next header; it is removed again below.
  TRY_ASSIGN(const bool whole, git.ReadExactly(size + 1, object.Bytes));
  if (!whole)
    return Fail(detail::streamFailure(git, "cat-file", "unexpected end of output"));
  object.Bytes.pop_back();
  return object;
}

platform::Status ObjectReader::Close() {
  State& s = *state_;
  if (s.closed || !s.git)
    return {};
  // Set before finish, so that a failure is reported once and the destructor does not try again.
  s.closed = true;
  s.git->CloseInput();
  return detail::finish(*s.git, "cat-file");
}

struct ObjectWriter::State {
  ObjectDir dir;
  platform::CoProcess git;
  std::size_t hashSize;  // the repository's
  bool closed = false;
};

ObjectWriter::ObjectWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ObjectWriter::ObjectWriter(ObjectWriter&&) noexcept = default;
ObjectWriter::~ObjectWriter() {
  if (state_ != nullptr)
    (void)Close();
}

// Without write git only computes the names and stores nothing. The process is started here, not
// at the first object, so a git that cannot be started is reported at once.
Result<ObjectWriter> ObjectWriter::Start(std::stop_token stop, const Repo& repo,
                                         std::string_view type, bool write) {
  auto dir = ObjectDir::Create();
  if (!dir)
    return Fail(Errorf("create temp file: %w", dir.error()));
  // git reads each line as a path, unquoting one that starts with a double quote.
  if (dir->Path().find('\n') != std::string::npos || dir->Path().starts_with('"'))
    return Fail(Errorf("create temp file: %q: unusable as a path for git", dir->Path()));
  std::vector<std::string> args{"hash-object", "-t", std::string(type)};
  if (write)
    args.emplace_back("-w");
  // Without --no-filters git could convert line endings or run filters chosen by the path, and the
  // stored bytes would differ from those given.
  args.insert(args.end(), {"--stdin-paths", "--no-filters"});
  TRY_ASSIGN(platform::CoProcess git, repo.start(std::move(stop), args));
  return ObjectWriter(
      std::make_unique<State>(State{std::move(*dir), std::move(git), repo.HashSize}));
}

Result<std::string> ObjectWriter::Write(std::string_view object) {
  TRY_ASSIGN(std::vector<std::string> hashes, WriteMany({std::string(object)}));
  return std::move(hashes.front());
}

// Hash i belongs to objects[i], since git answers in the order of the paths. Each batch overwrites
// files 0, 1 and so on of the one before, which works because a successful call returns only after
// git has answered for every file.
Result<std::vector<std::string>> ObjectWriter::WriteMany(const std::vector<std::string>& objects) {
  State& s = *state_;
  // Every path at once, then every answer: one round trip for the lot.
  std::string paths;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    TRY_ASSIGN(const std::string path, s.dir.Put(i, objects[i]));
    paths.append(path).append("\n");
  }
  if (platform::Status asked = s.git.Write(paths); !asked)
    return Fail(detail::streamFailure(s.git, "hash-object", asked.error().Message()));
  std::vector<std::string> hashes;
  hashes.reserve(objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    TRY_ASSIGN(std::string hash, detail::readHash(s.git, "hash-object", s.hashSize));
    hashes.push_back(std::move(hash));
  }
  return hashes;
}

platform::Status ObjectWriter::Close() {
  State& s = *state_;
  if (s.closed)
    return {};
  s.closed = true;
  s.dir.Remove();
  s.git.CloseInput();
  return detail::finish(s.git, "hash-object");
}

}  // namespace chronoset::gitrepo

namespace chronoset::gitrepo {

namespace {

// Each commit's header (up to its blank line) through one `git cat-file --batch`.
platform::Status readCommitHeaders(const Repo& repo, std::stop_token stop,
                                   const std::vector<std::string>& hashes,
                                   const std::function<void(std::string_view header)>& visit) {
  // Spares the start of a git process that would have nothing to do.
  if (hashes.empty())
    return {};
  ObjectReader objects(repo, std::move(stop));
  TRY(objects.Stream(
      hashes.size(), [&](std::size_t i) { return std::string_view(hashes[i]); },
      [&](std::size_t i, RawObject& object) -> platform::Status {
        // A tag's name is refused here, not followed to the commit it points at.
        if (object.Type != "commit")
          return Fail(Errorf("git cat-file: %s is a %s, not a commit", hashes[i], object.Type));
        visit(ObjectHeader(object.Bytes));
        return {};
      }));
  // Closed explicitly, so that a git that fails at its end makes the whole call fail.
  return objects.Close();
}

}  // namespace

Result<std::vector<std::vector<std::string>>> ObjectParents(
    const Repo& repo, std::stop_token stop, const std::vector<std::string>& hashes) {
  std::vector<std::vector<std::string>> all;
  // Parents are the header's "parent <hash>" lines.
  TRY(readCommitHeaders(repo, stop, hashes, [&](std::string_view header) {
    // Added before the lines are looked at, so a root commit gets an empty list and the results
    // stay in step with hashes. Continuation lines start with a space and cannot pass for a
    // parent.
    std::vector<std::string>& parents = all.emplace_back();
    for (const std::string& line : detail::splitLines(header)) {
      if (line.starts_with("parent "))
        parents.emplace_back(line.substr(7));
    }
  }));
  return all;
}

// Follows tags that point at tags, one round of reading per level. For a tag A of a tag B of a
// commit the levels are {A}, {B} and none; the result holds A and B, not the commit. The set of
// names already asked for keeps a tag shared by two chains from being read twice.
Result<std::unordered_map<std::string, RawObject>> ReadTagChains(ObjectReader& objects,
                                                                 std::vector<std::string> tags) {
  std::unordered_map<std::string, RawObject> read;
  std::unordered_set<std::string> asked;
  std::vector<std::string> level;
  for (std::string& tag : tags) {
    if (asked.insert(tag).second)  // each once
      level.push_back(std::move(tag));
  }
  while (!level.empty()) {
    TRY_ASSIGN(std::vector<RawObject> objectsRead, objects.ReadMany(level));
    std::vector<std::string> next;
    for (std::size_t i = 0; i < level.size(); ++i) {
      if (objectsRead[i].Type != "tag")
        return Fail(Errorf("read tag %s: a %s, not a tag", level[i], objectsRead[i].Type));
      TRY_ASSIGN(const TagTarget target, ParseTagTarget(objectsRead[i].Bytes));
      if (target.Type == "tag" && asked.insert(target.Object).second)
        next.push_back(target.Object);
      // Moved last, because the type and the target are read from this object above.
      read.emplace(level[i], std::move(objectsRead[i]));
    }
    level = std::move(next);
  }
  return read;
}

Result<std::vector<bool>> SignedCommits(const Repo& repo, std::stop_token stop,
                                        const std::vector<std::string>& hashes) {
  std::vector<bool> signed_;
  TRY(readCommitHeaders(repo, stop, hashes, [&](std::string_view header) {
    // One flag per commit, in the order of hashes.
    signed_.push_back(IsSignedCommit(header));
  }));
  return signed_;
}

}  // namespace chronoset::gitrepo
