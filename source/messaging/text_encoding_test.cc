/*
 * Checks encodeText and decodeText against tables of cases. Each encode case names the text and
 * the encoding asked for, then the data_coding and the exact part octets expected, headers
 * included. The refusal cases check only that a non-empty reason comes back, and the decode cases
 * check escapes, a skipped header, surrogates, U+FFFD and the hexadecimal fallback.
 */
#include "messaging/text_encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using messaging::EncodedText;
using messaging::TextEncoding;

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Builds the six-octet concatenation header the encoder is expected to write. The reference octet
// is fixed at 0x2A, the same reference EncodesAndSplits passes to encodeText, so only total and
// sequence vary between cases.
std::string header(uint8_t total, uint8_t seq) { return {0x05, 0x00, 0x03, 0x2A, char(total), char(seq)}; }

// Each case: the text and encoding asked for, the data_coding and parts
// expected (their octets, headers included).
struct Case {
  const char* name;
  std::string text;
  TextEncoding encoding;
  uint8_t dataCoding;
  std::vector<std::string> parts;
};

TEST(TextEncoding, EncodesAndSplits) {
  // a152 leaves one septet of room in a 153-septet part, and zh66 leaves one unit of room in a
  // 67-unit part. A two-septet escape pair or a two-unit surrogate pair placed next therefore has
  // to move whole into the second part.
  const std::string a152 = repeat("a", 152), a153 = repeat("a", 153), zh66 = repeat("Ж", 66);
  const std::string zhUnit = "\x04\x16";
  const std::vector<Case> cases = {
      {"plain GSM", "Hi @£!", TextEncoding::Auto, 0, {std::string("Hi \x00\x01!", 6)}},
      {"extension characters are escape pairs", "€[]^", TextEncoding::Auto, 0,
       {"\x1b\x65\x1b\x3c\x1b\x3e\x1b\x14"}},
      {"160 septets are one part", repeat("a", 160), TextEncoding::Auto, 0, {repeat("a", 160)}},
      {"161 septets are 153 + 8", repeat("a", 161), TextEncoding::Auto, 0,
       {header(2, 1) + a153, header(2, 2) + repeat("a", 8)}},
      {"an escape pair is not cut", a152 + "€" + repeat("b", 10), TextEncoding::Auto, 0,
       {header(2, 1) + a152, header(2, 2) + "\x1b\x65" + repeat("b", 10)}},
      {"a character outside GSM makes it UCS-2", "Ж!", TextEncoding::Auto, 8, {std::string("\x04\x16\x00!", 4)}},
      {"70 units are one part", repeat("Ж", 70), TextEncoding::Auto, 8, {repeat(zhUnit, 70)}},
      {"71 units are 67 + 4", repeat("Ж", 71), TextEncoding::Auto, 8,
       {header(2, 1) + repeat(zhUnit, 67), header(2, 2) + repeat(zhUnit, 4)}},
      {"a surrogate pair is not cut", zh66 + "😀" + "Ж" + repeat("Ж", 3), TextEncoding::Auto, 8,
       {header(2, 1) + repeat(zhUnit, 66), header(2, 2) + std::string("\xd8\x3d\xde\x00", 4) + repeat(zhUnit, 4)}},
      {"UCS-2 asked for", "ab", TextEncoding::Ucs2, 8, {std::string("\x00" "a\x00" "b", 4)}},
      {"Latin-1", "café", TextEncoding::Latin1, 3, {"caf\xe9"}},
      {"binary octets as they are", std::string("\x00\xff", 2), TextEncoding::Binary, 4,
       {std::string("\x00\xff", 2)}},
      {"141 binary octets are 134 + 7", repeat("\x01", 141), TextEncoding::Binary, 4,
       {header(2, 1) + repeat("\x01", 134), header(2, 2) + repeat("\x01", 7)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncodedText out;
    // A maxParts of 10 is far above any case here, so only the split rules shape the parts; an
    // empty return means success.
    ASSERT_EQ(messaging::encodeText(c.text, c.encoding, 0x2A, 10, out), "");
    EXPECT_EQ(out.dataCoding, c.dataCoding);
    EXPECT_EQ(out.parts, c.parts);
  }
}

TEST(TextEncoding, RefusesWhatItCannotCarry) {
  const std::vector<std::pair<std::string, TextEncoding>> refused = {
      {"Ж", TextEncoding::Gsm7},
      {"Ж", TextEncoding::Latin1},
      {"\xc3\x28", TextEncoding::Auto},          // a broken sequence
      {"\xc0\xaf", TextEncoding::Auto},          // an overlong form
      {"\xed\xa0\x80", TextEncoding::Auto},      // a surrogate written in UTF-8
      {"\xf4\x90\x80\x80", TextEncoding::Auto},  // past U+10FFFF
      {"abc\xe2\x82", TextEncoding::Ucs2},       // cut short
      {repeat("a", 153 * 10 + 1), TextEncoding::Auto},  // eleven parts
  };
  // Only a non-empty reason is checked, not its wording. The longest text is 153 × 10 + 1 = 1531
  // septets, which would need eleven 153-septet parts against a maxParts of 10.
  for (const auto& [text, encoding] : refused) {
    EncodedText out;
    EXPECT_NE(messaging::encodeText(text, encoding, 1, 10, out), "") << text.substr(0, 20);
  }
  EncodedText out;
  // The boundary case: 1530 septets fill exactly ten parts of 153 and are accepted.
  EXPECT_EQ(messaging::encodeText(repeat("a", 153 * 10), TextEncoding::Auto, 1, 10, out), "");
  EXPECT_EQ(out.parts.size(), 10u);
}

TEST(TextEncoding, DecodesReceivedText) {
  struct Decode {
    uint8_t dataCoding;
    std::string octets;
    bool udhi;
    std::string text;
  };
  // A trailing escape with no code after it is expected as a space, and coding 4 comes out as
  // lower-case hex of its octets. With udhi set, only the text after the header remains.
  const std::vector<Decode> cases = {
      {0, std::string("Hi \x00\x1b\x65\x1b\x3c", 8), false, "Hi @€["},
      {0, "\x1b", false, " "},                               // a lone escape
      {0, header(2, 1) + "ok", true, "ok"},                  // the header skipped
      {3, "caf\xe9", false, "café"},
      {8, std::string("\x04\x16\xd8\x3d\xde\x00", 6), false, "Ж😀"},
      {8, std::string("\xd8\x3d\x00" "a", 4), false, "\xef\xbf\xbd" "a"},  // a lone high surrogate
      {8, std::string("\x00" "a\x00", 3), false, "a\xef\xbf\xbd"},         // an odd length
      {4, "\x01\xab", false, "01ab"},
  };
  for (const Decode& d : cases) {
    // The expected text is streamed on failure so the failing case can be told apart.
    EXPECT_EQ(messaging::decodeText(d.dataCoding, d.octets, d.udhi), d.text) << d.text;
  }
}

}  // namespace
