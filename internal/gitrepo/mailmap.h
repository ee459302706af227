// git's mailmap (gitmailmap(5)), read and matched as git reads and matches it: which proper name
// and email an identity found in a commit or tag stands for. Nothing here runs git.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gitrepo/object_format.h"

namespace chronoset::gitrepo {

class Mailmap {
 public:
  // The entries of a mailmap file's text, in the four forms
  //   Proper Name <commit@email>
  //   <proper@email> <commit@email>
  //   Proper Name <proper@email> <commit@email>
  //   Proper Name <proper@email> Commit Name <commit@email>
  // a line that starts with "#" a comment, a line git cannot read skipped as git skips it. Of two
  // entries for the same identity the later wins, as in git.
  static Mailmap Parse(std::string_view text);

  // The identity that identity stands for, where an entry matches it: emails, and names where an
  // entry gives one, match without regard to ASCII case, and an entry that gives the commit name
  // wins over one that gives only the email. The entry that matched is counted as used.
  struct Match {
    Identity To;
    std::size_t Line;  // of the entry, the last of those that add up to it
  };
  std::optional<Match> Map(const Identity& identity);

  // How many entries the text held, and how many of them Map matched.
  std::size_t Entries() const { return entries_.size(); }
  std::size_t Used() const;

 private:
  struct Entry {
    std::optional<std::string> Name;   // the proper name, if the entry gives one
    std::optional<std::string> Email;  // the proper email, if the entry gives one
    std::size_t Line = 0;
    bool used = false;
  };
  // By commit email: the entry for the email alone, and those for a commit name with it.
  struct ByEmail {
    std::optional<std::size_t> simple;
    std::map<std::string, std::size_t> byName;  // by the name in lower case
  };

  void add(std::optional<std::string> name, std::optional<std::string> email,
           std::optional<std::string> commitName, std::string commitEmail, std::size_t line);

  std::vector<Entry> entries_;
  std::map<std::string, ByEmail> byEmail_;  // by the email in lower case
};

}  // namespace chronoset::gitrepo
