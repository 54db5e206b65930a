#include "messaging/delivery_rules.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using messaging::IdempotencyCache;
using messaging::PartReceipts;

// One callback per logical message: when the last part's final receipt
// comes, delivered only if every part was.
TEST(DeliveryRules, AMessageHasItsReceiptWhenEveryPartHasOne) {
  PartReceipts all(3);
  EXPECT_FALSE(all.add(0, 2, 0));
  EXPECT_FALSE(all.add(1, 1, 0));   // ENROUTE is not final
  EXPECT_FALSE(all.add(0, 5, 11));  // a second final receipt for part 0 changes nothing
  EXPECT_FALSE(all.add(7, 2, 0));   // no such part
  EXPECT_FALSE(all.complete());
  EXPECT_FALSE(all.add(2, 2, 0));
  EXPECT_TRUE(all.add(1, 2, 0));
  EXPECT_TRUE(all.delivered());
  EXPECT_EQ(all.state(), 2);
  EXPECT_FALSE(all.add(1, 2, 0));  // announced once

  PartReceipts one(2);
  EXPECT_FALSE(one.add(1, 5, 0x0B));  // UNDELIVERABLE
  EXPECT_TRUE(one.add(0, 2, 0));
  EXPECT_FALSE(one.delivered());
  EXPECT_EQ(one.state(), 5);
  EXPECT_EQ(one.error(), 0x0Bu);
}

TEST(DeliveryRules, WebhooksRetryWithBackOffAndNeverGiveUpOnTheirOwn) {
  const std::vector<uint64_t> seconds = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 600, 600};
  for (uint32_t attempt = 1; attempt <= seconds.size(); ++attempt) {
    EXPECT_EQ(messaging::webhookRetryDelayUs(attempt), seconds[attempt - 1] * 1000000) << attempt;
  }
  EXPECT_EQ(messaging::webhookRetryDelayUs(100000), 600000000u);
  using messaging::WebhookOutcome;
  for (int s : {200, 201, 204, 299}) EXPECT_EQ(messaging::webhookOutcome(s), WebhookOutcome::Delivered) << s;
  EXPECT_EQ(messaging::webhookOutcome(410), WebhookOutcome::Drop);
  for (int s : {0, 301, 400, 404, 429, 500, 503}) EXPECT_EQ(messaging::webhookOutcome(s), WebhookOutcome::Retry) << s;
}

TEST(DeliveryRules, IdempotencyKeysKeepTheFirstAnswerForTheirLifetime) {
  IdempotencyCache cache(1000, 2);
  EXPECT_EQ(cache.find("esme1", "k1", 0), nullptr);
  cache.put("esme1", "k1", {200, "first"}, 0);
  cache.put("esme1", "k1", {200, "second"}, 10);  // the first answer stays
  ASSERT_NE(cache.find("esme1", "k1", 500), nullptr);
  EXPECT_EQ(cache.find("esme1", "k1", 500)->body, "first");
  EXPECT_EQ(cache.find("esme2", "k1", 500), nullptr);  // keys are per ESME
  EXPECT_EQ(cache.find("esme1", "k1", 1000), nullptr);  // past its lifetime
  cache.put("a", "1", {200, "a1"}, 2000);
  cache.put("a", "2", {200, "a2"}, 2001);
  cache.put("a", "3", {200, "a3"}, 2002);  // over capacity: the oldest goes
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.find("a", "1", 2003), nullptr);
  EXPECT_NE(cache.find("a", "3", 2003), nullptr);
}

}  // namespace
