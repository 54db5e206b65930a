#include "smpp/sequence_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace {

std::vector<std::pair<uint32_t, int>> contents(const SequenceTable<int>& t) {
  return {t.begin(), t.end()};
}

// Whatever order keys come in (ascending, a wrap to low numbers, a repeat),
// the table holds each once, in ascending order, and takes exactly the
// keys it holds.
TEST(SequenceTable, KeepsAscendingOrderAndTakesExactKeys) {
  SequenceTable<int> t;
  for (auto [seq, v] : std::vector<std::pair<uint32_t, int>>{
           {5, 50}, {6, 60}, {0x7FFFFFFF, 70}, {1, 10}, {6, 61}, {3, 30}}) {
    t.put(seq, v);
  }
  EXPECT_EQ(contents(t), (std::vector<std::pair<uint32_t, int>>{
                             {1, 10}, {3, 30}, {5, 50}, {6, 61}, {0x7FFFFFFF, 70}}));
  EXPECT_EQ(t.front().first, 1u);

  struct Case {
    uint32_t seq;
    bool found;
    int value;
  };
  for (const Case& c : {Case{4, false, 0}, Case{5, true, 50}, Case{5, false, 0},
                        Case{0x7FFFFFFF, true, 70}, Case{1, true, 10}, Case{0, false, 0}}) {
    SCOPED_TRACE(c.seq);
    int v = 0;
    EXPECT_EQ(t.take(c.seq, &v), c.found);
    EXPECT_EQ(v, c.value);
  }
  EXPECT_EQ(contents(t), (std::vector<std::pair<uint32_t, int>>{{3, 30}, {6, 61}}));
  EXPECT_EQ(t.size(), 2u);
  t.clear();
  EXPECT_TRUE(t.empty());
}

}  // namespace
