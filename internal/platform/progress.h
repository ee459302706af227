// A progress line on standard error for long work, in git's style:
//   Reading commits:  44% (36812/81966)\r
//   Reading commits: 100% (81966/81966), done.\n
// It is drawn only when standard error is a terminal, only once the work has lasted more than a
// second, and redrawn in place at most ten times a second; the percentage is rounded down, as
// git does. Nothing runs in the background: the clock is looked at in Update, which the caller
// calls between steps of its work.
//
//   platform::Progress progress("Reading commits", hashes.size());
//   for (std::size_t i = 0; i < hashes.size(); ++i) {
//     TRY(step(hashes[i]));  // an early return ends a drawn line; see ~Progress
//     progress.Update(i + 1);
//   }
//   progress.Done();  // before any log line
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace chronoset::platform {

// Whether standard error is a terminal, decided at the first call and kept for the process.
bool StderrIsTerminal();

class Progress {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;
  using Sink = std::function<void(std::string_view)>;

  // Draws on standard error when it is a terminal; otherwise every call does nothing.
  Progress(std::string title, std::uint64_t total);
  // For tests: onTerminal stands for the terminal check, clock for the steady clock and sink
  // receives each write that would go to standard error.
  Progress(std::string title, std::uint64_t total, bool onTerminal, Clock clock, Sink sink);

  // A line left drawn without Done is redrawn with the latest count and ended with a line feed,
  // so that an error logged next starts on a line of its own.
  ~Progress();

  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // done of total are finished. Costs one clock read when drawing is possible, nothing otherwise.
  void Update(std::uint64_t done);
  // Ends the line with ", done." if anything was drawn; writes nothing otherwise. Later calls,
  // and Update after it, do nothing.
  void Done();

 private:
  void draw(std::string_view end);

  std::string title_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  std::uint64_t drawnDone_ = 0;
  bool enabled_;
  bool checkForeground_;
  bool drawn_ = false;
  bool finished_ = false;
  std::size_t lastLength_ = 0;
  Clock clock_;
  Sink sink_;
  TimePoint start_;
  TimePoint lastDraw_;
};

}  // namespace chronoset::platform
