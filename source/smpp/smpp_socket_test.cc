/*
 * Tests isDeadSocketError and SMPPSocketUnencrypted over a Unix-domain stream socket pair. The
 * fixture wraps sv_[0] in the socket under test and uses sv_[1] as the peer, writing to it with
 * plain send. The cases cover non-blocking reads on an empty queue, peeking and counting, short
 * reads, peer close, gathered sends and a detached socket.
 */
#include "smpp/smpp_socket.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
    socket_ = std::make_unique<SMPPSocketUnencrypted>(sv_[0]);
  }
  void TearDown() override {
    // The socket's destructor does not close the descriptor, so sv_[0] is closed here after the
    // wrapper is gone.
    socket_.reset();
    ::close(sv_[0]);
    // A test that closes the peer sets sv_[1] to -1 so it is not closed twice.
    if (sv_[1] != -1) ::close(sv_[1]);
  }
  void peerWrite(const char* text) {
    ASSERT_EQ(::send(sv_[1], text, strlen(text), 0), static_cast<ssize_t>(strlen(text)));
  }
  int sv_[2] = {-1, -1};
  std::unique_ptr<SMPPSocketUnencrypted> socket_;
};

}  // namespace

TEST(DeadSocketErrors, SetMembership) {
  struct Case {
    int err;
    bool dead;
  } cases[] = {{ECONNRESET, true}, {EPIPE, true},  {ENOTCONN, true}, {ETIMEDOUT, true},
               {ECONNREFUSED, true}, {ENOBUFS, true}, {EAGAIN, false}, {EINTR, false},
               {EBADF, false},     {0, false}};
  for (const Case& c : cases) {
    // Labels a failing case with its error text.
    SCOPED_TRACE(strerror(c.err));
    EXPECT_EQ(SMPP::isDeadSocketError(c.err), c.dead);
  }
}

TEST_F(SocketPair, DescriptorBecomesNonBlocking) {
  EXPECT_NE(fcntl(sv_[0], F_GETFL) & O_NONBLOCK, 0);
  uint8_t buf[8];
  // Nothing has been written yet, so the call answers -EAGAIN at once instead of waiting.
  EXPECT_EQ(socket_->receive(buf, sizeof buf), -EAGAIN);
  uint8_t c;
  EXPECT_EQ(socket_->peek(c), -EAGAIN);
  // readOneByte needs a result of exactly 1; -EAGAIN makes it false.
  EXPECT_FALSE(socket_->readOneByte(c));
}

TEST_F(SocketPair, PeekLeavesTheOctetAndCountsAreReported) {
  peerWrite("abcdef");
  EXPECT_EQ(socket_->bytesAvailable(), 6u);
  uint8_t c = 0;
  // The peeked 'a' is still queued, so readOneByte below reads the same octet.
  EXPECT_EQ(socket_->peek(c), 1);
  EXPECT_EQ(c, 'a');
  EXPECT_TRUE(socket_->readOneByte(c));
  EXPECT_EQ(c, 'a');
  uint8_t buf[3];
  EXPECT_TRUE(socket_->receiveExact(buf, 3));
  EXPECT_EQ(std::memcmp(buf, "bcd", 3), 0);
  // Only two left: a short read consumes them and reports failure.
  EXPECT_FALSE(socket_->receiveExact(buf, 3));
  // The failed short read consumed "ef", so nothing is left.
  EXPECT_EQ(socket_->bytesAvailable(), 0u);
}

TEST_F(SocketPair, PeerCloseReadsZeroAndSendFailsWithDeadError) {
  ::close(sv_[1]);
  sv_[1] = -1;
  uint8_t buf[4];
  // After the peer's close, receive and peek both return 0 rather than an error.
  EXPECT_EQ(socket_->receive(buf, sizeof buf), 0);
  uint8_t c;
  EXPECT_EQ(socket_->peek(c), 0);
  // Whatever errno the closed peer causes must fall in the fatal set.
  ssize_t r = socket_->send(buf, sizeof buf);  // no SIGPIPE
  ASSERT_LT(r, 0);
  EXPECT_TRUE(SMPP::isDeadSocketError(static_cast<int>(-r)));
}

TEST_F(SocketPair, SendVectorGathersAndDetachedSocketSendsNothing) {
  const char a[] = "head", b[] = "body";
  struct iovec iov[2] = {{const_cast<char*>(a), 4}, {const_cast<char*>(b), 4}};
  // Two 4-octet pieces go out as 8 octets in one call.
  EXPECT_EQ(socket_->sendVector(iov, 2), 8);
  // Nine zeroed octets leave a terminator after the 8 received, as EXPECT_STREQ needs.
  char got[9] = {};
  ASSERT_EQ(::recv(sv_[1], got, 8, 0), 8);
  EXPECT_STREQ(got, "headbody");

  // detach forgets sv_[0] without closing it, and TearDown still closes it.
  socket_->detach();
  EXPECT_EQ(socket_->fd(), -1);
  EXPECT_EQ(socket_->send(reinterpret_cast<const uint8_t*>(a), 4), 0);
  EXPECT_EQ(socket_->sendVector(iov, 2), 0);
  EXPECT_EQ(socket_->bytesAvailable(), 0u);
  uint8_t buf[4];
  EXPECT_EQ(socket_->receive(buf, 4), -EBADF);
}
