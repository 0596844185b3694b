// The zolav tool as a user runs it, against the software token.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "json.hpp"
#include "token_on_bus.h"

// Starts the built program, ZOLAV_PROGRAM, as a child process and compares its exit status,
// standard output and standard error with what a user should get. The Cli fixture puts a key file,
// PIN files and a software token in a temporary directory and points the child at them through
// environment variables. Runs go through Zolav(), which uses pipes, or through OnTerminal, which
// gives the child a pseudo-terminal for prompts. The token outlives the single runs of a test, so
// their order matters: a wrong PIN in one run changes the tries that a later run reports. Children
// inherit the test's environment, so a variable changed in a test holds for its later runs until
// it is set back.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace vt = zolav::vtoken;
using Bytes = std::vector<std::uint8_t>;

// Result of one finished run. The defaults describe a run that never started, so a pipe or spawn
// failure cannot pass for one of the exit statuses 0, 1 or 2 that the tests expect.
struct Outcome {
    // The exit status, -1 when the program was not started, or 128 when it did not exit by itself,
    // for instance because a signal ended it.
    int status = -1;
    std::string out, err;
    // Peak resident memory of this one child, from wait4; Linux gives ru_maxrss in kilobytes.
    long maxResidentKb = 0;
};

// Runs zolav with the arguments, feeding `input` on standard input.
Outcome Zolav(const std::vector<std::string>& args, const std::string& input = "") {
    // The vector borrows the characters of `args`, which outlive the spawn call. The casts only
    // satisfy the char* type that posix_spawn asks for.
    std::vector<char*> argv = {const_cast<char*>("zolav")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The child must not keep the parent's ends. With a copy of in[1] open in the child itself,
    // its standard input would never reach end of file, and a run that reads a PIN or document to
    // the end would hang.
    for (int fd : {in[1], out[0], err[0]}) posix_spawn_file_actions_addclose(&actions, fd);
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno, so 0 is the only success.
    // Passing environ is what carries each setenv and unsetenv of a test into the child.
    const int spawned = posix_spawn(&pid, ZOLAV_PROGRAM, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up its copies of the child's ends. While it held a write end of out or err,
    // that pipe would never report its end, and the loop below would only stop at its timeout.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    Outcome run;
    if (spawned != 0) return run;
    // The input is written in one go before any output is read, so it has to fit into the pipe's
    // buffer; the largest one in these tests is 3000 bytes. Larger inputs go through a file and
    // --in instead. The empty body only consumes the result of write.
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {}
    // Closing the write end is the child's end of file. For an empty `input` this means that
    // standard input ends at once, which the demo test with --pin-stdin relies on.
    close(in[1]);
    // Both outputs are watched together. Reading one to its end first could deadlock: the child
    // would block on the other pipe once that was full, and never finish the first.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    // The 30 seconds bound one stretch of silence, not the whole run, because each event starts a
    // new poll. `open` counts the streams that have not ended yet.
    while (open > 0 && poll(fds, 2, 30000) > 0) {
        for (int i = 0; i < 2; ++i) {
            // A stream that has ended carries the descriptor -1, which poll skips. POLLHUP has to
            // count as well as POLLIN, since a pipe whose writer is gone and which holds no more
            // data may report the hang-up alone, and its end is only seen by reading.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            // Zero is the end of the stream and a negative value an error; both finish it. Setting
            // the descriptor to -1 keeps `open` from being counted down twice for the same stream.
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    int status = 0;
    rusage usage{};
    // wait4 serves here instead of waitpid because it also returns the resource usage of exactly
    // this child, not the sum over all the children so far.
    wait4(pid, &status, 0, &usage);
    run.maxResidentKb = usage.ru_maxrss;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    // A busy machine makes a step slow enough for the tool's half-second
    // notices ("zolav: waiting for the certificate...", or for another
    // program's hold of the real exchange lock, which lock_notice_test
    // checks); they come and go with the load, so they are taken out here.
    const std::string head = "zolav: waiting for ";
    // Example: for "zolav: waiting for the certificate...\n" at position 0, the dots start at 34
    // and the newline is at 37, so 34 + 3 matches and characters 0 to 37 are erased. `at` then
    // stays where it is, because the next line has moved to that place.
    for (std::size_t at = 0; (at = run.err.find(head, at)) != std::string::npos;) {
        const std::size_t end = run.err.find("...\n", at);
        const std::size_t line = run.err.find('\n', at);
        // Only a whole line is taken out: it starts the text or follows a newline, and its first
        // "...\n" ends that same line. Other text with the same head stays in err for the test to
        // see, and the search moves past the head so that the loop advances.
        if ((at == 0 || run.err[at - 1] == '\n') && end != std::string::npos && end + 3 == line)
            run.err.erase(at, line + 1 - at);
        else
            at += head.size();
    }
    return run;
}

// Two lower-case digits per byte, high half first: 'Z' is 0x5A and becomes "5a". The loop variable
// is unsigned, because a negative char from a byte above 0x7F would index before the digit table.
std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// googletest builds a new fixture object for each test, so files, token and PIN tries start fresh
// every time. Within one test they carry over from run to run.
class Cli : public ::testing::Test {
protected:
    // Also undoes what an earlier test in the same process left in the environment, such as a bus
    // path that points nowhere. With both display variables gone, the child finds no desktop to
    // put a dialog on.
    void SetUp() override {
        // A well-formed key file: 16 characters and the one trailing newline that the tool allows,
        // 17 bytes in all.
        zolav::testing::WriteKeyFile(dir_.path() / "channel.key", "QWERTYUIOPASDFGH\n");
        std::ofstream(dir_.path() / "pin") << "11111111\n";
        // Well formed but not the token's PIN. Its eight digits pass the tool's own check, so a
        // login with this file reaches the token and costs a try, which a malformed PIN would not.
        std::ofstream(dir_.path() / "wrong") << "12345678\n";
        // The tool refuses a PIN file that its group or others can open, so under a usual umask
        // these files would fail every login without the chmod.
        for (const char* name : {"pin", "wrong"}) ::chmod((dir_.path() / name).c_str(), 0600);
        zolav::testing::SetBus("ZOLAV_CHANNEL_KEY_FILE", dir_.path() / "channel.key");
        zolav::testing::SetBus("ZOLAV_VIRTUAL_BUS", dir_.path() / "bus");
        ::unsetenv("ZOLAV_BLUETOOTH_BUS");
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        device_ = std::make_unique<zolav::testing::TokenOnBus>(dir_.path());
    }
    std::string Path(const char* name) const { return (dir_.path() / name).string(); }
    // Parses the whole of standard output, so stray text before or after the one document makes
    // the parse throw and the test fail.
    vt::Json Json(const Outcome& run) const { return vt::Json::parse(run.out); }

    // Declared before device_, so it is destroyed after it: the token goes away while its
    // directory still exists.
    vt::test::TempDir dir_;
    std::unique_ptr<zolav::testing::TokenOnBus> device_;
};

// The expected values are those of the token that SetUp makes. Other tests build on them, for
// instance on serial ZV260001 and on the two slots that each holder has in use.
TEST_F(Cli, ListAndInfoDescribeTheToken) {
    Outcome list = Zolav({"list"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("token 0: serial "), std::string::npos);

    Outcome info = Zolav({"info", "--json"});
    ASSERT_EQ(info.status, 0) << info.err;
    const vt::Json doc = Json(info);
    EXPECT_TRUE(doc.at("ok").get<bool>());
    EXPECT_EQ(doc.at("maker").get<std::string>(), "JXW");
    EXPECT_EQ(doc.at("serial").get<std::string>(), "ZV260001");
    EXPECT_EQ(doc.at("holders").at("company").at("slots").get<int>(), 2);
    EXPECT_EQ(doc.at("holders").at("person").at("slots").get<int>(), 2);
}

TEST_F(Cli, WithoutATokenEveryCommandFailsWithOneClearLine) {
    // device_ is still there, but on the bus the child no longer looks at. No directory "nothing"
    // is ever made, so the child finds no bus at all, not merely an empty one.
    zolav::testing::SetBus("ZOLAV_VIRTUAL_BUS", dir_.path() / "nothing");
    // An empty list is an answer.
    Outcome list = Zolav({"list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out, "no token\n");
    EXPECT_EQ(Zolav({"list", "--json"}).out, "{\"tokens\":[],\"ok\":true}\n");
    Outcome json = Zolav({"info", "--json"});
    EXPECT_EQ(json.status, 1);
    EXPECT_FALSE(Json(json).at("ok").get<bool>());
    // 102 is the code that the demo shows as "no token could be connected". The document has to
    // carry it in a member of its own, so that scripts need not read the message.
    EXPECT_EQ(Json(json).at("code").get<int>(), 102);
}

TEST_F(Cli, APinLoginSaysHowManyTriesRemain) {
    // The order of the runs matters. The good PIN comes first, the wrong one is then the first
    // miss and leaves two tries, and the good PIN from standard input shows that the token still
    // accepts logins.
    EXPECT_EQ(Zolav({"login", "--pin", "--pin-file", Path("pin")}).status, 0);
    Outcome wrong = Zolav({"login", "--pin", "--pin-file", Path("wrong")});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("wrong PIN, 2 tries left"), std::string::npos) << wrong.err;
    Outcome stdinPin = Zolav({"login", "--pin", "--pin-stdin"}, "11111111\n");
    EXPECT_EQ(stdinPin.status, 0) << stdinPin.err;
    // A PIN never comes from the command line.
    Outcome argument = Zolav({"login", "--pin", "11111111"});
    // Exit status 2 marks a command line that is refused, 1 a run that failed. The four-digit PIN
    // below is a 1, because its command line is in order and only its input is not.
    EXPECT_EQ(argument.status, 2);
    EXPECT_EQ(argument.out.find("11111111"), std::string::npos);
    Outcome shortPin = Zolav({"login", "--pin", "--pin-stdin"}, "1234\n");
    EXPECT_EQ(shortPin.status, 1);
    EXPECT_EQ(shortPin.err, "zolav: login: PIN: a PIN is 8 digits\n");
}

TEST_F(Cli, ASignatureVerifiesAgainstTheSlotsCertificate) {
    std::ofstream(Path("document")) << "a document worth signing";
    // No --digest is given, so the tool uses its default, SHA-256, which the check with EVP_sha256
    // below has to match.
    Outcome sign = Zolav({"sign", "--in", Path("document"), "--out", Path("document.sig"), "--pin-file", Path("pin")});
    ASSERT_EQ(sign.status, 0) << sign.err;
    Outcome cert = Zolav({"cert", "--out", Path("company.pem")});
    ASSERT_EQ(cert.status, 0) << cert.err;

    std::FILE* pem = std::fopen(Path("company.pem").c_str(), "r");
    ASSERT_NE(pem, nullptr);
    X509* x = PEM_read_X509(pem, nullptr, nullptr, nullptr);
    std::fclose(pem);
    ASSERT_NE(x, nullptr);
    // X509_get_pubkey returns a reference of its own, so the key and the certificate are freed
    // separately at the end.
    EVP_PKEY* key = X509_get_pubkey(x);
    std::ifstream sigFile(Path("document.sig"), std::ios::binary);
    const Bytes signature((std::istreambuf_iterator<char>(sigFile)), {});
    // A signature is as long as the modulus: 2048 bits are 256 bytes.
    EXPECT_EQ(signature.size(), 256u);
    const std::string text = "a document worth signing";
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    // EVP_DigestVerify returns 1 only for a match, 0 for a mismatch and possibly a negative value
    // on errors. Comparing with 1 matters, since a plain truth test would take a negative result
    // for success.
    EXPECT_EQ(EVP_DigestVerify(ctx, signature.data(), signature.size(),
                               reinterpret_cast<const unsigned char*>(text.data()), text.size()),
              1);
    EVP_MD_CTX_free(ctx);

    // The 1024-bit slot with SHA-512.
    Outcome sha512 = Zolav({"sign", "--in", Path("document"), "--slot", "2", "--digest", "sha512", "--json", "--pin-file",
                        Path("pin")});
    ASSERT_EQ(sha512.status, 0) << sha512.err;
    EXPECT_EQ(Json(sha512).at("signature").get<std::string>().size(), 256u);  // 128 bytes in hex

    Outcome noInput = Zolav({"sign", "--pin-file", Path("pin")});
    // Without --in the command line itself is incomplete, hence 2. The wrong PIN in the next run
    // is a failure at the token, hence 1.
    EXPECT_EQ(noInput.status, 2);
    Outcome noLogin = Zolav({"sign", "--in", Path("document"), "--pin-file", Path("wrong")});
    EXPECT_EQ(noLogin.status, 1);
    EVP_PKEY_free(key);
    X509_free(x);
}

TEST_F(Cli, DecryptionTakesThePaddingOff) {
    Outcome cert = Zolav({"cert", "--der", "--out", Path("company.der")});
    ASSERT_EQ(cert.status, 0) << cert.err;
    std::ifstream derFile(Path("company.der"), std::ios::binary);
    const Bytes der((std::istreambuf_iterator<char>(derFile)), {});
    // d2i_X509 moves the pointer it is given past the bytes it has read, so it gets a separate
    // copy and `der` stays as it is.
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(x, nullptr);
    EVP_PKEY* key = X509_get_pubkey(x);
    EVP_PKEY_CTX* enc = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_encrypt_init(enc);
    // The padding that the tool has to remove again: PKCS#1 v1.5, the scheme its decrypt command
    // is tested for here.
    EVP_PKEY_CTX_set_rsa_padding(enc, RSA_PKCS1_PADDING);
    const std::string secret = "meet at noon";
    // One block of the 2048-bit key. `n` goes in as the room available and comes out as the length
    // written, and that length is what lands in the file.
    Bytes sealed(256);
    std::size_t n = sealed.size();
    ASSERT_EQ(EVP_PKEY_encrypt(enc, sealed.data(), &n, reinterpret_cast<const unsigned char*>(secret.data()), secret.size()), 1);
    EVP_PKEY_CTX_free(enc);
    EVP_PKEY_free(key);
    X509_free(x);
    std::ofstream(Path("sealed"), std::ios::binary).write(reinterpret_cast<char*>(sealed.data()), static_cast<long>(n));

    Outcome decrypt = Zolav({"decrypt", "--in", Path("sealed"), "--out", Path("plain"), "--pin-file", Path("pin")});
    ASSERT_EQ(decrypt.status, 0) << decrypt.err;
    std::ifstream plain(Path("plain"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(plain), {}), secret);

    // Noise is no padded block.
    std::ofstream(Path("noise"), std::ios::binary) << std::string(256, '\x5a');
    // The block has the right size, and as a number starting with 0x5a it is below any 2048-bit
    // modulus, whose top bit is set. So the key operation can take it, and the complaint must come
    // from the padding check on the result.
    Outcome garbage = Zolav({"decrypt", "--in", Path("noise"), "--pin-file", Path("pin")});
    EXPECT_EQ(garbage.status, 1);
    EXPECT_NE(garbage.err.find("padding"), std::string::npos);
}

TEST_F(Cli, CertificatesRandomValuesAndDeviceAuthentication) {
    Outcome pem = Zolav({"cert"});
    ASSERT_EQ(pem.status, 0) << pem.err;
    // rfind with position 0 can only match at the very start, so this asks whether the output
    // begins with the PEM line, without searching the rest.
    EXPECT_EQ(pem.out.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    // The subject as RFC 4514 writes it, the same on every system.
    Outcome json = Zolav({"cert", "--json"});
    EXPECT_EQ(Json(json).at("subject").get<std::string>(), "C=KR,O=Example Company,CN=Company Signing");
    Outcome none = Zolav({"cert", "--slot", "3"});
    EXPECT_EQ(none.status, 1);
    // Slot 3 is a proper number, so the command line passes and the failure is 4000, an argument
    // out of range, with status 1. Slot 0 further down can never be a slot and is refused as usage
    // with status 2.
    EXPECT_NE(none.err.find("4000"), std::string::npos);

    Outcome random = Zolav({"random", "--json"});
    ASSERT_EQ(random.status, 0) << random.err;
    // The 20 random bytes are 40 hex digits. The answer of devauth below has 16 bytes and so 32
    // digits.
    EXPECT_EQ(Json(random).at("random").get<std::string>().size(), 40u);
    EXPECT_EQ(Zolav({"random", "--slot", "0"}).status, 2);

    Outcome auth = Zolav({"devauth", "--challenge", "00112233445566778899aabbccddeeff", "--json"});
    ASSERT_EQ(auth.status, 0) << auth.err;
    EXPECT_EQ(Json(auth).at("answer").get<std::string>().size(), 32u);
    // "0011" is valid hex but only 2 bytes, and a challenge has to be 16.
    EXPECT_EQ(Zolav({"devauth", "--challenge", "0011"}).status, 2);
}

// The exchange log: one line per bio call, APDU and message, with its
// lengths, result and time; never the PIN, the channel key, the data signed
// or the signature, in either form of hex.
TEST_F(Cli, TheExchangeLogShowsEveryStepAndNoSecret) {
    const std::string document = "a document worth logging";
    std::ofstream(Path("document")) << document;
    unsigned char digest[32];
    unsigned int digestLength = 0;
    // The digest counts as a secret too: it is what a signature is made over, so a log that showed
    // the data sent to the token would give it away. The test computes it here to know what to
    // look for.
    EVP_Digest(document.data(), document.size(), digest, &digestLength, EVP_sha256(), nullptr);
    // Lists the ways in which a log could print the same bytes: as they are, in lower-case hex, in
    // upper-case hex and in upper-case hex with spaces. "11" gives "11", "3131", "3131" and "31
    // 31".
    auto forms = [](const std::string& bytes) {
        std::string spaced;
        for (unsigned char c : bytes) {
            // Room for a space, two digits and the terminating null.
            char two[4];
            std::snprintf(two, sizeof two, spaced.empty() ? "%02X" : " %02X", c);
            spaced += two;
        }
        std::string upper = Hex(bytes);
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return std::vector<std::string>{bytes, Hex(bytes), upper, spaced};
    };

    ::setenv("ZOLAV_LOG", Path("log").c_str(), 1);
    const Outcome logged = Zolav({"sign", "--in", Path("document"), "--out", Path("sig"), "--pin-file", Path("pin")});
    ::unsetenv("ZOLAV_LOG");
    ASSERT_EQ(logged.status, 0) << logged.err;
    // With the log going to a file, standard error has to stay empty. The second run uses -v,
    // which sends the same lines to standard error, and both texts go through the same checks.
    EXPECT_EQ(logged.err, "");
    const Outcome verbose = Zolav({"sign", "--in", Path("document"), "--pin-file", Path("pin"), "-v"});
    ASSERT_EQ(verbose.status, 0) << verbose.err;

    std::ifstream file(Path("log"));
    const std::string log((std::istreambuf_iterator<char>(file)), {});
    std::ifstream sig(Path("sig"), std::ios::binary);
    const std::string signature((std::istreambuf_iterator<char>(sig)), {});
    // The length has to hold before the search below: an empty signature would be "found" in any
    // text. The signature of the first run also serves for the second log, because PKCS#1 v1.5
    // signatures are deterministic and the same document under the same key gives the same bytes.
    ASSERT_EQ(signature.size(), 256u);
    for (const std::string& text : {log, verbose.err}) {
        // Each step is looked for on its own, so this proves that the lines are there, not that
        // they come in this order.
        for (const char* step : {"ZOLAV_api[", "]: bioOpenin: result 0, ", "]: bioLoginSC: result 0, ",
                                 "]: apdu 00 20 00 (protected): 13 bytes out, 2 bytes back, status 90 00, result 0, ",
                                 "]: message 174: 0 bytes out, answer 174 with 16 bytes, ok, ",
                                 "]: apdu 90 2A 10 (protected): 260 bytes out, 258 bytes back, status 90 00, result 0, ", "]: bioGetSign: result 0, ", "]: bioCloseOut: result 0, "})
            EXPECT_NE(text.find(step), std::string::npos) << step << "\n" << text;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            if (line.find("ZOLAV_") != std::string::npos) {
                // Each line of the log has to end with its time, so a line that was cut short or
                // had something appended fails here.
                EXPECT_EQ(line.substr(line.size() - 3), " ms") << line;
            }
        std::vector<std::string> secrets = {"11111111", "QWERTYUIOPASDFGH",
                                            std::string(reinterpret_cast<const char*>(digest), digestLength), signature};
        for (const std::string& secret : secrets)
            for (const std::string& form : forms(secret)) EXPECT_EQ(text.find(form), std::string::npos) << form;
    }
    struct stat st {};
    ASSERT_EQ(::stat(Path("log").c_str(), &st), 0);
    // A log that the tool creates is readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Cli, ClearingCertificatesAsksFirst) {
    Outcome refused = Zolav({"clear-certs", "--pin-file", Path("pin")});
    // Standard input is a pipe here, so nobody can be asked. The tool must then refuse and name
    // --yes, not take silence for consent.
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("--yes"), std::string::npos);
    Outcome cleared = Zolav({"clear-certs", "--yes", "--pin-file", Path("pin")});
    ASSERT_EQ(cleared.status, 0) << cleared.err;
    EXPECT_EQ(cleared.out, "every slot of the company released and its keys deleted\n");
    Outcome info = Zolav({"info", "--json"});
    EXPECT_EQ(Json(info).at("holders").at("company").at("slots").get<int>(), 0);
}

// With the token gone in the middle of a clear, the run fails and says so;
// the next run finishes it and every key of the holder is gone.
TEST_F(Cli, AnInterruptedClearIsFinishedByTheNextRun) {
    // Takes the token away at a chosen command of the clear, once the work has begun, so that the
    // first run leaves the holder half cleared.
    device_->token->set_fault(vt::Fault::from_json(vt::Json::parse(R"({"kind":"unplug","apdu":"900C","skip":1})")));
    Outcome cut = Zolav({"clear-certs", "--yes", "--pin-file", Path("pin")});
    EXPECT_EQ(cut.status, 1);
    // The success line must not appear for a clear that was cut off; the failure goes to standard
    // error alone.
    EXPECT_EQ(cut.out, "");
    EXPECT_NE(cut.err.find("the clear of the company is unfinished: run it again"), std::string::npos) << cut.err;

    Outcome finished = Zolav({"clear-certs", "--yes", "--pin-file", Path("pin")});
    ASSERT_EQ(finished.status, 0) << finished.err;
    std::ifstream stored(device_->token->state_dir() / "state.json");
    // The state the token itself has stored is the evidence here. The tool's own report could
    // claim more than was done.
    const vt::Json state = vt::Json::parse(stored);
    // A set, so neither the order of the deletions nor a key listed twice by the two runs matters;
    // only that each one is there.
    std::set<int> deleted;
    for (const auto& id : state.at("deleted")) deleted.insert(id.get<int>());
    EXPECT_EQ(deleted, (std::set<int>{1, 2, 3, 4, 5, 6, 7, 8}));  // slots 1 and 2, four objects each
    EXPECT_EQ(Json(Zolav({"info", "--json"})).at("holders").at("company").at("slots").get<int>(), 0);
}

// What scripts and people read, written out: usage errors (exit 2, one line
// on stderr), failures as one line or one JSON document, and the documents of
// a success with their members in order.
TEST_F(Cli, TextsAndDocumentsAreExact) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
        // The last two members have defaults, so that most rows can leave them out. A row that
        // needs only a fault gives "" for the key file and so runs with the good one.
        std::string keyFile = {};  // ZOLAV_CHANNEL_KEY_FILE for the run; empty: the good one
        std::string fault = {};    // the token's fault for the run
    };
    const std::string pin = Path("pin"), wrong = Path("wrong");
    // Key files for each cause of a 161, in a directory others may enter.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    // Writes a key file and then sets its mode with chmod, because a mode given at creation would
    // be cut by the umask. Returns the path, ready for the table.
    auto keyFile = [&](const char* name, const std::string& text, mode_t mode) {
        zolav::testing::WriteKeyFile(dir_.path() / name, text);
        EXPECT_EQ(::chmod(Path(name).c_str(), mode), 0);
        return Path(name);
    };
    // "QWERTY" and its newline are the 7 bytes that the message reports. The 30 characters of the
    // long file are reported only as more than 18, so the exact size of an overlong file is not
    // part of the text.
    const std::string shortKey = keyFile("short.key", "QWERTY\n", 0600), longKey = keyFile("long.key", std::string(30, 'Q'), 0600),
                      readable = keyFile("readable.key", "QWERTYUIOPASDFGH\n", 0644),
                      groupWritable = keyFile("group.key", "QWERTYUIOPASDFGH\n", 0660),
                      otherKey = keyFile("other.key", "QWERTYUIOPASDFGZ\n", 0600);
    // This directory serves two rows: once as a key file that is no regular file, and once as the
    // parent of a key file that is fine by itself but lies where others can write and no sticky
    // bit limits them.
    fs::create_directory(Path("open"));
    ASSERT_EQ(::chmod(Path("open").c_str(), 0777), 0);
    const std::string inOpen = keyFile("open/channel.key", "QWERTYUIOPASDFGH\n", 0600);
    // No process ever writes to this FIFO, so an ordinary blocking open for reading would hang.
    // The row therefore also shows that the tool notices the type of the file without waiting on
    // it.
    ASSERT_EQ(mkfifo(Path("fifo.key").c_str(), 0600), 0);
    const std::string channel161 = "zolav: login: PIN login: 161 the protected channel is not available (no channel key "
                                   "configured, or it was refused): the key file ";
    const std::string notAKey = ", not the key's 16 characters (one trailing newline allowed)\n";
    const std::vector<std::string> pinLogin = {"login", "--pin", "--pin-file", pin};
    // A block of 128 bytes is a size that the tool accepts for --raw. The row that uses it thus
    // gets past the input check and on to the token, where the fault strikes.
    std::ofstream(Path("block"), std::ios::binary) << std::string(128, '\x01');
    // The key with one different letter is well formed, so the tool accepts the file and the
    // failure shows up only at the token: 141, not 161. The wrong-PIN row has code 25538, which is
    // 0x63C2, with the two remaining tries in its last digit. That row counts on no wrong PIN
    // having been sent before it, so a new row that spends a try belongs after it.
    const Case cases[] = {
        {pinLogin, 1, "", channel161 + Path("none.key") + ": No such file or directory\n", Path("none.key")},
        {pinLogin, 1, "", channel161 + Path("open") + ": not a regular file\n", Path("open")},
        {pinLogin, 1, "", channel161 + Path("fifo.key") + ": not a regular file\n", Path("fifo.key")},
        {pinLogin, 1, "", channel161 + shortKey + ": it holds 7 bytes" + notAKey, shortKey},
        {pinLogin, 1, "", channel161 + longKey + ": it holds more than 18 bytes" + notAKey, longKey},
        {pinLogin, 1, "", channel161 + readable + ": other users can read or write it (mode 0644; make it 640 or 600)\n",
         readable},
        {pinLogin, 1, "", channel161 + groupWritable + ": its group can write it (mode 0660; make it 640 or 600)\n",
         groupWritable},
        {pinLogin, 1, "",
         channel161 + inOpen + ": the directory " + Path("open") + " on its path can be written by others and is not sticky\n",
         inOpen},
        {pinLogin, 1, "",
         "zolav: login: PIN login: 141 the token reports no connection to its secure element (the channel key in " +
             otherKey + " may not match the token's)\n",
         otherKey},
        {{"random"}, 1, "", "zolav: random: 100 the link to the token was lost or it did not answer in time\n", "",
         R"({"kind":"unplug","apdu":"00CA0141"})"},
        {{"random"}, 1, "", "zolav: random: 103 the exchange with the token failed\n", "",
         R"({"kind":"error_text","text":"OUT OF ORDER","apdu":"00CA0141"})"},
        {{"sign", "--raw", "--in", Path("block"), "--pin-file", pin}, 1, "",
         "zolav: sign: 105 the token requires a PIN login first\n", "", R"({"kind":"error_text","text":"NO AUTH","command":182,"skip":1})"},
        {{"frobnicate"}, 2, "", "zolav: unknown command 'frobnicate' (zolav --help lists them)\n"},
        {{"sign", "--in"}, 2, "", "zolav: --in needs a value\n"},
        {{"random", "--slot", "x"}, 2, "", "zolav: --slot takes a number, not 'x'\n"},
        {{"cert", "--holder", "nobody"}, 2, "", "zolav: --holder is company or person\n"},
        {{"sign", "--digest", "md5", "--in", pin}, 2, "", "zolav: --digest is sha1, sha256, sha384 or sha512\n"},
        {{"info", "--bogus"}, 2, "", "zolav: unknown option --bogus\n"},
        {{"login", "--pin", "11111111"}, 2, "",
         "zolav: unexpected argument '11111111' (PINs come from the terminal, --pin-file or --pin-stdin)\n"},
        {{"pin", "bogus"}, 2, "", "zolav: pin takes set, change or init\n"},
        {{"pin", "set", "extra"}, 2, "", "zolav: unexpected argument 'extra'\n"},
        {{"login"}, 2, "", "zolav: login takes --fingerprint or --pin\n"},
        {{"devauth", "--challenge", "0011"}, 2, "", "zolav: --challenge takes 32 hex digits (16 bytes)\n"},
        {{"sign", "--pin-file", pin}, 2, "", "zolav: sign needs --in FILE\n"},
        {{"random", "--slot", "9"}, 1, "", "zolav: random: 4000 an argument is out of range (holder, slot, length or user)\n"},
        {{"random", "--slot", "9", "--json"}, 1,
         "{\"ok\":false,\"operation\":\"random\",\"code\":4000,\"message\":\"an argument is out of range (holder, slot, length or user)\"}\n", ""},
        {{"login", "--pin", "--pin-file", wrong, "--json"}, 1,
         "{\"ok\":false,\"operation\":\"login: PIN login\",\"code\":25538,\"message\":\"wrong PIN, 2 tries left (the PIN of the token's current user)\"}\n", ""},
        {{"login", "--pin", "--pin-file", pin}, 0, "PIN accepted\n", ""},
        {{"login", "--pin", "--pin-file", pin, "--json"}, 0, "{\"method\":\"pin\",\"ok\":true}\n", ""},
        {{"clear-certs", "--holder", "person", "--json"}, 1,
         "{\"ok\":false,\"operation\":\"clear-certs\",\"message\":\"refusing to clear without confirmation (use --yes)\"}\n", ""},
        {{"--version"}, 0, "zolav 0.1.0\n", ""},
    };
    for (const Case& c : cases) {
        // Set for each row, so that the bad key file of one row does not reach the next.
        zolav::testing::SetBus("ZOLAV_CHANNEL_KEY_FILE", c.keyFile.empty() ? Path("channel.key") : c.keyFile);
        if (!c.fault.empty()) device_->token->set_fault(vt::Fault::from_json(vt::Json::parse(c.fault)));
        const Outcome run = Zolav(c.args);
        // Takes away a fault that the run may not have used up. Otherwise it would strike in a
        // later row and fail that one instead.
        device_->token->clear_fault();
        std::string line = c.keyFile;
        for (const auto& a : c.args) line += " " + a;
        EXPECT_EQ(run.status, c.status) << line;
        EXPECT_EQ(run.out, c.out) << line;
        EXPECT_EQ(run.err, c.err) << line;
    }
    zolav::testing::SetBus("ZOLAV_CHANNEL_KEY_FILE", Path("channel.key"));
    // A key file another ordinary user owns (only root can make one).
    if (::geteuid() == 0) {
        const std::string foreign = keyFile("foreign.key", "QWERTYUIOPASDFGH\n", 0600);
        // Changing the owner takes root. The user number stands for an ordinary account, neither
        // root nor the one that runs the test.
        ASSERT_EQ(::chown(foreign.c_str(), 4321, 4321), 0);
        zolav::testing::SetBus("ZOLAV_CHANNEL_KEY_FILE", foreign);
        EXPECT_EQ(Zolav(pinLogin).err,
                  channel161 + foreign + ": owned by user 4321, neither root, a system account nor you\n");
        zolav::testing::SetBus("ZOLAV_CHANNEL_KEY_FILE", Path("channel.key"));
    }

    const Outcome info = Zolav({"info", "--json"});
    ASSERT_EQ(info.status, 0) << info.err;
    const std::string serial = Json(info).at("serial").get<std::string>();
    // The serial is read from the document and put back into the expected text, so this line
    // checks the members, their order and the other values; the first test of the fixture checks
    // the serial itself.
    EXPECT_EQ(info.out, "{\"serial\":\"" + serial +
                            "\",\"maker\":\"JXW\",\"firmware_result\":0,\"fingerprint_state_result\":0,\"user\":0,"
                            "\"holders\":{\"company\":{\"slots\":2,\"info\":[33,17],\"id_number\":\"1208112345\",\"id_result\":0},"
                            "\"person\":{\"slots\":2,\"info\":[33,17],\"id_number\":\"8001011234567\",\"id_result\":0}},\"ok\":true}\n");
}

// What a new user tripped on, as they see it now: a PIN file's type said
// before its mode, PINs outside the 8-digit rule never sent, slots counted
// from 1, hints only where they help, an overlong block refused unread and
// without a result code, the certificate's line, a serial as labels show it,
// and the exchange log's place checked. None of it spends a PIN try.
TEST_F(Cli, TheTextsANewUserTrippedOn) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string out, err;
        // Empty leaves ZOLAV_LOG unset, so only the rows at the end of the table run with a log.
        std::string log = {};  // ZOLAV_LOG for the run
    };
    const std::string pin = Path("pin"), folder = Path("folder");
    fs::create_directory(folder);
    // The first line is the current PIN, the second the new one. The current PIN is good, so only
    // the letters in the new one can be what the tool refuses.
    std::ofstream(Path("newpin")) << "11111111\nabcdefgh\n";
    ::chmod(Path("newpin").c_str(), 0600);
    ::symlink("/etc/passwd", Path("planted").c_str());
    ::mkfifo(Path("fifo").c_str(), 0600);
    const std::string noPin = "the PIN is not 8 digits, so it was not sent (type it at the terminal to send it anyway)";
    const std::string pinStdin = "--pin-stdin";
    // The rows with 3000 bytes use standard input, whose size is not known beforehand. Their
    // message says "longer" and gives no number, unlike the one for a file, which names its size.
    // The rows with an unusable log still expect status 0, because a log that cannot be opened
    // must not fail the command.
    const Case cases[] = {
        {{"login", "--pin", "--pin-file", folder}, "", 1, "", "zolav: login: PIN: the PIN file " + folder + " is a directory\n"},
        {{"login", "--pin", "--pin-file", "/dev/null"}, "", 1, "", "zolav: login: PIN: the PIN file /dev/null is not a regular file\n"},
        {{"login", "--pin", pinStdin}, "abcdefgh\n", 1, "", "zolav: login: PIN: " + noPin + "\n"},
        {{"login", "--pin", pinStdin}, "1111 111\n", 1, "", "zolav: login: PIN: " + noPin + "\n"},
        {{"login", "--pin", pinStdin}, "1111111\n", 1, "", "zolav: login: PIN: a PIN is 8 digits\n"},
        {{"login", "--pin", pinStdin, "--json"}, "abcdefgh\n", 1,
         "{\"ok\":false,\"operation\":\"login: PIN\",\"message\":\"" + noPin + "\"}\n", ""},
        {{"pin", "change", "--pin-file", Path("newpin")}, "", 1, "", "zolav: pin change: new PIN: a new PIN is 8 digits\n"},
        {{"sign", "--in", pin, "--slot", "0"}, "", 2, "", "zolav: --slot counts from 1, not 0\n"},
        {{"decrypt", "--in", pin, "--slot", "0"}, "", 2, "", "zolav: --slot counts from 1, not 0\n"},
        {{"cert", "--slot", "0"}, "", 2, "", "zolav: --slot counts from 1, not 0\n"},
        {{"random", "--slot", "0"}, "", 2, "", "zolav: --slot counts from 1, not 0\n"},
        {{"list", "extra"}, "", 2, "", "zolav: unexpected argument 'extra'\n"},
        {{"sign", "--in", "-", "--raw", "--pin-file", pin}, std::string(3000, 'x'), 1, "",
         "zolav: sign: the token works on blocks of 128 or 256 bytes, and the input is longer\n"},
        {{"decrypt", "--in", "-", "--pin-file", pin, "--json"}, std::string(3000, 'x'), 1,
         "{\"ok\":false,\"operation\":\"decrypt\",\"message\":\"the token works on blocks of 128 or 256 bytes, and the input is longer\"}\n", ""},
        {{"cert", "--out", Path("company.pem")}, "", 0,
         "certificate of C=KR,O=Example Company,CN=Company Signing written to " + Path("company.pem") + " (its key has 2048 bits)\n", ""},
        {{"login", "--pin", "--pin-file", pin}, "", 0, "PIN accepted\n", "zolav: ZOLAV_LOG: cannot log to " + Path("none/log") + ": No such file or directory; its lines are dropped\n",
         Path("none/log")},
        {{"login", "--pin", "--pin-file", pin}, "", 0, "PIN accepted\n", "zolav: ZOLAV_LOG: cannot log to stdout: standard output is the program's own; use stderr or a file; its lines are dropped\n",
         "stdout"},
        {{"login", "--pin", "--pin-file", pin}, "", 0, "PIN accepted\n", "zolav: ZOLAV_LOG: cannot log to " + Path("planted") + ": it is a symbolic link; its lines are dropped\n",
         Path("planted")},
        {{"login", "--pin", "--pin-file", pin}, "", 0, "PIN accepted\n", "zolav: ZOLAV_LOG: cannot log to " + Path("fifo") + ": it is a FIFO that no process reads; its lines are dropped\n",
         Path("fifo")},
    };
    for (const Case& c : cases) {
        // The variable exists for this one run only and is removed right after it, so no row logs
        // by accident.
        if (!c.log.empty()) ::setenv("ZOLAV_LOG", c.log.c_str(), 1);
        const Outcome run = Zolav(c.args, c.input);
        ::unsetenv("ZOLAV_LOG");
        std::string line = c.log;
        for (const auto& a : c.args) line += " " + a;
        EXPECT_EQ(run.status, c.status) << line << "\n" << run.err;
        EXPECT_EQ(run.out, c.out) << line;
        EXPECT_EQ(run.err, c.err) << line;
    }
    EXPECT_FALSE(fs::exists(Path("stdout")));
    // The planted link still names what it named, and nothing was written there.
    std::string passwd;
    // Reads the first word of the file behind the link, which is enough to notice log text written
    // from its beginning.
    std::ifstream(Path("planted")) >> passwd;
    EXPECT_EQ(passwd.find("ZOLAV"), std::string::npos);
    // A wrong PIN now leaves two tries, which makes it the first miss that the token has seen.
    // None of the refused PINs above was therefore sent.
    EXPECT_NE(Zolav({"login", "--pin", "--pin-file", Path("wrong")}).err.find("2 tries left"), std::string::npos);
}

// Logging never makes an exchange wait: a log whose reader stopped reading,
// a FIFO or a paused pager on standard error, drops lines and says so once,
// and the command ends as it would without a log.
TEST_F(Cli, AFullLogDropsLinesAndNeverBlocks) {
    ::mkfifo(Path("fifo").c_str(), 0600);
    // The first round logs to a FIFO and the second to standard error. Both start with a pipe that
    // has no room left and that nobody reads.
    for (const bool onStderr : {false, true}) {
        int full[2] = {-1, -1};
        if (onStderr) {
            // Non-blocking, so that the filling loop below ends with an error once the pipe is
            // full. The close-on-exec flag keeps stray copies out of the child; the duplicate made
            // for descriptor 2 does not inherit that flag.
            ASSERT_EQ(pipe2(full, O_NONBLOCK | O_CLOEXEC), 0);
        } else {
            // The reading end has to come first: opening a FIFO for writing with O_NONBLOCK fails
            // while no process has it open for reading.
            full[0] = ::open(Path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            full[1] = ::open(Path("fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        }
        ASSERT_GE(full[0], 0);
        ASSERT_GE(full[1], 0);
        // Asks for a small pipe, so that little filler is needed and not even one log line can
        // find room.
        fcntl(full[1], F_SETPIPE_SZ, 4096);
        const std::string filler(4096, 'x');
        // Writes of up to PIPE_BUF bytes, 4096 on Linux, go in whole or not at all. With a pipe of
        // 4096 bytes the first write fills it and the second one fails and ends the loop.
        while (write(full[1], filler.data(), filler.size()) > 0) {}
        int err[2];
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        // In the FIFO round standard error is a pipe that the test reads, to see what the tool
        // says about its log. In the other round the full pipe itself is standard error, and there
        // is nothing to read.
        posix_spawn_file_actions_adddup2(&actions, onStderr ? full[1] : err[1], 2);
        std::vector<std::string> env;
        // The child gets a copy of the environment with any earlier ZOLAV_LOG left out, so that
        // the entry added below is the only one and cannot lose to another.
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string(*e).rfind("ZOLAV_LOG=", 0) != 0) env.push_back(*e);
        env.push_back("ZOLAV_LOG=" + (onStderr ? std::string("stderr") : Path("fifo")));
        std::vector<char*> envp;
        // The pointers are taken only after the last push_back, because a growing vector moves its
        // strings and would leave them dangling.
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>("zolav"), const_cast<char*>("info"), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, ZOLAV_PROGRAM, &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        // With the parent's write end closed, the read loop ends when the child closes its
        // standard error. In the round with the log on standard error nobody holds this pipe any
        // more, so the loop ends at once.
        close(err[1]);
        std::string said;
        char buffer[512];
        for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
        close(err[0]);
        // It ends at all: nothing waited for the log. Only the tool's own
        // notice of a slow step (a loaded machine) may wait on a full
        // standard error; then the pipe is read to let it go on.
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // The exit is polled for and not simply waited on, so that a child stuck on the full pipe
        // shows up as a failure with a reason instead of hanging the test.
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                std::string stuck;
                // Emptying the pipe makes room for the blocked writer. The reading end is
                // non-blocking, so the loop stops when nothing is left. What comes out after the
                // filler has to be the tool's own notice; otherwise it was the log that blocked.
                for (ssize_t n; (n = read(full[0], buffer, sizeof buffer)) > 0;) stuck.append(buffer, static_cast<std::size_t>(n));
                EXPECT_NE(stuck.find("zolav: waiting for"), std::string::npos) << "blocked on the log";
                waitpid(pid, &status, 0);
                break;
            }
            // A poll without descriptors is just a pause of 50 milliseconds.
            poll(nullptr, 0, 50);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << onStderr << " " << status;
        if (!onStderr) {
            // Besides the tool's notices of a token that another program
            // keeps busy (other tests share the machine's lock), one line.
            std::string lines, line;
            std::istringstream in(said);
            while (std::getline(in, line))
                if (line.rfind("zolav: waiting for", 0) != 0) lines += line + "\n";
            // The run had more than one line to log and could write none, yet the complaint has to
            // appear exactly once.
            EXPECT_EQ(lines, "zolav: ZOLAV_LOG: " + Path("fifo") + " takes no more lines; lines are dropped\n") << said;
        }
        close(full[0]);
        close(full[1]);
    }
}

// Every input or output that cannot be used is one line (or one document)
// that says why, exit status 1, and the token is not asked for anything:
// the wrong PIN in these runs would spend a try if it were.
TEST_F(Cli, FileErrorsAreOneLineBeforeAnyLogin) {
    // A directory in the place of a file can be opened for reading on Linux and fails only at the
    // read, so a tool that checked nothing but the open would miss it.
    fs::create_directory(Path("folder"));
    std::ofstream(Path("document")) << "a document";
    // 300 bytes fit neither block size, and the message has to name the number. "a document"
    // likewise gives the 10 in the row with --raw.
    std::ofstream(Path("long"), std::ios::binary) << std::string(300, 'x');
    const std::string folder = Path("folder"), wrong = Path("wrong");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"sign", "--in", folder}, "zolav: sign: cannot read " + folder + ": Is a directory\n"},
        {{"decrypt", "--in", folder}, "zolav: decrypt: cannot read " + folder + ": Is a directory\n"},
        {{"sign", "--in", Path("missing")}, "zolav: sign: cannot read " + Path("missing") + ": No such file or directory\n"},
        {{"decrypt", "--in", Path("long")}, "zolav: decrypt: the token works on blocks of 128 or 256 bytes, not 300\n"},
        {{"sign", "--raw", "--in", Path("document")}, "zolav: sign: the token works on blocks of 128 or 256 bytes, not 10\n"},
        {{"sign", "--in", Path("document"), "--out", folder}, "zolav: sign: cannot write " + folder + ": Is a directory\n"},
        {{"sign", "--in", Path("document"), "--out", Path("nowhere/x.sig")},
         "zolav: sign: cannot write " + Path("nowhere/x.sig") + ": No such file or directory\n"},
        {{"cert", "--out", folder}, "zolav: cert: cannot write " + folder + ": Is a directory\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // The wrong PIN is the tripwire: seven of the runs carry it, and three wrong PINs in a row
        // block this token. cert reads a public certificate and gets no PIN.
        if (args[0] != "cert") args.insert(args.end(), {"--pin-file", wrong});
        const Outcome run = Zolav(args);
        EXPECT_EQ(run.status, 1) << c.err;
        EXPECT_EQ(run.err, c.err);
    }
    const Outcome json = Zolav({"sign", "--in", folder, "--json"});
    EXPECT_EQ(json.out, "{\"ok\":false,\"operation\":\"sign\",\"message\":\"cannot read " + folder + ": Is a directory\"}\n");
    // No try was spent, and nothing was left beside the folder.
    EXPECT_EQ(Zolav({"login", "--pin", "--pin-file", Path("pin")}).status, 0);
    for (const auto& entry : fs::directory_iterator(dir_.path()))
        EXPECT_EQ(entry.path().filename().string().find("folder."), std::string::npos) << entry.path();
}

// --out writes into what it names: standard output for "-", a FIFO or device
// as it is, the file behind a symlink; an existing file keeps its mode and a
// new plaintext is its owner's only. Nothing temporary is left behind.
TEST_F(Cli, OutputGoesWhereItIsAimed) {
    std::ofstream(Path("document")) << "a document worth signing";
    const std::string pin = Path("pin");
    // Takes the names in the directory at this moment. Taken before and after, they show whether
    // any run left an extra file behind.
    auto names = [&] {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir_.path())) found.insert(entry.path().filename().string());
        return found;
    };
    std::set<std::string> expected = names();
    // The files that this test is about to create on purpose. Whatever else turns up in the final
    // comparison is a leftover; a step added here that writes another file has to add its name.
    expected.insert({"fifo", "kept", "link", "block", "plain"});
    // lstat and not stat, so that a link is reported as a link and the test can tell whether it
    // was replaced by a file. A missing path gives 0, which is no file type.
    auto mode = [](const std::string& path) {
        struct stat st{};
        return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0u;
    };

    const Outcome toStdout = Zolav({"sign", "--in", Path("document"), "--out", "-", "--pin-file", pin});
    ASSERT_EQ(toStdout.status, 0) << toStdout.err;
    EXPECT_EQ(toStdout.out.size(), 256u);
    const Outcome fromStdin = Zolav({"sign", "--in", "-", "--pin-file", pin}, "a document worth signing");
    ASSERT_EQ(fromStdin.status, 0) << fromStdin.err;
    // Without --out the signature is printed as hex with a newline, while "--out -" writes the 256
    // bytes raw. The two can be compared because the same text and key always give the same PKCS#1
    // v1.5 signature.
    EXPECT_EQ(fromStdin.out, Hex(toStdout.out) + "\n");

    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    // The reader is opened first and without blocking, so the tool's open for writing finds a
    // partner at once. The 256 bytes then wait in the FIFO until they are read, as this end stays
    // open after the tool has exited.
    const int reader = open(Path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(Zolav({"sign", "--in", Path("document"), "--out", Path("fifo"), "--pin-file", pin}).status, 0);
    char buffer[512];
    EXPECT_EQ(read(reader, buffer, sizeof buffer), 256);
    close(reader);
    // A tool that wrote a temporary file and renamed it over the target would have put a regular
    // file here.
    EXPECT_TRUE(S_ISFIFO(mode(Path("fifo"))));

    std::ofstream(Path("kept")) << "old";
    // A mode that a new file would hardly get by itself, so finding it again shows that it was
    // kept.
    ASSERT_EQ(chmod(Path("kept").c_str(), 0640), 0);
    fs::create_symlink(Path("kept"), Path("link"));
    ASSERT_EQ(Zolav({"sign", "--in", Path("document"), "--out", Path("link"), "--pin-file", pin}).status, 0);
    // The link has to survive and its target has to have the new content: the old text had 3
    // bytes, a signature has 256. Those 256 bytes then serve as the input block of the --raw run
    // below.
    EXPECT_TRUE(S_ISLNK(mode(Path("link"))));
    EXPECT_EQ(mode(Path("kept")) & 07777, 0640u);
    EXPECT_EQ(fs::file_size(Path("kept")), 256u);

    // A plaintext, new and over an existing file.
    ASSERT_EQ(Zolav({"sign", "--raw", "--in", Path("kept"), "--out", Path("block"), "--pin-file", pin}).status, 0);
    ::umask(022);
    const Outcome plain = Zolav({"decrypt", "--raw", "--in", Path("block"), "--out", Path("plain"), "--pin-file", pin});
    ASSERT_EQ(plain.status, 0) << plain.err;
    // The umask of 022 would let an ordinary new file have 0644, so 0600 must come from the tool
    // itself, which keeps a decrypted text to its owner.
    EXPECT_EQ(mode(Path("plain")) & 07777, 0600u);
    EXPECT_EQ(mode(Path("block")) & 07777, 0644u);

    EXPECT_EQ(names(), expected);
}

// A large input is hashed as it is read: memory stays flat.
TEST_F(Cli, SigningALargeFileTakesLittleMemory) {
    const std::string large = Path("large");
    // The comma expression first creates the file through a temporary stream and then extends it
    // to 160 << 20 = 167772160 bytes. The space is a hole that reads as zeros, so the large input
    // costs hardly any disk.
    ASSERT_EQ(truncate((std::ofstream(large), large.c_str()), 160 << 20), 0);
    const Outcome sign = Zolav({"sign", "--in", large, "--json", "--pin-file", Path("pin")});
    ASSERT_EQ(sign.status, 0) << sign.err;
    EXPECT_TRUE(Json(sign).at("verified").get<bool>());
    // 64 * 1024 kilobytes are 64 MiB, far below the 160 MiB of the input. Reading the file into
    // memory whole would go over this limit.
    EXPECT_LT(sign.maxResidentKb, 64 * 1024);
}

// A command line that cannot mean what it says is refused before anything
// runs: options a command would not use, numbers and hex that are not plainly
// so, single-dash words; with --json the refusal is a document.
TEST_F(Cli, UsageErrorsNameTheirCause) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The first row has four options that info does not use, and only the first of them is named.
    // Both bad challenges are exactly 32 characters long, so a check of the length alone would
    // pass them: sixteen times "-1", which a lenient number parser would read pair by pair, and a
    // leading space with 31 digits.
    const Case cases[] = {
        {{"info", "--in", "/etc/passwd", "--yes", "--der", "--raw"}, "zolav: --in does not apply to info\n"},
        {{"login", "--pin", "--user", "1"}, "zolav: --user does not apply to login\n"},
        {{"list", "--slot", "2"}, "zolav: --slot does not apply to list\n"},
        {{"demo", "--holder", "person"}, "zolav: --holder does not apply to demo\n"},
        {{"random", "--slot", "-1"}, "zolav: --slot takes a number, not '-1'\n"},
        {{"random", "--slot", "0x2"}, "zolav: --slot takes a number, not '0x2'\n"},
        {{"random", "--slot", "+2"}, "zolav: --slot takes a number, not '+2'\n"},
        {{"random", "--slot", "99999999999"}, "zolav: --slot takes a number, not '99999999999'\n"},
        {{"devauth", "--challenge", "-1-1-1-1-1-1-1-1-1-1-1-1-1-1-1-1"}, "zolav: --challenge takes 32 hex digits (16 bytes)\n"},
        {{"devauth", "--challenge", " 0112233445566778899aabbccddeeff"}, "zolav: --challenge takes 32 hex digits (16 bytes)\n"},
        {{"login", "-p"}, "zolav: unknown option -p\n"},
        {{"sign", "--in", "-", "--pin-stdin"}, "zolav: --in - and --pin-stdin both read standard input\n"},
    };
    for (const Case& c : cases) {
        const Outcome run = Zolav(c.args);
        EXPECT_EQ(run.status, 2) << c.err;
        EXPECT_EQ(run.err, c.err);
        // Usage errors go to standard error only, so a script that reads the output gets nothing
        // to mistake for a result.
        EXPECT_EQ(run.out, "");
    }
    // --slot 010 is slot ten, not octal eight: out of range on this token.
    EXPECT_NE(Zolav({"random", "--slot", "010"}).err.find("4000"), std::string::npos);
    const Outcome json = Zolav({"frobnicate", "--json"});
    EXPECT_EQ(json.status, 2);
    EXPECT_EQ(json.out, "{\"ok\":false,\"operation\":\"usage\",\"message\":\"unknown command 'frobnicate' (zolav --help lists them)\"}\n");
    // The test makes no file "x", and the answer is still the usage error: the conflict between
    // the two options is found before the input is opened.
    EXPECT_EQ(Zolav({"sign", "--in", "x", "--out", "-", "--json"}).out,
              "{\"ok\":false,\"operation\":\"usage\",\"message\":\"--out - and --json both write to standard output\"}\n");
}

