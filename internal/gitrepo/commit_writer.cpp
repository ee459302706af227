// Commit objects: each built here, named here, and stored by one `git index-pack` as a pack (or
// only named, for a dry run).
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/gitrepo/commit_writer.h"

#include "internal/gitrepo/name_index.h"
#include "internal/gitrepo/object_format.h"
#include "internal/gitrepo/objects.h"
#include "internal/gitrepo/sign.h"
#include "internal/platform/format.h"
#include "internal/platform/sys.h"

namespace chronoset::gitrepo {

using platform::Errorf;
using platform::Fail;
using platform::Result;

namespace {

// The pack is written to its file in pieces of this size.
constexpr std::size_t kFlush = 64 * 1024;
// The pack's header: "PACK", version 2, the object count, big-endian.
constexpr std::size_t kPackHeader = 12;
constexpr int kCommitType = 1;
// An index of version 2: magic and version, then 256 counts (the last is the object count),
// then the sorted names.
constexpr std::size_t kIndexNames = 8 + 256 * 4;

void putBigEndian(unsigned char* at, std::uint32_t value) {
  for (int i = 3; i >= 0; --i, value >>= 8)
    at[i] = static_cast<unsigned char>(value & 0xff);
}

std::uint32_t bigEndian(const unsigned char* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) |
         std::uint32_t{at[3]};
}

std::string packHeader(std::uint32_t objects) {
  std::string header = "PACK";
  unsigned char word[4];
  putBigEndian(word, 2);
  header.append(reinterpret_cast<const char*>(word), 4);
  putBigEndian(word, objects);
  header.append(reinterpret_cast<const char*>(word), 4);
  return header;
}

std::string hex(const unsigned char* digest, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(2 * size, '0');
  for (std::size_t i = 0; i < size; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 15];
  }
  return text;
}

// A file in the temporary directory that has no name from the moment it is made: whatever
// way this process ends, nothing of it is left.
Result<platform::UniqueFd> anonymousFile() {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  path += "/chronoset-pack-XXXXXX";
  platform::UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
  if (!fd.Valid())
    return Fail(platform::PathError("create", path, errno));
  if (::unlink(path.c_str()) != 0)
    return Fail(platform::PathError("remove", path, errno));
  return fd;
}

// The pack as it grows: each commit deflated whole (no deltas) after its type and size, the
// checksum kept running over every byte, the bytes written to the file a piece at a time.
// The deflate streams are stored, not compressed: git inflates every object of the pack before
// it stores it, and that, with the compression here, is most of a rewrite's time once git can no
// longer work alongside. Measured on 100,000 commits: 1.9 s for a full rewrite against 3.0 s
// at zlib's default level, for a pack of 46 MB against 33 MB, until git gc packs it again.
class Pack {
 public:
  Pack(platform::UniqueFd file, std::size_t hashSize)
      : file_(std::move(file)),
        md_(EVP_MD_fetch(nullptr, hashSize == 64 ? "SHA256" : "SHA1", nullptr)),
        ctx_(EVP_MD_CTX_new()) {
    ok_ = md_ != nullptr && ctx_ != nullptr && EVP_DigestInit_ex(ctx_, md_, nullptr) == 1 &&
          deflateInit(&zlib_, Z_NO_COMPRESSION) == Z_OK;
    zlibReady_ = ok_;
  }
  Pack(const Pack&) = delete;
  Pack& operator=(const Pack&) = delete;
  ~Pack() {
    if (zlibReady_)
      deflateEnd(&zlib_);
    EVP_MD_CTX_free(ctx_);
    EVP_MD_free(md_);
  }

  int Fd() const { return file_.Get(); }

  platform::Status Start(std::uint32_t objects) {
    if (!ok_)
      return Fail(platform::Error("pack: libcrypto or zlib failed"));
    declared_ = objects;
    buffer_ = packHeader(objects);
    return {};
  }

