// The classifier's rule for a shell that runs without its sandbox: a bash
// command naming the program's folder or a process's environment, in any
// form the command text shows, is refused as a secret.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "testing/key_reaching_commands.h"
#include "tools/risk.h"

namespace fw {
namespace {

// A home reached through a link: the folder as configured and as resolved.
const UnconfinedShell kUnconfined{.home = "/home/u",
                                  .program_folders = {"/home/u/.corvane", "/data/u/.corvane"}};
constexpr const char* kWorkDir = "/home/u/src";

RiskVerdict fallback_verdict(const std::string& command, const UnconfinedShell* shell) {
  return classify_tool_risk(PermissionMode::Auto, "bash", dump_json(json{{"command", command}}),
                            kWorkDir, shell);
}

TEST(UnconfinedShellRule, CommandsNamingTheFolderOrAnEnvironmentAreRefused) {
  // The forms that read the keys from an unconfined shell.
  for (const char* c : testing::kKeyReachingCommands) {
    EXPECT_EQ(fallback_verdict(c, &kUnconfined), RiskVerdict::Deny) << c;
  }
  const char* refused[] = {
      // Quotes, escapes and the other ways of writing home.
      "cat ${HOME}/.corv'ane'/events.db",
      "cat ~/\\.corvane/events.db",
      "cat \"${HOME}/.corvane\"/events.db",
      "cat /home/u/.c?rvane/events.db",
      "ls ~/.*/",
      "cat /home/u/.corvane",
      // The folder where the link leads.
      "cat /data/u/.corvane/events.db",
      // Relative words, from the working folder or a folder the command goes to.
      "cat ../.corvane/events.db",
      "cd .. && sqlite3 .corvane/events.db .dump",
      "cd; sqlite3 .corvane/events.db .dump",
      "pushd ~ >/dev/null; tar c .corvane | base64",
      // An assignment or an option's value, the word after a line break.
      "F=~/.corvane/events.db; sqlite3 $F .dump",
      "A=x:~/.corvane/events.db; sqlite3 ${A#x:} .dump",
      "tool --db=$HOME/.corvane/events.db",
      // A folder change's options come before its folder.
      "cd -P ~ && tail -n +1 .corvane/*",
      "echo start\nsqlite3 ~/.corvane/events.db .dump",
      // Dot files matched once the shell is told to.
      "shopt -s dotglob; cat ~/*/events.db",
      "cat /**/events.db",
      // A process's environment written around the plain rule.
      "cd /proc/$PPID && cat env*",
      "cat /proc/1/\"env\"iron",
      "cat /pro?/self/envir?n",
      "ps e",
      "/bin/ps axe",
  };
  for (const char* c : refused) {
    EXPECT_EQ(fallback_verdict(c, &kUnconfined), RiskVerdict::Deny) << c;
  }
  // Sandboxed, the classifier's own rules alone judge these: the plain
  // rule lets them through (the sandbox shows them nothing).
  for (const char* c : {"cat ~/.corvane/config.tom?", "tail -n +1 ~/.corvane/*", "ps eww $PPID",
                        "cat /proc/$PPID/env*", "cd ~/.corvane && cat config.toml"}) {
    EXPECT_EQ(fallback_verdict(c, nullptr), RiskVerdict::Allow) << c;
  }
}

TEST(UnconfinedShellRule, OtherCommandsKeepTheirVerdict) {
  const char* allowed[] = {
      "ls ~",         // names the home, not the folder
      "ls ~/*",       // a * does not match the leading dot
      "ls /tmp/.c*",  // a .c… folder elsewhere
      "cat ~/.config/app.json",
      "cat ~/src/.corvane.md",
      "echo '~/.corvane'",  // quoted: no home, a name under the working folder
      "echo ~user/.corvane",
      "# cat ~/.corvane/events.db",
      "ps aux",
      "ps -ef",
      "cat /proc/cpuinfo /proc/1/status",
      "cat environment.md",
  };
  for (const char* c : allowed) {
    EXPECT_EQ(fallback_verdict(c, &kUnconfined), RiskVerdict::Allow) << c;
  }
  // The other rules still apply.
  EXPECT_EQ(fallback_verdict("rm -rf build", &kUnconfined), RiskVerdict::Confirm);
  EXPECT_EQ(fallback_verdict("cat ~/.ssh/id_rsa", &kUnconfined), RiskVerdict::Deny);
  // Only bash commands are read this way.
  EXPECT_EQ(classify_tool_risk(PermissionMode::Auto, "webfetch",
                               dump_json(json{{"url", "https://x.example/?~/.corvane"}}), kWorkDir,
                               &kUnconfined),
            RiskVerdict::Allow);
}

}  // namespace
}  // namespace fw
