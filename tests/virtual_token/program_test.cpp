// zolav-vtoken as a program: its files on the bus, TCP, the control socket, clean shutdown.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "token_fixture.hpp"
#include "zolav_support/unix_address.h"

namespace zolav::vtoken::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each call() sends one line and blocks until its one reply line has come, so calls on a
// connection strictly follow each other.
class ControlClient {
public:
    explicit ControlClient(const fs::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (!support::UnixAddress(path.string()).Connect(fd_))
            throw std::runtime_error("no control socket");
    }
    ~ControlClient() { ::close(fd_); }
    Json call(const std::string& line) {
        std::string out = line + "\n";
        if (::write(fd_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) throw std::runtime_error("write");
        std::string reply;
        // Reading single bytes leaves anything after the newline in the socket for the next call.
        // End of file or an error ends the reply too.
        char c;
        while (::read(fd_, &c, 1) == 1 && c != '\n') reply += c;
        return Json::parse(reply);
    }

private:
    int fd_ = -1;
};

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test works on its own copy, so what the program writes there doesn't reach the
        // shared template.
        fs::copy(state_template(), dir_.path() / "state", fs::copy_options::recursive);
        std::ofstream(dir_.path() / "profile.json")
            << R"({"serial":"PROG0001","channel_key":"QWERTYUIOPASDFGH"})";
    }
    void TearDown() override {
        // pid_ is above zero only while a child is unreaped: stop() and the control test set it to
        // -1 after waitpid, so a process number that has since been reused isn't killed here.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    void launch() {
        fs::path bus = dir_.path() / "bus";
        fs::create_directories(bus);
        // The strings are built before the fork, so the child has nothing to do but execl, or
        // _exit if that fails.
        std::string b = bus.string(), st = (dir_.path() / "state").string(), pr = (dir_.path() / "profile.json").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl(VT_PROGRAM, VT_PROGRAM, "--bus", b.c_str(), "--name", "prog", "--state", st.c_str(),
                    "--profile", pr.c_str(), "--tcp", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The socket file is the sign that the program is up. The wait's result is dropped because
        // the next line checks the file again.
        WaitUntil([&] { return fs::exists(bus / "prog.sock"); });
        ASSERT_TRUE(fs::exists(bus / "prog.sock"));
    }
    int stop(int sig) {
        ::kill(pid_, sig);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        // A death by signal gives -1, so an expected 0 also proves that the program handled
        // SIGTERM itself and didn't just die of it.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    fs::path bus() const { return dir_.path() / "bus"; }
    TempDir dir_;
    pid_t pid_ = -1;
};

TEST_F(ProgramTest, ServesUnixAndTcpConnectionsAndRemovesItsFilesOnSigterm) {
    const auto readAll = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const fs::path key = dir_.path() / "state" / "slot01-2048.key.pem";
    const std::string before = readAll(key);
    launch();
    EXPECT_EQ(readAll(key), before);  // the keys in the state directory are used, not made anew
    std::ifstream tcp_file(bus() / "prog.tcp");
    std::string where;
    std::getline(tcp_file, where);
    ASSERT_EQ(where.rfind("127.0.0.1:", 0), 0u) << where;
    // The prefix checked above is 10 characters long, so the port number alone is left.
    int port = std::stoi(where.substr(10));

    RawHost one(bus() / "prog.sock");
    RawHost two("127.0.0.1", port);
    EXPECT_EQ(two.descriptor(), one.descriptor());
    Answer serial = one.plain(hex("00 CA 01 11 08"));
    EXPECT_EQ(std::string(serial.data.begin(), serial.data.end() - 2), "PROG0001");  // from the profile
    EXPECT_EQ(two.exchange(161).code, 161);

    EXPECT_EQ(stop(SIGTERM), 0);
    for (const char* f : {"prog.sock", "prog.tcp", "prog.ctl"}) EXPECT_FALSE(fs::exists(bus() / f)) << f;
}

TEST_F(ProgramTest, TheControlSocketSteersTheToken) {
    launch();
    ControlClient ctl(bus() / "prog.ctl");
    EXPECT_TRUE(ctl.call(R"({"op":"ping"})").at("ok").get<bool>());
    RawHost h(bus() / "prog.sock");

    // The scan has to be queued before message 169 starts it. Event 20 is 0x14, hence 140000 after
    // the opening 255, and finger 5 gives 050000.
    EXPECT_TRUE(ctl.call(R"({"op":"scan","events":[20],"finger":5})").at("ok").get<bool>());
    h.send_message(169, {});
    EXPECT_EQ(h.read_answer()->code, 255);
    EXPECT_EQ(hex(h.read_answer()->data), "140000");
    EXPECT_EQ(hex(h.read_answer()->data), "050000");

    EXPECT_TRUE(ctl.call(R"({"op":"fault","kind":"error_text","text":"FPAE_ER_SYSTEM"})").at("ok").get<bool>());
    EXPECT_EQ(h.exchange(163).text(), "FPAE_ER_SYSTEM");

    h.set_master_key(ascii("QWERTYUIOPASDFGH"));
    EXPECT_EQ(h.protect(hex("00 B2 01 0C 15")).code, 182);
    Json log = ctl.call(R"({"op":"log"})");
    // The host sent this APDU encrypted, so finding its plain bytes in the log shows that the
    // token decrypted it. The empty defaults let entries without these keys count as no match.
    bool saw_decrypted = false;
    for (const Json& e : log.at("log"))
        saw_decrypted |= e.value("kind", "") == "apdu" && e.value("channel", "") == "protected" &&
                         e.value("data", "") == "00B2010C15";
    EXPECT_TRUE(saw_decrypted);
    EXPECT_EQ(ctl.call(R"({"op":"interleavings"})").at("count").get<int>(), 0);

    EXPECT_TRUE(ctl.call(R"({"op":"reset"})").at("ok").get<bool>());
    EXPECT_TRUE(ctl.call(R"({"op":"log"})").at("log").empty());
    Json bad = ctl.call(R"({"op":"explode"})");
    // A refused or unreadable line still gets a reply and leaves the connection usable: the stop
    // below goes over the same one.
    EXPECT_FALSE(bad.at("ok").get<bool>());
    EXPECT_FALSE(ctl.call("not json").at("ok").get<bool>());

    EXPECT_TRUE(ctl.call(R"({"op":"stop"})").at("ok").get<bool>());
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(fs::exists(bus() / "prog.sock"));
}

}  // namespace
}  // namespace zolav::vtoken::test
