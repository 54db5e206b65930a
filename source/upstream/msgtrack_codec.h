#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// "msgtrack" record codec. Host byte order, no header: an 8-octet count, then
// per record an 8-octet target key, an 8-octet id length and the id, an
// 8-octet ESME length and the ESME system id.

// Lengths above this are not something the tracker could have written (a
// message id is at most one PDU body; a system id is far shorter), so a file
// that claims more is corrupt.
constexpr uint64_t kMsgTrackMaxFieldLength = 66560;
constexpr size_t kMsgTrackCountLength = 8;
// A record with two empty strings.
constexpr size_t kMsgTrackMinRecordLength = 24;

enum class MsgTrackDecode { NeedMore, Ok, Invalid };

// One decoded record; the views point into the decoded bytes.
struct MsgTrackRecord {
  uint64_t targetKey = 0;
  std::string_view messageId;
  std::string_view esmeSystemID;
};

// Decodes the record at the front of data. Ok: out and consumed are set.
// NeedMore: the record runs past size. Invalid: a length above
// kMsgTrackMaxFieldLength. Never reads past size.
MsgTrackDecode decodeMsgTrackRecord(const uint8_t* data, size_t size, MsgTrackRecord& out,
                                    size_t& consumed);

// Appends the encoding of one record to out.
void encodeMsgTrackRecord(std::string& out, uint64_t targetKey, std::string_view messageId,
                          std::string_view esmeSystemID);

// What a whole "msgtrack" image holds: the count, then the records handed to
// sink one by one until count records are read or the bytes give out.
// complete is false when the image stopped early (short or invalid).
struct MsgTrackImage {
  uint64_t count = 0;
  uint64_t recordsRead = 0;
  bool complete = false;
};
template <typename Sink>
MsgTrackImage decodeMsgTrackImage(const uint8_t* data, size_t size, Sink&& sink);

// The count at the front of an image, and its encoding.
uint64_t decodeMsgTrackCount(const uint8_t* data);
void encodeMsgTrackCount(std::string& out, uint64_t count);

template <typename Sink>
MsgTrackImage decodeMsgTrackImage(const uint8_t* data, size_t size, Sink&& sink) {
  MsgTrackImage image;
  if (size < kMsgTrackCountLength) return image;
  __builtin_memcpy(&image.count, data, sizeof image.count);
  size_t offset = kMsgTrackCountLength;
  while (image.recordsRead < image.count) {
    MsgTrackRecord record;
    size_t consumed = 0;
    if (decodeMsgTrackRecord(data + offset, size - offset, record, consumed) != MsgTrackDecode::Ok) {
      return image;
    }
    offset += consumed;
    ++image.recordsRead;
    sink(record);
  }
  image.complete = true;
  return image;
}
