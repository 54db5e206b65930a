#include "smpp/output_buffer.h"

#include <cstring>
#include <new>

namespace SMPP {

namespace {
// Capacity kept after a backlog drained; a slow consumer's megabytes are
// given back, and an idle session holds no more than this.
constexpr size_t kRetainedCapacity = 64 * 1024;
}  // namespace

bool OutputBuffer::append(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength) {
  size_t add = aLength + bLength;
  if (head_ > 0 && data_.size() + add > data_.capacity()) {
    // Reclaim the sent prefix before growing.
    size_t live = size();
    if (live > 0) std::memmove(data_.data(), data_.data() + head_, live);
    data_.resize(live);
    head_ = 0;
  }
  if (data_.size() + add > data_.capacity()) {
    try {
      // Doubling keeps appends amortised; the reserve is the only step that can fail.
      size_t want = data_.size() + add;
      data_.reserve(want > 2 * data_.capacity() ? want : 2 * data_.capacity());
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  if (aLength > 0) data_.insert(data_.end(), a, a + aLength);
  if (bLength > 0) data_.insert(data_.end(), b, b + bLength);
  return true;
}

void OutputBuffer::consume(size_t n) {
  head_ += n;
  if (head_ >= data_.size()) clear();
}

void OutputBuffer::clear() {
  data_.clear();
  head_ = 0;
  if (data_.capacity() > kRetainedCapacity) {
    data_.shrink_to_fit();
    data_.reserve(kRetainedCapacity);
  }
}

}  // namespace SMPP
