// Push notifications through libcurl to a real HTTPS server standing for every service, in a private network
// namespace; the targets' secrets in a real gnome-keyring.
#include <gtest/gtest.h>

#include <memory>

#include "AppController.h"
#include "HTTPCurl.h"
#include "KeychainSecretService.h"
#include "MVKeychain.h"
#include "MVLog.h"
#include "PrivateSessionBus.h"
#include "PushTargets.h"
#include "QuillonPreferences.h"
#include "TestSupport.h"
#include "PushServer.h"

using namespace quillon_test;

namespace {

const char* kScript = R"({
  "/_matrix/client/v3/directory/room/": [{"status": 200, "body": {"room_id": "!r1:127.0.0.1", "servers": []}}],
  "/retry500": [{"status": 500}, {"status": 200}],
  "/retry429": [{"status": 429, "retry_after": 1}, {"status": 200}],
  "/always503": [{"status": 503}],
  "/late429": [{"status": 429, "retry_after": 120}],
  "/hang": [{"hang": true}]
})";

class Push : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    MVLog::createNewLog("test_Push", true);
    ASSERT_EQ(enterPrivateNetwork(), "");
    certDir_ = makeTempDir("cert");
    ASSERT_TRUE(makeCertificate(certDir_));
    setenv("SSL_CERT_FILE", (certDir_ + "/cert.pem").c_str(), 1);
    for (const char* proxy : {"CURL_CA_BUNDLE", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(proxy);
    quillon::installCurlHTTP();
    server_ = std::make_unique<PushServer>(certDir_, kScript);
    ASSERT_TRUE(server_->isReady()) << server_->log();
    for (const char* api : {"QUILLON_PUSHOVER_API", "QUILLON_TELEGRAM_API", "QUILLON_DISCORD_API", "QUILLON_SLACK_API"})
      setenv(api, server_->base().c_str(), 1);
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(server_ && server_->isReady());
    PushTargets::setTimeoutForTesting(0);
  }

  static std::string at(const std::string& rest) { return "127.0.0.1:" + std::to_string(server_->port()) + rest; }

  static inline std::unique_ptr<PushServer> server_;
  static inline std::string certDir_;
};

