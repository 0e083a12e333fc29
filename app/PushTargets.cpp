// Push target URLs: taking them apart, masking them, and keeping them in the
// settings file with their secrets in the secret store.
#include "PushTargets.h"

#include <algorithm>
#include <cctype>

#include "FileAttributes.h"
#include "MVKeychain.h"
#include "MVPlistValue.h"
#include "QuillonPreferences.h"

using quillon::lowercase;
using quillon::removingPercentEncoding;

namespace {

constexpr const char* kMask = "****";

struct SchemeInfo {
  const char* name;
  PushService service;
  bool tls;
  bool fixedHost;
};

const SchemeInfo kSchemes[] = {
    {"ntfy", PushService::Ntfy, false, false},       {"ntfys", PushService::Ntfy, true, false},
    {"pover", PushService::Pushover, true, true},    {"gotify", PushService::Gotify, false, false},
    {"gotifys", PushService::Gotify, true, false},   {"tgram", PushService::Telegram, true, true},
    {"discord", PushService::Discord, true, true},   {"slack", PushService::Slack, true, true},
    {"matrix", PushService::Matrix, true, false},    {"json", PushService::JSON, false, false},
    {"jsons", PushService::JSON, true, false},
};

const SchemeInfo* schemeInfo(const std::string& scheme) {
  for (const auto& info : kSchemes)
    if (scheme == info.name) return &info;
  return nullptr;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(separator, start);
    std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!part.empty()) parts.push_back(part);
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

bool allOf(const std::string& text, int (*test)(int), const char* extra = "") {
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](unsigned char c) {
    return test(c) || std::string_view(extra).find(static_cast<char>(c)) != std::string_view::npos;
  });
}

bool validHost(const std::string& host) {
  if (host.empty()) return false;
  // A bracketed IPv6 address, or a name or address with an optional port.
  return allOf(host, std::isalnum, ".-_:[]");
}

std::string keychainItemName(const std::string& stored) { return "Quillon push - " + stored; }

bool hasSecret(const std::string& stored) { return stored.find(kMask) != std::string::npos; }

std::vector<std::string> storedTargets() {
  std::vector<std::string> out;
  MVPlistValue value = QuillonPreferences::objectForPreferenceDictionaryKey(QuillonSettingsKeys::kPushTargetsKey);
  if (const auto* array = value.array())
    for (const auto& item : *array)
      if (const std::string* s = item.string()) out.push_back(*s);
  return out;
}

bool writeTargets(const std::vector<std::string>& targets, std::string& error) {
  MVPlistValue::Array array;
  for (const auto& t : targets) array.emplace_back(t);
  QuillonPreferences::setObject(MVPlistValue(array), QuillonSettingsKeys::kPushTargetsKey);
  if (storedTargets() != targets) {
    error = "could not write " + QuillonPreferences::settingsPath();
    return false;
  }
  return true;
}

}  // namespace

std::string PushTarget::masked() const {
  const SchemeInfo* info = schemeInfo(scheme);
  if (!info || info->fixedHost) return scheme + "://" + kMask;
  bool secret = !user.empty() || hasPassword || !path.empty() || (!rawPath.empty() && rawPath != "/");
  return scheme + "://" + host + (secret ? std::string("/") + kMask : std::string());
}

