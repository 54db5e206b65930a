// Text of a message sent over HTTP, made into the short_message octets of
// its SMPP parts, and the text of a received short_message made back into
// UTF-8.
//
// Encodings (data_coding):
//  - GSM 03.38 default alphabet with its extension table (0): one septet per
//    octet, unpacked, as SMPP carries it; an extension character is the
//    escape 0x1B and its code, two septets that are never split;
//  - UCS-2 (8): UTF-16 big-endian; a character outside the basic plane is a
//    surrogate pair, never split;
//  - Latin-1 (3) and binary (4): one octet per character or octet.
// "auto" is GSM when every character is in the alphabet or its extension,
// else UCS-2.
//
// One part holds 160 septets, 70 UCS-2 units or 140 octets. A longer text is
// split into parts of 153 septets, 67 units or 134 octets, each led by the
// concatenation header 05 00 03 reference total sequence (the sender sets
// UDHI, 0x40, in esm_class).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace messaging {

enum class TextEncoding { Auto, Gsm7, Ucs2, Latin1, Binary };

constexpr uint8_t kDataCodingGsm = 0x00;
constexpr uint8_t kDataCodingLatin1 = 0x03;
constexpr uint8_t kDataCodingBinary = 0x04;
constexpr uint8_t kDataCodingUcs2 = 0x08;

// "auto", "gsm7", "ucs2", "latin1", "binary"; false for anything else.
bool parseEncoding(std::string_view name, TextEncoding& out);

struct EncodedText {
  uint8_t dataCoding = kDataCodingGsm;
  // short_message of each part in order; with more than one, each starts
  // with its concatenation header.
  std::vector<std::string> parts;
};

// UTF-8 text in `encoding` (Binary: the octets as they are). Empty on
// success; otherwise why not, for the sender: not UTF-8, a character the
// encoding lacks, or more parts than maxParts. reference goes into every
// part's header.
std::string encodeText(std::string_view text, TextEncoding encoding, uint8_t reference,
                       size_t maxParts, EncodedText& out);

// True when text is well-formed UTF-8 (no overlong form, no surrogate).
bool isUtf8(std::string_view text);

// The text of a short_message as UTF-8, by its data_coding: GSM (0, and 1
// taken as the same), Latin-1 (3) and UCS-2 (8); any other coding is shown
// as lower-case hexadecimal. A user data header (udhi) is skipped. What does
// not decode (an odd UCS-2 length, a lone surrogate) becomes U+FFFD.
std::string decodeText(uint8_t dataCoding, std::string_view octets, bool udhi);

}  // namespace messaging