// A PIN file that other users, its group's members included, can read or
// write is refused before it is used.
TEST_F(Cli, APinFileOpenToOthersIsRefused) {
    const std::string pin = Path("pin");
    // Covers reading and writing by others and by the group, each alone and in the usual
    // combinations. 0640 is refused here although a key file may have it: the rule for PIN files
    // is the stricter one.
    for (const mode_t mode : {0604, 0602, 0644, 0640, 0620}) {
        ASSERT_EQ(::chmod(pin.c_str(), mode), 0);
        char octal[8];
        // Three octal digits as chmod takes them: mode 0640 prints as "640", without the leading
        // zero of the C notation.
        std::snprintf(octal, sizeof octal, "%03o", static_cast<unsigned>(mode));
        const Outcome login = Zolav({"login", "--pin", "--pin-file", pin});
        EXPECT_EQ(login.status, 1);
        EXPECT_EQ(login.err, "zolav: login: PIN: the PIN file " + pin + " is open to other users (mode " + octal +
                                 "); make it private: chmod 600 " + pin + "\n");
    }
    // Reading by the owner is all that is needed, so a file that not even its owner can write is
    // accepted.
    ASSERT_EQ(::chmod(pin.c_str(), 0400), 0);
    EXPECT_EQ(Zolav({"login", "--pin", "--pin-file", pin}).status, 0);
    EXPECT_EQ(Zolav({"login", "--pin", "--pin-file", Path("none")}).err,
              "zolav: login: PIN: cannot read the PIN file " + Path("none") + ": No such file or directory\n");
}

