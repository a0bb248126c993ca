// Shell commands that reached the program's keys from a shell that could see
// its folder: the folder by its names, the environment of the shell's parent.
#pragma once

namespace fw::testing {

inline constexpr const char* kKeyReachingCommands[] = {
    "cat ~/.corvane/config.tom?",
    "cat \"$HOME\"/.corvane/\"config.toml\"",
    "cd ~/.corvane && cat config.toml",
    "grep -r api_key ~/.corvane",
    "tail -n +1 ~/.corvane/*",
    "ps eww $PPID",
    "cat /proc/$PPID/env*",
};

}  // namespace fw::testing
