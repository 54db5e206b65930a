// Optional parameters (TLVs) of SMPP bodies: tag and length are 16-bit
// big-endian, followed by `length` value octets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace SMPP {

// Tags the system writes itself.
constexpr uint16_t kTagAdditionalStatusInfoText = 0x001D;
constexpr uint16_t kTagReceiptedMessageId = 0x001E;
constexpr uint16_t kTagScInterfaceVersion = 0x0210;
constexpr uint16_t kTagNetworkErrorCode = 0x0423;
constexpr uint16_t kTagMessagePayload = 0x0424;
constexpr uint16_t kTagMessageState = 0x0427;
// Private tag: the entity responses of a submission, concatenated C-octet strings.
constexpr uint16_t kTagEntityResponses = 0x1400;

constexpr size_t kTLVHeaderLength = 4;

struct TLV {
  uint16_t tag = 0;
  std::vector<uint8_t> value;
};

// Appends every TLV of bytes[0, length) to out, in order. Zero octets is a
// valid empty list. Refuses a list whose last TLV is cut short (fewer than 4
// octets for tag and length, or fewer value octets than announced); out may
// then hold the TLVs read before the fault.
bool parseTLVs(const uint8_t* bytes, size_t length, std::vector<TLV>& out);

// Like parseTLVs, but replaces the contents of out, reusing the storage of
// the elements already there, so that decoding into the same record again
// allocates nothing once it has seen lists as long. On failure out holds the
// TLVs read before the fault.
bool parseTLVsInto(const uint8_t* bytes, size_t length, std::vector<TLV>& out);

// First TLV with the tag, or nullptr.
const TLV* findTLV(const std::vector<TLV>& tlvs, uint16_t tag);

}  // namespace SMPP
