#include "PrefsTool.h"

#include <cstdio>
#include <iostream>
#include <mutex>

#include "MVLog.h"

#include "PrefsCommands.h"
#include "QuillonPreferences.h"
#include "SessionBusNotices.h"

namespace prefs {

const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"show", "", "show every setting, its value and what its absence means",
       "Lists every key of the settings file with its value, or what the agent\n"
       "does when the key is absent, and names any other keys the file holds\n"
       "(they are kept as they are).",
       runShow},
      {"get", "KEY", "print the value of one setting",
       "Prints the value of KEY. Exits with status 1 when KEY is not set.", runGet},
      {"set", "KEY VALUE", "change a setting",
       "Stores VALUE under KEY with the type the agent expects:\n"
       "  switches (watch*, notify*, onlyWhenInactive, emailUseAuth, emailUseTLS):\n"
       "      1 or 0 (also on/off, yes/no, true/false), stored as integers\n"
       "  logoutAction: 0 none, 1 sleep, 2 logout, 3 shutdown (number or name)\n"
       "  emailPort: a port number from 1 to 65535\n"
       "  sendToAppPath, scriptPath: a path to an existing file, stored absolute\n"
       "  emailFromAddress: one address; emailToAddress: addresses separated by , or ;\n"
       "  emailServer: a host name; emailAccountName: any text\n"
       "  selectedTextCarrier: an identifier from 'carriers'\n"
       "watchFolders and the phone number have commands of their own.",
       runSet},
      {"unset", "KEY", "remove a setting, so that its default applies",
       "Removes KEY from the settings file; 'show' tells what its absence means.", runUnset},
      {"watch-folders", "list | add PATH... | remove PATH... | poll PATH... | unpoll PATH...",
       "list, add or remove watch folders",
       "Folders are stored as absolute paths. 'add' accepts only existing folders\n"
       "and skips those already in the list; 'remove' takes a folder as listed\n"
       "(or a relative path to it). 'poll' has a folder read again every 2 s\n"
       "(watchFoldersPolled) for a share whose writes by other machines are not\n"
       "noticed otherwise; shares and FUSE mounts are polled without asking.\n"
       "'unpoll' undoes it.",
       runWatchFolders},
      {"password", "[set | status | delete]", "store the SMTP password in the secret store",
       "'set' (the default) reads the password from standard input when that is\n"
       "not a terminal, otherwise asks for it twice without echo. It never takes\n"
       "the password from the command line. The item is named\n"
       "\"Quillon - <emailFromAddress>\" (kind \"Email password\", account\n"
       "emailFromAddress), so set emailFromAddress first. Only ASCII passwords can\n"
       "be stored whole. 'status' tells whether one is stored; 'delete' removes it.",
       runPassword},
      {"phone", "[NUMBER | --clear]", "set, show or clear the text-message number",
       "Stores NUMBER (digits, spaces and + - ( ) .) encrypted in\n"
       "txtMessagePhoneNumber and txtMessageNumber, so that both finished and\n"
       "failed renders are texted. Without an argument, shows the number and the\n"
       "gateway address it is texted at. --clear removes both keys.",
       runPhone},
      {"carriers", "", "list the mobile carriers for text messages",
       "Lists the carrier table: identifier, name and gateway domain; the chosen\n"
       "one is marked with '*'.",
       runCarriers},
      {"carrier", "ID", "choose the mobile carrier for text messages",
       "Stores ID (see 'carriers') in selectedTextCarrier.", runCarrier},
      {"push", "list | add URL | remove NUMBER|URL", "phone and team-chat push targets",
       "Targets are URLs; 'add' keeps the URL in the secret store and only its\n"
       "masked form (scheme and host) in pushTargets; 'notifyPush 1' sends to them.\n"
       "  ntfy://[user:password@]host/topic   ntfys://... (HTTPS); a user without a\n"
       "      password is an access token (tk_...)\n"
       "  pover://USER_KEY@APP_TOKEN             Pushover\n"
       "  gotify://host/APP_TOKEN                gotifys://... (HTTPS)\n"
       "  tgram://BOT_TOKEN/CHAT_ID              Telegram\n"
       "  discord://WEBHOOK_ID/WEBHOOK_TOKEN     from the webhook URL .../webhooks/ID/TOKEN\n"
       "  slack://A/B/C                          from https://hooks.slack.com/services/A/B/C\n"
       "  matrix://user:token@host/#room         or /!room_id (HTTPS, client-server API)\n"
       "  json://[user:password@]host[/path]     jsons://... (HTTPS): any webhook, which\n"
       "      receives {event, type, fileName, fullPath, project, batchName,\n"
       "      hostName, time, title, message}\n"
       "Percent-encode anything beyond ASCII. 'list' numbers the targets for\n"
       "'remove'. QUILLON_PUSHOVER_API, QUILLON_TELEGRAM_API, QUILLON_DISCORD_API\n"
       "and QUILLON_SLACK_API name another base URL for those services.",
       runPush},
      {"test", "notification | email | text | push", "send a sample notice with the current settings",
       "'notification' shows a desktop notification; 'email' and 'text' send a\n"
       "sample e-mail or text message through the configured mail server. Each\n"
       "prints the outcome. 'push' sends a sample to every push target.",
       runTest},
      {"help", "[COMMAND]", "show the commands, or the help of one", "", runHelp},
  };
  return table;
}

