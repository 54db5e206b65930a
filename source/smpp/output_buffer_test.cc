/*
 * Checks the ordering OutputBuffer promises: pieces appended together read as one run, consume
 * drops octets from the front, and the unsent order survives the lazy reclaim of the sent prefix
 * and repeated growth.
 */
#include "smpp/output_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string contents(const SMPP::OutputBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

const uint8_t* bytes(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

}  // namespace

TEST(OutputBuffer, AppendsPiecesAsOneRunAndConsumesFromTheFront) {
  SMPP::OutputBuffer b;
  EXPECT_TRUE(b.empty());
  ASSERT_TRUE(b.append(bytes("head"), 4, bytes("body"), 4));
  ASSERT_TRUE(b.append(bytes("next"), 4));
  EXPECT_EQ(contents(b), "headbodynext");
  b.consume(6);
  EXPECT_EQ(contents(b), "dynext");
  b.consume(6);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.size(), 0u);
}

// Reclaiming the consumed prefix while appending must keep the order of
// what is still unsent, through many cycles of growth.
TEST(OutputBuffer, KeepsOrderAcrossReclaimAndGrowth) {
  SMPP::OutputBuffer b;
  std::string expected;
  for (int round = 0; round < 2000; ++round) {
    std::string piece(static_cast<size_t>(1 + round % 97), static_cast<char>('a' + round % 26));
    ASSERT_TRUE(b.append(bytes(piece.data()), piece.size()));
    expected += piece;
    // Multiplying by 7919 spreads take over 0 to size(), so some rounds drain the buffer fully:
    // round 1 holds three octets and takes 7919 % 4 = 3.
    size_t take = (round * 7919u) % (b.size() + 1);
    b.consume(take);
    expected.erase(0, take);
    ASSERT_EQ(contents(b), expected) << "round " << round;
  }
}
