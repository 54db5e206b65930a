// Feeds arbitrary bytes to the "msgtrack" decoder as the tracker's loader
// sees them at start-up. Every record handed out must lie inside the input and
// within the length bound, and encoding the records again must give back
// exactly the bytes they were decoded from.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "upstream/msgtrack_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* begin = reinterpret_cast<const char*>(data);
  std::string again;
  if (size >= kMsgTrackCountLength) again.assign(begin, kMsgTrackCountLength);
  MsgTrackImage image = decodeMsgTrackImage(data, size, [&](const MsgTrackRecord& r) {
    if (r.messageId.size() > kMsgTrackMaxFieldLength || r.esmeSystemID.size() > kMsgTrackMaxFieldLength)
      std::abort();
    if (r.messageId.data() < begin || r.messageId.data() + r.messageId.size() > begin + size) std::abort();
    if (r.esmeSystemID.data() < begin || r.esmeSystemID.data() + r.esmeSystemID.size() > begin + size)
      std::abort();
    encodeMsgTrackRecord(again, r.targetKey, r.messageId, r.esmeSystemID);
  });
  if (image.recordsRead > image.count) std::abort();
  if (image.complete != (size >= kMsgTrackCountLength && image.recordsRead == image.count)) std::abort();
  if (again.size() > size || std::memcmp(again.data(), data, again.size()) != 0) std::abort();

  // The single-record decoder must ask for more on every proper prefix of a
  // record it accepts whole.
  MsgTrackRecord first;
  size_t consumed = 0;
  if (size > kMsgTrackCountLength &&
      decodeMsgTrackRecord(data + kMsgTrackCountLength, size - kMsgTrackCountLength, first, consumed) ==
          MsgTrackDecode::Ok) {
    if (consumed < kMsgTrackMinRecordLength || consumed > size - kMsgTrackCountLength) std::abort();
    for (size_t cut = 0; cut < consumed; cut += 1 + cut / 8) {
      MsgTrackRecord part;
      size_t partConsumed = 0;
      if (decodeMsgTrackRecord(data + kMsgTrackCountLength, cut, part, partConsumed) != MsgTrackDecode::NeedMore)
        std::abort();
    }
  }
  return 0;
}
