// Text of messages sent over HTTP: any input is refused or encoded, and
// what is encoded reads back, part after part, as the text it came from.
#include <cstddef>
#include <cstdint>
#include <string>

#include "messaging/text_encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto encoding = static_cast<messaging::TextEncoding>(data[0] % 5);
  messaging::EncodedText out;
  if (!messaging::encodeText(text, encoding, 7, 255, out).empty()) return 0;
  if (out.parts.empty() || out.parts.size() > 255) __builtin_trap();
  std::string back;
  for (const std::string& part : out.parts) {
    back += messaging::decodeText(out.dataCoding, part, out.parts.size() > 1);
  }
  std::string expected = text;
  if (encoding == messaging::TextEncoding::Binary) {
    static constexpr char kHex[] = "0123456789abcdef";
    expected.clear();
    for (unsigned char c : text) {
      expected.push_back(kHex[c >> 4]);
      expected.push_back(kHex[c & 0x0F]);
    }
  }
  if (back != expected) __builtin_trap();
  // Received text of any coding decodes without fault.
  messaging::decodeText(data[0], text, (data[0] & 1) != 0);
  return 0;
}
