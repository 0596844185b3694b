/*
 * Holds the command line's two constant tables, one row per command and one per option, and builds
 * the general help from them. FindCommand turns a typed name into its row, which carries the
 * handler and the command's own usage text; nothing here runs a command. GeneralHelp prints one
 * line per command and then appends the option block of CommonOptions, so a changed row shows up
 * in the help without further edits. The accessors hand out views of the tables, not copies.
 */
#include "commands.h"

#include <algorithm>
#include <array>
#include <string>

namespace zolav::cli {
namespace {

// A row gives the name, the one-line summary for the general help, the full usage text, the
// command's option names separated by spaces, the handler and, for pin and completion, the words
// their usage allows as operand. The usage texts are written by hand, so a change to an option
// column has to be repeated there. No option column names --json, though several usages do; it is
// marked common in kOptions. The size 13 must grow with the rows: one row too many does not
// compile, one too few leaves a blank row that FindCommand and GeneralHelp would still visit.
const std::array<Command, 13> kCommands = {{
    {"list", "show every present token and its serial number",
     "usage: zolav list [--json]\n\nShows every present token: its number and its serial number, either of which\n"
     "--token takes to choose it for a command.\n\nExample:\n  zolav list\n  zolav info --token 1\n",
     "", List},
    {"wait", "wait until a token is present",
     "usage: zolav wait [--json]\n\nWaits until a token is present and shows its serial number, as list does.\n"
     "Any command waits so with --wait.\n\nExample:\n  zolav wait && zolav info\n",
     "", Wait},
    {"info", "serial number, maker, firmware, fingerprint state, slots, identification numbers",
     R"(usage: zolav info [--user N] [--json]

Serial number, maker code, firmware and fingerprint-state results, the slots and
information bytes of the company and of person N (default 0), and both
identification numbers (these travel over the protected channel).

Example:
  zolav info --json
)",
     "--user", Info},
    {"login", "check a login: --fingerprint or --pin",
     R"(usage: zolav login --fingerprint | --pin [--pin-file FILE | --pin-stdin]

Checks a login and logs out again when the command ends. A refused PIN says
how many tries remain.

Examples:
  zolav login --fingerprint
  zolav login --pin --pin-file ~/.token-pin
)",
     "--fingerprint --pin --pin-file --pin-stdin", Login},
    {"sign", "sign a file (SHA-256 PKCS#1 v1.5) with a slot's private key",
     R"(usage: zolav sign --in FILE [--out FILE] [--digest sha1|sha256|sha384|sha512] [--raw]
                  [--holder company|person] [--slot N] [--user N | --fingerprint]
                  [--pin-file FILE | --pin-stdin]

Hashes FILE and has the slot's private key sign the PKCS#1 v1.5 block, sized for
the key in the slot's certificate; the signature is checked against that
certificate. --raw sends FILE as the block (128 or 256 bytes). The signature
goes to --out, or as hex to standard output. Logs in with the PIN first.
With --holder person the person is the one whose finger --fingerprint
recognises, else --user N, else person 0.

Example:
  zolav sign --in contract.pdf --out contract.sig --pin-file pin.txt
)",
     "--in --out --digest --raw --holder --slot --user --fingerprint --pin-file --pin-stdin", Sign},
    {"decrypt", "decrypt a block encrypted to a slot's key",
     R"(usage: zolav decrypt --in FILE [--out FILE] [--raw] [--holder company|person] [--slot N]
                     [--user N | --fingerprint] [--pin-file FILE | --pin-stdin]

Decrypts a block (128 or 256 bytes) encrypted to the slot's key and removes its
PKCS#1 v1.5 padding (--raw keeps the block as the token returns it).

Example:
  zolav decrypt --in secret.bin --out secret.txt --holder person --fingerprint
)",
     "--in --out --raw --holder --slot --user --fingerprint --pin-file --pin-stdin", Decrypt},
    {"cert", "read a slot's certificate (PEM, or --der)",
     R"(usage: zolav cert [--pem | --der] [--out FILE] [--holder company|person] [--slot N]
                  [--user N | --fingerprint]

Reads the slot's certificate as stored on the token.

Example:
  zolav cert --slot 1 --out company.pem
)",
     "--pem --der --out --holder --slot --user --fingerprint", Cert},
    {"clear-certs", "release every slot of a holder",
     R"(usage: zolav clear-certs [--holder company|person] [--user N | --fingerprint] [--yes]
                         [--pin-file FILE | --pin-stdin]

Releases every slot of the holder: both slot tables, and the slot objects.
Asks for confirmation unless --yes.

Example:
  zolav clear-certs --holder person --user 0 --yes --pin-file pin.txt
)",
     "--holder --user --fingerprint --yes --pin-file --pin-stdin", ClearCerts},
    {"random", "read a slot's 20-byte random value",
     "usage: zolav random [--holder company|person] [--slot N] [--user N | --fingerprint] [--json]\n\nExample:\n  zolav random --slot 2\n", "--holder --slot --user --fingerprint", Random},
    {"devauth", "answer a device authentication challenge",
     R"(usage: zolav devauth [--challenge HEX32] [--reference N] [--json]

Sends a 16-byte challenge (random unless given) to the token's device
authentication and prints its answer.

Example:
  zolav devauth --challenge 00112233445566778899aabbccddeeff
)",
     "--challenge --reference", DevAuth},
    {"pin", "set, change or init the PIN",
     R"(usage: zolav pin set | change | init [--pin-file FILE | --pin-stdin]

  set     fingerprint, the current PIN, then the new PIN
  change  fingerprint, two checks of the current PIN, then the new PIN
  init    fingerprint, then the token resets that user's PIN

With --pin-file the current PIN is line 1 and the new PIN line 2; with
--pin-stdin the same two lines come from standard input.

Example:
  zolav pin change
)",
     "--pin-file --pin-stdin", PinCommand, "set change init"},
    {"demo", "run the whole mission end to end",
     R"(usage: zolav demo [--pin-file FILE | --pin-stdin]

Runs the whole mission against the token and prints each step: open, info,
fingerprint login, PIN login, a SHA-256 signature checked against the
certificate, a decryption, the certificate's subject, a wrong PIN, log out,
close. The wrong PIN is tried only right after this run's PIN was accepted,
so that the correct PIN gives the try back; without a token the demo stops
after the first step. Exits 0 only when every step did what it should.
Meant for the software token (scripts/demo starts one).
)",
     "--pin-file --pin-stdin", Demo},
    {"completion", "print the shell completion for bash or zsh",
     R"(usage: zolav completion bash | zsh

Prints the completion of zolav's commands, their options and the options'
values for bash or zsh; --token completes to the present tokens. The
packages install both.

Example:
  source <(zolav completion bash)
)",
     "", CompletionCommand, "bash zsh"},
}};

