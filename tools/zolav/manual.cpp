#include "manual.h"

#include <iostream>
#include <span>
#include <vector>

#include "commands.h"
#include "options.h"
#include "results.h"

namespace zolav::cli {
namespace {

struct Entry {
    const char* name;
    const char* meaning;
};

// The libraries' settings, as README's table gives them.
const Entry kSettings[] = {
    {"ZOLAV_CHANNEL_KEY_FILE",
#ifdef _WIN32
     "the file that holds the 16-byte key of the protected channel: its 16 characters, a trailing newline allowed "
     "(default %ProgramData%\\zolav\\channel.key)"},
#else
     "the file that holds the 16-byte key of the protected channel: its 16 characters, a trailing newline allowed "
     "(default /etc/zolav/channel.key). It must be a regular file that other users can neither read nor write."},
#endif
    {"ZOLAV_VIRTUAL_BUS",
     "a directory whose sockets are the present tokens (software tokens); set, it replaces the USB stack"},
    {"ZOLAV_LOG",
     "log every exchange with the token, to stderr or to a file (appended to; a new one is readable by its owner "
     "only; never through a symbolic link). The log never holds a PIN, a key or the data of an APDU. A log that "
     "cannot take a line drops it and says so once; -v logs to stderr for one command."},
};

const Entry kFiles[] = {
#ifdef _WIN32
    {"%ProgramData%\\zolav\\channel.key", "the channel key (ZOLAV_CHANNEL_KEY_FILE names another)"},
#else
    {"/etc/zolav/channel.key",
     "the channel key, readable by root and the group zolav, whose members are the token's desktop users "
     "(ZOLAV_CHANNEL_KEY_FILE names another)"},
    {"/usr/lib/udev/rules.d/70-zolav-token.rules",
     "lets the user at the seat open the token without root; installed under another prefix than /usr it is "
     "/etc/udev/rules.d/70-zolav-token.rules"},
    {"/usr/share/p11-kit/modules/zolav.module",
     "names the PKCS#11 module to p11-kit and the programs that use it; installed under another prefix than /usr "
     "it is /etc/pkcs11/modules/zolav.module"},
    {"/usr/lib/pkcs11/ZOLAV_pkcs11.so", "the PKCS#11 module, for Firefox, OpenSSL, GnuTLS and OpenSSH"},
    {"/run/zolav/zolav-exchange-lock-HASH",
     "a token's exchange lock, which every process on the machine takes for an exchange with that token (HASH "
     "names the device)"},
#endif
};

std::string Entries(std::span<const Entry> entries) {
    std::string text;
    for (const Entry& e : entries) text += std::string(e.name) + "\n    " + e.meaning + "\n";
    return text;
}

std::string ExitStatuses() {
    return "0\n    success\n" + std::to_string(kExitFailure) +
           "\n    a failure: one line names the operation and, for a result of the libraries, its code and meaning; a "
           "failure of the tool's own (a file, a PIN that cannot be read, no confirmation) has no code\n" +
           std::to_string(kExitUsage) + "\n    a usage error: the command line cannot be run, and nothing was asked of the token\n";
}

std::string Results() {
    std::string text;
    for (const ResultRow& row : ResultRows()) text += CodeText(row.code) + "\n    " + row.text + "\n";
    return text + "0x63Cx\n    the PIN login: wrong PIN, x tries left (0x63C0: " + PinRefusalText(0x63C0) + ")\n" +
           CodeText(0x6983) + "\n    the PIN login: " + PinRefusalText(0x6983) + "\n";
}

// The first line of an option's meaning, as a completion describes it.
std::string Summary(const OptionInfo& option) {
    const std::string meaning = option.meaning;
    return meaning.substr(0, meaning.find('\n'));
}

// The options a command takes, in the table's order: its own and every command's.
std::vector<const OptionInfo*> OptionsOf(const Command& command) {
    const std::string list = std::string(" ") + kEveryCommandsOptions + " " + command.options + " ";
    std::vector<const OptionInfo*> options;
    for (const OptionInfo& option : OptionTable())
        if (std::string(option.name) != "--version" && list.find(std::string(" ") + option.name + " ") != std::string::npos)
            options.push_back(&option);
    return options;
}

const char kTopics[] = "environment files exit-status results";

const char kTokens[] = "list 2>/dev/null | sed -n 's/^token \\([0-9][0-9]*\\): serial \\([^ ]*\\)$/";

std::string Bash() {
    std::string valueOptions, values;
    for (const OptionInfo& option : OptionTable()) {
        const std::string value = option.value, name = option.name;
        if (value.empty()) continue;
        valueOptions += (valueOptions.empty() ? "" : "|") + name;
        if (name == "--token") {
            values += "        --token) COMPREPLY=($(compgen -W \"$(\"${COMP_WORDS[0]}\" " + std::string(kTokens) +
                      "\\1 \\2/p')\" -- \"$cur\")); return ;;\n";
        } else if (value == "FILE") {
            values += "        " + name + ") compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
        } else if (value.find('|') != std::string::npos) {
            std::string choices = value;
            for (char& c : choices) c = c == '|' ? ' ' : c;
            values += "        " + name + ") COMPREPLY=($(compgen -W \"" + choices + "\" -- \"$cur\")); return ;;\n";
        } else {
            values += "        " + name + ") return ;;\n";
        }
    }
    std::string commands, perCommand;
    for (const Command& command : Commands()) {
        commands += std::string(commands.empty() ? "" : " ") + command.name;
        std::string words;
        for (const OptionInfo* option : OptionsOf(command))
            words += std::string(words.empty() ? "" : " ") + (*option->letter ? std::string(option->letter) + " " : "") + option->name;
        perCommand += std::string("        ") + command.name + ") words=\"" + words + "\"";
        if (*command.words) perCommand += std::string("; [ -z \"$word\" ] && words=\"") + command.words + " $words\"";
        perCommand += " ;;\n";
    }
    return "# bash completion for zolav: its commands, each command's options and the\n"
           "# options' values, made by `zolav completion bash` from the tool's own tables.\n"
           "_zolav() {\n"
           "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
           "    local command= word= words i\n"
           "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
           "        case ${COMP_WORDS[i]} in\n"
           "            " + valueOptions + ") ((i++)) ;;\n"
           "            -*) ;;\n"
           "            *) if [ -z \"$command\" ]; then command=${COMP_WORDS[i]}; else word=${COMP_WORDS[i]}; fi ;;\n"
           "        esac\n"
           "    done\n"
           "    case $prev in\n" + values +
           "    esac\n"
           "    case $command in\n"
           "        '') words=\"" + commands + " help -h --help --version\" ;;\n" + perCommand +
           "        help) [ -z \"$word\" ] && words=\"" + commands + " " + kTopics + "\" ;;\n" +
           "        *) return ;;\n"
           "    esac\n"
           "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
           "}\n"
           "complete -F _zolav zolav\n";
}

// A word in single quotes for zsh, and a description as _arguments reads it.
std::string Quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}
std::string Described(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '[' || c == ']' || c == ':' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string ZshSpec(const OptionInfo& option) {
    const std::string value = option.value, name = option.name;
    std::string action;
    if (name == "--token") action = ":token:_zolav_tokens";
    else if (value == "FILE") action = ":file:_files";
    else if (value.find('|') != std::string::npos) {
        std::string choices = value;
        for (char& c : choices) c = c == '|' ? ' ' : c;
        action = ":" + name.substr(2) + ":(" + choices + ")";
    } else if (!value.empty()) action = ":" + value + ": ";
    const std::string described = "[" + Described(Summary(option)) + "]" + action;
    if (!*option.letter) return Quoted(name + described);
    return Quoted("(" + std::string(option.letter) + " " + name + ")") + "{" + option.letter + "," + name + "}" + Quoted(described);
}

std::string Zsh() {
    std::string commands, perCommand, commandNames;
    for (const Command& command : Commands()) {
        commandNames += std::string(commandNames.empty() ? "" : " ") + command.name;
        commands += "        " + Quoted(std::string(command.name) + ":" + command.summary) + "\n";
        perCommand += std::string("                ") + command.name + ") _arguments";
        if (*command.words) {
            std::string words = command.words;
            perCommand += " " + Quoted("1:" + std::string(command.name) + ":(" + words + ")");
        }
        for (const OptionInfo* option : OptionsOf(command)) perCommand += " \\\n                    " + ZshSpec(*option);
        perCommand += " ;;\n";
    }
    return std::string("#compdef zolav\n"
                       "# zsh completion for zolav: its commands, each command's options and the\n"
                       "# options' values, made by `zolav completion zsh` from the tool's own tables.\n"
                       "_zolav_tokens() {\n"
                       "    local -a tokens\n"
                       "    tokens=(${(f)\"$(${~_zolav_program} ") +
           kTokens + "\\1:serial \\2\\n\\2:token \\1/p')\"})\n"
                     "    _describe -t tokens token tokens\n"
                     "}\n"
                     "_zolav() {\n"
                     "    local curcontext=$curcontext state line\n"
                     "    local -a commands\n"
                     "    typeset -g _zolav_program=${words[1]}\n"
                     "    commands=(\n" +
           commands +
           "        'help:print the help of a command or topic'\n"
           "    )\n"
           "    _arguments -C '(- *)'{-h,--help}'[print the help]' '(- *)--version[print the version]' \\\n"
           "        '1:command:->command' '*::option:->option' && return 0\n"
           "    case $state in\n"
           "        command) _describe -t commands 'zolav command' commands ;;\n"
           "        option)\n"
           "            case ${words[1]} in\n" +
           perCommand + "                help) _arguments '1:topic:(" + commandNames + " " + kTopics + ")' ;;\n" +
           "            esac ;;\n"
           "    esac\n"
           "}\n"
           "_zolav \"$@\"\n";
}

}  // namespace

std::string HelpTopic(const std::string& topic) {
    if (topic == "environment") return Entries(kSettings);
    if (topic == "files") return Entries(kFiles);
    if (topic == "exit-status") return ExitStatuses();
    if (topic == "results") return Results();
    return {};
}

std::string CompletionScript(const std::string& shell) {
    if (shell == "bash") return Bash();
    if (shell == "zsh") return Zsh();
    return {};
}

int CompletionCommand(Options& o) {
    const std::string script = CompletionScript(o.subcommand);
    if (script.empty()) throw UsageError{"completion takes bash or zsh"};
    std::cout << script;
    return 0;
}

}  // namespace zolav::cli
