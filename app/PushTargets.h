// PushTargets: where push notifications go, as URLs in the form that users
// know from other notification tools, and the one place that sends to them.
//
// Forms (scheme://... ; "s" after a scheme means HTTPS):
//   ntfy://[user:password@]host[:port]/topic   ntfys://...   (user alone = access token)
//   pover://USER_KEY@APP_TOKEN                                (Pushover)
//   gotify://host[:port]/APP_TOKEN             gotifys://...
//   tgram://BOT_TOKEN/CHAT_ID                                 (Telegram)
//   discord://WEBHOOK_ID/WEBHOOK_TOKEN
//   slack://TOKEN_A/TOKEN_B/TOKEN_C                           (incoming webhook)
//   matrix://user:token@host[:port]/#alias or /!room_id       (HTTPS)
//   json://[user:password@]host[:port][/path]  jsons://...    (any webhook)
//
// Secrets: everything after the host (topics, tokens, webhook paths, rooms)
// and any user or password count as secret, for a public ntfy topic or a
// webhook path is as good as a password. The settings file keeps each target
// in its masked form ("ntfys://ntfy.sh/****", "discord://****"); a target
// that has a secret keeps its whole URL in the secret store (MVKeychain, kind
// kPushSecretKind, username and item name from the masked form). The log
// and every listing show the masked form only.
//
// Services with a fixed host are reached at their public API unless an
// environment variable names another base URL (a self-hosted Telegram Bot
// API server, a company relay, a test server): QUILLON_PUSHOVER_API,
// QUILLON_TELEGRAM_API, QUILLON_DISCORD_API, QUILLON_SLACK_API.
//
// Threads: parse and mask are pure. Everything else reads the settings file
// and the secret store, and send() blocks on the network; call those off the
// main thread in the agent (the agent's push action does). A keychain
// backend must be installed for targets with secrets, and an HTTP backend
// (MVHTTP) for sending.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QuillonSettingsKeys {
inline constexpr const char* kNotifyPushKey = "notifyPush";
inline constexpr const char* kPushTargetsKey = "pushTargets";
}  // namespace QuillonSettingsKeys

enum class PushService { Ntfy, Pushover, Gotify, Telegram, Discord, Slack, Matrix, JSON };

// One target URL taken apart. Parts are percent-decoded.
struct PushTarget {
  PushService service = PushService::JSON;
  std::string url;     // as given
  std::string scheme;  // lower case, as given ("ntfys")
  bool tls = true;
  std::string user;
  std::string password;
  bool hasPassword = false;  // "user:" with an empty password counts
  std::string host;          // host[:port]; empty for the services with a fixed host
  std::vector<std::string> path;  // the segments after the host, without empty ones
  std::string rawPath;            // the rest after the host as given ("/hook?x=1"); webhooks use it

  // For the log and the settings file: scheme and host, secret parts as "****".
  std::string masked() const;
};

// What a push says: the e-mail's subject and text for the outcome, and the
// facts of the render that the JSON webhook receives.
struct PushMessage {
  bool success = true;
  std::string title;
  std::string body;
  std::string type;       // the render description's "type"
  std::string fileName;   // empty when the render names none
  std::string fullPath;
  std::string project;
  std::string batchName;
  std::string hostName;
  std::string time;       // RFC 3339
};

// The outcome of sending to one target.
struct PushResult {
  std::string target;  // masked form
  bool sent = false;
  int status = 0;      // last HTTP status, 0 when none came
  int attempts = 0;
  std::string detail;  // why it failed, or "HTTP 200"
};

// One entry of the "pushTargets" setting.
struct PushTargetEntry {
  std::string stored;              // as the settings file keeps it (masked form)
  std::optional<std::string> url;  // the whole URL; none when its secret cannot be read
  std::string problem;             // why not, when url is none
};

class PushTargets {
 public:
  // The kind of the secret-store items that hold target URLs.
  static constexpr std::string_view kPushSecretKind = "Push target";
  // Each target gets this long, a retry included.
  static constexpr double kTimeoutSeconds = 15;

  PushTargets() = delete;

  // None, with a sentence for the user in `error`, when `url` is no target.
  static std::optional<PushTarget> parse(const std::string& url, std::string& error);
  // The masked form of any text: a target's masked form, or "(unreadable target)".
  static std::string mask(const std::string& url);

  // The targets of the settings, in order, with their URLs from the secret store.
  static std::vector<PushTargetEntry> list();
  // Checks `url`, stores its secret and appends its masked form to the
  // settings (written at once; the caller tells the agent). `stored` gets
  // the masked form. False with `error` set when nothing changed.
  static bool add(const std::string& url, std::string& error, std::string* stored = nullptr);
  // Removes the target given as its 1-based number in list(), its masked
  // form or its whole URL, and its secret. False with `error` when no such target.
  static bool remove(const std::string& which, std::string& error, std::string* removed = nullptr);

  // Sends `message` to every URL at once and waits for all (at most the
  // time-out and a little), logging one line per target. A failing target
  // never stops the others.
  static std::vector<PushResult> send(const std::vector<std::string>& urls, const PushMessage& message);
  // Sends to the targets of the settings; targets whose secret cannot be
  // read are reported as failed.
  static std::vector<PushResult> sendToAll(const PushMessage& message);
  // A sample "finished" message to every target of the settings.
  static std::vector<PushResult> sendTest();
  static PushMessage sampleMessage();

  // Tests shorten the per-target time-out; 0 restores kTimeoutSeconds.
  static void setTimeoutForTesting(double seconds);
};
