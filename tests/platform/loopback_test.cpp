/*
 * Tests the loopback listener and its connections against a plain system socket, so the other end
 * does not depend on the code under test. The client connects first and Accept then picks the
 * connection up, which works on one thread because the system completes the connection while it is
 * still queued. Calls that are meant to block run on a second thread, and the test ends them from
 * the first.
 */
#include "platform/loopback.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <future>
#include <string>

namespace {

using namespace std::chrono_literals;

#ifdef _WIN32
using Socket = SOCKET;
void closeSocket(Socket s) { ::closesocket(s); }
#else
using Socket = int;
void closeSocket(Socket s) { ::close(s); }
#endif

// A client socket connected to the listener's port; closed with the object. The listener has
// started the system's sockets by the time a client is made.
class Client {
 public:
  explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // A failed connect is only recorded here; tests check ok() before using the socket.
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { closeSocket(fd_); }
  bool ok() const { return ok_; }
  Socket fd() const { return fd_; }

 private:
  Socket fd_;
  bool ok_ = false;
};

TEST(Loopback, AcceptsOnLoopbackAndCarriesBytesBothWays) {
  auto l = platform::LoopbackListener::Open();
  ASSERT_TRUE(l) << l.error().Text();
  ASSERT_GT((*l)->Port(), 0);
  Client c((*l)->Port());
  ASSERT_TRUE(c.ok());
  auto conn = (*l)->Accept();
  ASSERT_TRUE(conn && *conn);
  std::string ip;
  int port = 0;
  (*conn)->LocalAddress(ip, port);
  EXPECT_EQ(ip, "127.0.0.1");
  EXPECT_EQ(port, (*l)->Port());
  (*conn)->PeerAddress(ip, port);
  EXPECT_EQ(ip, "127.0.0.1");

  // Nothing has been sent yet, so the wait runs out and reports false.
  EXPECT_FALSE((*conn)->WaitReadable(20ms));
  ASSERT_EQ(::send(c.fd(), "ping", 4, 0), 4);
  ASSERT_TRUE((*conn)->WaitReadable(5s));
  char buf[16];
  ASSERT_EQ((*conn)->Receive(buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  ASSERT_TRUE((*conn)->WaitWritable(5s));
  ASSERT_EQ((*conn)->Send("pong", 4), 4);
  ASSERT_EQ(::recv(c.fd(), buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "pong");
  // After our half close the client reads the end and may still send.
  (*conn)->ShutdownWrite();
  // Zero from recv means the peer has finished sending, while the other direction stays open.
  EXPECT_EQ(::recv(c.fd(), buf, sizeof buf, 0), 0);
  ASSERT_EQ(::send(c.fd(), "x", 1, 0), 1);
  EXPECT_EQ((*conn)->Receive(buf, sizeof buf), 1);
}

TEST(Loopback, WakeEndsAWaitingAcceptAndShutdownABlockedReceive) {
  auto l = platform::LoopbackListener::Open();
  ASSERT_TRUE(l);
  auto accepting = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  EXPECT_EQ(accepting.wait_for(50ms), std::future_status::timeout);
  (*l)->Wake();
  ASSERT_EQ(accepting.wait_for(5s), std::future_status::ready);
  // A woken Accept comes back without a connection.
  EXPECT_FALSE(accepting.get());

  // A fresh listener, for the connection side.
  auto l2 = platform::LoopbackListener::Open();
  ASSERT_TRUE(l2);
  Client c((*l2)->Port());
  auto conn = (*l2)->Accept();
  ASSERT_TRUE(conn && *conn);
  // The future's destructor waits for this thread, so conn, declared earlier, outlives the
  // reference captured here.
  auto reading = std::async(std::launch::async, [&] {
    char buf[4];
    return (*conn)->Receive(buf, sizeof buf);
  });
  EXPECT_EQ(reading.wait_for(50ms), std::future_status::timeout);
  (*conn)->Shutdown();
  ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
  // Either an end of stream (0) or an error (negative) will do; what matters is that the call
  // returns without data.
  EXPECT_LE(reading.get(), 0);
}

}  // namespace
