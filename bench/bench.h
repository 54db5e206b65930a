// tandrel-bench: one executable, one mode per measurement. Each mode file
// registers itself with a static BenchRegistration.
#pragma once

#include <string>
#include <vector>

struct BenchMode {
  const char* name;
  const char* summary;
  // Receives the arguments after the mode name; returns the exit status.
  int (*run)(const std::vector<std::string>& args);
};

struct BenchRegistration {
  explicit BenchRegistration(const BenchMode& mode);
};