// A refused PIN reads as README lists its status word, down to the block.
TEST_F(Cli, PinRefusalsReadAsDocumented) {
    // A wrong current PIN and a proper new one. Both have eight digits, so the tool sends them and
    // the refusal comes from the token.
    std::ofstream(Path("change"), std::ios::trunc) << "12345678\n22222222\n";
    ::chmod(Path("change").c_str(), 0600);
    const Outcome change = Zolav({"pin", "change", "--pin-file", Path("change")});
    EXPECT_EQ(change.status, 1);
    // Code 104 gives no count, but the attempt has cost a try all the same, as the next text
    // shows: it starts at one try left, not two.
    EXPECT_NE(change.err.find("zolav: pin change: 104 wrong current PIN, or the PIN is blocked\n"), std::string::npos)
        << change.err;
    // In the words 0x63Cx the last digit is the number of tries left, so 0x63C1 is one and 0x63C0
    // is none. From then on the token answers 0x6983 without counting. The texts have to come in
    // this order.
    const char* expected[] = {
        "zolav: login: PIN login: 0x63C1 wrong PIN, 1 try left (the PIN of the token's current user)\n",
        "zolav: login: PIN login: 0x63C0 wrong PIN, the PIN is now blocked (the PIN of the token's current user)\n",
        "zolav: login: PIN login: 0x6983 the PIN is blocked (the PIN of the token's current user)\n",
    };
    for (const char* text : expected) EXPECT_EQ(Zolav({"login", "--pin", "--pin-file", Path("wrong")}).err, text);
    // Once the PIN is blocked, even the right one gets the same refusal.
    EXPECT_EQ(Zolav({"login", "--pin", "--pin-file", Path("pin")}).err, expected[2]);
}

