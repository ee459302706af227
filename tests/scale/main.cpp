/*
 * Runs the scale tests, or one measured chronoset process.
 */
#include <gmock/gmock.h>

#include <cstring>

#include "tests/scale/measure.h"

int main(int argc, char** argv) {
  // Precedes InitGoogleMock, which strips flags it recognises from argv.
  if (argc > 1 && std::strcmp(argv[1], "--measure") == 0)
    return chronoset::e2e::MeasureMain(argc, argv);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
