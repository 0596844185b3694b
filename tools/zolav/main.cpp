// zolav: the token from the command line, over ZOLAV_api.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "commands.h"
#include "crypto_names.h"
#include "manual.h"
#include "output.h"
#include "session.h"

namespace zolav::cli {
namespace {

// A number in decimal digits, nothing else: no sign, no base prefix, no octal.
int Number(const std::string& option, const std::string& value) {
    // Nine digits at most keep the value within a 32-bit int: 999999999 fits below 2147483647. A
    // longer string could make stoi throw an exception that Run does not catch.
    const bool digits = !value.empty() && value.size() <= 9 &&
                        value.find_first_not_of("0123456789") == std::string::npos;
    if (!digits) throw UsageError{option + " takes a number, not '" + value + "'"};
    return std::stoi(value, nullptr, 10);
}

// --token N or --token SERIAL: a serial as list, PKCS#11 labels and URIs
// show it (its 8 characters, when they are all printable), or its bytes in
// hex (16 digits, either case). No one has ten thousand tokens, so a longer
// run of digits is a serial.
void ChooseTokenOption(const std::string& value, Options& o) {
    if (value.size() == 16 && value.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
        for (const char c : value) o.tokenSerial += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
        return;
    }
    const bool printable = value.size() == 8 && std::all_of(value.begin(), value.end(), [](char c) { return c > ' ' && c < 0x7F; });
    if (printable) {
        o.tokenSerial = value;
        return;
    }
    const bool digits = !value.empty() && value.size() <= 4 &&
                        value.find_first_not_of("0123456789") == std::string::npos;
    if (!digits)
        throw UsageError{"--token takes a token's number or its serial (16 hex digits, or the 8 characters of its label), not '" +
                         value + "'"};
    o.tokenIndex = std::stoi(value, nullptr, 10);
}

bool Takes(const Command& command, const std::string& option) {
    const std::string list = std::string(" ") + kEveryCommandsOptions + " " + command.options + " ";
    return list.find(" " + option + " ") != std::string::npos;
}

// The option values as typed; checked and turned into Options after parsing.
struct Typed {
    std::string holder, slot, user, reference, pinFile, token;
    bool pinStdin = false, der = false, pem = false, version = false, verbose = false;
};

class CommandLine {
public:
    CommandLine() {
        // Drops CLI11's own help flag, which would end parsing with an exception; -h then becomes
        // an ordinary flag and Run prints the help.
        app_.set_help_flag();
        // Unknown words and options are collected instead of rejected, so that Parse can word the
        // error or take the word after the command.
        app_.allow_extras();
        app_.require_subcommand(0, 1);
        // Has to come before the options are added, since they take their defaults on creation.
        // With it, "--slot 1 --slot 2" means slot 2 rather than an error.
        app_.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        app_.add_flag("-h,--help", o_.help);
        app_.add_flag("--version", typed_.version);
        app_.add_flag("--json", o_.json);
        app_.add_flag("--raw", o_.raw);
        der_ = app_.add_flag("--der", typed_.der);
        pem_ = app_.add_flag("--pem", typed_.pem);
        app_.add_flag("-y,--yes", o_.yes);
        app_.add_flag("--fingerprint", o_.fingerprint);
        app_.add_flag("--pin", o_.pin);
        app_.add_flag("--wait", o_.wait);
        app_.add_flag("-v,--verbose", typed_.verbose);
        app_.add_option("--holder", typed_.holder);
        app_.add_option("--slot", typed_.slot);
        app_.add_option("--user", typed_.user);
        app_.add_option("--reference", typed_.reference);
        app_.add_option("--token", typed_.token);
        app_.add_option("--digest", o_.digest);
        app_.add_option("--in", o_.in);
        app_.add_option("--out", o_.out);
        app_.add_option("--challenge", o_.challenge);
        pinFile_ = app_.add_option("--pin-file", typed_.pinFile);
        pinStdin_ = app_.add_flag("--pin-stdin", typed_.pinStdin);
        for (const Command& c : Commands()) AddCommand(c.name);
        AddCommand("help");
    }

