/*
 * Checks that BindCheckPool returns bcrypt verdicts only through runCompletions, on the calling
 * thread, after its wake descriptor polls readable. Four checks are submitted, and the loop drains
 * completions until all four verdicts arrive or 30 seconds pass.
 */
#include "downstream/bind_check_pool.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <map>
#include <thread>

namespace {

const std::string kHash = "$2b$04$FgjPF5T9RLEPXuvCENvxy.iZR72lcox99sEbRVYVRqzDGaNpf3SK2";

// Verdicts come back only through runCompletions, on the calling thread,
// after the pool's descriptor became readable.
TEST(BindCheckPool, VerdictsComeBackThroughTheCompletionQueue) {
  BindCheckPool pool(2);
  ASSERT_NE(pool.wakeFd(), -1);
  const std::thread::id caller = std::this_thread::get_id();
  std::map<int, bool> verdicts;
  // The second member is the verdict expected against kHash. The repeated "pw4" at index 3 shows
  // that two identical checks each get their own callback.
  const std::pair<const char*, bool> checks[] = {{"pw4", true}, {"pw5", false}, {"", false}, {"pw4", true}};
  for (int i = 0; i < 4; ++i) {
    pool.submit(checks[i].first, kHash, [&, i](bool matched) {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      verdicts[i] = matched;
    });
  }
  // Callbacks run only inside runCompletions, so the map is still empty right after submit, even
  // if a worker has already finished.
  EXPECT_TRUE(verdicts.empty());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (verdicts.size() < 4 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{pool.wakeFd(), POLLIN, 0};
    // poll answers 1 only when the descriptor is readable; a 100 ms timeout answers 0, and the
    // loop checks the deadline again.
    if (poll(&p, 1, 100) == 1) pool.runCompletions();
  }
  ASSERT_EQ(verdicts.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(verdicts[i], checks[i].second) << i;
}

}  // namespace
