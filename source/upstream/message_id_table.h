// The storage of the message-id map: {target key, SMSC message id} -> {ESME,
// time}, with every entry linked oldest to newest so expiry takes them from
// the old end without a scan.
//
// The map holds every message submitted within the id lifetime (72 h by
// default), millions of entries on a busy router, and each submit_sm_resp
// inserts one while each receipt takes one. A node-based hash map costs an
// allocation and a free per message and a chain of cache misses per lookup
// that lengthens as the map grows. Here:
//  - entries live in fixed blocks of a slab (never moved, never freed one by
//    one; erased entries are reused), 64 bytes each with ids of up to
//    kInlineId octets stored in place;
//  - the index is one open-addressing array of 8-octet slots (entry number
//    and 32 bits of the hash), linear probing with backward-shift deletion,
//    so no tombstones pile up, at most 3/4 full. A lookup reads one or two
//    neighbouring slots and the one entry whose hash bits match.
//
// Not thread-safe: the tracker's mutex guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class MessageIdTable {
 public:
  using Ref = uint32_t;
  static constexpr Ref kNone = UINT32_MAX;
  static constexpr size_t kInlineId = 20;

  MessageIdTable() = default;
  ~MessageIdTable();
  MessageIdTable(const MessageIdTable&) = delete;
  MessageIdTable& operator=(const MessageIdTable&) = delete;

  size_t size() const { return size_; }
  // Sizes the index for n entries at once (a load), so it is not rebuilt on
  // the way.
  void reserve(size_t n);
  void clear();

  Ref find(uint64_t targetKey, std::string_view id) const;
  // Inserts the mapping, or replaces the one of the same key; either way it
  // becomes the newest.
  Ref put(uint64_t targetKey, std::string_view id, const std::string* esme, uint64_t timeUs);
  void erase(Ref ref);

  Ref oldest() const { return oldest_; }
  Ref newer(Ref ref) const { return at(ref).newer; }
  uint64_t targetKey(Ref ref) const { return at(ref).targetKey; }
  std::string_view id(Ref ref) const;
  const std::string& esme(Ref ref) const { return *at(ref).esme; }
  uint64_t timeUs(Ref ref) const { return at(ref).timeUs; }

  static uint64_t hashOf(uint64_t targetKey, std::string_view id);

 private:
  struct Entry {
    uint64_t targetKey;
    uint64_t timeUs;
    const std::string* esme;  // nullptr while the entry is free
    Ref older;
    Ref newer;                 // the next free entry while free
    uint32_t hash;             // as in the index slot
    uint32_t idLength;
    union {
      char inlineId[kInlineId];
      char* heapId;            // idLength > kInlineId
    };
  };
  static_assert(sizeof(Entry) <= 64);
  struct Slot {
    Ref ref;
    uint32_t hash;
  };
  static constexpr unsigned kBlockBits = 16;
  static constexpr size_t kBlockSize = size_t(1) << kBlockBits;

  Entry& at(Ref ref) { return blocks_[ref >> kBlockBits][ref & (kBlockSize - 1)]; }
  const Entry& at(Ref ref) const { return blocks_[ref >> kBlockBits][ref & (kBlockSize - 1)]; }
  // The hash is well mixed: its top bits pick the slot.
  size_t home(uint32_t hash) const { return hash >> shift_; }
  bool matches(const Entry& e, uint64_t targetKey, std::string_view id) const;
  Ref allocate();
  void release(Ref ref);
  void grow(size_t slots);
  void placeSlot(Slot slot);
  void unlink(Entry& e);
  void linkNewest(Ref ref, Entry& e);

  std::vector<std::unique_ptr<Entry[]>> blocks_;
  size_t allocated_ = 0;  // entries ever handed out of the blocks
  Ref freeList_ = kNone;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  unsigned shift_ = 32;
  size_t size_ = 0;
  Ref oldest_ = kNone;
  Ref newest_ = kNone;
};
