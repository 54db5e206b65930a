// An ESME's "tpslimit" held across the instances of a cluster: each
// instance lets through only the share of the limit the cluster gave it,
// so that the ESME's rate over all its binds on all instances stays within
// the limit.
//
// The shares are set once a second from what every instance offered of the
// ESME's traffic (setShare, any thread); admitting a submission is a token
// bucket of the loop that owns the sessions, with no lock and no Redis
// command on the message path.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/name_hash.h"

class ESMERateShares {
 public:
  static constexpr uint32_t kUnset = UINT32_MAX;
  // The largest "tpslimit" (its default) limits nothing: an ESME without a
  // limit of its own is not held to 65,535 a second across the cluster.
  static constexpr uint32_t kNoLimit = 65535;

  struct Entry {
    // Counts one submission at nowUs; false when it is above this
    // instance's share. Before the cluster has given a share, the ESME's
    // limit is split evenly among the live instances. Only the loop that
    // owns the sessions calls it.
    bool admit(uint64_t nowUs, uint32_t limit);

    // Submissions per second this instance may let through (kUnset: none
    // given yet).
    std::atomic<uint32_t> share{kUnset};
    // Since the start: submissions that asked, and those let through.
    std::atomic<uint64_t> offered{0};
    std::atomic<uint64_t> admitted{0};
    std::atomic<uint32_t> sessions{0};

   private:
    friend class ESMERateShares;
    const std::atomic<uint32_t>* instances_ = nullptr;
    // The bucket, in millionths of a submission (the loop's).
    uint64_t tokens_ = 0;
    uint64_t lastUs_ = 0;
  };

  // A session of esme bound here / left.
  std::shared_ptr<Entry> join(const std::string& esme);
  void leave(const std::shared_ptr<Entry>& entry);

  struct Demand {
    std::string esme;
    uint32_t sessions = 0;
    uint64_t offered = 0;
    uint64_t admitted = 0;
  };
  // Every ESME that has had a session here, with its counts.
  std::vector<Demand> demands() const;
  void setShare(const std::string& esme, uint32_t perSecond);
  // The live instances, for the even split before a share is given.
  void setInstances(uint32_t live) { instances_.store(live == 0 ? 1 : live); }

 private:
  mutable std::mutex mutex_;  // binds, unbinds and the cluster's second only
  NameMap<std::shared_ptr<Entry>> entries_;
  std::atomic<uint32_t> instances_{1};
};
