// What the submit path reads out of a decoded submission besides routing:
// the destination as a number and the concatenation reference. Pure
// functions over the record; the bytes came from the ESME, so every read is
// bounded by what was received.
#pragma once

#include <cstdint>
#include <string_view>

#include "smpp/pdu_codec.h"

// destination_addr read as an unsigned 64-bit decimal number: leading
// blanks and a sign accepted, trailing characters ignored ("44 77" is 44).
// False when no digit starts the text or the value does not fit 64 bits.
bool parseDestinationNumber(std::string_view destination, uint64_t& number);

// Tags of the SAR concatenation TLVs.
constexpr uint16_t kTagSarMsgRefNum = 0x020C;
constexpr uint16_t kTagSarTotalSegments = 0x020E;

struct Concatenation {
  bool concatenated = false;
  uint32_t reference = 0;
  uint32_t totalParts = 0;
};

// Concatenation of one part:
//  - esm_class bit 0x40: the user data header of short_message is walked;
//    an element 0x00 gives reference and total parts, and makes the message
//    concatenated whatever its total;
//  - otherwise the SAR TLVs, wherever they stand in the list:
//    sar_msg_ref_num gives the reference (both octets of the standard
//    2-octet value, the single octet of a 1-octet one), sar_total_segments
//    of length 1 the total (another length counts as 0); concatenated when
//    the TLVs gave a total other than 1.
// A header that runs past the short message is read only as far as it goes.
Concatenation concatenationOf(const SMPP::SMView& submit);