    Options Parse(int argc, char** argv) {
        try {
            app_.parse(argc, argv);
        } catch (const CLI::ArgumentMismatch& e) {
            // "--in: 1 required TEXT missing": the option ended the line.
            const std::string what = e.what();
            throw UsageError{what.substr(0, what.find(':')) + " needs a value"};
        } catch (const CLI::ParseError& e) {
            throw UsageError{e.what()};
        }
        if (typed_.version) o_.command = "version";
        // The libraries' exchange log, on standard error, for this command.
        if (typed_.verbose) {
#ifdef _WIN32
            _putenv_s("ZOLAV_LOG", "stderr");
#else
            setenv("ZOLAV_LOG", "stderr", 1);
#endif
        }
        if (!typed_.holder.empty()) {
            if (typed_.holder == "company") o_.holder = 1;
            else if (typed_.holder == "person") o_.holder = 2;
            else throw UsageError{"--holder is company or person"};
        }
        // People number slots from 1; the libraries would take 0 as the first
        // slot for some operations and refuse it for others.
        if (!typed_.slot.empty() && (o_.slot = Number("--slot", typed_.slot)) == 0)
            throw UsageError{"--slot counts from 1, not 0"};
        if (!typed_.user.empty()) o_.user = Number("--user", typed_.user);
        if (!typed_.reference.empty()) o_.reference = Number("--reference", typed_.reference);
        if (app_.count("--token") > 0) ChooseTokenOption(typed_.token, o_);
        if (!KnownDigest(o_.digest)) throw UsageError{"--digest is sha1, sha256, sha384 or sha512"};
        // Of --der and --pem, and of the PIN sources, the last one given counts.
        for (const CLI::Option* option : app_.parse_order()) {
            if (option == der_) o_.der = true;
            if (option == pem_) o_.der = false;
            if (option == pinFile_) o_.pins = PinSource(PinSource::Kind::File, typed_.pinFile);
            if (option == pinStdin_) o_.pins = PinSource(PinSource::Kind::Stdin, {});
        }

        std::vector<std::string> words;
        for (const CLI::App* command : app_.get_subcommands()) words.push_back(command->get_name());
        for (const std::string& extra : app_.remaining()) {
            if (extra.size() > 1 && extra[0] == '-') throw UsageError{"unknown option " + extra};
            words.push_back(extra);
        }
        if (o_.command.empty() && !words.empty()) o_.command = words[0];
        if (words.size() > 1) o_.subcommand = words[1];
        if (words.size() > 2) throw UsageError{"unexpected argument '" + words[2] + "'"};
        // A command refuses what it would not use, rather than ignore it.
        if (const Command* command = FindCommand(o_.command); command != nullptr && !o_.help) {
            for (const CLI::Option* option : app_.parse_order())
                if (!Takes(*command, option->get_name()))
                    throw UsageError{option->get_name() + " does not apply to " + command->name};
        }
        if (o_.out == "-" && o_.json) throw UsageError{"--out - and --json both write to standard output"};
        if (o_.in == "-" && typed_.pinStdin) throw UsageError{"--in - and --pin-stdin both read standard input"};
        return o_;
    }

private:
    void AddCommand(const char* name) {
        CLI::App* command = app_.add_subcommand(name);
        command->set_help_flag();
        command->allow_extras();
        // Lets options follow the command: what the subcommand does not know goes back to the main
        // app, which holds every option. "sign --in f" and "--in f sign" then mean the same.
        command->fallthrough();
    }

    CLI::App app_{"zolav"};
    Options o_;
    Typed typed_;
    CLI::Option *der_ = nullptr, *pem_ = nullptr, *pinFile_ = nullptr, *pinStdin_ = nullptr;
};

// Whether the command line asks for JSON, read before it is parsed, so that
// a usage error is a document too.
bool WantsJson(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--json") return true;
    return false;
}

int Run(int argc, char** argv) {
    try {
        Options o = CommandLine().Parse(argc, argv);
        if (o.command == "version") {
            std::cout << "zolav " << ZOLAV_VERSION << "\n";
            return 0;
        }
        if (o.command == "help" && !HelpTopic(o.subcommand).empty()) {
            std::cout << HelpTopic(o.subcommand);
            return 0;
        }
        if (o.help || o.command.empty() || o.command == "help") {
            const Command* command = FindCommand(o.command == "help" ? o.subcommand : o.command);
            std::cout << (command != nullptr ? std::string(command->help) : GeneralHelp());
            return o.command.empty() && !o.help ? kExitUsage : 0;
        }
        // Only pin and completion take a word after the command: anything
        // else there (a PIN typed on the command line, say) is refused before
        // it is used.
        const Command* command = FindCommand(o.command);
        if (command == nullptr) throw UsageError{"unknown command '" + o.command + "' (zolav --help lists them)"};
        if (!o.subcommand.empty() && *command->words == '\0')
            throw UsageError{"unexpected argument '" + o.subcommand + "'" +
                             (Takes(*command, "--pin-file") ? " (PINs come from the terminal, --pin-file or --pin-stdin)" : "")};
        Session::WaitForToken(o.wait);
        if (const auto failed = ChooseToken(o)) return *failed;
        return command->run(o);
    } catch (const UsageError& e) {
        if (WantsJson(argc, argv))
            std::cout << Dump(Json{{"ok", false}, {"operation", "usage"}, {"message", e.text}}) << "\n";
        else
            std::cerr << "zolav: " << e.text << "\n";
        return kExitUsage;
    }
}

}  // namespace
}  // namespace zolav::cli

int main(int argc, char** argv) { return zolav::cli::Run(argc, argv); }