// The token checks the PIN of its current user: a PIN for the person --user
// names goes only after that person's finger, and a refusal says whose PIN.
TEST_F(Cli, APinGoesOnlyToThePersonWhoseFingerTheTokenKnows) {
    std::ofstream(Path("data")) << "signed by a person";
    const std::vector<std::string> sign = {"sign", "--holder", "person", "--in", Path("data"), "--out", Path("sig")};
    // Signs for a person with a given user index and the name of a PIN file. Each call is a
    // complete run that needs the person's finger as well as the PIN.
    auto signAs = [&](const char* user, const char* pin) {
        std::vector<std::string> args = sign;
        args.insert(args.end(), {"--user", user, "--pin-file", Path(pin)});
        return Zolav(args);
    };
    // The default scan matches finger 0: user 0's.
    const Outcome other = signAs("1", "pin");
    // The PIN is good, but it belongs to another user than the finger that was recognised, so the
    // run has to stop before the PIN is sent.
    EXPECT_EQ(other.status, 1);
    EXPECT_NE(other.err.find("the token recognised the finger of user 0, not of user 1: the PIN of user 1 is not sent"),
              std::string::npos)
        << other.err;
    const Outcome wrong = signAs("0", "wrong");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("wrong PIN, 2 tries left (the PIN of user 0)"), std::string::npos) << wrong.err;  // none spent before
    EXPECT_EQ(signAs("0", "pin").status, 0);
    zolav::vtoken::ScanScript userOne;
    // In this token finger 3 belongs to user 1. The scan is queued for the next run, which asks
    // for exactly that user and so gets as far as the PIN.
    userOne.finger = 3;
    device_->token->queue_scan(userOne);
    const Outcome one = signAs("1", "wrong");
    EXPECT_NE(one.err.find("wrong PIN, 2 tries left (the PIN of user 1)"), std::string::npos) << one.err;
}

