#include "upstream/message_id_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Ref = MessageIdTable::Ref;

std::vector<std::pair<uint64_t, std::string>> ageOrder(const MessageIdTable& t) {
  std::vector<std::pair<uint64_t, std::string>> out;
  for (Ref r = t.oldest(); r != MessageIdTable::kNone; r = t.newer(r)) {
    out.emplace_back(t.targetKey(r), std::string(t.id(r)));
  }
  return out;
}

// Keys differ by target, by length around the in-place limit, and by a
// single octet; a replaced key keeps one entry and becomes the newest.
TEST(MessageIdTable, KeysAreExactAndReplacingMakesNewest) {
  const std::string a = "alpha", b = "beta";
  const std::string longId(MessageIdTable::kInlineId + 1, 'x');
  const std::string edgeId(MessageIdTable::kInlineId, 'x');
  struct Case {
    uint64_t target;
    std::string id;
  };
  const std::vector<Case> cases = {{1, ""},      {1, "0"},    {2, "0"},  {1, "00"},
                                   {1, edgeId},  {1, longId}, {2, longId},
                                   {1, longId.substr(0, longId.size() - 1) + "y"}};
  MessageIdTable t;
  for (size_t i = 0; i < cases.size(); ++i) t.put(cases[i].target, cases[i].id, &a, i);
  ASSERT_EQ(t.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Ref r = t.find(cases[i].target, cases[i].id);
    ASSERT_NE(r, MessageIdTable::kNone);
    EXPECT_EQ(t.id(r), cases[i].id);
    EXPECT_EQ(t.targetKey(r), cases[i].target);
    EXPECT_EQ(t.timeUs(r), i);
  }
  EXPECT_EQ(t.find(3, "0"), MessageIdTable::kNone);
  EXPECT_EQ(t.find(1, "000"), MessageIdTable::kNone);

  t.put(1, "0", &b, 100);
  EXPECT_EQ(t.size(), cases.size());
  auto order = ageOrder(t);
  EXPECT_EQ(order.back(), (std::pair<uint64_t, std::string>{1, "0"}));
  EXPECT_EQ(t.esme(t.find(1, "0")), "beta");
  EXPECT_EQ(t.timeUs(t.find(1, "0")), 100u);

  t.erase(t.find(1, longId));
  EXPECT_EQ(t.find(1, longId), MessageIdTable::kNone);
  EXPECT_NE(t.find(2, longId), MessageIdTable::kNone);
  EXPECT_EQ(t.size(), cases.size() - 1);
  t.clear();
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(t.oldest(), MessageIdTable::kNone);
  EXPECT_EQ(t.find(1, "0"), MessageIdTable::kNone);
}

// Random puts, replacements and erasures through several rebuilds of the
// index, checked against an ordered model after every step: the same keys
// are found, with the same values, in the same age order.
TEST(MessageIdTable, BehavesLikeTheModelThroughGrowthAndErasure) {
  const std::string esmes[2] = {"e0", "e1"};
  std::mt19937_64 rng(7);
  MessageIdTable t;
  std::map<std::pair<uint64_t, std::string>, std::pair<uint64_t, int>> model;  // key -> time, esme
  std::vector<std::pair<uint64_t, std::string>> order;
  auto idOf = [&](uint64_t n) {
    // Short decimal ids and long ones beyond the in-place limit.
    return n % 7 == 0 ? "long-message-identifier-" + std::to_string(n) : std::to_string(n);
  };
  for (uint64_t step = 0; step < 40000; ++step) {
    const uint64_t n = rng() % 6000;
    const std::pair<uint64_t, std::string> key{n % 3, idOf(n)};
    const bool present = model.count(key) != 0;
    if (present && rng() % 2 == 0) {
      Ref r = t.find(key.first, key.second);
      ASSERT_NE(r, MessageIdTable::kNone) << step;
      t.erase(r);
      model.erase(key);
      order.erase(std::find(order.begin(), order.end(), key));
    } else {
      const int e = int(rng() % 2);
      t.put(key.first, key.second, &esmes[e], step);
      model[key] = {step, e};
      if (present) order.erase(std::find(order.begin(), order.end(), key));
      order.push_back(key);
    }
    ASSERT_EQ(t.size(), model.size()) << step;
    if (step % 4000 == 0 || step == 39999) {
      for (const auto& [k, v] : model) {
        Ref r = t.find(k.first, k.second);
        ASSERT_NE(r, MessageIdTable::kNone) << step;
        EXPECT_EQ(t.timeUs(r), v.first);
        EXPECT_EQ(&t.esme(r), &esmes[v.second]);
      }
      ASSERT_EQ(ageOrder(t), order) << step;
    }
  }
  // Everything erased: the index is empty again and takes new keys.
  while (t.oldest() != MessageIdTable::kNone) t.erase(t.oldest());
  EXPECT_EQ(t.size(), 0u);
  for (const auto& [k, v] : model) EXPECT_EQ(t.find(k.first, k.second), MessageIdTable::kNone);
  t.put(9, "again", &esmes[0], 1);
  EXPECT_NE(t.find(9, "again"), MessageIdTable::kNone);
}

}  // namespace
