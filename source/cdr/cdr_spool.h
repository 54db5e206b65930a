// The spool: batches a backend could not store, kept in a journal file in
// the CDR directory until they are stored, oldest first.
//
// The file is a sequence of entries, each a 4-octet payload length, a
// 4-octet CRC-32 of the payload and the payload (little-endian): a batch
// (kind 1, batch id, its records) or the mark that a batch was stored
// (kind 2, batch id). Every append reaches the disk (fdatasync) before it
// counts. Loading keeps the batches without a mark, in file order, stops at
// the first torn or corrupt entry (the tail a crash cut short), keeps a copy
// of the damaged file as "<spool>.damaged" and cuts the spool back there. The file is emptied whenever no batch is left.
//
// When the file cannot be written (directory missing, disk full) the batch
// is held in memory instead, still in order, and lost only if the process
// ends before it is stored.
//
// Threads: the CDR writer thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "cdr/cdr_record.h"

class CDRSpool {
 public:
  explicit CDRSpool(std::string path);
  ~CDRSpool();
  CDRSpool(const CDRSpool&) = delete;
  CDRSpool& operator=(const CDRSpool&) = delete;

  // Reads what an earlier run left. Answers the text of a problem worth a
  // log line (damaged tail), empty otherwise.
  std::string load();

  // Appends a batch at the back. False when it could only be kept in memory
  // (error says why).
  bool push(uint64_t batchId, const std::vector<CDRRecord>& batch, std::string& error);
  bool empty() const { return entries_.empty(); }
  size_t batches() const { return entries_.size(); }
  size_t records() const { return records_; }

  // The oldest batch. False when its records cannot be read back (error
  // says why); it stays first.
  bool front(uint64_t& batchId, std::vector<CDRRecord>& batch, std::string& error);
  // The oldest batch was stored: marks it in the file and drops it.
  void popFront();

  const std::string& path() const { return path_; }

 private:
  struct Entry {
    uint64_t batchId = 0;
    size_t count = 0;
    int64_t offset = -1;              // of the entry in the file; -1: held in memory
    std::vector<CDRRecord> records;  // only when held in memory
  };
  bool openFile(std::string& error);
  bool append(const std::string& payload, int64_t& offset, std::string& error);
  void truncateIfEmpty();

  const std::string path_;
  int fd_ = -1;
  int64_t size_ = 0;
  std::deque<Entry> entries_;
  size_t records_ = 0;
};

// Encoding of one batch payload, and its decoding, which refuses anything
// that does not read back whole (exposed for the fuzz target).
std::string encodeSpoolBatch(uint64_t batchId, const std::vector<CDRRecord>& batch);
bool decodeSpoolBatch(const uint8_t* data, size_t length, uint64_t& batchId,
                      std::vector<CDRRecord>& batch);
uint32_t spoolCRC32(const uint8_t* data, size_t length);
