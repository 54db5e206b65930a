// Octets kept inline up to N, on the heap beyond: the usual PDU body of a
// message crossing between loops costs no allocation, a large one still
// crosses whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

template <size_t N>
class InlineBytes {
 public:
  static constexpr size_t kInline = N;

  // Room for length octets, to be written by the caller.
  uint8_t* prepare(size_t length) {
    length_ = length;
    if (length <= N) {
      heap_.clear();
      return inline_;
    }
    heap_.resize(length);
    return heap_.data();
  }
  void assign(const uint8_t* data, size_t length) {
    if (length != 0) std::memcpy(prepare(length), data, length);
    else prepare(0);
  }
  const uint8_t* data() const { return length_ <= N ? inline_ : heap_.data(); }
  size_t size() const { return length_; }

 private:
  size_t length_ = 0;
  uint8_t inline_[N];
  std::vector<uint8_t> heap_;
};
