// Helpers shared by the configuration tests: reading back application.log.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace configtest {

// The application.log lines of one level, each cut to what follows the level
// ("Component::function message").
inline std::vector<std::string> logLines(const std::string& level) {
  std::vector<std::string> out;
  std::istringstream in(testsupport::readFile("application.log"));
  std::string line;
  const std::string marker = " " + level + " ";
  while (std::getline(in, line)) {
    auto pos = line.find(marker);
    if (pos != std::string::npos) out.push_back(line.substr(pos + marker.size()));
  }
  return out;
}

inline std::vector<std::string> warnings() { return logLines("WARNING"); }

}  // namespace configtest
