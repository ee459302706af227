#include "internal/gitrepo/objects.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <random>
#include <utility>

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
  const char* env = std::getenv("TMPDIR");
  return platform::Abs(env != nullptr && *env != '\0' ? env : "/tmp");
}

// The temporary file that hands each object to git: created exclusively, owner-only, rewritten
// for every object, removed when dropped.
class ObjectFile {
 public:
  static Result<ObjectFile> Create() {
    TRY_ASSIGN(const std::string dir, tempDir());
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; attempt < 10000; ++attempt) {
      std::string path = dir + "/chronoset-msg-" + std::to_string(random());
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0)
        return ObjectFile(std::move(path), fd);
      if (errno != EEXIST)
        return Fail(platform::PathError("open", path, errno));
    }
    return Fail(platform::PathError("createtemp", dir + "/chronoset-msg-*", EEXIST));
  }

  ObjectFile(ObjectFile&& other) noexcept
      : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}
  ObjectFile& operator=(ObjectFile&&) = delete;
  ~ObjectFile() { Remove(); }

  void Remove() {
    fd_.Reset();
    if (!path_.empty())
      ::unlink(std::exchange(path_, {}).c_str());
  }

  // The file now holds exactly bytes.
  platform::Status Rewrite(std::string_view bytes) {
    const int fd = fd_.Get();
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
      return Fail(Errorf("write temp file: %w", platform::PathError("truncate", path_, errno)));
    return platform::WriteAll(fd, bytes, path_);
  }

  const std::string& Path() const { return path_; }

 private:
  ObjectFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::string path_;
  platform::UniqueFd fd_;
};

}  // namespace

struct ObjectReader::State {
  const Repo& repo;
  std::stop_token stop;
  std::optional<platform::CoProcess> git;
  bool closed = false;
};

ObjectReader::ObjectReader(const Repo& repo, std::stop_token stop)
    : state_(std::make_unique<State>(State{repo, std::move(stop), std::nullopt})) {}
ObjectReader::ObjectReader(ObjectReader&&) noexcept = default;
ObjectReader::~ObjectReader() {
  if (state_ != nullptr)
    (void)Close();
}

Result<RawObject> ObjectReader::Read(const std::string& name) {
  State& s = *state_;
  if (!s.git) {
    TRY_ASSIGN(platform::CoProcess git, s.repo.start(s.stop, {"cat-file", "--batch"}));
    s.git.emplace(std::move(git));
  }
  platform::CoProcess& git = *s.git;
  // A name holding a line feed would be two questions.
  if (name.find('\n') != std::string::npos)
    return Fail(Errorf("git cat-file: %q: not an object name", name));
  if (platform::Status asked = git.Write(name + "\n"); !asked)
    return Fail(detail::streamFailure(git, "cat-file", asked.error().Message()));
  // "<hash> <type> <size>", the object, a line feed; "<name> missing" for no such object.
  std::string header;
  TRY_ASSIGN(const bool complete, git.ReadUntil('\n', header));
  if (!complete)
    return Fail(detail::streamFailure(git, "cat-file", "unexpected end of output"));
  header.pop_back();
  const std::size_t first = header.find(' ');
  const std::size_t second = header.find(' ', first == std::string::npos ? first : first + 1);
  std::size_t size = 0;
  const char* end = header.data() + header.size();
  if (second == std::string::npos ||
      std::from_chars(header.data() + second + 1, end, size).ptr != end) {
    return Fail(Errorf("git cat-file: %s", header));
  }
  RawObject object{header.substr(first + 1, second - first - 1), {}};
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
  s.closed = true;
  s.git->CloseInput();
  return detail::finish(*s.git, "cat-file");
}

struct ObjectWriter::State {
  ObjectFile file;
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

Result<ObjectWriter> ObjectWriter::Start(std::stop_token stop, const Repo& repo,
                                         std::string_view type, bool write) {
  auto file = ObjectFile::Create();
  if (!file)
    return Fail(Errorf("create temp file: %w", file.error()));
  // git reads each line as a path, unquoting one that starts with a double quote.
  if (file->Path().find('\n') != std::string::npos || file->Path().starts_with('"'))
    return Fail(Errorf("create temp file: %q: unusable as a path for git", file->Path()));
  std::vector<std::string> args{"hash-object", "-t", std::string(type)};
  if (write)
    args.emplace_back("-w");
  args.insert(args.end(), {"--stdin-paths", "--no-filters"});
  TRY_ASSIGN(platform::CoProcess git, repo.start(std::move(stop), args));
  return ObjectWriter(
      std::make_unique<State>(State{std::move(*file), std::move(git), repo.HashSize}));
}

Result<std::string> ObjectWriter::Write(std::string_view object) {
  State& s = *state_;
  TRY(s.file.Rewrite(object));
  if (platform::Status asked = s.git.Write(s.file.Path() + "\n"); !asked)
    return Fail(detail::streamFailure(s.git, "hash-object", asked.error().Message()));
  return detail::readHash(s.git, "hash-object", s.hashSize);
}

platform::Status ObjectWriter::Close() {
  State& s = *state_;
  if (s.closed)
    return {};
  s.closed = true;
  s.file.Remove();
  s.git.CloseInput();
  return detail::finish(s.git, "hash-object");
}

}  // namespace chronoset::gitrepo

namespace chronoset::gitrepo {

Result<std::vector<std::vector<std::string>>> Repo::ObjectParents(
    std::stop_token stop, const std::vector<std::string>& hashes) const {
  std::vector<std::vector<std::string>> all;
  ObjectReader objects(*this, std::move(stop));
  for (const std::string& hash : hashes) {
    TRY_ASSIGN(const RawObject object, objects.Read(hash));
    if (object.Type != "commit")
      return Fail(Errorf("git cat-file: %s is a %s, not a commit", hash, object.Type));
    // The header ends at the first empty line; parents are its "parent <hash>" lines.
    std::vector<std::string>& parents = all.emplace_back();
    std::string_view rest = object.Bytes;
    while (!rest.empty()) {
      const std::size_t lf = rest.find('\n');
      const std::string_view line = rest.substr(0, lf);
      if (line.empty())
        break;
      if (line.starts_with("parent "))
        parents.emplace_back(line.substr(7));
      if (lf == std::string_view::npos)
        break;
      rest.remove_prefix(lf + 1);
    }
  }
  TRY(objects.Close());
  return all;
}

}  // namespace chronoset::gitrepo
