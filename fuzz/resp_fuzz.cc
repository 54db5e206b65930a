// The RESP reader over arbitrary server bytes: the first octet chooses the
// size of the pieces the rest arrives in. Read whole and read in pieces, the
// stream must give the same replies and end the same way, and no reply may
// pass the reader's limits.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cluster/resp.h"

namespace {

void checkBounds(const resp::Reply& r, int depth) {
  if (depth > resp::kMaxDepth) std::abort();
  if (r.type == resp::Reply::Type::Bulk && r.text.size() > size_t(resp::kMaxBulkLength)) std::abort();
  if (r.elements.size() > size_t(resp::kMaxArrayElements)) std::abort();
  for (const resp::Reply& e : r.elements) checkBounds(e, depth + 1);
}

bool same(const resp::Reply& a, const resp::Reply& b) {
  if (a.type != b.type || a.integer != b.integer || a.text != b.text ||
      a.elements.size() != b.elements.size()) {
    return false;
  }
  for (size_t i = 0; i < a.elements.size(); ++i) {
    if (!same(a.elements[i], b.elements[i])) return false;
  }
  return true;
}

// Reads everything: the replies and how the stream ended.
resp::Reader::Result readAll(const uint8_t* data, size_t size, size_t piece,
                             std::vector<resp::Reply>& out) {
  resp::Reader reader;
  resp::Reader::Result last = resp::Reader::Result::NeedMore;
  for (size_t at = 0; at < size; at += piece) {
    const size_t n = size - at < piece ? size - at : piece;
    reader.feed(reinterpret_cast<const char*>(data + at), n);
    resp::Reply r;
    while ((last = reader.next(r)) == resp::Reader::Result::Reply) out.push_back(std::move(r));
    if (last == resp::Reader::Result::Invalid) return last;
  }
  return last;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 16;
  ++data;
  --size;
  std::vector<resp::Reply> whole;
  std::vector<resp::Reply> pieces;
  const auto endWhole = readAll(data, size, size == 0 ? 1 : size, whole);
  const auto endPieces = readAll(data, size, piece, pieces);
  if (endWhole != endPieces || whole.size() != pieces.size()) std::abort();
  for (size_t i = 0; i < whole.size(); ++i) {
    checkBounds(whole[i], 0);
    if (!same(whole[i], pieces[i])) std::abort();
  }
  return 0;
}
