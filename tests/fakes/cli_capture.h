// Runs the command line in this process with its standard output and error
// captured, for tests of what an operator sees.
#pragma once

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/run.h"

namespace meshkeep::testing {

struct CliOutput {
  int code;
  std::string out;
  std::string err;
};

inline CliOutput RunCliCaptured(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::ostringstream out, err;
  auto* old_out = std::cout.rdbuf(out.rdbuf());
  auto* old_err = std::cerr.rdbuf(err.rdbuf());
  const int code = cli::Run(static_cast<int>(words.size()), argv.data());
  std::cout.rdbuf(old_out);
  std::cerr.rdbuf(old_err);
  return {code, out.str(), err.str()};
}

}  // namespace meshkeep::testing
