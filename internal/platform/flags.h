// The command-line option parser of export and apply. Its messages, its usage listing and the
// exit statuses the caller gives them are part of the program's interface:
//   * options are read left to right; parsing stops at the first argument that does not begin
//     with "-", at a lone "-", or at "--" (which is consumed);
//   * "-name" and "--name" are the same; a value follows "=" or, for a text option, is the next
//     argument whatever it is; a boolean without "=" is true;
//   * an option given twice takes its last value;
//   * an undefined -h / -help is a help request: the listing, status 0;
//   * any other fault: one message line, then the listing, status 2;
//   * a command that takes no words refuses what is left after the options (RefuseRest), as a
//     fault.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace chronoset::platform {

class FlagSet {
 public:
  enum class Outcome { Ok, Help, Fault };
  using Sink = std::function<void(std::string_view)>;

  // Messages and the usage listing go to output; the default writes to standard error.
  explicit FlagSet(std::string name, Sink output = {});

  // Defines an option; *target receives the default now and the parsed value later. The target
  // must outlive the FlagSet.
  void String(std::string* target, std::string name, std::string defaultValue, std::string help);
  void Bool(bool* target, std::string name, bool defaultValue, std::string help);

  // Parses args (the command's arguments, without the command word). On Help and Fault the
  // listing (after the fault's message line) has already been written; the caller ends the
  // process with status 0 or 2.
  Outcome Parse(const std::vector<std::string>& args);

  // The arguments after the stopping point.
  const std::vector<std::string>& Rest() const { return rest_; }
  // For a command that takes no words: Ok when Parse left nothing over, otherwise a fault that
  // names the first word left, 'unexpected argument "tags"', with " (did you mean -tags?)" when
  // the word, up to any "=", is an option's name; then the listing.
  Outcome RefuseRest();

  // The usage listing: "Usage of NAME:\n" and one entry per option, sorted by name.
  std::string Usage() const;
  void PrintUsage() const;

 private:
  struct Option {
    std::string name;
    std::string help;
    std::string defaultText;  // as shown in the listing; empty for "" and false
    std::string* text = nullptr;
    bool* boolean = nullptr;
  };

  Outcome fault(std::string_view message);

  std::string name_;
  Sink output_;
  std::vector<Option> options_;
  std::vector<std::string> rest_;
};

// Exit status for a parse outcome that ends the process: 0 for Help, 2 for Fault.
int ExitStatus(FlagSet::Outcome outcome);

}  // namespace chronoset::platform
