/*
 * Maps {target key, id} to {ESME pointer, time}. Entries live in a slab of fixed blocks addressed
 * by Ref. They are indexed by a linear-probing slot array and threaded into a doubly linked age
 * list. put probes from home(hash) and either refreshes a matching entry as newest or allocates
 * one, copying the id inline or to the heap. erase finds the slot through the entry's stored hash
 * and closes the gap by backward shift. It then unlinks the entry and pushes it onto a free list
 * threaded through newer.
 */
#include "upstream/message_id_table.h"

#include <cstring>
#include <utility>

namespace {

// reserve doubles from here and grow is reached only through reserve, so slots_ is always a power
// of two, which mask_ and shift_ depend on.
constexpr size_t kMinSlots = 64;

inline uint64_t mix(uint64_t x) {
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ULL;
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ULL;
  x ^= x >> 32;
  return x;
}

inline uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

MessageIdTable::~MessageIdTable() { clear(); }

// Eight octets at a time through a multiply-mix: ids are short and the
// index keeps only 32 bits, so quality beyond a good spread buys nothing.
uint64_t MessageIdTable::hashOf(uint64_t targetKey, std::string_view id) {
  uint64_t h = mix(targetKey ^ (uint64_t(id.size()) << 56) ^ 0x9E3779B97F4A7C15ULL);
  const char* p = id.data();
  size_t n = id.size();
  for (; n >= 8; n -= 8, p += 8) h = mix(h ^ load64(p));
  // The last 1 to 7 octets are zero-padded into one word with their count in bits 59 and up; a
  // 10-octet id mixes one full word, then 2 tail octets.
  if (n != 0) {
    uint64_t tail = 0;
    std::memcpy(&tail, p, n);
    h = mix(h ^ tail ^ (uint64_t(n) << 59));
  }
  return h;
}

std::string_view MessageIdTable::id(Ref ref) const {
  const Entry& e = at(ref);
  return {e.idLength > kInlineId ? e.heapId : e.inlineId, e.idLength};
}

bool MessageIdTable::matches(const Entry& e, uint64_t targetKey, std::string_view id) const {
  if (e.targetKey != targetKey || e.idLength != id.size()) return false;
  const char* stored = e.idLength > kInlineId ? e.heapId : e.inlineId;
  return std::memcmp(stored, id.data(), id.size()) == 0;
}

MessageIdTable::Ref MessageIdTable::find(uint64_t targetKey, std::string_view id) const {
  // Before the first put or after clear, slots_ is empty, so there is nothing to probe.
  if (size_ == 0) return kNone;
  // find and put both keep the top 32 bits, the value stored in Slot::hash and Entry::hash.
  const uint32_t hash = uint32_t(hashOf(targetKey, id) >> 32);
  for (size_t i = home(hash);; i = (i + 1) & mask_) {
    const Slot& s = slots_[i];
    // The 3/4 load cap guarantees an empty slot, so the probe always ends.
    if (s.ref == kNone) return kNone;
    if (s.hash == hash && matches(at(s.ref), targetKey, id)) return s.ref;
  }
}

MessageIdTable::Ref MessageIdTable::allocate() {
  if (freeList_ != kNone) {
    Ref ref = freeList_;
    // Free entries form a LIFO chain through newer.
    freeList_ = at(ref).newer;
    return ref;
  }
  // With all blocks full, one of 65536 entries is added; the Ref's high bits select the block.
  if (allocated_ == blocks_.size() * kBlockSize) {
    // Not zeroed: put sets every field, and untouched pages stay unused.
    blocks_.push_back(std::unique_ptr<Entry[]>(new Entry[kBlockSize]));
  }
  return static_cast<Ref>(allocated_++);
}

void MessageIdTable::release(Ref ref) {
  Entry& e = at(ref);
  if (e.idLength > kInlineId) delete[] e.heapId;
  e.esme = nullptr;
  e.idLength = 0;
  e.newer = freeList_;
  freeList_ = ref;
}

void MessageIdTable::placeSlot(Slot slot) {
  size_t i = home(slot.hash);
  while (slots_[i].ref != kNone) i = (i + 1) & mask_;
  slots_[i] = slot;
}

// Rebuilding reads only the index: each slot carries the hash bits that
// place it, so the entries are not touched.
void MessageIdTable::grow(size_t slots) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(slots, Slot{kNone, 0});
  mask_ = slots - 1;
  shift_ = 32;
  while ((size_t(1) << (32 - shift_)) < slots) --shift_;
  for (const Slot& s : old) {
    if (s.ref != kNone) placeSlot(s);
  }
}

