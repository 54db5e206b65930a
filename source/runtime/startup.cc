#include "runtime/startup.h"

#include <cstdio>
#include <cstring>

#include "runtime/build_info.h"
#include "runtime/log.h"

namespace {

void printBanner() {
  printf("Korvanix %s | Build time: %s %s | Build %s\n", "Tandrel", kBuildDate, kBuildTime,
         kBuildRevision);
}

}  // namespace

int runProcess(int argc, char** argv) {
  // Lines reach a pipe or file as they are written, not at exit.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  printBanner();
  if (argc > 1 && std::strcmp(argv[1], "version") == 0) return 0;
  return 0;
}
