#include "internal/platform/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

namespace chronoset::platform {
namespace {

using std::chrono::milliseconds;

// A progress line on a pretend terminal whose clock only moves when the test moves it.
struct Fixture {
  Progress::TimePoint now{};
  int clockReads = 0;
  std::string out;

  Progress Make(std::uint64_t total, bool onTerminal = true) {
    return Progress(
        "Reading commits", total, onTerminal,
        [this] {
          ++clockReads;
          return now;
        },
        [this](std::string_view bytes) { out += bytes; });
  }
  // What was written since the last call.
  std::string Take() { return std::exchange(out, {}); }
};

TEST(PlatformProgressTest, DelayedThenThrottledThenDone) {
  Fixture f;
  {
    Progress p = f.Make(1000);
    const struct {
      int ms;
      std::uint64_t done;
      std::string written;
    } steps[] = {
        {0, 1, ""},
        {999, 10, ""},  // not yet a second
        {1000, 11, "Reading commits:   1% (11/1000)\r"},
        {1050, 12, ""},  // throttled
        {1099, 13, ""},
        {1100, 14, "Reading commits:   1% (14/1000)\r"},
        {1300, 14, ""},  // nothing new to show
        {1301, 450, "Reading commits:  45% (450/1000)\r"},
        // A shorter line blanks out the end of the longer one under it.
        {1401, 5, "Reading commits:   0% (5/1000)  \r"},
        {1501, 1000, "Reading commits: 100% (1000/1000)\r"},
    };
    for (const auto& s : steps) {
      f.now = Progress::TimePoint(milliseconds(s.ms));
      p.Update(s.done);
      EXPECT_EQ(f.Take(), s.written) << "at " << s.ms << " ms, " << s.done << " done";
    }
    p.Done();
    EXPECT_EQ(f.Take(), "Reading commits: 100% (1000/1000), done.\n");
    // Finished means finished: no second final line, no redraw, nothing from the destructor.
    f.now += milliseconds(5000);
    p.Update(7);
    p.Done();
  }
  EXPECT_EQ(f.Take(), "");
}

TEST(PlatformProgressTest, CountsInGitsShape) {
  const struct {
    std::uint64_t done, total;
    std::string line;
  } cases[] = {
      {0, 81966, "Reading commits:   0% (0/81966)\r"},
      {36812, 81966, "Reading commits:  44% (36812/81966)\r"},
      {81966, 81966, "Reading commits: 100% (81966/81966)\r"},
      {7, 0, "Reading commits: 7\r"},  // no total: the count alone
  };
  for (const auto& c : cases) {
    Fixture f;
    Progress p = f.Make(c.total);
    f.now += milliseconds(1000);
    p.Update(c.done);
    EXPECT_EQ(f.Take(), c.line);
    p.Done();
    f.Take();
  }
}

TEST(PlatformProgressTest, ShortWorkWritesNothing) {
  Fixture f;
  {
    Progress p = f.Make(3);
    for (int i = 1; i <= 3; ++i) {
      f.now += milliseconds(300);
      p.Update(i);
    }
    p.Done();
  }
  {
    // Ended by an error before a second passed.
    Progress p = f.Make(3);
    f.now += milliseconds(999);
    p.Update(1);
  }
  // Long work whose every update came early: there is no line to finish.
  {
    Progress p = f.Make(3);
    p.Update(3);
    f.now += milliseconds(5000);
    p.Done();
  }
  EXPECT_EQ(f.out, "");
}

TEST(PlatformProgressTest, NotATerminalNeverLooksAtTheClock) {
  Fixture f;
  {
    Progress p = f.Make(100, /*onTerminal=*/false);
    for (int i = 1; i <= 100; ++i) {
      f.now += milliseconds(500);
      p.Update(i);
    }
    p.Done();
  }
  {
    Progress p = f.Make(100, false);
    f.now += milliseconds(5000);
    p.Update(50);
  }
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.clockReads, 0);
}

TEST(PlatformProgressTest, LineLeftDrawnIsEndedWithTheLatestCount) {
  Fixture f;
  {
    Progress p = f.Make(200);
    f.now += milliseconds(1200);
    p.Update(5);
    EXPECT_EQ(f.Take(), "Reading commits:   2% (5/200)\r");
    f.now += milliseconds(10);
    p.Update(6);  // throttled, so not on the screen yet
    EXPECT_EQ(f.Take(), "");
    // An early return leaves without Done.
  }
  EXPECT_EQ(f.Take(), "Reading commits:   3% (6/200)\n");
}

}  // namespace
}  // namespace chronoset::platform
