#include "internal/platform/progress.h"

#include <unistd.h>

#include <utility>

#include "internal/platform/format.h"
#include "internal/platform/sys.h"

namespace chronoset::platform {
namespace {

// Short work stays silent; long work shows life without flooding a slow terminal.
constexpr std::chrono::milliseconds kDelay{1000};
constexpr std::chrono::milliseconds kInterval{100};

void writeStderr(std::string_view bytes) {
  // A progress line that cannot be written is no reason to stop the work.
  (void)WriteAll(STDERR_FILENO, bytes, "/dev/stderr");
}

// A job sent to the background keeps its terminal but must not draw over the shell's prompt.
bool inForeground() {
  const pid_t group = ::tcgetpgrp(STDERR_FILENO);
  return group < 0 || group == ::getpgrp();
}

}  // namespace

bool StderrIsTerminal() {
  static const bool terminal = ::isatty(STDERR_FILENO) == 1;
  return terminal;
}

Progress::Progress(std::string title, std::uint64_t total)
    : Progress(std::move(title), total, StderrIsTerminal(), std::chrono::steady_clock::now,
               writeStderr) {
  checkForeground_ = enabled_;
}

Progress::Progress(std::string title, std::uint64_t total, bool onTerminal, Clock clock, Sink sink)
    : title_(std::move(title)),
      total_(total),
      enabled_(onTerminal),
      checkForeground_(false),
      clock_(std::move(clock)),
      sink_(std::move(sink)) {
  if (enabled_)
    start_ = clock_();
}

Progress::~Progress() {
  if (drawn_ && !finished_)
    draw("\n");
}

void Progress::Update(std::uint64_t done) {
  if (!enabled_ || finished_)
    return;
  done_ = done;
  const TimePoint now = clock_();
  if (!drawn_ ? now - start_ < kDelay : now - lastDraw_ < kInterval || done == drawnDone_)
    return;
  if (checkForeground_ && !inForeground())
    return;
  lastDraw_ = now;
  draw("\r");
}

void Progress::Done() {
  if (finished_)
    return;
  finished_ = true;
  if (drawn_)
    draw(", done.\n");
}

void Progress::draw(std::string_view end) {
  // git's shape: the percentage right-aligned in three columns, then the counts.
  std::string line =
      total_ == 0 ? Sprintf("%s: %d", title_, done_)
                  : Sprintf("%s: %3d%% (%d/%d)", title_, done_ * 100 / total_, done_, total_);
  // The cursor sits at the start of the previous line: blank out whatever of it is longer.
  const std::size_t length = line.size();
  if (length < lastLength_)
    line.append(lastLength_ - length, ' ');
  lastLength_ = length;
  line += end;
  sink_(line);
  drawn_ = true;
  drawnDone_ = done_;
}

}  // namespace chronoset::platform
