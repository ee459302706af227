// Parses arbitrary text as an RFC 3339 timestamp. Whatever parses must survive formatting and
// parsing again: the same instant cut to whole seconds, the same offset, the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/platform/format.h"
#include "internal/platform/timestamp.h"

namespace {

using chronoset::platform::Timestamp;

// Text that fails to parse only has the start of its error message checked, and the run ends
// there. Text that parses goes through format, parse and format again, and each later result is
// compared with an earlier one, so no expected value has to be computed here. Mismatches are
// printed with show and end in an abort.
std::string show(const Timestamp& t) {
  return std::to_string(t.Seconds) + "." + std::to_string(t.Nanos) + "/" + std::to_string(t.Offset);
}

[[noreturn]] void fail(std::string_view input, const std::string& what) {
  std::fprintf(stderr, "rfc3339: input %s: %s\n", chronoset::platform::Quote(input).c_str(),
               what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto first = chronoset::platform::ParseRFC3339(input);
  if (!first) {
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test.
    if (first.error().Message().rfind("parsing time ", 0) != 0)
      fail(input, "error does not begin with \"parsing time \": " + first.error().Message());
    return 0;
  }
  // Checked here because the round trip drops the fraction and would not reveal a bad one.
  if (first->Nanos < 0 || first->Nanos > 999999999)
    fail(input, "nanoseconds out of range: " + show(*first));

  const std::string text = chronoset::platform::FormatRFC3339(*first);
  auto second = chronoset::platform::ParseRFC3339(text);
  if (!second)
    fail(input, "formatted as \"" + text + "\", which does not parse: " + second.error().Message());
  // Offset is compared separately, since the same instant written in another zone has equal
  // Seconds. A first result of 10 seconds and 500000000 nanoseconds must come back as 10 and 0.
  if (second->Seconds != first->Seconds || second->Nanos != 0 || second->Offset != first->Offset)
    fail(input, "parsed " + show(*first) + ", formatted \"" + text + "\", parsed " + show(*second));
  const std::string again = chronoset::platform::FormatRFC3339(*second);
  if (again != text)
    fail(input, "formatted \"" + text + "\", then \"" + again + "\"");
  return 0;
}
