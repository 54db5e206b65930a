// The record format of the state journal ("state.journal").
//
// The file starts with the 8-octet magic "TNDJRNL1". Each record follows as
// a 4-octet payload length, a 4-octet CRC-32C of the payload, and the
// payload; all integers little-endian. The payload's first octet says what
// the record does; the fields follow in a fixed order:
//
//   1 message id put:     u64 target key, u64 time, u16 id length, id,
//                         u16 ESME length, ESME
//   2 message id erase:   u64 target key, u16 id length, id
//   3 queue entry put:    u64 entry id, u64 time, u16 ESME length, ESME,
//                         u32 body length, body
//   4 queue entry erase:  u64 entry id
//   5 parked put:         u64 target key, u64 time, u16 id length, id,
//                         u32 body length, body
//   6 parked erase:       u64 target key, u16 id length, id
//
// Every put replaces what the same key held and every erase of an absent key
// does nothing, so replaying a record twice changes nothing: a rewrite can
// copy records appended while it ran without caring whether its snapshot
// already saw them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "state/state_change.h"

constexpr char kJournalMagic[8] = {'T', 'N', 'D', 'J', 'R', 'N', 'L', '1'};
constexpr size_t kJournalMagicLength = sizeof kJournalMagic;
constexpr size_t kJournalRecordHeader = 8;
// No record the daemon writes comes near this (a body is at most one PDU
// body); a larger length is damage, not data.
constexpr uint32_t kJournalMaxPayload = 256 * 1024;

enum class JournalDecode { NeedMore, Ok, Invalid };

// Decodes the record at the front of data. Ok: out and consumed are set.
// NeedMore: the record runs past size (a torn tail). Invalid: a length
// above the bound, a checksum that does not match or a payload whose fields
// do not fill it exactly. Never reads past size.
JournalDecode decodeJournalRecord(const uint8_t* data, size_t size, StateChange& out,
                                  size_t& consumed);

// Appends one encoded record. False (nothing appended) when a field is
// longer than its length field or the payload bound allows.
bool encodeJournalRecord(std::string& out, const StateChange& record);

// What a whole journal image held: how far the records were good, and why
// reading stopped there.
struct JournalImage {
  enum class End { Clean, NoMagic, Torn, Corrupt };
  End end = End::Clean;
  size_t goodBytes = 0;  // magic plus every whole, valid record
  uint64_t records = 0;
};

// Walks an image, handing each good record to sink. An empty image is a
// clean, empty journal.
template <typename Sink>
JournalImage decodeJournalImage(const uint8_t* data, size_t size, Sink&& sink) {
  JournalImage image;
  if (size == 0) return image;
  if (size < kJournalMagicLength ||
      __builtin_memcmp(data, kJournalMagic, kJournalMagicLength) != 0) {
    image.end = JournalImage::End::NoMagic;
    return image;
  }
  size_t offset = kJournalMagicLength;
  image.goodBytes = offset;
  while (offset < size) {
    StateChange record;
    size_t consumed = 0;
    JournalDecode r = decodeJournalRecord(data + offset, size - offset, record, consumed);
    if (r == JournalDecode::NeedMore) {
      image.end = JournalImage::End::Torn;
      return image;
    }
    if (r == JournalDecode::Invalid) {
      image.end = JournalImage::End::Corrupt;
      return image;
    }
    offset += consumed;
    image.goodBytes = offset;
    ++image.records;
    sink(record);
  }
  return image;
}

// CRC-32C (Castagnoli), with the SSE 4.2 instruction where the processor has it.
uint32_t crc32c(const uint8_t* data, size_t size);
