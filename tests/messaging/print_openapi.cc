// Writes the messaging listener's OpenAPI document to standard output, so
// that the node tests check the document of this build without starting a
// daemon, and a customer's tooling can take it from a build tree.
#include <cstdio>

#include "messaging/openapi.h"

int main() {
  const std::string& document = messaging::openApiDocument();
  return std::fwrite(document.data(), 1, document.size(), stdout) == document.size() && std::fflush(stdout) == 0
             ? 0
             : 1;
}
