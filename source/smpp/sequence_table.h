// Requests in flight on one session, keyed by sequence number, kept in
// ascending sequence order.
//
// Sequences are handed out in ascending order and mostly answered in that
// order, so entries join at the back and leave near the front, where a
// deque erases without moving the rest: no allocation per request (a tree or
// hash node each would cost one). Out-of-order keys (after a sequence wraps)
// still land in order, at the cost of a move.
//
// Not thread-safe: the owner's lock guards it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

template <typename Value>
class SequenceTable {
 public:
  using Entry = std::pair<uint32_t, Value>;

  // Adds or replaces the entry of sequence; true when it replaced one.
  bool put(uint32_t sequence, const Value& value) {
    if (entries_.empty() || entries_.back().first < sequence) {
      entries_.emplace_back(sequence, value);
      return false;
    }
    auto it = find(sequence);
    if (it != entries_.end() && it->first == sequence) {
      it->second = value;
      return true;
    }
    entries_.emplace(it, sequence, value);
    return false;
  }
  // Removes the entry of sequence into out; false when there is none.
  bool take(uint32_t sequence, Value* out = nullptr) {
    if (!entries_.empty() && entries_.front().first == sequence) {
      // The usual case: the oldest request is answered first.
      if (out != nullptr) *out = entries_.front().second;
      entries_.pop_front();
      return true;
    }
    auto it = find(sequence);
    if (it == entries_.end() || it->first != sequence) return false;
    if (out != nullptr) *out = it->second;
    entries_.erase(it);
    return true;
  }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }
  // The entry of the lowest sequence.
  const Entry& front() const { return entries_.front(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  auto rbegin() const { return entries_.rbegin(); }
  auto rend() const { return entries_.rend(); }

 private:
  typename std::deque<Entry>::iterator find(uint32_t sequence) {
    return std::lower_bound(entries_.begin(), entries_.end(), sequence,
                            [](const Entry& e, uint32_t s) { return e.first < s; });
  }

  std::deque<Entry> entries_;
};