// The columns are the long name, the short letter, the value's placeholder, the meaning and
// whether the general help lists the option as common. A missing letter or value is an empty
// string, never null, because CommonOptions reads the first character to test for it. A line break
// in a meaning, as in the row of --token, continues the text on a second line that CommonOptions
// indents. Rows appear in the help in the order they have here.
const OptionInfo kOptions[] = {
    {"--in", "", "FILE", "the input, - for standard input", false},
    {"--out", "", "FILE", "the output, - for standard output", false},
    {"--digest", "", "sha1|sha256|sha384|sha512", "the digest to sign (default sha256)", false},
    {"--raw", "", "", "the block as it is: no digest, no padding", false},
    {"--holder", "", "company|person", "whose slots (default company)", true},
    {"--slot", "", "N", "the holder's N-th slot, from 1 (default 1)", true},
    {"--user", "", "N", "the person's user index when no fingerprint login names it", true},
    {"--fingerprint", "", "", "log in by fingerprint first", false},
    {"--pin", "", "", "log in with the PIN", false},
    {"--pin-file", "", "FILE", "read the PIN from FILE (a new PIN from its second line)", true},
    {"--pin-stdin", "", "", "read the PIN from standard input", true},
    {"--pem", "", "", "the certificate as PEM (the default)", false},
    {"--der", "", "", "the certificate as DER", false},
    {"--yes", "-y", "", "clear without asking", false},
    {"--challenge", "", "HEX32", "the 16-byte challenge as 32 hex digits (default random)", false},
    {"--reference", "", "N", "the key reference of the device authentication (default 0)", false},
    {"--json", "", "", "one JSON document on standard output", true},
    {"--wait", "", "", "wait until a token is present", true},
    {"--token", "", "N|SERIAL", "the token to use, by its number or serial as list shows them\n(default the first)", true},
    {"--verbose", "-v", "", "log every exchange with the token on standard error", true},
    {"--version", "", "", "print the version", false},
    {"--help", "-h", "", "print the help", false},
};