TEST(PushTargetURLs, ParseAndMask) {
  struct Row {
    const char* url;
    const char* maskedOrError;  // the masked form, or a part of the error
    bool valid;
  } rows[] = {
      {"NTFYS://Ntfy.Example/renders", "ntfys://ntfy.example/****", true},
      {"ntfy://alice:pw@host:8080/a/b", "ntfy://host:8080/****", true},
      {"json://hooks.example", "json://hooks.example", true},
      {"jsons://u:p@hooks.example:8443", "jsons://hooks.example:8443/****", true},
      {"pover://ukey@token", "pover://****", true},
      {"matrix://bot:tok@matrix.example/#room", "matrix://matrix.example/****", true},
      {"ntfy://host/", "host/topic", false},
      {"pover://onlytoken", "USER_KEY@APP_TOKEN", false},
      {"tgram://nocolon/1", "BOT_TOKEN/CHAT_ID", false},
      {"discord://abc/t", "WEBHOOK_ID", false},
      {"slack://A/B", "TOKEN_C", false},
      {"matrix://bot:tok@h/room", "#room", false},
      {"gotify://host", "APP_TOKEN", false},
      {"ftp://host/x", "unknown kind", false},
      {"ntfy://h/to pic", "spaces", false},
      {"json://us%zzer@h", "percent", false},
      {"json://@/x", "no valid host", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    std::string error;
    auto target = PushTargets::parse(row.url, error);
    EXPECT_EQ(target.has_value(), row.valid) << error;
    if (target) {
      EXPECT_EQ(target->masked(), row.maskedOrError);
    } else {
      EXPECT_NE(error.find(row.maskedOrError), std::string::npos) << error;
    }
  }
  EXPECT_EQ(PushTargets::mask("tgram://garbage"), "tgram://****");
  EXPECT_EQ(PushTargets::mask("no url at all"), "(unreadable target)");
}

TEST_F(Push, EachServiceGetsTheRequestItDocumentsWithTheEmailTexts) {
  MVPlistValue render{MVPlistValue::Dictionary{}};
  render.set("type", "watchFile");
  render.set("watchFilename", "clip.mov");
  render.set("fullPath", "/Volumes/Out/clip.mov");
  const PushMessage m = AppController::pushMessageForRender(render, false);
  const AppController::Message email = AppController::messageForRender(render, false);
  ASSERT_EQ(m.title, email.subject);
  ASSERT_EQ(m.body, email.emailBody);
  const std::string T = m.title, B = m.body, TB = T + "\\n\\n" + B;

  struct Row {
    std::string url, method, path;  // a path ending in '*' is a prefix
    std::vector<std::string> headers;
    std::map<std::string, std::string> fields;
  };
  const std::string json = "content-type: application/json";
  const std::vector<Row> rows = {
      {"ntfys://alice:pa55@" + at("/renders"), "POST", "/", {json, "authorization: Basic YWxpY2U6cGE1NQ=="},
       {{"topic", "renders"}, {"title", T}, {"message", B}, {"priority", "4"}, {"tags.0", "warning"}}},
      {"ntfys://tk_token1@" + at("/prefix/renders2"), "POST", "/prefix/", {json, "authorization: Bearer tk_token1"},
       {{"topic", "renders2"}, {"priority", "4"}}},
      {"pover://ukey123@apptoken456", "POST", "/1/messages.json",
       {"content-type: application/x-www-form-urlencoded"},
       {{"token", "apptoken456"}, {"user", "ukey123"}, {"title", T}, {"message", B}, {"priority", "1"}}},
      {"gotifys://" + at("/AgToken"), "POST", "/message", {json, "x-gotify-key: AgToken"},
       {{"title", T}, {"message", B}, {"priority", "8"}}},
      {"tgram://123456:ABC-def/-100200", "POST", "/bot123456:ABC-def/sendMessage", {json},
       {{"chat_id", "-100200"}, {"text", TB}}},
      {"discord://987654/wh-token", "POST", "/api/webhooks/987654/wh-token", {json},
       {{"embeds.0.title", T}, {"embeds.0.description", B}, {"embeds.0.color", "15158332"}}},
      {"slack://T000/B000/XXXX", "POST", "/services/T000/B000/XXXX", {json},
       {{"text", T}, {"attachments.0.color", "danger"}, {"attachments.0.title", T}, {"attachments.0.text", B}}},
      {"matrix://bot:mxtoken@" + at("/#edits"), "GET", "/_matrix/client/v3/directory/room/%23edits%3A127.0.0.1",
       {"authorization: Bearer mxtoken"}, {}},
      {"", "PUT", "/_matrix/client/v3/rooms/%21r1%3A127.0.0.1/send/m.room.message/quillon.*",
       {json, "authorization: Bearer mxtoken"}, {{"msgtype", "m.text"}, {"body", TB}}},
      {"jsons://hook:hpw@" + at("/hooks/render?x=1"), "POST", "/hooks/render?x=1",
       {json, "authorization: Basic aG9vazpocHc="},
       {{"event", "render.failed"}, {"type", "watchFile"}, {"fileName", "clip.mov"},
        {"fullPath", "/Volumes/Out/clip.mov"}, {"project", "null"}, {"batchName", "null"},
        {"hostName", m.hostName}, {"time", m.time}, {"title", T}, {"message", B}}},
  };
  std::vector<std::string> urls;
  for (const auto& row : rows)
    if (!row.url.empty()) urls.push_back(row.url);
  LogSince log;

  for (const auto& result : PushTargets::send(urls, m)) EXPECT_TRUE(result.sent) << result.target << ": " << result.detail;

  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + " " + row.path);
    const bool prefix = row.path.back() == '*';
    std::vector<PushRequest> sent;
    for (const auto& r : server_->requests())
      if (r.method == row.method && (prefix ? r.path.starts_with(row.path.substr(0, row.path.size() - 1)) : r.path == row.path))
        sent.push_back(r);
    ASSERT_EQ(sent.size(), 1u);
    for (const auto& header : row.headers) EXPECT_TRUE(sent[0].hasHeader(header)) << header;
    for (const auto& [key, value] : row.fields) EXPECT_EQ(sent[0].fields.count(key) ? sent[0].fields.at(key) : "<none>", value) << key;
  }

  // One line per target, each naming the target only by its masked form.
  EXPECT_EQ(log.count("Push to "), urls.size()) << log.text();
  for (const char* shown : {"ntfys://127.0.0.1:", "pover://**** sent", "discord://**** sent", "slack://**** sent",
                            "tgram://**** sent", "matrix://127.0.0.1:"})
    EXPECT_GE(log.count(shown), 1u) << shown << "\n" << log.text();
  for (const char* secret : {"pa55", "renders", "tk_token1", "ukey123", "apptoken456", "AgToken", "ABC-def",
                             "wh-token", "XXXX", "mxtoken", "edits", "hpw", "hooks/render"})
    EXPECT_EQ(log.count(secret), 0u) << secret << " in the log:\n" << log.text();
}

