#include "metrics/metrics_thread_cells.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace metriccells {

constinit thread_local ThreadBlock* tlsBlock = nullptr;

namespace {

// The process's list of thread blocks and the shared part of every counter
// (what ended threads left, and the offsets of resets). Lives for the whole
// process: threads may end after static destruction has begun.
struct Cells {
  std::mutex mutex;
  std::vector<ThreadBlock*> blocks;
  std::vector<uint64_t> shared;  // by slot; guarded by mutex
  std::atomic<Slot> next{0};
};

Cells& cells() {
  static Cells* c = new Cells;
  return *c;
}

uint64_t cellOf(const ThreadBlock& block, Slot slot) {
  const std::atomic<uint64_t>* chunk = block.chunks[slot >> kChunkBits].load(std::memory_order_acquire);
  return chunk == nullptr ? 0 : chunk[slot & (kChunkSlots - 1)].load(std::memory_order_relaxed);
}

uint64_t sumLocked(Cells& c, Slot slot) {
  uint64_t total = slot < c.shared.size() ? c.shared[slot] : 0;
  for (const ThreadBlock* block : c.blocks) total += cellOf(*block, slot);
  return total;
}

// Folds the block of an ending thread into the shared part.
struct BlockOwner {
  ~BlockOwner() {
    if (block == nullptr) return;
    Cells& c = cells();
    std::lock_guard<std::mutex> lk(c.mutex);
    for (size_t i = 0; i < kMaxChunks; ++i) {
      std::atomic<uint64_t>* chunk = block->chunks[i].load(std::memory_order_relaxed);
      if (chunk == nullptr) continue;
      const size_t first = i * kChunkSlots;
      if (c.shared.size() < first + kChunkSlots) c.shared.resize(first + kChunkSlots, 0);
      for (size_t j = 0; j < kChunkSlots; ++j) c.shared[first + j] += chunk[j].load(std::memory_order_relaxed);
      delete[] chunk;
    }
    std::erase(c.blocks, block);
    tlsBlock = nullptr;
    delete block;
  }
  ThreadBlock* block = nullptr;
};

thread_local BlockOwner tlsOwner;

}  // namespace

Slot allocate() {
  const Slot slot = cells().next.fetch_add(1, std::memory_order_relaxed);
  if (slot >= kMaxChunks * kChunkSlots) std::abort();  // four million counters: a leak, not a load
  return slot;
}

void addSlow(Slot slot, uint64_t n) noexcept {
  Cells& c = cells();
  std::lock_guard<std::mutex> lk(c.mutex);
  if (tlsBlock == nullptr) {
    tlsOwner.block = new ThreadBlock;
    tlsBlock = tlsOwner.block;
    c.blocks.push_back(tlsBlock);
  }
  std::atomic<std::atomic<uint64_t>*>& chunkRef = tlsBlock->chunks[slot >> kChunkBits];
  std::atomic<uint64_t>* chunk = chunkRef.load(std::memory_order_relaxed);
  if (chunk == nullptr) {
    chunk = new std::atomic<uint64_t>[kChunkSlots];
    for (size_t i = 0; i < kChunkSlots; ++i) chunk[i].store(0, std::memory_order_relaxed);
    chunkRef.store(chunk, std::memory_order_release);
  }
  std::atomic<uint64_t>& cell = chunk[slot & (kChunkSlots - 1)];
  cell.store(cell.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

uint64_t sum(Slot slot) {
  Cells& c = cells();
  std::lock_guard<std::mutex> lk(c.mutex);
  return sumLocked(c, slot);
}

void set(Slot slot, uint64_t value) {
  Cells& c = cells();
  std::lock_guard<std::mutex> lk(c.mutex);
  if (c.shared.size() <= slot) c.shared.resize((size_t(slot) | (kChunkSlots - 1)) + 1, 0);
  uint64_t threads = 0;
  for (const ThreadBlock* block : c.blocks) threads += cellOf(*block, slot);
  c.shared[slot] = value - threads;  // unsigned: the sum wraps back to value
}

Reader::Reader() { cells().mutex.lock(); }
Reader::~Reader() { cells().mutex.unlock(); }
uint64_t Reader::sum(Slot slot) const { return sumLocked(cells(), slot); }

}  // namespace metriccells
