// A record's submit_sm body and the view read from it, for the tests of
// code that reads submissions in place.
#pragma once

#include <cstdint>
#include <vector>

#include "smpp/pdu_codec.h"

namespace viewtest {

class Viewed {
 public:
  explicit Viewed(const SMPP::T_SubmitSM& record) : body_(SMPP::kBodyBufferSize) {
    const size_t n = SMPP::encodeSubmitSM(record, false, body_.data(), 0);
    body_.resize(n);
    ok_ = n != 0 && SMPP::readSMView(body_.data(), body_.size(), false, view_);
  }
  Viewed(const Viewed&) = delete;
  Viewed& operator=(const Viewed&) = delete;

  bool ok() const { return ok_; }
  const SMPP::SMView& view() const { return view_; }
  operator const SMPP::SMView&() const { return view_; }

 private:
  std::vector<uint8_t> body_;
  SMPP::SMView view_;
  bool ok_ = false;
};

}  // namespace viewtest
