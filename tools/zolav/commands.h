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
    const char* options;  // the options it takes, beside --json, --help and --version
    int (*run)(Options&);
};

std::span<const Command> Commands();
const Command* FindCommand(const std::string& name);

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

}  // namespace zolav::cli