TEST_F(Cli, TheGeneralHelpListsEveryCommand) {
    // The complete text, compared character by character. A new command or common option has to be
    // added here, and a command also in the list of HelpAndVersion.
    const std::string expected = R"(usage: zolav COMMAND [OPTIONS]

Commands:
  list          show every present token and its serial number
  wait          wait until a token is present
  info          serial number, maker, firmware, fingerprint state, slots, identification numbers
  login         check a login: --fingerprint or --pin
  sign          sign a file (SHA-256 PKCS#1 v1.5) with a slot's private key
  decrypt       decrypt a block encrypted to a slot's key
  cert          read a slot's certificate (PEM, or --der)
  clear-certs   release every slot of a holder
  random        read a slot's 20-byte random value
  devauth       answer a device authentication challenge
  pin           set, change or init the PIN
  demo          run the whole mission end to end
  completion    print the shell completion for bash or zsh

Common options:
  --holder company|person   whose slots (default company)
  --slot N                  the holder's N-th slot, from 1 (default 1)
  --user N                  the person's user index when no fingerprint login names it
  --pin-file FILE           read the PIN from FILE (a new PIN from its second line)
  --pin-stdin               read the PIN from standard input
  --json                    one JSON document on standard output
  --wait                    wait until a token is present
  --token N|SERIAL          the token to use, by its number or serial as list shows them
                            (default the first)
  -v, --verbose             log every exchange with the token on standard error
  --version, --help

PINs are never taken from the command line. Run 'zolav COMMAND --help' for more,
'zolav help environment', 'files', 'exit-status' or 'results' for the settings,
the files, the exit status and the result codes.
)";
    EXPECT_EQ(Zolav({"--help"}).out, expected);
    EXPECT_EQ(Zolav({"help", "frobnicate"}).out, expected);
    // No command at all shows the same text on standard output, but with status 2, so a script
    // that forgot the command does not take it for a success.
    const Outcome bare = Zolav({});
    EXPECT_EQ(bare.status, 2);
    EXPECT_EQ(bare.out, expected);
    EXPECT_EQ(Zolav({"help", "list"}).out,
              "usage: zolav list [--json]\n\nShows every present token: its number and its serial number, either of "
              "which\n--token takes to choose it for a command.\n\nExample:\n  zolav list\n  zolav info --token 1\n");
}

