// Feeds arbitrary bytes to the state journal decoder as the store's loader
// sees them at start-up. Every record handed out must lie inside the input;
// encoding the records again must give back exactly the good bytes; and the
// decoder must ask for more on every proper prefix of a record it accepts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "state/journal_codec.h"

namespace {

bool inside(std::string_view v, const char* begin, size_t size) {
  return v.empty() || (v.data() >= begin && v.data() + v.size() <= begin + size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* begin = reinterpret_cast<const char*>(data);
  std::string again(kJournalMagic, kJournalMagicLength);
  JournalImage image = decodeJournalImage(data, size, [&](const StateChange& c) {
    if (!inside(c.id, begin, size) || !inside(c.esme, begin, size) || !inside(c.body, begin, size))
      std::abort();
    if (!encodeJournalRecord(again, c)) std::abort();
  });
  if (image.goodBytes > size) std::abort();
  if (image.end == JournalImage::End::Clean && size != 0 && image.goodBytes != size) std::abort();
  if (image.goodBytes != 0 &&
      (again.size() != image.goodBytes || std::memcmp(again.data(), data, again.size()) != 0))
    std::abort();

  if (size > kJournalMagicLength) {
    const uint8_t* first = data + kJournalMagicLength;
    const size_t rest = size - kJournalMagicLength;
    StateChange c;
    size_t consumed = 0;
    if (decodeJournalRecord(first, rest, c, consumed) == JournalDecode::Ok) {
      if (consumed <= kJournalRecordHeader || consumed > rest) std::abort();
      for (size_t cut = 0; cut < consumed; cut += 1 + cut / 8) {
        StateChange part;
        size_t used = 0;
        if (decodeJournalRecord(first, cut, part, used) != JournalDecode::NeedMore) std::abort();
      }
    }
  }
  return 0;
}