  platform::Status Add(std::string_view object) {
    // The type and the size, seven bits a byte after the first four, low bits first.
    std::size_t size = object.size();
    unsigned char byte = static_cast<unsigned char>((kCommitType << 4) | (size & 15));
    for (size >>= 4; size != 0; size >>= 7) {
      buffer_ += static_cast<char>(byte | 0x80);
      byte = static_cast<unsigned char>(size & 0x7f);
    }
    buffer_ += static_cast<char>(byte);
    if (deflateReset(&zlib_) != Z_OK)
      return Fail(platform::Error("pack: zlib failed"));
    const std::size_t at = buffer_.size();
    buffer_.resize(at + deflateBound(&zlib_, object.size()));
    zlib_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(object.data()));
    zlib_.avail_in = static_cast<uInt>(object.size());
    zlib_.next_out = reinterpret_cast<Bytef*>(buffer_.data() + at);
    zlib_.avail_out = static_cast<uInt>(buffer_.size() - at);
    if (deflate(&zlib_, Z_FINISH) != Z_STREAM_END)
      return Fail(platform::Error("pack: zlib failed"));
    buffer_.resize(buffer_.size() - zlib_.avail_out);
    ++objects_;
    if (buffer_.size() >= kFlush)
      return flush();
    return {};
  }

  // Ends the pack with its checksum and returns the checksum, the file back at its start.
  Result<std::string> Finish() {
    TRY(flush());
    if (objects_ != declared_)
      TRY(redeclare());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_, digest, &size) != 1)
      return Fail(platform::Error("pack: libcrypto failed"));
    TRY(platform::WriteAll(file_.Get(), std::string_view(reinterpret_cast<char*>(digest), size),
                           "pack"));
    if (::lseek(file_.Get(), 0, SEEK_SET) != 0)
      return Fail(platform::PathError("seek", "pack", errno));
    return hex(digest, size);
  }

  std::uint32_t Objects() const { return objects_; }

 private:
  platform::Status flush() {
    if (EVP_DigestUpdate(ctx_, buffer_.data(), buffer_.size()) != 1)
      return Fail(platform::Error("pack: libcrypto failed"));
    TRY(platform::WriteAll(file_.Get(), buffer_, "pack"));
    buffer_.clear();
    return {};
  }

  // The header said another count than was written (the writer was told none, or a wrong
  // one): the header is written again and the checksum made again from the file.
  platform::Status redeclare() {
    const std::string header = packHeader(objects_);
    if (::pwrite(file_.Get(), header.data(), header.size(), 0) !=
        static_cast<ssize_t>(header.size())) {
      return Fail(platform::PathError("write", "pack", errno));
    }
    if (EVP_DigestInit_ex(ctx_, md_, nullptr) != 1)
      return Fail(platform::Error("pack: libcrypto failed"));
    if (::lseek(file_.Get(), 0, SEEK_SET) != 0)
      return Fail(platform::PathError("seek", "pack", errno));
    std::string piece(kFlush, '\0');
    for (;;) {
      TRY_ASSIGN(const std::size_t got,
                 platform::ReadSome(file_.Get(), piece.data(), piece.size(), "pack"));
      if (got == 0)
        break;
      if (EVP_DigestUpdate(ctx_, piece.data(), got) != 1)
        return Fail(platform::Error("pack: libcrypto failed"));
    }
    declared_ = objects_;
    return {};
  }

  platform::UniqueFd file_;
  EVP_MD* md_;
  EVP_MD_CTX* ctx_;
  z_stream zlib_{};
  bool ok_ = false;
  bool zlibReady_ = false;
  std::uint32_t declared_ = 0;
  std::uint32_t objects_ = 0;
  std::string buffer_;
};

// The index git wrote beside the pack it stored, open for reading its names.
class PackIndex {
 public:
  static Result<PackIndex> Open(const std::string& path, std::size_t hashSize) {
    PackIndex index(platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), hashSize / 2);
    if (!index.fd_.Valid())
      return Fail(platform::PathError("open", path, errno));
    std::array<unsigned char, kIndexNames> head{};
    if (::pread(index.fd_.Get(), head.data(), head.size(), 0) !=
            static_cast<ssize_t>(head.size()) ||
        head[0] != 0xff || head[1] != 't' || head[2] != 'O' || head[3] != 'c' ||
        bigEndian(head.data() + 4) != 2) {
      return Fail(Errorf("%s: not a pack index of version 2", path));
    }
    index.count_ = bigEndian(head.data() + kIndexNames - 4);
    return index;
  }

  std::uint32_t Count() const { return count_; }

  // Hands visit each name in the index, in its order (sorted); stops at the first false.
  platform::Status Each(const std::function<bool(std::string_view)>& visit) const {
    constexpr std::size_t kNames = 4096;
    std::string raw(kNames * raw_, '\0');
    for (std::uint32_t from = 0; from < count_;) {
      const std::uint32_t n = std::min<std::uint32_t>(kNames, count_ - from);
      TRY(read(from, n, raw));
      for (std::uint32_t i = 0; i < n; ++i) {
        if (!visit(hex(reinterpret_cast<const unsigned char*>(raw.data()) + i * raw_, raw_)))
          return {};
      }
      from += n;
    }
    return {};
  }

  // Whether the index holds name: a binary search, a read a step.
  Result<bool> Holds(std::string_view name) const {
    std::string raw(raw_, '\0');
    std::uint32_t low = 0;
    std::uint32_t high = count_;
    while (low < high) {
      const std::uint32_t mid = low + (high - low) / 2;
      TRY(read(mid, 1, raw));
      const std::string at = hex(reinterpret_cast<const unsigned char*>(raw.data()), raw_);
      if (at == name)
        return true;
      if (at < name)
        low = mid + 1;
      else
        high = mid;
    }
    return false;
  }

 private:
  PackIndex(platform::UniqueFd fd, std::size_t raw) : fd_(std::move(fd)), raw_(raw) {}

  platform::Status read(std::uint32_t from, std::uint32_t n, std::string& raw) const {
    const std::size_t size = n * raw_;
    const auto at = static_cast<off_t>(kIndexNames + from * raw_);
    if (::pread(fd_.Get(), raw.data(), size, at) != static_cast<ssize_t>(size))
      return Fail(platform::Error("pack index: cut short"));
    return {};
  }

  platform::UniqueFd fd_;
  std::size_t raw_;  // bytes of a name
  std::uint32_t count_ = 0;
};

}  // namespace

