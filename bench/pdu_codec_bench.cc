// tandrel-bench codec: the cost of the SMPP body codec on the message path:
// decoding a submit_sm into a reused record, encoding it upstream, building
// the submit_sm_resp and a receipt, and parsing an absolute time (with the
// C library's sscanf + timegm beside it for comparison).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "bench.h"
#include "smpp/pdu_codec.h"

namespace {

// A fixed current time in microseconds, passed to every codec call, so that relative and absolute
// times resolve the same way on every iteration.
constexpr uint64_t kNowUs = 1735732800000000ULL;

double nsPer(std::chrono::steady_clock::time_point start, uint64_t count) {
  auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  return ns / double(count);
}

// Builds a submit_sm body field by field: c appends a C string with its NUL, and raw appends
// octets as given.
std::vector<uint8_t> sampleSubmitBody() {
  std::vector<uint8_t> b;
  auto c = [&](const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
  };
  auto raw = [&](std::initializer_list<uint8_t> octets) { b.insert(b.end(), octets); };
  c("");
  // source_addr_ton and source_addr_npi.
  raw({1, 1});
  c("4915112345");
  raw({1, 1});
  c("4917698765");
  // esm_class, protocol_id and priority_flag, all zero.
  raw({0, 0, 0});
  c("250101130000000+");
  // The trailing R marks this validity_period as relative, while the schedule time above is
  // absolute.
  c("000001000000000R");
  // registered_delivery 1, then replace_if_present, data_coding and sm_default_msg_id at zero,
  // then sm_length 160, which the 160 octets below fill.
  raw({1, 0, 0, 0, 160});
  b.insert(b.end(), 160, 'x');
  // One TLV: a two-octet tag, a two-octet length of 2, and two value octets.
  raw({0x02, 0x0C, 0x00, 0x02, 0x12, 0x34});  // sar_msg_ref_num
  return b;
}

// Reads YYMMDDhhmmss, skips the tenths digit (%*1d), then reads the quarter-hour offset nn and its
// sign. It returns 0 unless all 8 fields were read. Years below 70 are taken as 20yy, and timegm
// reads the fields as UTC.
int64_t libcAbsolute(const char* text) {
  int yy = 0, mon = 0, dd = 0, hh = 0, mm = 0, ss = 0, nn = 0;
  char p = 0;
  if (std::sscanf(text, "%02d%02d%02d%02d%02d%02d%*1d%02d%c", &yy, &mon, &dd, &hh, &mm, &ss, &nn, &p) < 8) return 0;
  struct tm t = {};
  t.tm_year = (yy < 70 ? 2000 + yy : 1900 + yy) - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = dd;
  t.tm_hour = hh;
  t.tm_min = mm;
  t.tm_sec = ss;
  int64_t seconds = timegm(&t);
  // The offset is in quarter hours: nn 4 with '+' takes 3600 s off the local reading to give UTC,
  // '-' adds it, and any other character leaves it.
  return p == '+' ? seconds - nn * 900 : p == '-' ? seconds + nn * 900 : seconds;
}

int run(const std::vector<std::string>& args) {
  uint64_t count = 2000000;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--count" && i + 1 < args.size()) {
      count = std::strtoull(args[++i].c_str(), nullptr, 10);
    } else {
      std::printf("usage: tandrel-bench codec [--count N]\n");
      return args[i] == "--help" ? 0 : 2;
    }
  }
  const std::vector<uint8_t> body = sampleSubmitBody();
  // Static, so the encode buffer of kBodyBufferSize octets is not on the stack.
  static uint8_t out[SMPP::kBodyBufferSize];
  SMPP::T_SubmitSM record;
  uint32_t status = 0;
  // Every loop adds its results here, and the sum is printed at the end so each call's result is
  // used.
  uint64_t sink = 0;

  auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < count; ++i) {
    // The same record is decoded into on every iteration, so the row shows decoding into reused
    // storage.
    if (!SMPP::decodeSubmitSM(SMPP::SUBMIT_SM, body.data(), body.size(), record, true, status, kNowUs)) {
      std::printf("decode failed\n");
      return 1;
    }
    sink += record.short_message.size();
  }
  std::printf("%-34s %8.1f ns/op  (%zu-octet body, record reused)\n", "decodeSubmitSM", nsPer(start, count),
              body.size());

  start = std::chrono::steady_clock::now();
  // Encodes the record left by the last decode; the false and kNowUs arguments differ from the
  // decode call's true.
  for (uint64_t i = 0; i < count; ++i) sink += SMPP::encodeSubmitSM(record, false, out, kNowUs);
  std::printf("%-34s %8.1f ns/op\n", "encodeSubmitSM", nsPer(start, count));

  // What the relay does instead: read in place, forward with the times rewritten.
  SMPP::SubmitView view;
  start = std::chrono::steady_clock::now();
  // Reads the fields in place, resolves the two times against kNowUs, then writes the upstream
  // body; no record is filled.
  for (uint64_t i = 0; i < count; ++i) {
    if (!SMPP::readSMView(body.data(), body.size(), false, view.sm) ||
        !SMPP::resolveSubmitTimes(view.sm, kNowUs, true, status, view.scheduleUs, view.validityUs)) {
      std::printf("view failed\n");
      return 1;
    }
    sink += SMPP::forwardSubmitSM(view.sm, view.scheduleUs, view.validityUs, out, kNowUs);
  }
  std::printf("%-34s %8.1f ns/op\n", "readSMView + forwardSubmitSM", nsPer(start, count));

  const std::vector<std::string> none;
  start = std::chrono::steady_clock::now();
  // none is an empty list, passed as the fourth argument.
  for (uint64_t i = 0; i < count; ++i) sink += SMPP::buildSubmitSMResp(out, true, "1a2b3c4d5e6f", none, 0);
  std::printf("%-34s %8.1f ns/op\n", "buildSubmitSMResp", nsPer(start, count));

  const std::string text =
      "id:1a2b3c4d5e6f sub:000 dlvrd:001 submit date:2501011200 done date:2501011200 stat:DELIVRD err:000 text:";
  start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < count; ++i) {
    // Uses view.sm from the last pass of the view loop, so that loop must run first.
    sink += SMPP::buildReceiptDeliverSM(out, view.sm, text, "1a2b3c4d5e6f", 2, 0, 0x34);
  }
  std::printf("%-34s %8.1f ns/op\n", "buildReceiptDeliverSM", nsPer(start, count));

  start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < count; ++i) sink += uint64_t(SMPP::parseAbsoluteTime("250101120000004+"));
  std::printf("%-34s %8.1f ns/op\n", "parseAbsoluteTime", nsPer(start, count));

  start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < count; ++i) sink += uint64_t(libcAbsolute("250101120000004+"));
  std::printf("%-34s %8.1f ns/op\n", "sscanf + timegm (comparison)", nsPer(start, count));

  std::printf("checksum %llu\n", static_cast<unsigned long long>(sink));
  return 0;
}

BenchRegistration reg({"codec", "SMPP body decode/encode and SMPP time parsing, ns per operation", run});

}  // namespace
