// The update check's two downloads against the update-server stand-in.
#include <gtest/gtest.h>

#include "UpdateCheckTestSupport.h"
#include "UpdateServer.h"

namespace {

using sim::UpdateServer;

class FetchTest : public uctest::UpdateCheckTest {
 protected:
  void SetUp() override {
    UpdateCheckTest::SetUp();
    ASSERT_GT(server_.Start(), 0);
    ctx_.m_upgradeUrl = server_.BaseUrl();
  }
  void TearDown() override {
    server_.Stop();
    UpdateCheckTest::TearDown();
  }

  // Defaults publish an optional release with no notes.
  void Publish(const std::string& version, const std::string& must = "0", const std::string& content = "") {
    UpdateServer::Release release;
    release.version = version;
    release.must = must;
    release.content = content;
    server_.Publish(release);
  }

  // The whole path: both files fetched over HTTP, then decided against the fixture's version
  // 1.0.3027.
  shell::UpdateDecision Check() {
    shell::UpdateHttpClient client;
    return shell::DecideUpdate(ctx_.m_version, shell::FetchUpdateFiles(client, ctx_.m_upgradeUrl));
  }

  UpdateServer server_;
};

TEST_F(FetchTest, NewerVersionOnTheServerIsOffered) {
  Publish("1.0.3028", "0", "修复打印+新增扫码");
  const auto decision = Check();
  EXPECT_TRUE(decision.offer);
  EXPECT_EQ(decision.serverVersion, "1.0.3028");
  EXPECT_EQ(decision.must, "0");
  EXPECT_EQ(decision.content, "修复打印+新增扫码");
  // One request per file, each with an Expires header of the past.
  EXPECT_EQ(server_.CountRequests("/Version.xml"), 1);
  EXPECT_EQ(server_.CountRequests("/upgradeinfo.xml"), 1);
  // Every request to either file must carry an Expires header naming GMT.
  for (const auto& request : server_.Requests()) {
    ASSERT_TRUE(request.headers.count("expires")) << request.path;
    EXPECT_NE(request.headers.at("expires").find("GMT"), std::string::npos);
  }
}

TEST_F(FetchTest, SameVersionIsNotOffered) {
  Publish("1.0.3027");
  EXPECT_FALSE(Check().offer);
}

// A 404 is taken as a missing file and asked once; a 500 is retried once. Both failures leave the
// file's text empty.
TEST_F(FetchTest, MissingFileIsAskedOnceOtherFailuresTwice) {
  Publish("1.0.3028");
  server_.SetFault("/Version.xml", UpdateServer::Fault::Status(404));
  server_.SetFault("/upgradeinfo.xml", UpdateServer::Fault::Status(500));
  shell::UpdateHttpClient client;
  const auto files = shell::FetchUpdateFiles(client, ctx_.m_upgradeUrl);
  EXPECT_EQ(files.versionXml, "");
  EXPECT_EQ(files.upgradeInfo, "");
  EXPECT_EQ(server_.CountRequests("/Version.xml"), 1);
  EXPECT_EQ(server_.CountRequests("/upgradeinfo.xml"), 2);
}

TEST_F(FetchTest, SecondAttemptRecoversFromOneFailure) {
  Publish("1.0.3028");
  auto fault = UpdateServer::Fault::Status(503);
  // times = 1 faults only the first request, so the retry receives the real file, giving two
  // requests and an offer.
  fault.times = 1;
  server_.SetFault("/Version.xml", fault);
  EXPECT_TRUE(Check().offer);
  EXPECT_EQ(server_.CountRequests("/Version.xml"), 2);
}

TEST_F(FetchTest, UnreachableServerGivesNoOffer) {
  // With the server down, both downloads fail, and an empty version text gives no offer.
  server_.Stop();
  EXPECT_FALSE(Check().offer);
}

TEST_F(FetchTest, BrokenFilesGiveNoOfferOrAreRefused) {
  Publish("1.0.3028");
  // The tags do not match as <version>...</version>, so no version text is found.
  server_.SetFault("/Version.xml", UpdateServer::Fault::Body("<versions>1.0.9</version"));
  EXPECT_FALSE(Check().offer);

  // upgradeinfo.xml that is not UTF-8 is not read: the update stays mandatory (must missing).
  server_.ClearFaults();
  server_.SetFault("/upgradeinfo.xml", UpdateServer::Fault::Body("<must>0</must><content>\xB8\xFC\xD0\xC2</content>"));
  // Version.xml is served normally here, so the offer stands while must and content stay empty.
  const auto decision = Check();
  EXPECT_TRUE(decision.offer);
  EXPECT_EQ(decision.must, "");
  EXPECT_EQ(decision.content, "");
}

TEST_F(FetchTest, CutOffAnswerIsNoFile) {
  Publish("1.0.3028");
  // The answer is cut short after 10 bytes.
  server_.SetFault("/Version.xml", UpdateServer::Fault::Truncate(10));
  shell::UpdateHttpClient client;
  // Get is called directly so that LastError can be read. A cut-off body counts as a failure: the
  // text is empty and the request is retried once.
  EXPECT_EQ(client.Get(ctx_.m_upgradeUrl + "/Version.xml"), "");
  EXPECT_FALSE(client.LastError().empty());
  EXPECT_EQ(server_.CountRequests("/Version.xml"), 2);
}

}  // namespace
