// The entry point; the commands, their options and the dispatcher are in commands.cpp.
#include <string>
#include <vector>

#include "cmd/api/commands.h"

int main(int argc, char** argv) {
  return chronoset::api::Dispatch(std::vector<std::string>(argv, argv + argc));
}