// "Common options" in `zolav --help`, from the rows marked common.
std::string CommonOptions() {
    std::string text = "\nCommon options:\n";
    for (const OptionInfo& option : kOptions) {
        if (!option.common) continue;
        // The letter comes first when there is one and the placeholder last: "-v, --verbose" for a
        // row with a letter, "--user N" for one with a value, plain "--json" for one with neither.
        std::string name = std::string(*option.letter ? std::string(option.letter) + ", " : "") + option.name +
                           (*option.value ? std::string(" ") + option.value : "");
        // Pads the name to 26 characters, so "--token N|SERIAL" with its 16 gets ten blanks. The
        // size + 1 keeps one blank after a name of 26 or more, where a plain resize to 26 would
        // cut it off or join it to its meaning; the meaning then starts further right than the
        // others.
        name.resize(std::max<std::size_t>(name.size() + 1, 26), ' ');
        std::string meaning = option.meaning;
        // Meanings start at column 28, two blanks plus the 26 of the name, so 28 blanks go in
        // after each line break. The step of 29 passes the break and those blanks; without it the
        // search would find the same break forever. For --token the break is at position 60, the
        // blanks fill 61 to 88, and the search goes on at 89, the first character of the second
        // line.
        for (std::size_t at = 0; (at = meaning.find('\n', at)) != std::string::npos; at += 29)
            meaning.insert(at + 1, std::string(28, ' '));
        text += "  " + name + meaning + "\n";
    }
    // The rows of --version and --help are not marked common, so the loop skips them and this
    // fixed line names them once, without their meanings.
    return text +
           "  --version, --help\n\n"
           "PINs are never taken from the command line. Run 'zolav COMMAND --help' for more,\n"
           "'zolav help environment', 'files', 'exit-status' or 'results' for the settings,\n"
           "the files, the exit status and the result codes.\n";
}

}  // namespace

// The span points into the table at namespace scope, so it can be kept while the program runs.
std::span<const Command> Commands() { return kCommands; }

std::span<const OptionInfo> OptionTable() { return kOptions; }

// Compares the whole name, with case: "Sign", "dec" and an empty name all give nullptr, and so
// does "help", which has no row. The pointer refers to the table's own row and must not be freed.
const Command* FindCommand(const std::string& name) {
    for (const Command& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

std::string GeneralHelp() {
    std::string text = "usage: zolav COMMAND [OPTIONS]\n\nCommands:\n";
    for (const Command& c : kCommands) {
        std::string name = c.name;
        // Sets the name to exactly 14 characters, so summaries start at column 16 after the two
        // leading blanks. The longest name, "clear-certs" with 11, keeps three blanks. Unlike the
        // padding in CommonOptions this one has no minimum gap: a name of 14 would touch its
        // summary and a longer one would be cut, so a longer command name needs a wider column.
        name.resize(14, ' ');
        text += "  " + name + c.summary + "\n";
    }
    return text + CommonOptions();
}

}  // namespace zolav::cli
