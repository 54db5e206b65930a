// Feeds arbitrary bytes to the decoder of a spooled CDR batch, as a damaged
// spool file would present them. A payload it accepts must encode back to
// exactly the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cdr/cdr_spool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t batchId = 0;
  std::vector<CDRRecord> batch;
  if (!decodeSpoolBatch(data, size, batchId, batch)) return 0;
  const std::string again = encodeSpoolBatch(batchId, batch);
  if (again.size() != size || std::memcmp(again.data(), data, size) != 0) std::abort();
  return 0;
}
