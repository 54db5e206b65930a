// Counter cells per thread. A counter is a slot number; each thread that
// counts has its own block of cells and adds to its cell with a plain load
// and store (no locked instruction, no cache line shared with another
// thread). Reading a counter sums the cells of every thread, plus what
// threads that have ended left behind; that happens when /metrics or
// /status.json is read, never on the message path.
//
// Slots are numbered for the whole process and never reused, so a thread's
// block serves every registry, and a registry that goes away leaves only
// cells nobody reads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace metriccells {

using Slot = uint32_t;
constexpr Slot kNoSlot = UINT32_MAX;

constexpr unsigned kChunkBits = 10;
constexpr size_t kChunkSlots = size_t(1) << kChunkBits;
constexpr size_t kMaxChunks = 4096;

// One thread's cells, in chunks allocated when the thread first counts in
// them. Written by the owner only; read by the summing side under the list
// lock, hence atomics with relaxed order.
struct ThreadBlock {
  std::atomic<std::atomic<uint64_t>*> chunks[kMaxChunks] = {};
};

// This thread's block, or null until it first counts.
extern constinit thread_local ThreadBlock* tlsBlock;

Slot allocate();
// The slow path of add: registers this thread's block or allocates a chunk.
void addSlow(Slot slot, uint64_t n) noexcept;

inline void add(Slot slot, uint64_t n) noexcept {
  ThreadBlock* block = tlsBlock;
  std::atomic<uint64_t>* chunk;
  if (block == nullptr ||
      (chunk = block->chunks[slot >> kChunkBits].load(std::memory_order_relaxed)) == nullptr) {
    addSlow(slot, n);
    return;
  }
  std::atomic<uint64_t>& cell = chunk[slot & (kChunkSlots - 1)];
  cell.store(cell.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// The counter's value: every thread's cell and what ended threads left.
uint64_t sum(Slot slot);
// Makes the counter read value from now on (the threads' cells stay as they
// are; the difference goes to the shared part). A count racing with it may
// be lost, which is what a reset means anyway.
void set(Slot slot, uint64_t value);

// Sums many counters under one hold of the list lock.
class Reader {
 public:
  Reader();
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  uint64_t sum(Slot slot) const;
};

}  // namespace metriccells
