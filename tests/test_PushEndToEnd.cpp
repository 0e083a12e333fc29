// The whole road of a push: targets added with quillon-prefs, the built agent watching a folder, a movie
// rendered into it, one request per target at the test's HTTPS server, in a private network namespace.
#include <gtest/gtest.h>

#include "AgentProcess.h"
#include "PushServer.h"

using namespace quillon_test;

namespace {

TEST(PushEndToEnd, RenderInAWatchFolderPushesOncePerTarget) {
  ASSERT_TRUE(fileExists(binPath("quillon-helper")) && fileExists(binPath("quillon-prefs")))
      << "build quillon-helper and quillon-prefs first";
  ASSERT_EQ(enterPrivateNetwork(), "");
  const std::string certDir = makeTempDir("cert");
  ASSERT_TRUE(makeCertificate(certDir));
  EnvOverride bundle("CURL_CA_BUNDLE", certDir + "/cert.pem"), store("SSL_CERT_FILE", certDir + "/cert.pem");
  PushServer server(certDir);
  ASSERT_TRUE(server.isReady()) << server.log();
  EnvOverride slack("QUILLON_SLACK_API", server.base());
  PrivateSessionBus bus;
  ASSERT_TRUE(bus.isRunning() && bus.startKeyring()) << bus.error();

  const std::string home = makeTempDir("home"), renders = makeTempDir("Renders");
  const std::string ntfy = "ntfys://editor:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/renders";
  for (const std::string& edit : {"push add '" + ntfy + "'", std::string("push add slack://T1/B1/C1secret"),
                                  "watch-folders add " + renders, std::string("set notifyPush 1"),
                                  std::string("set notifyGrowl 0"), std::string("set notifySound 0")})
    ASSERT_EQ(shell("HOME=" + home + " " + binPath("quillon-prefs") + " " + edit + " >/dev/null"), 0) << edit;

  Agent agent(home);
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(agent.waitUntilWatching(renders, 30)) << agent.log();
  writeMovie(renders + "/final.mov");
  ASSERT_TRUE(agent.waitForLog("Push to ", 2, 60)) << agent.log();
  MVRunLoop::main().runFor(1);

  ASSERT_EQ(server.requests().size(), 2u) << agent.log();
  ASSERT_EQ(server.requestsTo("/services/T1/B1/C1secret").size(), 1u);
  for (const auto& r : server.requestsTo("/"))
    if (r.path == "/") {
      EXPECT_EQ(r.fields.at("title"), "final.mov Finished");  // the ntfy request
    }
  EXPECT_EQ(agent.logCount("Push to ntfys://127.0.0.1:" + std::to_string(server.port()) + "/**** sent"), 1u)
      << agent.log();
  EXPECT_EQ(agent.logCount("Push to slack://**** sent"), 1u) << agent.log();
  EXPECT_EQ(agent.logCount("s3cret") + agent.logCount("C1secret"), 0u);
}

}  // namespace
