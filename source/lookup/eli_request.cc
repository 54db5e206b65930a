/*
 * Builds the JSON body sent to the ELI service for one submission. Every text field goes through
 * jsonSafeText, which keeps valid UTF-8 as it is and otherwise re-encodes each octet as one code
 * point. Times go through eliTimeText. The members are collected in nlohmann::json objects, which
 * keep keys sorted, so dump() gives the compact, byte-ordered form.
 */
#include "lookup/eli_request.h"

#include <ctime>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not a
// valid one (overlong forms, surrogates and values above U+10FFFF refused).
size_t utf8SequenceLength(std::string_view s, size_t i) {
  // The cast to unsigned char keeps octets of 0x80 and above from comparing as negative.
  const auto byte = [&s](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  uint32_t cp = 0;
  // Leads 0xC0 and 0xC1 fall to the final else, because they could only start an overlong
  // two-octet form.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Example: ED A0 80 decodes to 0xD800, a surrogate, and is refused; F4 90 80 80 decodes to
  // 0x110000, above the limit.
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::string jsonSafeText(std::string_view octets) {
  // Valid text is copied unchanged.
  if (validUTF8(octets)) return std::string(octets);
  std::string out;
  out.reserve(octets.size() * 2);
  // Once any part is invalid, the whole text is re-encoded, even sequences that were valid on
  // their own. Example: 0xFF becomes C3 BF and 0x80 becomes C2 80, while ASCII octets stay one
  // octet.
  for (char ch : octets) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string eliTimeText(uint64_t timeUs) {
  // Integer division drops the sub-second part.
  time_t seconds = static_cast<time_t>(timeUs / 1000000);
  struct tm parts {};
  // The text stays empty if gmtime_r fails.
  char text[32] = "";
  if (gmtime_r(&seconds, &parts) != nullptr) {
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  }
  return text;
}

std::string buildELIRequestBody(const std::string& systemId, const std::string& peerIP,
                                const SMPP::T_SubmitSM& submit, int32_t type) {
  json sm = json::object();
  sm["service_type"] = jsonSafeText(submit.service_type);
  sm["source_addr_ton"] = submit.source_addr_ton;
  sm["source_addr_npi"] = submit.source_addr_npi;
  sm["source_addr"] = jsonSafeText(submit.source_addr);
  sm["dest_addr_ton"] = submit.dest_addr_ton;
  sm["dest_addr_npi"] = submit.dest_addr_npi;
  sm["destination_addr"] = jsonSafeText(submit.destination_addr);
  sm["esm_class"] = submit.esm_class;
  sm["protocol_id"] = submit.protocol_id;
  sm["priority_flag"] = submit.priority_flag;
  // Zero means no scheduled time, so the member is left out. A zero validity period is still
  // printed as the epoch.
  if (submit.schedule_delivery_time != 0) {
    sm["schedule_delivery_time"] = eliTimeText(submit.schedule_delivery_time);
  }
  sm["validity_period"] = eliTimeText(submit.validity_period);
  sm["registered_delivery"] = submit.registered_delivery;
  sm["replace_if_present_flag"] = submit.replace_if_present_flag;
  sm["data_coding"] = submit.data_coding;
  sm["sm_default_msg_id"] = submit.sm_default_msg_id;
  sm["short_message"] = submit.short_message;
  if (!submit.tlvs.empty()) {
    json tlvs = json::array();
    for (const SMPP::TLV& t : submit.tlvs) {
      std::string_view value(reinterpret_cast<const char*>(t.value.data()), t.value.size());
      // "length" counts the raw octets, not the re-encoded text, so it can be smaller than the
      // value's UTF-8 length.
      tlvs.push_back({{"tag", t.tag}, {"length", t.value.size()}, {"value", jsonSafeText(value)}});
    }
    sm["tlvs"] = std::move(tlvs);
  }
  json request = json::object();
  request["ipaddr"] = jsonSafeText(peerIP);
  request["submitsm"] = std::move(sm);
  request["systemid"] = jsonSafeText(systemId);
  request["type"] = type;
  // dump() with no indent argument gives the compact form.
  return request.dump();
}
