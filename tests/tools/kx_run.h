// Runs the kx command (KX_TOOL, set by the test's build) with the given arguments and keeps
// what it printed and how it ended.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

struct KxRun {
  int exit_code = -1;
  std::string output;  // stdout and stderr together
};

inline KxRun Kx(const std::string& arguments) {
  KxRun run;
  std::string command = std::string(KX_TOOL) + " " + arguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> chunk;
  size_t got = 0;
  while ((got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
    run.output.append(chunk.data(), got);
  int status = ::pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}
