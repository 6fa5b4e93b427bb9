// Running a helper program and taking its standard output, without a shell.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "common/error.h"

namespace vorlix::monitoring {

struct CaptureLimits {
  size_t max_output = 64 * 1024;              // the rest is not read; the child gets EPIPE
  std::chrono::milliseconds deadline{10000};  // then the child is killed
  bool combine_stderr = false;                // standard error joins the output
};

// Runs `argv[0]` found through PATH with the given arguments, standard input
// and standard error on /dev/null (standard error into the output with
// `combine_stderr`) and `extra_env` added to the environment
// (each "NAME=value" replaces NAME). Returns the output when the program
// exited with status 0.
Result<std::string> runCaptured(const std::vector<std::string>& argv,
                                const std::vector<std::string>& extra_env = {},
                                const CaptureLimits& limits = {});

}  // namespace vorlix::monitoring