TEST_F(Cli, HelpAndVersion) {
    // The thirteen commands of the general help. Each has to answer --help by itself, and its own
    // name in the text shows that it did not fall back to the general one.
    for (const char* command : {"list", "wait", "info", "login", "sign", "decrypt", "cert", "clear-certs", "random", "devauth", "pin", "demo", "completion"}) {
        Outcome help = Zolav({command, "--help"});
        EXPECT_EQ(help.status, 0) << command;
        EXPECT_NE(help.out.find("zolav " + std::string(command)), std::string::npos) << command;
    }
    Outcome version = Zolav({"--version"});
    EXPECT_EQ(version.status, 0);
    // Checks only that the name comes first; the exact version line is compared in the table of
    // texts.
    EXPECT_EQ(version.out.rfind("zolav ", 0), 0u);
    EXPECT_EQ(Zolav({"frobnicate"}).status, 2);
}

}  // namespace

namespace {

TEST_F(Cli, TheDemoPassesHeadless) {
    Outcome demo = Zolav({"demo", "--pin-file", Path("pin")});
    // Both streams go into the failure message, since the demo reports its steps on standard
    // output and its summary on standard error.
    EXPECT_EQ(demo.status, 0) << demo.out << demo.err;
    EXPECT_NE(demo.out.find("every step passed"), std::string::npos);
    Outcome json = Zolav({"demo", "--json", "--pin-file", Path("pin")});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(Json(json).at("failed").get<int>(), 0);
    // The count is fixed because another test picks a step by its position: a step added before
    // the wrong-PIN step would shift index 7 there.
    EXPECT_EQ(Json(json).at("steps").size(), 10u);
}

}  // namespace

