/*
 * Turns UTF-8 text into the octets of one or more short-message parts, and received octets back
 * into UTF-8. encodeText decodes the text to code points, maps each character to a Unit in the
 * chosen alphabet (GSM 7-bit as one septet per octet, Latin-1, UCS-2, or raw octets for binary),
 * and assemble packs the units into parts, adding a concatenation header when more than one part
 * is needed. With Auto the GSM alphabet is tried first and UCS-2 taken when any character is
 * missing. decodeText undoes this for one received part, skipping its user data header and
 * rendering unknown data codings as hex.
 */
#include "messaging/text_encoding.h"

#include <array>

namespace messaging {

namespace {

// Fills the escape's slot in the basic table; it lies outside the range gsmSeptets searches, so no
// character ever matches it.
constexpr char32_t kNone = 0xFFFFFFFF;
constexpr uint8_t kEscape = 0x1B;
constexpr char32_t kReplacement = 0xFFFD;

// The GSM 03.38 default alphabet by septet; 0x1B is the escape.
constexpr std::array<char32_t, 128> kGsmBasic = {
    U'@', U'£', U'$', U'¥', U'è', U'é', U'ù', U'ì', U'ò', U'Ç', U'\n', U'Ø', U'ø', U'\r', U'Å', U'å',
    U'Δ', U'_', U'Φ', U'Γ', U'Λ', U'Ω', U'Π', U'Ψ', U'Σ', U'Θ', U'Ξ', kNone, U'Æ', U'æ', U'ß', U'É',
    U' ', U'!', U'"', U'#', U'¤', U'%', U'&', U'\'', U'(', U')', U'*', U'+', U',', U'-', U'.', U'/',
    U'0', U'1', U'2', U'3', U'4', U'5', U'6', U'7', U'8', U'9', U':', U';', U'<', U'=', U'>', U'?',
    U'¡', U'A', U'B', U'C', U'D', U'E', U'F', U'G', U'H', U'I', U'J', U'K', U'L', U'M', U'N', U'O',
    U'P', U'Q', U'R', U'S', U'T', U'U', U'V', U'W', U'X', U'Y', U'Z', U'Ä', U'Ö', U'Ñ', U'Ü', U'§',
    U'¿', U'a', U'b', U'c', U'd', U'e', U'f', U'g', U'h', U'i', U'j', U'k', U'l', U'm', U'n', U'o',
    U'p', U'q', U'r', U's', U't', U'u', U'v', U'w', U'x', U'y', U'z', U'ä', U'ö', U'ñ', U'ü', U'à',
};

// The extension table: (code after the escape, character).
struct Extension {
  uint8_t code;
  char32_t c;
};
constexpr std::array<Extension, 10> kGsmExtension = {{
    {0x0A, U'\f'}, {0x14, U'^'}, {0x28, U'{'}, {0x29, U'}'}, {0x2F, U'\\'},
    {0x3C, U'['}, {0x3D, U'~'}, {0x3E, U']'}, {0x40, U'|'}, {0x65, U'€'},
}};

// The septets of c: one, two (escape first) or none (0) when GSM lacks it.
size_t gsmSeptets(char32_t c, uint8_t (&out)[2]) {
  // Every basic-table character lies below 0x80 or in 0xA0..0x3FF, so the linear search is skipped
  // for others; '€' (U+20AC) goes straight to the extension table and comes out as 0x1B 0x65.
  if (c < 0x80 || (c >= 0xA0 && c < 0x400)) {
    for (size_t i = 0; i < kGsmBasic.size(); ++i) {
      if (kGsmBasic[i] == c) {
        out[0] = static_cast<uint8_t>(i);
        return 1;
      }
    }
  }
  for (const Extension& e : kGsmExtension) {
    if (e.c == c) {
      out[0] = kEscape;
      out[1] = e.code;
      return 2;
    }
  }
  return 0;
}

// Reads UTF-8 into code points; false on a malformed sequence, an overlong
// form, a surrogate or a value past U+10FFFF.
bool decodeUtf8(std::string_view text, std::u32string& out) {
  out.clear();
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<uint8_t>(text[i]);
    size_t n;
    char32_t c;
    if (b < 0x80) {
      n = 1;
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      n = 2;
      c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3;
      c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 4;
      c = b & 0x07;
    } else {
      return false;
    }
    // A sequence cut short by the end of the text is malformed.
    if (i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const auto cont = static_cast<uint8_t>(text[i + k]);
      if ((cont & 0xC0) != 0x80) return false;
      c = c << 6 | (cont & 0x3F);
    }
    // The least value each length may carry, indexed by byte count: C0 80 decodes to 0, below
    // 0x80, so that overlong form is refused.
    static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    out.push_back(c);
    i += n;
  }
  return true;
}

// The inverse of decodeUtf8 for valid code points; 'é' (U+E9) becomes C3 A9.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | c >> 6));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | c >> 12));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | c >> 18));
    out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The message as units that must stay together (a character: its septets,
// UCS-2 units or octet), each with its size in the part's measure (septets,
// UCS-2 units or octets).
struct Unit {
  std::string octets;
  // GSM extension characters count 2 septets and supplementary characters 2 UCS-2 units; every
  // other unit counts 1.
  size_t size = 1;
};

// Cuts the units into parts of at most `whole` (a single part) or `piece`
// (each of several) and writes them with their headers.
std::string assemble(const std::vector<Unit>& units, size_t whole, size_t piece, uint8_t reference,
                     size_t maxParts, EncodedText& out) {
  // Returns an empty string on success and the refusal's text otherwise; parts is cleared first,
  // so a refusal leaves it empty.
  size_t total = 0;
  for (const Unit& u : units) total += u.size;
  out.parts.clear();
  // A message that fits whole goes out as one part with no header; an empty text yields one empty
  // part.
  if (total <= whole) {
    std::string part;
    for (const Unit& u : units) part += u.octets;
    out.parts.push_back(std::move(part));
    return {};
  }
  std::vector<std::string> bodies(1);
  size_t used = 0;
  for (const Unit& u : units) {
    // A unit never straddles two parts: with 152 septets used, a two-septet '€' would make 154, so
    // it opens the next part and this one keeps 152.
    if (used + u.size > piece) {
      bodies.emplace_back();
      used = 0;
    }
    bodies.back() += u.octets;
    used += u.size;
  }
  // Part count and index are single octets in the header, so no message may have more than 255
  // parts; maxParts 0 refuses any message needing more than one.
  const size_t limit = std::min<size_t>(maxParts, 255);
  if (bodies.size() > limit) {
    return "the message needs " + std::to_string(bodies.size()) + " parts; at most " +
           std::to_string(limit) + " are allowed";
  }
  for (size_t i = 0; i < bodies.size(); ++i) {
    // A six-octet header: three fixed octets, then the shared reference, the number of parts and
    // this part's one-based index. Pieces leave room for it: 134 octets of 140, 67 units of 70,
    // 153 septets of 160.
    std::string part = {0x05, 0x00, 0x03, static_cast<char>(reference),
                        static_cast<char>(bodies.size()), static_cast<char>(i + 1)};
    part += bodies[i];
    out.parts.push_back(std::move(part));
  }
  return {};
}

}  // namespace

// Decodes into a scratch buffer only to learn whether the text is valid.
bool isUtf8(std::string_view text) {
  std::u32string chars;
  return decodeUtf8(text, chars);
}

// An unknown name leaves out unchanged and returns false.
bool parseEncoding(std::string_view name, TextEncoding& out) {
  if (name == "auto") out = TextEncoding::Auto;
  else if (name == "gsm7") out = TextEncoding::Gsm7;
  else if (name == "ucs2") out = TextEncoding::Ucs2;
  else if (name == "latin1") out = TextEncoding::Latin1;
  else if (name == "binary") out = TextEncoding::Binary;
  else return false;
  return true;
}

std::string encodeText(std::string_view text, TextEncoding encoding, uint8_t reference,
                       size_t maxParts, EncodedText& out) {
  std::vector<Unit> units;
  // Binary takes the bytes as they are, with no UTF-8 check, one octet per unit.
  if (encoding == TextEncoding::Binary) {
    out.dataCoding = kDataCodingBinary;
    for (char c : text) units.push_back(Unit{std::string(1, c), 1});
    return assemble(units, 140, 134, reference, maxParts, out);
  }
  std::u32string chars;
  if (!decodeUtf8(text, chars)) return "the text is not valid UTF-8";

  // Auto and Gsm7 both try the GSM alphabet; at the first character it lacks, Gsm7 refuses while
  // Auto drops the septets built so far and falls through, past Latin-1, to UCS-2.
  if (encoding == TextEncoding::Auto || encoding == TextEncoding::Gsm7) {
    bool fits = true;
    for (char32_t c : chars) {
      uint8_t septets[2];
      const size_t n = gsmSeptets(c, septets);
      if (n == 0) {
        fits = false;
        break;
      }
      units.push_back(Unit{std::string(reinterpret_cast<const char*>(septets), n), n});
    }
    if (fits) {
      out.dataCoding = kDataCodingGsm;
      return assemble(units, 160, 153, reference, maxParts, out);
    }
    if (encoding == TextEncoding::Gsm7) return "the text has characters the GSM 7-bit alphabet lacks";
    units.clear();
  }
  // Latin-1 is used only when asked for; code points up to 0xFF map to the same octet.
  if (encoding == TextEncoding::Latin1) {
    for (char32_t c : chars) {
      if (c > 0xFF) return "the text has characters Latin-1 lacks";
      units.push_back(Unit{std::string(1, static_cast<char>(c)), 1});
    }
    out.dataCoding = kDataCodingLatin1;
    return assemble(units, 140, 134, reference, maxParts, out);
  }
  for (char32_t c : chars) {
    Unit u;
    auto put = [&u](char32_t unit) {
      u.octets.push_back(static_cast<char>(unit >> 8));
      u.octets.push_back(static_cast<char>(unit & 0xFF));
    };
    // A character beyond U+FFFF becomes a surrogate pair, so U+1F600 gives D83D DE00, counted as
    // two units so the pair stays in one part.
    if (c < 0x10000) {
      put(c);
    } else {
      const char32_t v = c - 0x10000;
      put(0xD800 + (v >> 10));
      put(0xDC00 + (v & 0x3FF));
      u.size = 2;
    }
    units.push_back(std::move(u));
  }
  out.dataCoding = kDataCodingUcs2;
  return assemble(units, 70, 67, reference, maxParts, out);
}

std::string decodeText(uint8_t dataCoding, std::string_view octets, bool udhi) {
  if (udhi && !octets.empty()) {
    // The first header octet gives the header's remaining length, so 1 + that many octets go; a
    // value past the data's end empties it.
    const size_t header = 1 + static_cast<uint8_t>(octets[0]);
    octets.remove_prefix(std::min(header, octets.size()));
  }
  std::string out;
  switch (dataCoding) {
    case kDataCodingGsm:
    case 0x01:
      for (size_t i = 0; i < octets.size(); ++i) {
        // The top bit is dropped, so every octet indexes the 128-entry table.
        const uint8_t s = static_cast<uint8_t>(octets[i]) & 0x7F;
        if (s != kEscape) {
          appendUtf8(out, kGsmBasic[s]);
          continue;
        }
        if (i + 1 == octets.size()) {
          appendUtf8(out, U' ');  // an escape with nothing after it
          continue;
        }
        const uint8_t code = static_cast<uint8_t>(octets[++i]) & 0x7F;
        // A doubled escape decodes as a space, and a code with no extension entry falls back to
        // its basic-table character.
        char32_t c = code == kEscape ? U' ' : kGsmBasic[code];
        for (const Extension& e : kGsmExtension) {
          if (e.code == code) c = e.c;
        }
        appendUtf8(out, c);
      }
      return out;
    case kDataCodingLatin1:
      // Each octet is its own code point.
      for (char c : octets) appendUtf8(out, static_cast<uint8_t>(c));
      return out;
    case kDataCodingUcs2:
      for (size_t i = 0; i + 1 < octets.size(); i += 2) {
        const char32_t unit =
            char32_t(static_cast<uint8_t>(octets[i])) << 8 | static_cast<uint8_t>(octets[i + 1]);
        // A high surrogate followed by a low one joins into one code point above U+FFFF; any
        // unpaired surrogate becomes U+FFFD.
        if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < octets.size()) {
          const char32_t low =
              char32_t(static_cast<uint8_t>(octets[i + 2])) << 8 | static_cast<uint8_t>(octets[i + 3]);
          if (low >= 0xDC00 && low < 0xE000) {
            appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            i += 2;
            continue;
          }
        }
        appendUtf8(out, unit >= 0xD800 && unit < 0xE000 ? kReplacement : unit);
      }
      // A trailing odd octet cannot form a unit and is shown as U+FFFD.
      if (octets.size() % 2 != 0) appendUtf8(out, kReplacement);
      return out;
    // Any other data coding is shown as lowercase hex, two digits per octet: 0xAB becomes "ab".
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      for (char c : octets) {
        out.push_back(kHex[static_cast<uint8_t>(c) >> 4]);
        out.push_back(kHex[static_cast<uint8_t>(c) & 0x0F]);
      }
      return out;
    }
  }
}

}  // namespace messaging
