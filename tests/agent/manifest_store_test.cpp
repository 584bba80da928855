// The decoded manifest: once per stored text, the same one for every reader, replaced for new
// readers only.
#include <atomic>
#include <thread>

#include "agent/link/manifest_store.h"
#include "protocol/manifest.h"
#include "server_link_fixture.h"

namespace agent_test {
namespace {

using StoreTest = LinkTest;

std::string manifestWith(const std::string& country) {
  protocol::Manifest m;
  m.Country = country;
  playout::Item it;
  it.ID = "m-" + country;
  m.Music = {it};
  return protocol::EncodeManifest(m);
}

TEST_F(StoreTest, StoredTextIsDecodedOnceForAllReaders) {
  setKV("manifest", manifestWith("UA"));
  std::vector<agent::ManifestStore::Snapshot> seen(4);
  {
    std::vector<std::jthread> readers;
    for (auto& s : seen) readers.emplace_back([&] { s = a->Manifests().Current(); });
  }
  ASSERT_TRUE(seen[0].manifest);
  EXPECT_EQ(seen[0].manifest->Country, "UA");
  for (const auto& s : seen) {
    EXPECT_EQ(s.manifest, seen[0].manifest);
    EXPECT_EQ(s.version, seen[0].version);
  }
  EXPECT_EQ(a->Manifests().Decodes(), 1u);

  // A stored text that does not decode gives no manifest, and is not decoded again at each call.
  a->Manifests().Forget();
  setKV("manifest", "{\"music\":7}");
  EXPECT_FALSE(a->Manifests().Current().manifest);
  EXPECT_FALSE(a->Manifests().Current().manifest);
  EXPECT_EQ(a->Manifests().Decodes(), 2u);
}

TEST_F(StoreTest, NewManifestReachesNewReadersWhileOldReadersKeepTheirs) {
  setKV("device_token", "t");
  server.SetManifest(manifestWith("UA"), "\"v1\"");
  ASSERT_TRUE(refresh());
  auto old = a->Manifests().Current();
  ASSERT_TRUE(old.manifest);
  EXPECT_EQ(a->Manifests().Decodes(), 1u);  // the fetched text, never the stored copy again

  // Answered 304: no decode, the same manifest.
  ASSERT_TRUE(refresh());
  EXPECT_EQ(a->Manifests().Current().manifest, old.manifest);
  EXPECT_EQ(a->Manifests().Current().version, old.version);
  EXPECT_EQ(a->Manifests().Decodes(), 1u);

  server.SetManifest(manifestWith("PL"), "\"v2\"");
  ASSERT_TRUE(refresh());
  auto now = a->Manifests().Current();
  EXPECT_EQ(now.manifest->Country, "PL");
  EXPECT_NE(now.version, old.version);
  EXPECT_EQ(old.manifest->Country, "UA");
  EXPECT_EQ(old.manifest->Music[0].ID, "m-UA");

  // A manifest that does not decode changes nothing.
  server.SetManifest("{\"music\":{}}", "\"v3\"");
  EXPECT_FALSE(refresh());
  EXPECT_EQ(a->Manifests().Current().manifest, now.manifest);
  EXPECT_EQ(kv("manifest_etag"), "\"v2\"");
}

TEST_F(StoreTest, ForgottenManifestIsReadAgainFromTheStore) {
  setKV("manifest", manifestWith("UA"));
  auto first = a->Manifests().Current();
  ASSERT_TRUE(first.manifest);
  ASSERT_TRUE(store->Delete("manifest"));
  a->Manifests().Forget();
  auto after = a->Manifests().Current();
  EXPECT_FALSE(after.manifest);
  EXPECT_NE(after.version, first.version);
  EXPECT_EQ(first.manifest->Country, "UA");
}

// A start reads the manifest as this build stored it decoded, and decodes the text only when no
// such form is there: after an older build, another build, or a text written by anyone else.
TEST_F(StoreTest, AStartReadsThePackedManifestOfItsOwnBuild) {
  setKV("device_token", "t");
  server.SetManifest(manifestWith("UA"), "\"v1\"");
  ASSERT_TRUE(refresh());
  const auto fetched = a->Manifests().Current().manifest;
  ASSERT_TRUE(fetched);
  {
    agent::ManifestStore next(store.get(), "0.1.2");
    auto m = next.Current().manifest;
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, *fetched);
    EXPECT_EQ(next.Decodes(), 0u);
  }
  {
    agent::ManifestStore other(store.get(), "0.1.3");
    ASSERT_TRUE(other.Current().manifest);
    EXPECT_EQ(other.Decodes(), 1u);
  }
  {
    agent::ManifestStore otherAgain(store.get(), "0.1.3");
    ASSERT_TRUE(otherAgain.Current().manifest);
    EXPECT_EQ(otherAgain.Decodes(), 0u) << "the text decoded once is stored packed";
  }
  setKV("manifest", manifestWith("PL"));
  {
    agent::ManifestStore after(store.get(), "0.1.3");
    auto m = after.Current().manifest;
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Country, "PL");
    EXPECT_EQ(after.Decodes(), 1u);
  }
  ASSERT_TRUE(store->Delete("manifest"));
  agent::ManifestStore none(store.get(), "0.1.3");
  EXPECT_FALSE(none.Current().manifest);
  EXPECT_EQ(kv("manifest_packed"), std::nullopt);
}

}  // namespace
}  // namespace agent_test