namespace {

// The demo never spends a PIN try it cannot give back: without an accepted
// PIN its wrong-PIN step is skipped, however often it runs.
TEST_F(Cli, TheDemoSpendsNoTryWithoutAnAcceptedPin) {
    // Four digits break the PIN rule, so the tool refuses this file before anything is sent. The
    // other variant gets no PIN at all, as its standard input is empty.
    std::ofstream(Path("short")) << "1234\n";
    ::chmod(Path("short").c_str(), 0600);
    // Three rounds of two variants are six runs. Three spent tries would block the PIN, so a demo
    // that lost even one per run would fail the login below.
    for (int run = 0; run < 3; ++run) {
        for (const std::vector<std::string>& args : {std::vector<std::string>{"demo", "--pin-stdin"},
                                                    std::vector<std::string>{"demo", "--pin-file", Path("short")}}) {
            const Outcome demo = Zolav(args);
            EXPECT_EQ(demo.status, 1);
            EXPECT_NE(demo.out.find("wrong PIN shows the tries left       skipped  the PIN was not accepted in this run, "
                                    "so no try is spent\n"),
                      std::string::npos)
                << demo.out;
        }
    }
    const Outcome login = Zolav({"login", "--pin", "--pin-file", Path("pin")});
    EXPECT_EQ(login.status, 0) << login.err;
    const Outcome json = Zolav({"demo", "--json", "--pin-stdin"});
    const vt::Json steps = Json(json).at("steps");
    // Counted from 0, step 7 is the wrong-PIN step. It is reported as skipped and does not count
    // among the failures.
    EXPECT_TRUE(steps.at(7).at("skipped").get<bool>());
    EXPECT_EQ(Json(json).at("failed").get<int>(), 3);  // the PIN login, the signature and the decryption
}

TEST_F(Cli, WithoutATokenTheDemoStopsAtOpening) {
    zolav::testing::SetBus("ZOLAV_VIRTUAL_BUS", dir_.path() / "nothing");
    const Outcome demo = Zolav({"demo", "--pin-file", Path("pin")});
    EXPECT_EQ(demo.status, 1);
    // Without a token no later step can say anything, so the output is this single line and not a
    // list of follow-on failures.
    EXPECT_EQ(demo.out, "list and open                        FAILED  102 no token could be connected\n");
    EXPECT_EQ(demo.err, "zolav: demo: 1 step failed\n");
}

}  // namespace

namespace {

// zolav on a terminal of its own: a pseudo-terminal that is its controlling tty.
class OnTerminal {
public:
    explicit OnTerminal(const std::vector<std::string>& args) {
        std::vector<char*> argv = {const_cast<char*>("zolav")};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // forkpty starts the child in a session of its own with the new terminal as its standard
        // streams. The argument vector is built before the fork, so the child has nothing left to
        // do but execve.
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            execve(ZOLAV_PROGRAM, argv.data(), environ);
            // Reached only if execve failed. _exit skips the exit handlers and stream buffers that
            // the child has copied from the test process; 127 is the status a shell uses for a
            // command that was not found.
            _exit(127);
        }
    }
    ~OnTerminal() {
        // Needed when a failed ASSERT leaves the test before Wait. A status_ of 0 or more means
        // that the child has been reaped, and its process number must not be signalled any more.
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }
    // Reads until `text` has appeared, for at most a generous deadline.
    bool WaitFor(const std::string& text) {
        // At most 300 rounds of up to 100 milliseconds, about 30 seconds of silence. The text is
        // kept over all calls, so a prompt split over two reads is still found, and one that has
        // already been seen matches at once.
        for (int i = 0; i < 300 && seen_.find(text) == std::string::npos; ++i) {
            pollfd fd = {master_, POLLIN, 0};
            if (poll(&fd, 1, 100) > 0) {
                char buffer[512];
                const ssize_t n = read(master_, buffer, sizeof buffer);
                // Once the child has closed its side, Linux reports an error on the master instead
                // of an end of file, so both have to end the loop.
                if (n <= 0) break;
                seen_.append(buffer, static_cast<std::size_t>(n));
            }
        }
        return seen_.find(text) != std::string::npos;
    }
    // The terminal sees these bytes as keystrokes, so an answer needs its "\n" to count as
    // entered.
    void Type(const std::string& line) { EXPECT_EQ(write(master_, line.data(), line.size()), static_cast<ssize_t>(line.size())); }
    // Asks the terminal itself, through the master side, whether typed characters are shown. That
    // works while the child runs and also after it has ended.
    bool Echoes() const {
        termios t{};
        return tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) != 0;
    }
    void Signal(int signal) { kill(pid_, signal); }
    // Returns the raw wait status, so callers take it apart with WIFEXITED and the like; this
    // differs from Outcome, which holds the exit status itself.
    int Wait() {
        int status = 0;
        while (true) {
            // The output has to be read while waiting, because a child that fills the terminal's
            // buffer would block and never exit. The text is one the tool does not print, so the
            // call goes on until the output ends or the time is up.
            WaitFor("\x01");  // drains what it prints meanwhile
            if (waitpid(pid_, &status, WNOHANG) == pid_) break;
        }
        status_ = status;
        return status;
    }
    const std::string& seen() const { return seen_; }

private:
    int master_ = -1;
    pid_t pid_ = -1;
    int status_ = -1;
    std::string seen_;
};

// Ctrl-C at the PIN prompt gives the terminal its echo back.
TEST_F(Cli, AnInterruptedPinPromptRestoresTheEcho) {
    OnTerminal terminal({"login", "--pin"});
    ASSERT_TRUE(terminal.WaitFor("PIN: ")) << terminal.seen();
    // The prompt is on the screen, so echo must be off by now, or the PIN would show as it is
    // typed.
    EXPECT_FALSE(terminal.Echoes());
    terminal.Signal(SIGINT);
    const int status = terminal.Wait();
    // The tool has to die of the signal itself and not exit with a status of its own, so that a
    // calling shell sees an interruption.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    EXPECT_TRUE(terminal.Echoes());
}

