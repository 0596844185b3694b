// What the manual page and the shell completions are made of, from the
// tool's own tables: `zolav help TOPIC` and `zolav completion SHELL` print
// them, and the build makes the installed files from that output.
#pragma once

#include <string>

namespace zolav::cli {

// `zolav help environment`, `files`, `exit-status` or `results`: each entry a
// line of its own, its meaning indented below it. Empty for any other topic.
std::string HelpTopic(const std::string& topic);

// The completion script for "bash" or "zsh"; empty for any other shell.
std::string CompletionScript(const std::string& shell);

}  // namespace zolav::cli