// Each target on its own: one retry on server trouble within the time-out,
// none for a refused certificate, and a silent server holds up no other.
TEST_F(Push, RetriesOnceOnServerTroubleWithinTheTimeOut) {
  const std::string untrustedDir = makeTempDir("untrusted-cert");
  ASSERT_TRUE(makeCertificate(untrustedDir));
  PushServer untrusted(untrustedDir);
  ASSERT_TRUE(untrusted.isReady()) << untrusted.log();
  struct Row {
    std::string url;
    bool sent;
    int attempts;
    std::size_t served;
    const char* detail;
  } rows[] = {
      {"jsons://" + at("/retry500"), true, 2, 2, ""},
      {"jsons://" + at("/retry429"), true, 2, 2, ""},  // waits the Retry-After second
      {"jsons://" + at("/always503"), false, 2, 2, "HTTP 503"},
      {"jsons://" + at("/late429"), false, 1, 1, "HTTP 429"},  // Retry-After beyond the time-out
      {"jsons://127.0.0.1:1/closed", false, 2, 0, "cannot connect"},
      {"jsons://" + at("/hang"), false, 1, 1, "no answer in time"},
      {"jsons://127.0.0.1:" + std::to_string(untrusted.port()) + "/refused", false, 1, 0, "certificate refused"},
  };
  std::vector<std::string> urls;
  for (const auto& row : rows) urls.push_back(row.url);
  PushTargets::setTimeoutForTesting(3);
  LogSince log;
  auto results = PushTargets::send(urls, PushTargets::sampleMessage());
  ASSERT_EQ(results.size(), urls.size());
  EXPECT_EQ(log.count("Push to "), urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    SCOPED_TRACE(rows[i].url);
    EXPECT_EQ(results[i].sent, rows[i].sent) << results[i].detail;
    EXPECT_EQ(results[i].attempts, rows[i].attempts) << results[i].detail;
    EXPECT_EQ(server_->requestsTo(urls[i].substr(urls[i].rfind('/'))).size(), rows[i].served);
    EXPECT_NE(results[i].detail.find(rows[i].detail), std::string::npos) << results[i].detail;
  }
  EXPECT_TRUE(untrusted.requests().empty());
}

TEST_F(Push, AddedTargetsKeepTheirSecretsInTheSecretStore) {
  PrivateSessionBus bus;
  ASSERT_TRUE(bus.isRunning() && bus.startKeyring()) << bus.error();
  MVKeychain::setBackend(quillon::createSecretServiceKeychain());
  const std::string first = "ntfys://alice:pa55@ntfy.example/renders", twin = "ntfys://ntfy.example/other",
                    open = "json://hooks.example";
  std::string error, stored;
  ASSERT_TRUE(PushTargets::add(first, error, &stored)) << error;
  EXPECT_EQ(stored, "ntfys://ntfy.example/****");
  ASSERT_TRUE(PushTargets::add(twin, error, &stored)) << error;
  EXPECT_EQ(stored, "ntfys://ntfy.example/**** (2)");
  ASSERT_TRUE(PushTargets::add(open, error)) << error;
  EXPECT_FALSE(PushTargets::add(first, error));
  EXPECT_NE(error.find("already"), std::string::npos) << error;

  const std::string file = readFile(QuillonPreferences::settingsPath());
  for (const char* secret : {"pa55", "alice", "renders", "other"})
    EXPECT_EQ(file.find(secret), std::string::npos) << secret << " in the settings file";
  auto entries = PushTargets::list();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].url, first);
  EXPECT_EQ(entries[1].url, twin);
  EXPECT_EQ(entries[2].url, open);
  EXPECT_EQ(entries[2].stored, open);

  ASSERT_TRUE(PushTargets::remove("2", error)) << error;
  ASSERT_TRUE(PushTargets::remove(first, error)) << error;
  EXPECT_FALSE(PushTargets::remove("5", error));
  entries = PushTargets::list();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].stored, open);
  const std::string kind(PushTargets::kPushSecretKind);
  EXPECT_FALSE(MVKeychain::checkForExistenceOfKeychainItem("", kind, "", ""));
  ASSERT_TRUE(PushTargets::remove(open, error)) << error;
  MVKeychain::setBackend(nullptr);
}

}  // namespace