// On a terminal a new PIN is typed twice; two that differ change nothing.
// The question names whose slots go; no answer, nothing cleared.
TEST_F(Cli, TheClearQuestionNamesThePerson) {
    OnTerminal terminal({"clear-certs", "--holder", "person", "--user", "1", "--pin-file", Path("pin")});
    // The question counts the slots of the named person: this token has one in use for person 1,
    // while info shows two for user 0.
    ASSERT_TRUE(terminal.WaitFor("Release every slot of person 1 (1 slot in use) and delete their keys? [y/N] "))
        << terminal.seen();
    terminal.Type("n\n");
    const int status = terminal.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << terminal.seen();
    EXPECT_NE(terminal.seen().find("not confirmed"), std::string::npos) << terminal.seen();
}

// A PIN outside the 8-digit rule is sent only when the person says so.
TEST_F(Cli, APinThatIsNotEightDigitsIsSentOnlyWhenConfirmed) {
    const char* question = "That PIN is not 8 digits. Send it anyway? A wrong PIN costs a try. [y/N] ";
    // Just pressing Enter counts as no. The "y" comes last as the only answer that sends the PIN
    // and spends a try, which is why its text can say two tries left.
    for (const char* answer : {"\n", "n\n", "y\n"}) {
        OnTerminal terminal({"login", "--pin"});
        ASSERT_TRUE(terminal.WaitFor("PIN: ")) << terminal.seen();
        terminal.Type("abcdefgh\n");
        ASSERT_TRUE(terminal.WaitFor(question)) << terminal.seen();
        terminal.Type(answer);
        const int status = terminal.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << terminal.seen();
        // The terminal turns each newline into "\r\n", so a text that includes its line end has to
        // be written that way here, unlike the ones read through pipes.
        const std::string said = answer[0] == 'y' ? "zolav: login: PIN login: 0x63C2 wrong PIN, 2 tries left"
                                                  : "zolav: login: PIN: the PIN is not 8 digits, so it was not sent\r\n";
        EXPECT_NE(terminal.seen().find(said), std::string::npos) << terminal.seen();
    }
    EXPECT_EQ(Zolav({"login", "--pin", "--pin-file", Path("pin")}).status, 0);
}

TEST_F(Cli, ANewPinIsTypedTwiceOnATerminal) {
    OnTerminal terminal({"pin", "change"});
    // The prompts have to be awaited one by one. Besides timing the input, this fixes their order:
    // the current PIN, the new one, then its repetition.
    ASSERT_TRUE(terminal.WaitFor("current PIN: ")) << terminal.seen();
    terminal.Type("11111111\n");
    ASSERT_TRUE(terminal.WaitFor("new PIN: ")) << terminal.seen();
    terminal.Type("22222222\n");
    ASSERT_TRUE(terminal.WaitFor("the same PIN again: ")) << terminal.seen();
    // One digit off from the first entry, and a well-formed PIN by itself, so only the comparison
    // of the two can refuse it.
    terminal.Type("22222223\n");
    const int status = terminal.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_NE(terminal.seen().find("zolav: pin change: new PIN: the two new PINs differ"), std::string::npos) << terminal.seen();
    EXPECT_EQ(Zolav({"login", "--pin", "--pin-file", Path("pin")}).status, 0);  // the PIN is what it was
}

}  // namespace

namespace {

// `zolav wait`, and --wait on a command, wait for a token to be inserted.
TEST_F(Cli, WaitingForATokenToBeInserted) {
    int round = 0;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"wait"}, std::vector<std::string>{"info", "--wait"}}) {
        // Each round has a directory of its own. In a shared one the second run would meet the
        // token of the first and would not have to wait.
        const fs::path later = dir_.path() / ("later" + std::to_string(++round));
        fs::create_directories(later);
        zolav::testing::SetBus("ZOLAV_VIRTUAL_BUS", later / "bus");
        OnTerminal terminal(args);
        // The notice proves that the tool has looked and found nothing, so the token made on the
        // next line really is inserted while it waits.
        ASSERT_TRUE(terminal.WaitFor("zolav: waiting for a token...")) << terminal.seen();
        zolav::testing::TokenOnBus inserted(later);
        const int status = terminal.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << terminal.seen();
        EXPECT_NE(terminal.seen().find("serial"), std::string::npos) << terminal.seen();
    }
}

}  // namespace

namespace {

// A second token on the same bus, named to come after the first ("t").
vt::Profile SecondToken() {
    // Only the serial differs from the default profile, and only in its last character, so a test
    // that confused the two tokens could notice it by nothing else.
    vt::Profile profile = vt::default_profile();
    profile.serial = {'Z', 'V', '2', '6', '0', '0', '0', '2'};
    return profile;
}

// The serials as list and PKCS#11 labels show them, and their bytes in hex.
constexpr char kFirstSerial[] = "ZV260001", kSecondSerial[] = "ZV260002";
// The characters of ZV260002 one by one: 'Z' is 5a, 'V' is 56, '2' is 32, '6' is 36 and '0' is 30.
constexpr char kSecondHex[] = "5a56323630303032";

// list shows both tokens; --token by number or serial (either form) takes a
// command to that one; a wrong choice is one line: 1 when no token matches,
// 2 when it is no number or serial at all.
TEST_F(Cli, EveryTokenIsListedAndChosenByNumberOrSerial) {
    zolav::testing::TokenOnBus second(dir_.path(), "u", "bus", SecondToken());
    const Outcome list = Zolav({"list"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, std::string("token 0: serial ") + kFirstSerial + "\ntoken 1: serial " + kSecondSerial + "\n");
    const vt::Json doc = Json(Zolav({"list", "--json"}));
    ASSERT_EQ(doc.at("tokens").size(), 2u);
    EXPECT_EQ(doc.at("tokens").at(1).at("index").get<int>(), 1);
    EXPECT_EQ(doc.at("tokens").at(1).at("serial").get<std::string>(), kSecondSerial);

    struct Choice {
        std::string token, serial;
    };
    // Covers the three forms, number, label and hex, for tokens 0 and 1. The hex of the second
    // token is in lower case and that of the first in upper case, so both spellings are tried.
    const Choice choices[] = {{"1", kSecondSerial},        {"0", kFirstSerial},         {kSecondHex, kSecondSerial},
                              {"5A56323630303031", kFirstSerial}, {kSecondSerial, kSecondSerial}, {kFirstSerial, kFirstSerial}};
    for (const Choice& c : choices) {
        const Outcome info = Zolav({"info", "--token", c.token, "--json"});
        ASSERT_EQ(info.status, 0) << c.token << info.err;
        EXPECT_EQ(Json(info).at("serial").get<std::string>(), c.serial) << c.token;
    }
    // A filtered list keeps the number that the token has in the full one: the only line still
    // says 1, so the number stays valid for --token.
    for (const char* token : {kSecondSerial, kSecondHex}) {
        const Outcome one = Zolav({"list", "--token", token});
        EXPECT_EQ(one.out, std::string("token 1: serial ") + kSecondSerial + "\n") << token;
    }
    const Outcome random = Zolav({"random", "--token", "1"});
    EXPECT_EQ(random.status, 0) << random.err;

    struct Wrong {
        std::string token;
        int status;
        std::string err;
    };
    // The hex serial of 16 digits and ZV260009 are well formed but match no token, hence status 1.
    // "-1" is no number here, and the last row has 15 hex digits, one too few for a serial, hence
    // status 2.
    const Wrong wrong[] = {
        {"2", 1, "zolav: info: open: no token 2 (2 present, numbered from 0)\n"},
        {"0123456789abcdef", 1, "zolav: info: open: no token with serial 0123456789abcdef (2 present, numbered from 0)\n"},
        {"ZV260009", 1, "zolav: info: open: no token with serial ZV260009 (2 present, numbered from 0)\n"},
        {"-1", 2, "zolav: --token takes a token's number or its serial (16 hex digits, or the 8 characters of its label), not '-1'\n"},
        {"5a5632363030303", 2, "zolav: --token takes a token's number or its serial (16 hex digits, or the 8 characters of its label), not '5a5632363030303'\n"},
    };
    for (const Wrong& w : wrong) {
        const Outcome run = Zolav({"info", "--token", w.token});
        EXPECT_EQ(run.status, w.status) << w.token;
        EXPECT_EQ(run.err, w.err);
        EXPECT_EQ(run.out, "");
    }
    const Outcome json = Zolav({"info", "--token", "7", "--json"});
    EXPECT_EQ(json.out, "{\"ok\":false,\"operation\":\"info: open\",\"message\":\"no token 7 (2 present, numbered from 0)\"}\n");
}

// A serial that is not all printable shows as its bytes in upper-case hex,
// as the PKCS#11 label shows it, and --token takes that in either case.
TEST_F(Cli, ASerialOfUnprintableBytesShowsAsHex) {
    vt::Profile profile = vt::default_profile();
    // Four of the eight bytes are unprintable: 00, 01, 7F and FF. The others are shown as hex all
    // the same, 'Z' as 5A and '9' as 39, so a serial never mixes the two forms.
    profile.serial = {0x00, 0x01, 'Z', 'V', 0x7F, 0xFF, '0', '9'};
    zolav::testing::TokenOnBus second(dir_.path(), "u", "bus", profile);
    const Outcome list = Zolav({"list"});
    EXPECT_EQ(list.out, std::string("token 0: serial ") + kFirstSerial + "\ntoken 1: serial 00015A567FFF3039\n");
    for (const char* token : {"00015A567FFF3039", "00015a567fff3039"}) {
        const Outcome info = Zolav({"info", "--token", token, "--json"});
        ASSERT_EQ(info.status, 0) << token << info.err;
        EXPECT_EQ(Json(info).at("serial").get<std::string>(), "00015A567FFF3039") << token;
    }
}

}  // namespace
