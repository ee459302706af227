#include "internal/gitrepo/mailmap.h"

#include <algorithm>

namespace chronoset::gitrepo {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// git compares mailmap names and emails with strcasecmp: ASCII letters only.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct NameAndEmail {
  std::optional<std::string> name;  // none where only white space comes before "<"
  std::string email;
  std::string_view rest;  // what follows the ">"
};

// One "Name <email>" from the start of text, as git's mailmap reader takes it: the name is what
// comes before the first "<", without white space around it; the email runs to the next ">". An
// empty email is taken only where allowEmpty says so.
std::optional<NameAndEmail> nameAndEmail(std::string_view text, bool allowEmpty) {
  const std::size_t left = text.find('<');
  if (left == std::string_view::npos)
    return std::nullopt;
  const std::size_t right = text.find('>', left + 1);
  if (right == std::string_view::npos || (!allowEmpty && right == left + 1))
    return std::nullopt;
  std::string_view name = text.substr(0, left);
  while (!name.empty() && isSpace(name.front()))
    name.remove_prefix(1);
  while (!name.empty() && isSpace(name.back()))
    name.remove_suffix(1);
  NameAndEmail found{.name = std::nullopt,
                     .email = std::string(text.substr(left + 1, right - left - 1)),
                     .rest = text.substr(right + 1)};
  if (!name.empty())
    found.name = std::string(name);
  return found;
}

}  // namespace

Mailmap Mailmap::Parse(std::string_view text) {
  Mailmap map;
  for (std::size_t number = 1; !text.empty(); ++number) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.starts_with('#'))
      continue;
    std::optional<NameAndEmail> first = nameAndEmail(line, false);
    if (!first)
      continue;
    std::optional<NameAndEmail> second;
    if (!first->rest.empty())
      second = nameAndEmail(first->rest, true);
    if (!second) {
      // "Proper Name <commit@email>": the email given is the commit's.
      map.add(std::move(first->name), std::nullopt, std::nullopt, std::move(first->email), number);
    } else {
      map.add(std::move(first->name), std::move(first->email), std::move(second->name),
              std::move(second->email), number);
    }
  }
  return map;
}

void Mailmap::add(std::optional<std::string> name, std::optional<std::string> email,
                  std::optional<std::string> commitName, std::string commitEmail,
                  std::size_t line) {
  ByEmail& slot = byEmail_[lower(commitEmail)];
  if (!commitName) {
    // Entries for the email alone add up, field by field, as in git.
    if (!slot.simple) {
      slot.simple = entries_.size();
      entries_.push_back({});
    }
    Entry& entry = entries_[*slot.simple];
    if (name)
      entry.Name = std::move(name);
    if (email)
      entry.Email = std::move(email);
    entry.Line = line;
    return;
  }
  // One for a commit name replaces an earlier one for the same name and email.
  slot.byName[lower(*commitName)] = entries_.size();
  entries_.push_back({.Name = std::move(name), .Email = std::move(email), .Line = line});
}

std::optional<Mailmap::Match> Mailmap::Map(const Identity& identity) {
  const auto slot = byEmail_.find(lower(identity.Email));
  if (slot == byEmail_.end())
    return std::nullopt;
  std::optional<std::size_t> at = slot->second.simple;
  if (const auto named = slot->second.byName.find(lower(identity.Name));
      named != slot->second.byName.end()) {
    at = named->second;
  }
  if (!at)
    return std::nullopt;
  Entry& entry = entries_[*at];
  if (!entry.Name && !entry.Email)
    return std::nullopt;
  entry.used = true;
  return Match{{entry.Name.value_or(identity.Name), entry.Email.value_or(identity.Email)},
               entry.Line};
}

std::size_t Mailmap::Used() const {
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.used; }));
}

}  // namespace chronoset::gitrepo
