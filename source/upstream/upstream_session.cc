/*
 * Writes to standard error the diagnosis of an upstream answer whose sequence matched no
 * submission: a scan says whether that sequence is in the table after all, then up to limit
 * entries follow, each printed with this bind's smscid and its upstream sequence.
 */
#include "upstream/upstream_session.h"

#include <cstdio>

// The lines of the old submitSMMap diagnosis, from the one table that now
// holds what it held.
void UpstreamSession::dumpSubmissions(uint32_t missingSequence, size_t limit) const {
  using ull = unsigned long long;
  const InFlight* exact = nullptr;
  // Compares every key one by one rather than looking the sequence up.
  for (const auto& [sequence, s] : submissions_) {
    if (sequence == missingSequence) {
      exact = &s;
      break;
    }
  }
  if (exact != nullptr) {
    std::fprintf(stderr,
                 "Exact pair {nextSMSC: 0x%llx, seqno_out: %llu} was found by linear scan but NOT "
                 "by unordered_map::find().\n"
                 "  Mapped value -> {sessionid: %llu, seqno: %llu, timestamp: %llu}\n",
                 ull(smscid), ull(missingSequence), ull(exact->esmeSession),
                 ull(exact->esmeSequence), ull(exact->sentUs));
  } else {
    std::fputs("Linear scan confirms the exact pair is absent from submitSMMap.\n", stderr);
  }
  std::fprintf(stderr, "submitSMMap dump (size: %zu):\n", submissions_.size());
  size_t shown = 0;
  for (const auto& [sequence, s] : submissions_) {
    // Checked before printing, so 5 entries with limit 3 print three lines and then "2 more
    // records".
    if (shown == limit) {
      std::fprintf(stderr, "  ... %zu more records not shown\n", submissions_.size() - shown);
      break;
    }
    std::fprintf(stderr,
                 "  Key = {nextSMSC: 0x%llx, seqno_out: %llu} -> {sessionid: %llu, seqno: %llu, "
                 "timestamp: %llu}\n",
                 ull(smscid), ull(sequence), ull(s.esmeSession), ull(s.esmeSequence),
                 ull(s.sentUs));
    ++shown;
  }
}
