// The WebSocket dialer over TLS: the system's trust store decides, and the name must match.
#include "client/ws.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>

#include "fakes/fake_ws.h"
#include "support/helpers.h"

namespace {

using namespace std::chrono_literals;

// A self-signed certificate for localhost and a server presenting it.
class TLSTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp{"wss"};
  std::string cert = tmp / "cert.pem";
  std::string key = tmp / "key.pem";
  std::unique_ptr<fakes::FakeWSServer> server;

  void SetUp() override {
    // -nodes leaves the key without a passphrase, so the server can load it unattended. The
    // certificate is its own issuer, which is why naming it as the trust file is enough for it to
    // be accepted.
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost -keyout " +
        key + " -out " + cert + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    server = std::make_unique<fakes::FakeWSServer>(fakes::FakeWSServer::TLS{cert, key});
  }
  // The variable belongs to the whole process: left set, it would point later tests in the same
  // run at a file in this test's directory.
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
};

TEST_F(TLSTest, UntrustedCertificateIsRefused) {
  auto c = client::WSConn::Dial(base::Context::Background(), server->URL(), {});
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Text(), ::testing::HasSubstr("certificate verify failed"));
  EXPECT_EQ(server->Accepted(), 0);
}

TEST_F(TLSTest, TrustedAuthorityIsAcceptedAndTheNameIsChecked) {
  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  auto c = client::WSConn::Dial(base::Context::Background(), server->URL(), {{"Authorization", "Bearer t"}});
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE((*c)->Write(base::Context::Background(), R"({"t":"hello"})"));
  ASSERT_TRUE(testutil::eventually([&] { return server->Frames("hello").size() == 1; }));
  EXPECT_EQ(server->Handshakes().at(0).headers["authorization"], "Bearer t");

  // The same trusted certificate does not name 127.0.0.1.
  std::string byAddress = server->URL();
  // Only the 9 characters of "localhost" are swapped, so the port and the rest of the URL still
  // lead to the same server. A URL without that name would make replace throw.
  byAddress.replace(byAddress.find("localhost"), 9, "127.0.0.1");
  auto wrongName = client::WSConn::Dial(base::Context::Background(), byAddress, {});
  ASSERT_FALSE(wrongName);
  EXPECT_THAT(wrongName.error().Text(), ::testing::HasSubstr("certificate verify failed"));
}

TEST(WSDial, CancellationEndsAStalledHandshake) {
  fakes::FakeWSServer server;
  server.StallHandshake(true);
  auto ctx = base::Context::Background().WithCancel();
  // Waits for the server to record the request first, so the cancellation meets the wait for an
  // answer and not the connect. Declared after ctx and server, the thread is joined before either
  // goes.
  std::jthread canceller([&] {
    testutil::eventually([&] { return server.Handshakes().size() == 1; });
    ctx.Cancel();
  });
  auto c = client::WSConn::Dial(ctx, server.URL(), {});
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), base::Canceled())) << c.error().Text();
}

TEST(WSDial, BadURLs) {
  // A wrong scheme, nothing after the scheme, and an empty host before a path.
  for (const char* url : {"http://x/agent/ws", "ws://", "ws:///path"}) {
    auto c = client::WSConn::Dial(base::Context::Background(), url, {});
    EXPECT_FALSE(c) << url;
  }
}

}  // namespace
