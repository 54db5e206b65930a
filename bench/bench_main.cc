/*
 * Hands the first argument to the registered mode of that name with the remaining arguments; no
 * argument prints the modes and exits 2, --help prints them and exits 0.
 */
#include <cstdio>
#include <cstring>

#include "bench.h"

namespace {

// A function-local static, so it exists whenever another file's static registration first reaches
// it.
std::vector<BenchMode>& modes() {
  static std::vector<BenchMode> all;
  return all;
}

void usage() {
  std::printf("usage: tandrel-bench MODE [options]\nmodes:\n");
  for (const auto& m : modes()) std::printf("  %-14s %s\n", m.name, m.summary);
  std::printf("Run 'tandrel-bench MODE --help' for the options of a mode.\n");
}

}  // namespace

BenchRegistration::BenchRegistration(const BenchMode& mode) { modes().push_back(mode); }

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
    usage();
    return argc < 2 ? 2 : 0;
  }
  for (const auto& m : modes()) {
    if (std::strcmp(argv[1], m.name) == 0) {
      std::vector<std::string> args(argv + 2, argv + argc);
      return m.run(args);
    }
  }
  std::fprintf(stderr, "unknown mode: %s\n", argv[1]);
  usage();
  return 2;
}
