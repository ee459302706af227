// Raw objects through two long-lived git processes: a reader (`git cat-file --batch-command`) that
// answers one object at a time, so that a tag of a tag can be followed as it is read, and a
// writer (`git hash-object --stdin-paths`) that stores objects of exactly the bytes given.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/gitrepo/repo.h"
#include "internal/platform/error.h"

namespace chronoset::gitrepo {

// One object as git stores it.
struct RawObject {
  std::string Type;  // commit, tag, tree or blob
  std::string Bytes;
  std::string Name = {};  // its full name, as git answers it
};

// Names objects as git does, in this process: the SHA-1 or SHA-256 (by the repository's hash
// size) of "<type> <size>", a NUL and the content, in lower-case hexadecimal.
class ObjectNamer {
 public:
  explicit ObjectNamer(std::size_t hashSize);
  ObjectNamer(ObjectNamer&&) noexcept;
  ~ObjectNamer();

  platform::Result<std::string> Name(std::string_view type, std::string_view content);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Reads objects by name through one `git cat-file --batch-command`, started when first asked.
class ObjectReader {
 public:
  explicit ObjectReader(const Repo& repo, std::stop_token stop = {});
  ObjectReader(ObjectReader&&) noexcept;
  ~ObjectReader();

  // An error names the object: "git cat-file: <name> missing" when there is none.
  platform::Result<RawObject> Read(const std::string& name);
  // The objects named, in that order, asked for all at once.
  platform::Result<std::vector<RawObject>> ReadMany(const std::vector<std::string>& names);
  // Each object named, in that order, handed to visit with its index as it arrives: asked for a
  // window at a time, so that git never waits for a question and at most a window of objects is
  // held. An error of visit stops the reading and is returned unchanged.
  platform::Status Stream(std::size_t count,
                          const std::function<std::string_view(std::size_t)>& name,
                          const std::function<platform::Status(std::size_t, RawObject&)>& visit);
  // The full name of the object that each name (a full or abbreviated object name) stands for to
  // git, in that order, asked for all at once; empty where git finds no such object or more than
  // one ("missing", "ambiguous").
  platform::Result<std::vector<std::string>> Resolve(const std::vector<std::string>& names);
  // Starts git now, not at the first question.
  platform::Status Open();
  // Ends git's input and waits for it; reports how it ended.
  platform::Status Close();

 private:
  struct State;
  // With absentAnswers, git's answer for a name it finds no single object for is an object
  // without a type; otherwise it is an error.
  static platform::Result<RawObject> readOne(platform::CoProcess& git, bool absentAnswers);
  platform::Status stream(std::size_t count,
                          const std::function<std::string_view(std::size_t)>& name,
                          const std::function<platform::Status(std::size_t, RawObject&)>& visit,
                          bool absentAnswers);
  std::unique_ptr<State> state_;
};

// Stores (or, with write false, only hashes) objects of one type, each of exactly the bytes
// given, through one `git hash-object --stdin-paths` handed the files of one temporary directory,
// which is removed on every way out. git checks the form of each object as it would for `git mktag`
// or `git commit-tree` input, and writes nothing else: the bytes stored are the bytes given.
class ObjectWriter {
 public:
  static platform::Result<ObjectWriter> Start(std::stop_token stop, const Repo& repo,
                                              std::string_view type, bool write = true);
  ObjectWriter(ObjectWriter&&) noexcept;
  ~ObjectWriter();

  // The object's name. Errors read "git hash-object: ...".
  platform::Result<std::string> Write(std::string_view object);
  // The names of the objects, in that order, handed over all at once.
  platform::Result<std::vector<std::string>> WriteMany(const std::vector<std::string>& objects);
  // Removes the file, ends git's input and waits for it.
  platform::Status Close();

 private:
  struct State;
  explicit ObjectWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Every tag object on the way from the named tag objects to what they finally name, by name,
// read a level at a time through objects: all the tags named, then all the tags those name, and
// so on. A name that is no tag object is an error.
platform::Result<std::unordered_map<std::string, RawObject>> ReadTagChains(
    ObjectReader& objects, std::vector<std::string> tags);

// The parents each commit object itself names, read raw through one `git cat-file --batch`. In
// a shallow clone `git log` lists none for the oldest commits although their objects name some.
platform::Result<std::vector<std::vector<std::string>>> ObjectParents(
    const Repo& repo, std::stop_token stop, const std::vector<std::string>& hashes);
// Whether each commit object carries a signature (a gpgsig header), read as ObjectParents reads.
platform::Result<std::vector<bool>> SignedCommits(const Repo& repo, std::stop_token stop,
                                                  const std::vector<std::string>& hashes);

}  // namespace chronoset::gitrepo
