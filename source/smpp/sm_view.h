// The body of a submit_sm, deliver_sm or data_sm read in place: every field
// is a view into the received bytes, so routing, the charging record and the
// forwarded copy read the message where it arrived, and nothing is copied
// into owned strings on the way. The one walker of these layouts: the owned
// record (T_SubmitSM) and the receipt reader are built on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace SMPP {

struct TLVView {
  uint16_t tag = 0;
  std::span<const uint8_t> value;
};

// Steps through a TLV list that readSMView accepted.
class TLVCursor {
 public:
  explicit TLVCursor(std::span<const uint8_t> list) : list_(list) {}
  // False at the end of the list (or at a cut TLV, which a checked list has not).
  bool next(TLVView& out);

 private:
  std::span<const uint8_t> list_;
  size_t pos_ = 0;
};

// First TLV of the tag; false when there is none.
bool findTLV(std::span<const uint8_t> list, uint16_t tag, TLVView& out);

// True when the octets are a whole TLV list (none cut short).
bool wellFormedTLVs(std::span<const uint8_t> list);

// esm_class bits.
constexpr uint8_t kEsmClassReceipt = 0x04;
constexpr uint8_t kEsmClassIntermediate = 0x20;
constexpr uint8_t kEsmClassUDHI = 0x40;

struct SMView {
  std::string_view service_type;
  uint8_t source_addr_ton = 0;
  uint8_t source_addr_npi = 0;
  std::string_view source_addr;
  uint8_t dest_addr_ton = 0;
  uint8_t dest_addr_npi = 0;
  std::string_view destination_addr;
  uint8_t esm_class = 0;
  // Zero / empty in a data_sm, which has none of them.
  uint8_t protocol_id = 0;
  uint8_t priority_flag = 0;
  std::string_view schedule_delivery_time;
  std::string_view validity_period;
  uint8_t registered_delivery = 0;
  uint8_t replace_if_present_flag = 0;
  uint8_t data_coding = 0;
  uint8_t sm_default_msg_id = 0;
  std::span<const uint8_t> short_message;
  // The TLV list, already checked to be well formed; empty for a body that
  // ends in the one stray NUL some peers send.
  std::span<const uint8_t> tlvs;

  // The body read, and where esm_class ends: the forwarded copy takes
  // everything up to there as it came.
  std::span<const uint8_t> body;
  size_t headLength = 0;
  bool dataSM = false;

  bool isReceipt() const { return (esm_class & (kEsmClassReceipt | kEsmClassIntermediate)) != 0; }
};

// One octet at position, which moves past it; false at the end of the body.
inline bool readOctet(const uint8_t* body, size_t bodyLength, size_t& position, uint8_t& out) {
  if (position >= bodyLength) return false;
  out = body[position++];
  return true;
}

// The C-octet string at position, viewed in place; position moves past its
// NUL. Refuses (out and position unchanged) when no NUL lies within maxSize
// octets or before bodyLength. The fields are short (at most 65 octets): a
// plain scan costs less than calling memchr.
inline bool readCStringView(const uint8_t* body, size_t bodyLength, size_t& position,
                            std::string_view& out, size_t maxSize) {
  if (position >= bodyLength) return false;
  const size_t window = bodyLength - position < maxSize ? bodyLength - position : maxSize;
  const uint8_t* start = body + position;
  for (size_t i = 0; i < window; ++i) {
    if (start[i] == 0) {
      out = std::string_view(reinterpret_cast<const char*>(start), i);
      position += i + 1;
      return true;
    }
  }
  return false;
}

// Reads a submit_sm or deliver_sm body (dataSM false) or a data_sm body
// (dataSM true): each C-octet string must end within its field size (NUL
// included) and within the body, short_message is sm_length octets inside
// the body, and what follows is a whole TLV list or one stray NUL. False on
// any breach; out is then partly filled and must not be used. The body must
// outlive the view.
bool readSMView(const uint8_t* body, size_t bodyLength, bool dataSM, SMView& out);

}  // namespace SMPP