const Command* findCommand(const std::string& name) {
  for (const auto& command : commands())
    if (name == command.name) return &command;
  return nullptr;
}

int fail(const std::string& message) {
  std::cerr << "quillon-prefs: " << message << "\n";
  return kFailed;
}

int usageError(const Command& command, const std::string& message) {
  std::cerr << "quillon-prefs: " << message << "\nusage: quillon-prefs " << command.name
            << (*command.usage ? " " : "") << command.usage << "\n";
  return kUsageError;
}

std::optional<SettingsFile> readSettings() {
  std::string error;
  auto settings = SettingsFile::load(QuillonPreferences::settingsPath(), error);
  if (!settings) fail(error);
  return settings;
}

int editSettings(const std::function<bool(SettingsFile& settings, std::string& error)>& edit) {
  auto settings = readSettings();
  if (!settings) return kFailed;
  std::string error;
  if (!edit(*settings, error)) return error.empty() ? kSucceeded : fail(error);
  if (!settings->save(error)) return fail(error);
  std::string problem;
  if (!postConfigUpdate(problem))
    std::cerr << "quillon-prefs: saved, but " << problem << ": a running agent will not reload until told\n";
  return kSucceeded;
}

int runHelp(const Arguments& arguments) {
  if (arguments.size() > 1) return usageError(*findCommand("help"), "help takes at most one command");
  if (arguments.empty()) {
    std::cout << "usage: quillon-prefs COMMAND [ARGUMENTS]\n\n"
                 "Changes the settings of the Quillon agent in\n  "
              << QuillonPreferences::settingsPath()
              << "\nand tells a running agent to reload them.\n\nCommands:\n";
    for (const auto& command : commands()) {
      std::string line = std::string(command.name) + (*command.usage ? " " : "") + command.usage;
      std::printf("  %-42s %s\n", line.c_str(), command.summary);
    }
    std::fflush(stdout);
    std::cout << "\n'quillon-prefs help COMMAND' tells more about one command.\n";
    return kSucceeded;
  }
  const Command* command = findCommand(arguments[0]);
  if (!command) return fail("unknown command '" + arguments[0] + "'; 'quillon-prefs help' lists them");
  std::cout << "usage: quillon-prefs " << command->name << (*command->usage ? " " : "") << command->usage << "\n\n"
            << command->summary << ".\n";
  if (*command->details) std::cout << "\n" << command->details << "\n";
  return kSucceeded;
}

}  // namespace prefs

void startToolLog() {
  static std::once_flag started;
  std::call_once(started, [] { MVLog::createNewLog("quillon-prefs", /*noPrinting=*/true); });
}

int runPrefsTool(const std::vector<std::string>& arguments) {
  using namespace prefs;
  if (arguments.empty()) {
    runHelp({});
    return kUsageError;
  }
  const std::string& name = arguments[0];
  if (name == "--help" || name == "-h") return runHelp({});
  const Command* command = findCommand(name);
  if (!command) {
    fail("unknown command '" + name + "'; 'quillon-prefs help' lists them");
    return kUsageError;
  }
  Arguments rest(arguments.begin() + 1, arguments.end());
  if (!rest.empty() && (rest[0] == "--help" || rest[0] == "-h")) return runHelp({name});
  return command->run(rest);
}