void MessageIdTable::reserve(size_t n) {
  size_t slots = kMinSlots;
  while (slots / 4 * 3 < n) slots *= 2;
  // The index never shrinks here.
  if (slots > slots_.size()) grow(slots);
}

void MessageIdTable::unlink(Entry& e) {
  if (e.older != kNone) at(e.older).newer = e.newer;
  else oldest_ = e.newer;
  if (e.newer != kNone) at(e.newer).older = e.older;
  else newest_ = e.older;
}

void MessageIdTable::linkNewest(Ref ref, Entry& e) {
  e.older = newest_;
  e.newer = kNone;
  if (newest_ != kNone) at(newest_).newer = ref;
  else oldest_ = ref;
  newest_ = ref;
}

MessageIdTable::Ref MessageIdTable::put(uint64_t targetKey, std::string_view id,
                                        const std::string* esme, uint64_t timeUs) {
  // With 64 slots, the 49th entry exceeds 48, and reserve(49) picks 128 slots.
  if ((size_ + 1) > slots_.size() / 4 * 3) reserve(size_ + 1);
  const uint32_t hash = uint32_t(hashOf(targetKey, id) >> 32);
  size_t i = home(hash);
  for (;; i = (i + 1) & mask_) {
    const Slot& s = slots_[i];
    if (s.ref == kNone) break;
    if (s.hash == hash && matches(at(s.ref), targetKey, id)) {
      Entry& e = at(s.ref);
      unlink(e);
      e.esme = esme;
      e.timeUs = timeUs;
      linkNewest(s.ref, e);
      return s.ref;
    }
  }
  // On a miss, i is the empty slot that ended the probe, which is filled below.
  const Ref ref = allocate();
  Entry& e = at(ref);
  e.targetKey = targetKey;
  e.timeUs = timeUs;
  e.esme = esme;
  e.hash = hash;
  e.idLength = static_cast<uint32_t>(id.size());
  if (id.size() > kInlineId) {
    e.heapId = new char[id.size()];
    std::memcpy(e.heapId, id.data(), id.size());
  } else if (!id.empty()) {
    std::memcpy(e.inlineId, id.data(), id.size());
  }
  linkNewest(ref, e);
  slots_[i] = Slot{ref, hash};
  ++size_;
  return ref;
}

// Backward-shift deletion: the entries after the hole that may move into it
// do, so every probe sequence stays unbroken without tombstones.
void MessageIdTable::erase(Ref ref) {
  Entry& e = at(ref);
  // ref must be live; its stored hash leads back to its slot.
  size_t i = home(e.hash);
  while (slots_[i].ref != ref) i = (i + 1) & mask_;
  size_t hole = i;
  for (size_t j = (hole + 1) & mask_; slots_[j].ref != kNone; j = (j + 1) & mask_) {
    const size_t want = home(slots_[j].hash);
    // Moves when its home is not within (hole, j], cyclically.
    if (((j - want) & mask_) >= ((j - hole) & mask_)) {
      // With mask 63, hole 10 and j 12, home 11 gives 1 < 2 and the slot stays; home 9 gives 3 >=
      // 2 and it moves.
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = Slot{kNone, 0};
  unlink(e);
  release(ref);
  --size_;
}

void MessageIdTable::clear() {
  // Only live entries can own heap ids, because release deletes them.
  for (Ref ref = oldest_; ref != kNone;) {
    Entry& e = at(ref);
    Ref next = e.newer;
    if (e.idLength > kInlineId) delete[] e.heapId;
    ref = next;
  }
  blocks_.clear();
  allocated_ = 0;
  freeList_ = kNone;
  slots_.clear();
  slots_.shrink_to_fit();
  mask_ = 0;
  shift_ = 32;
  size_ = 0;
  oldest_ = newest_ = kNone;
}