struct CommitWriter::State {
  const Repo* repo;
  ObjectNamer namer;
  CommitLabel label;
  const Signer* signer = nullptr;
  std::optional<Pack> pack;  // with write
  bool closed = false;
  std::size_t commits = 0;  // handed over so far
  NameIndex written;        // the name of each commit written, in the order given

  State(const Repo& r, CommitLabel l)
      : repo(&r), namer(r.HashSize), label(std::move(l)), written(r.HashSize) {}

  // err, said of the commit-th commit handed over.
  platform::Error of(std::size_t commit, const platform::Error& err) const {
    return Errorf("rewrite commit %s: %w", label(commit), err);
  }
};

CommitWriter::CommitWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
CommitWriter::CommitWriter(CommitWriter&&) noexcept = default;
// Unclosed (an error on the way), the pack's file goes with its descriptor: nothing was stored.
CommitWriter::~CommitWriter() = default;

// Nothing here waits on git until Close, where git is let finish (see there): the stop is not
// needed.
Result<CommitWriter> CommitWriter::Start(std::stop_token, const Repo& repo, CommitLabel label,
                                         bool write, const Signer* signer) {
  auto state = std::make_unique<State>(repo, std::move(label));
  state->signer = signer;
  if (write) {
    TRY_ASSIGN(platform::UniqueFd file, anonymousFile());
    state->pack.emplace(std::move(file), repo.HashSize);
    TRY(state->pack->Start(0));
  }
  return CommitWriter(std::move(state));
}

void CommitWriter::Reserve(std::size_t commits) {
  State& s = *state_;
  if (!s.pack)
    return;
  s.written.Reserve(commits);
  // Only before the first commit: the header is the pack's first bytes.
  if (s.pack->Objects() == 0)
    (void)s.pack->Start(static_cast<std::uint32_t>(commits));
}

Result<std::string> CommitWriter::Write(const std::string& tree,
                                        const std::vector<std::string>& parents,
                                        const CommitMeta& meta) {
  State& s = *state_;
  auto object = CommitObject(tree, parents, meta, "", s.repo->HashSize);
  if (!object)
    return Fail(s.of(s.commits, object.error()));
  if (s.signer != nullptr) {
    auto signature = s.signer->Sign(*object);
    if (!signature)
      return Fail(Errorf("sign commit %s: %w", s.label(s.commits), signature.error()));
    *object = SignedCommit(*object, *signature, s.repo->HashSize);
  }
  auto named = s.namer.Name("commit", *object);
  if (!named)
    return Fail(s.of(s.commits, named.error()));
  if (s.pack) {
    if (platform::Status added = s.pack->Add(*object); !added)
      return Fail(s.of(s.commits, added.error()));
    s.written.Add(*named);
  }
  ++s.commits;
  return named;
}

platform::Status CommitWriter::Close() {
  State& s = *state_;
  if (s.closed || !s.pack || s.written.Size() == 0)
    return {};
  s.closed = true;
  const auto stored = [&](const platform::Error& err) {
    return Errorf("store %d new commits: %w", s.written.Size(), err);
  };
  TRY_ASSIGN(const std::string checksum, s.pack->Finish());
  // Without --strict git checks each object's form and nothing it points to: no tree, no
  // parent is read, and none is fetched from a promisor remote. A stop asked for meanwhile does
  // not kill git, which would leave its temporary pack: the pack is whole, git is let store it.
  auto answer = s.repo->runReading({}, {"index-pack", "--stdin"}, s.pack->Fd());
  if (!answer)
    return Fail(stored(answer.error()));
  if (*answer != "pack\t" + checksum + "\n") {
    return Fail(
        stored(Errorf("git index-pack: unexpected output %q for the pack %s", *answer, checksum)));
  }
  // git named every object itself: each name in its index must be one made here, and as many.
  // Equal objects get equal names, so no name made here can be missing then.
  const std::string path = s.repo->ObjectsDir + "/pack/pack-" + checksum + ".idx";
  auto index = PackIndex::Open(path, s.repo->HashSize);
  if (!index)
    return Fail(stored(Errorf("git index-pack: %w", index.error())));
  bool same = index->Count() == s.written.Size();
  TRY(index->Each([&](std::string_view name) {
    same = same && s.written.Find(name) != NameIndex::kAbsent;
    return same;
  }));
  if (same)
    return {};
  for (std::size_t i = 0; i < s.written.Size(); ++i) {
    TRY_ASSIGN(const bool held, index->Holds(s.written[i]));
    if (!held) {
      return Fail(s.of(
          i, Errorf("git index-pack: stored no object %s in the pack %s", s.written[i], checksum)));
    }
  }
  return Fail(
      stored(Errorf("git index-pack: stored %d objects in the pack %s", index->Count(), checksum)));
}

}  // namespace chronoset::gitrepo