std::optional<PushTarget> PushTargets::parse(const std::string& url, std::string& error) {
  auto at = url.find("://");
  if (at == std::string::npos || at == 0) {
    error = "a push target is a URL such as ntfys://ntfy.sh/topic; 'quillon-prefs help push' lists the forms";
    return std::nullopt;
  }
  PushTarget target;
  target.url = url;
  target.scheme = lowercase(url.substr(0, at));
  const SchemeInfo* info = schemeInfo(target.scheme);
  if (!info) {
    error = "unknown kind of push target '" + target.scheme + "://'; 'quillon-prefs help push' lists the forms";
    return std::nullopt;
  }
  target.service = info->service;
  target.tls = info->tls;
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7f) {
      error = "a push target URL may hold no spaces, control characters or non-ASCII characters (percent-encode them)";
      return std::nullopt;
    }
  const std::string rest = url.substr(at + 3);
  auto fail = [&](const std::string& form) -> std::optional<PushTarget> {
    error = "a " + target.scheme + ":// target has the form " + form;
    return std::nullopt;
  };
  auto decodeAll = [&](std::vector<std::string>& parts) {
    for (auto& part : parts) {
      auto decoded = removingPercentEncoding(part);
      if (!decoded) return false;
      part = *decoded;
    }
    return true;
  };

  if (info->fixedHost) {
    std::string body = rest;
    if (target.service == PushService::Pushover) {
      auto sign = body.find('@');
      if (sign == std::string::npos) return fail("pover://USER_KEY@APP_TOKEN");
      target.user = body.substr(0, sign);
      body = body.substr(sign + 1);
    }
    target.path = split(body, '/');
    if (!decodeAll(target.path)) return fail("with valid percent escapes");
    switch (target.service) {
      case PushService::Pushover:
        if (target.path.size() != 1 || !allOf(target.user, std::isalnum) || !allOf(target.path[0], std::isalnum))
          return fail("pover://USER_KEY@APP_TOKEN (letters and digits)");
        break;
      case PushService::Telegram:
        if (target.path.size() != 2 || target.path[0].find(':') == std::string::npos)
          return fail("tgram://BOT_TOKEN/CHAT_ID (the bot token holds a ':')");
        break;
      case PushService::Discord:
        if (target.path.size() != 2 || !allOf(target.path[0], std::isdigit))
          return fail("discord://WEBHOOK_ID/WEBHOOK_TOKEN (the id is a number)");
        break;
      default:  // Slack
        if (target.path.size() != 3) return fail("slack://TOKEN_A/TOKEN_B/TOKEN_C");
        break;
    }
    return target;
  }

  std::size_t authorityEnd = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, authorityEnd);
  target.rawPath = authorityEnd == std::string::npos ? std::string() : rest.substr(authorityEnd);
  if (!target.rawPath.empty() && target.rawPath[0] != '/') target.rawPath = "/" + target.rawPath;
  auto sign = authority.rfind('@');
  if (sign != std::string::npos) {
    std::string userinfo = authority.substr(0, sign);
    authority = authority.substr(sign + 1);
    auto colon = userinfo.find(':');
    auto user = removingPercentEncoding(userinfo.substr(0, colon));
    auto password = colon == std::string::npos ? std::optional<std::string>("") : removingPercentEncoding(userinfo.substr(colon + 1));
    if (!user || !password) return fail("with valid percent escapes");
    target.user = *user;
    target.password = *password;
    target.hasPassword = colon != std::string::npos;
  }
  target.host = lowercase(authority);
  if (!validHost(target.host)) {
    error = "the push target '" + target.masked() + "' has no valid host";
    return std::nullopt;
  }
  std::string pathOnly = target.rawPath.substr(0, target.rawPath.find('?'));
  target.path = split(pathOnly, '/');
  if (!decodeAll(target.path)) return fail("with valid percent escapes");

  switch (target.service) {
    case PushService::Ntfy:
      if (target.path.empty() || !allOf(target.path.back(), std::isalnum, "-_") || target.path.back().size() > 64)
        return fail(target.scheme + "://[user:password@]host/topic (topic: letters, digits, - and _)");
      break;
    case PushService::Gotify:
      if (target.path.empty()) return fail(target.scheme + "://host/APP_TOKEN");
      break;
    case PushService::Matrix: {
      // The room follows the host's slash; its '#' is no fragment here.
      if (target.user.empty() || target.path.size() != 1 || (target.path[0][0] != '#' && target.path[0][0] != '!'))
        return fail("matrix://user:token@host/#room or matrix://user:token@host/!room_id");
      break;
    }
    default:  // JSON: any path, or none
      break;
  }
  return target;
}

