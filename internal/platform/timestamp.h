// A point in time to the nanosecond together with the UTC offset it was written in. Comparing
// two timestamps compares instants; formatting uses the timestamp's own offset.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace chronoset::platform {

struct Timestamp {
  std::int64_t Seconds = 0;  // since 1970-01-01T00:00:00Z, negative before
  std::int32_t Nanos = 0;    // 0..999999999, always added to Seconds
  std::int32_t Offset = 0;   // seconds east of UTC

  // Same instant, whatever the offsets.
  bool SameInstant(const Timestamp& other) const {
    return Seconds == other.Seconds && Nanos == other.Nanos;
  }
  // An earlier instant, whatever the offsets.
  bool Before(const Timestamp& other) const {
    return Seconds < other.Seconds || (Seconds == other.Seconds && Nanos < other.Nanos);
  }
};

// Parses YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm) with nothing before or after. Errors
// read "parsing time \"TEXT\": what failed".
Result<Timestamp> ParseRFC3339(std::string_view text);

// YYYY-MM-DDThh:mm:ss in the timestamp's own offset, then "Z" for a zero offset or +hh:mm/-hh:mm;
// any fraction of a second is truncated.
std::string FormatRFC3339(const Timestamp& t);
// The same text appended to out, for a writer that formats many timestamps into one buffer.
void AppendRFC3339(std::string& out, const Timestamp& t);

}  // namespace chronoset::platform
