// Feeds arbitrary bytes through frame extraction the way a session consumes
// its receive buffer: appended in chunks, PDUs taken from the front, the rest
// moved down. The frames found must not depend on how the stream was cut.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "smpp/pdu_codec.h"

namespace {

struct Frame {
  uint32_t commandLength;
  uint32_t commandId;
  uint32_t sequence;
  bool operator==(const Frame&) const = default;
};

// Returns the frames in order; invalid is set when the stream became unusable.
std::vector<Frame> consume(const uint8_t* data, size_t size, size_t chunk, bool& invalid) {
  std::vector<Frame> frames;
  static std::vector<uint8_t> receive(SMPP::kReceiveBufferSize);
  static uint8_t body[SMPP::kBodyBufferSize];
  size_t buffered = 0;
  size_t offset = 0;
  invalid = false;
  while (offset < size && !invalid) {
    size_t take = size - offset < chunk ? size - offset : chunk;
    if (take > receive.size() - buffered) take = receive.size() - buffered;
    std::memcpy(receive.data() + buffered, data + offset, take);
    buffered += take;
    offset += take;
    for (;;) {
      SMPP::PDUHeader header;
      SMPP::FrameResult r = SMPP::extractFrame(receive.data(), buffered, header);
      if (r == SMPP::FrameResult::NeedMore) break;
      if (r == SMPP::FrameResult::Invalid) {
        invalid = true;
        break;
      }
      if (header.commandLength < SMPP::kHeaderLength || header.commandLength > buffered ||
          header.bodyLength() > SMPP::kBodyBufferSize) {
        std::abort();
      }
      std::memcpy(body, receive.data() + SMPP::kHeaderLength, header.bodyLength());
      frames.push_back({header.commandLength, header.commandId, header.sequenceNumber});
      std::memmove(receive.data(), receive.data() + header.commandLength,
                   buffered - header.commandLength);
      buffered -= header.commandLength;

      // Exercise the body decoders on what a session would hand them.
      SMPP::T_SubmitSM submit;
      SMPP::T_Bind bind;
      uint32_t status = 0;
      SMPP::decodeSubmitSM(header.commandId, body, header.bodyLength(), submit, true, status,
                           1735732800000000ULL);
      SMPP::decodeBind(body, header.bodyLength(), bind);
    }
  }
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t chunk = 1 + data[0] * 37;
  ++data;
  --size;
  bool invalidWhole = false, invalidChunked = false;
  std::vector<Frame> whole = consume(data, size, size == 0 ? 1 : size, invalidWhole);
  std::vector<Frame> chunked = consume(data, size, chunk, invalidChunked);
  if (whole != chunked || invalidWhole != invalidChunked) std::abort();
  return 0;
}
