// Bytes accepted for a peer but not yet taken by its socket. Not
// thread-safe: the session's owning loop alone uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace SMPP {

class OutputBuffer {
 public:
  size_t size() const { return data_.size() - head_; }
  bool empty() const { return head_ == data_.size(); }
  const uint8_t* data() const { return data_.data() + head_; }

  // Appends the pieces as one run; either all of them go in or (on allocation
  // failure) none, so a PDU is never stored in part.
  bool append(const uint8_t* a, size_t aLength, const uint8_t* b = nullptr, size_t bLength = 0);
  // Drops n octets from the front (n <= size()).
  void consume(size_t n);
  void clear();

 private:
  // Octets before head_ were already sent; they are reclaimed lazily so that a
  // partial write costs no memmove.
  std::vector<uint8_t> data_;
  size_t head_ = 0;
};

}  // namespace SMPP
