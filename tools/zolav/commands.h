// The tool's commands: one row each, with the help that `zolav COMMAND --help` prints.
#pragma once

#include <span>
#include <string>

#include "options.h"

namespace zolav::cli {

struct Command {
    const char* name;
    const char* summary;  // its line in `zolav --help`
    const char* help;     // `zolav NAME --help`
    const char* options;  // the options it takes, beside kEveryCommandsOptions
    int (*run)(Options&);
    const char* words = "";  // the words it takes after its name ("set change init")
};

std::span<const Command> Commands();
const Command* FindCommand(const std::string& name);

// The options that every command takes.
inline constexpr const char* kEveryCommandsOptions = "--json --help --version --wait --token --verbose";

// One option of the command line, as help, the manual and the completions show it.
struct OptionInfo {
    const char* name;     // "--in"
    const char* letter;   // its one-letter form ("-v"), or empty
    const char* value;    // what follows it ("FILE", "company|person"), empty for a flag
    const char* meaning;  // a second line after a newline
    bool common;          // listed under "Common options" in `zolav --help`
};
std::span<const OptionInfo> OptionTable();

// `zolav --help`: the commands with their summaries, then the common options.
std::string GeneralHelp();

// The commands, by group.
int List(Options& o);
int Wait(Options& o);
int Info(Options& o);
int Random(Options& o);
int DevAuth(Options& o);
int Login(Options& o);
int PinCommand(Options& o);
int Sign(Options& o);
int Decrypt(Options& o);
int Cert(Options& o);
int ClearCerts(Options& o);
int Demo(Options& o);
int CompletionCommand(Options& o);

}  // namespace zolav::cli