std::string PushTargets::mask(const std::string& url) {
  std::string error;
  if (auto target = parse(url, error)) return target->masked();
  auto at = url.find("://");
  if (at != std::string::npos && at > 0 && allOf(url.substr(0, at), std::isalnum))
    return lowercase(url.substr(0, at)) + "://" + kMask;
  return "(unreadable target)";
}

std::vector<PushTargetEntry> PushTargets::list() {
  std::vector<PushTargetEntry> entries;
  const std::string kind(kPushSecretKind);
  for (const auto& stored : storedTargets()) {
    PushTargetEntry entry;
    entry.stored = stored;
    if (!hasSecret(stored)) {
      entry.url = stored;
    } else if (auto url = MVKeychain::getPasswordFromKeychainItem(keychainItemName(stored), kind, stored, "")) {
      entry.url = *url;
    } else {
      entry.problem = "its secret is not in the secret store (add the target again)";
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool PushTargets::add(const std::string& url, std::string& error, std::string* storedOut) {
  auto target = parse(url, error);
  if (!target) return false;
  if (url.size() > MVKeychain::kPasswordReadLimit) {
    error = "a push target URL may be at most " + std::to_string(MVKeychain::kPasswordReadLimit) +
            " characters long, as the secret store gives back no more";
    return false;
  }
  std::vector<std::string> stored = storedTargets();
  std::string masked = target->masked();
  if (!hasSecret(masked)) {
    if (std::find(stored.begin(), stored.end(), url) != stored.end()) {
      error = "the push target " + masked + " is already in the list";
      return false;
    }
    stored.push_back(url);
    if (!writeTargets(stored, error)) return false;
    if (storedOut) *storedOut = url;
    return true;
  }
  for (const auto& entry : list())
    if (entry.url == url) {
      error = "the push target " + entry.stored + " is already in the list";
      return false;
    }
  // Targets that differ only in their secrets get a number to tell them apart.
  std::string name = masked;
  for (int n = 2; std::find(stored.begin(), stored.end(), name) != stored.end(); ++n)
    name = masked + " (" + std::to_string(n) + ")";
  const std::string item = keychainItemName(name), kind(kPushSecretKind);
  MVKeychain::deleteKeychainItem(item, kind, name, "");  // a leftover of a target removed by hand
  if (!MVKeychain::addKeychainItem(item, kind, name, url, "")) {
    error = "could not store the secret of " + name + " in the secret store (is a keyring running and unlocked?)";
    return false;
  }
  stored.push_back(name);
  if (!writeTargets(stored, error)) {
    MVKeychain::deleteKeychainItem(item, kind, name, "");
    return false;
  }
  if (storedOut) *storedOut = name;
  return true;
}

bool PushTargets::remove(const std::string& which, std::string& error, std::string* removed) {
  std::vector<PushTargetEntry> entries = list();
  std::optional<std::size_t> index;
  if (allOf(which, std::isdigit) && which.size() < 6) {
    std::size_t n = std::stoul(which);
    if (n >= 1 && n <= entries.size()) index = n - 1;
  }
  for (std::size_t i = 0; !index && i < entries.size(); ++i)
    if (entries[i].stored == which || entries[i].url == which) index = i;
  if (!index) {
    error = "no push target " + (allOf(which, std::isdigit) ? "number " + which : PushTargets::mask(which)) +
            "; 'quillon-prefs push list' shows them";
    return false;
  }
  const std::string stored = entries[*index].stored;
  std::vector<std::string> remaining = storedTargets();
  remaining.erase(std::find(remaining.begin(), remaining.end(), stored));
  if (!writeTargets(remaining, error)) return false;
  if (hasSecret(stored) &&
      !MVKeychain::deleteKeychainItem(keychainItemName(stored), std::string(kPushSecretKind), stored, "")) {
    error = "removed " + stored + " from the settings, but its secret could not be deleted from the secret store";
    return false;
  }
  if (removed) *removed = stored;
  return true;
}
