// The whole road of a push: targets added with quillon-prefs (secrets into a
// real gnome-keyring), the built agent watching a folder, a movie rendered
// into it, and one request per target at the HTTPS server of the test, all
// inside a private network namespace.
#include <gtest/gtest.h>
#include <sched.h>

#include <fstream>
#include <string>

#include "AgentProcess.h"
#include "PrivateSessionBus.h"
#include "TestSupport.h"
#include "PushServer.h"

using namespace quillon_test;

namespace {

TEST(PushEndToEnd, RenderInAWatchFolderPushesOncePerTarget) {
  ASSERT_TRUE(fileExists(binPath("quillon-helper")) && fileExists(binPath("quillon-prefs")))
      << "build quillon-helper and quillon-prefs first";
  ASSERT_EQ(unshare(CLONE_NEWNET), 0);
  ASSERT_EQ(shell("ip link set lo up"), 0);
  const std::string certDir = makeTempDir("cert");
  ASSERT_TRUE(makeCertificate(certDir));
  for (const char* variable : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"})
    setenv(variable, (certDir + "/cert.pem").c_str(), 1);
  PushServer server(certDir);
  ASSERT_TRUE(server.isReady()) << server.log();
  setenv("QUILLON_SLACK_API", server.base().c_str(), 1);
  PrivateSessionBus bus;
  ASSERT_TRUE(bus.isRunning() && bus.startKeyring()) << bus.error();

  const std::string home = makeTempDir("home"), renders = makeTempDir("Renders");
  auto prefs = [&](const std::string& arguments) {
    return shell("HOME=" + home + " " + binPath("quillon-prefs") + " " + arguments + " >/dev/null");
  };
  const std::string ntfy = "ntfys://editor:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/renders";
  ASSERT_EQ(prefs("push add '" + ntfy + "'"), 0);
  ASSERT_EQ(prefs("push add slack://T1/B1/C1secret"), 0);
  ASSERT_EQ(prefs("watch-folders add " + renders), 0);
  ASSERT_EQ(prefs("set notifyPush 1"), 0);
  ASSERT_EQ(prefs("set notifyGrowl 0"), 0);
  ASSERT_EQ(prefs("set notifySound 0"), 0);

  Agent agent(home);
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(agent.waitUntilWatching(renders, 30)) << agent.log();
  {
    std::ofstream movie(renders + "/final.mov", std::ios::binary);
    movie << std::string(300000, 'f');
  }
  ASSERT_TRUE(agent.waitForLog("Push to ", 2, 60)) << agent.log();
  MVRunLoop::main().runFor(1);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u) << agent.log();
  ASSERT_EQ(server.requestsTo("/services/T1/B1/C1secret").size(), 1u);
  for (const auto& r : requests) {
    if (r.path == "/") {
      EXPECT_EQ(r.fields.at("title"), "final.mov Finished") << r.text();
    }
  }
  EXPECT_EQ(agent.logCount("Push to ntfys://127.0.0.1:" + std::to_string(server.port()) + "/**** sent"), 1u)
      << agent.log();
  EXPECT_EQ(agent.logCount("Push to slack://**** sent"), 1u) << agent.log();
  EXPECT_EQ(agent.logCount("s3cret"), 0u);
  EXPECT_EQ(agent.logCount("C1secret"), 0u);
}

}  // namespace
