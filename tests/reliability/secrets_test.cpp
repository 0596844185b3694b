// What becomes of the PIN and the channel key: a key file other users could
// read or write is no key; every working buffer that held the key or a PIN is
// clear at the end of its use; neither ever shows in an answer handed back or
// on the program's output.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>

#include "commands/channel.h"
#include "commands/key_file.h"
#include "link/exchange_lock.h"
#include "token_on_bus.h"
#include "zolav/ZOLAV_api.h"
#include "zolav/ZOLAV_com.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using zolav::testing::SetBus;
using zolav::testing::TokenOnBus;
namespace fs = std::filesystem;

const std::string kKey = "QWERTYUIOPASDFGH";  // what the test tokens hold
const std::string kPin = "11111111";
const std::string kWrongPin = "00000000";
const Bytes kVerifyHeader = {0x00, 0x20, 0x00, 0x01, 0x08};

bool Contains(const Bytes& haystack, const std::string& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// An access ACL: (tag, permissions, id) entries. Empty: none beyond the mode.
struct AclEntry {
    std::uint16_t tag, perm;
    std::uint32_t id;
};
using Acl = std::vector<AclEntry>;
constexpr std::uint16_t kAclUserObj = 0x01, kAclUser = 0x02, kAclGroupObj = 0x04, kAclMask = 0x10, kAclOther = 0x20;
constexpr std::uint32_t kAclNoId = 0xFFFFFFFF;

// Sets the ACL as the kernel keeps it (version 2, then 8-byte entries, low
// byte first), or removes it; the mode's bits follow it as setfacl's would.
bool SetAcl(const fs::path& path, const Acl& acl) {
    if (acl.empty()) return ::removexattr(path.c_str(), "system.posix_acl_access") == 0 || errno == ENODATA;
    Bytes bytes = {2, 0, 0, 0};
    for (const auto& e : acl)
        bytes.insert(bytes.end(), {static_cast<std::uint8_t>(e.tag), static_cast<std::uint8_t>(e.tag >> 8),
                                   static_cast<std::uint8_t>(e.perm), static_cast<std::uint8_t>(e.perm >> 8),
                                   static_cast<std::uint8_t>(e.id), static_cast<std::uint8_t>(e.id >> 8),
                                   static_cast<std::uint8_t>(e.id >> 16), static_cast<std::uint8_t>(e.id >> 24)});
    return ::setxattr(path.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0) == 0;
}

class Secrets : public ::testing::Test {
protected:
    void SetUp() override {
        keyFile_ = dir_.path() / "keys" / "channel.key";
        fs::create_directories(keyFile_.parent_path());
        WriteKey(0600);
        SetBus("ZOLAV_CHANNEL_KEY_FILE", keyFile_);
        SetBus("ZOLAV_VIRTUAL_BUS", dir_.path() / "bus");
        ::unsetenv("ZOLAV_BLUETOOTH_BUS");
        device_ = std::make_unique<TokenOnBus>(dir_.path());
        std::int32_t count = 0;
        std::uint8_t names[512];
        ASSERT_EQ(USB_ListDevices(&count, names), 0);
        ASSERT_EQ(USB_ConnectDevice(0), 0);
    }
    void TearDown() override {
        zolav::commands::SetWorkingBufferProbeForTesting(nullptr);
        USB_DisconnectDevice(0);
    }

    void WriteKey(mode_t mode, const std::string& key = kKey) {
        std::ofstream(keyFile_, std::ios::trunc) << key << "\n";
        ASSERT_EQ(::chmod(keyFile_.c_str(), mode), 0);
    }
    std::int32_t Verify(const std::string& pin, Bytes* answer = nullptr) {
        Bytes apdu = kVerifyHeader;
        apdu.insert(apdu.end(), pin.begin(), pin.end());
        Bytes out(ZOLAV_TRANSMIT_ANSWER_SIZE, 0);
        std::int32_t length = 0;
        const std::int32_t r =
            USB_SCardTransmit(0, apdu.data(), static_cast<std::int32_t>(apdu.size()), out.data(), &length);
        if (answer != nullptr) *answer = Bytes(out.begin(), out.begin() + std::max(0, length));
        return r;
    }
    int Challenges() {
        int n = 0;
        for (const auto& e : device_->token->log()) n += e.kind == "message" && e.command == 174;
        return n;
    }

    zolav::vtoken::test::TempDir dir_;
    fs::path keyFile_;
    std::unique_ptr<TokenOnBus> device_;
};

TEST_F(Secrets, AKeyFileOthersCanReachIsNoKey) {
    // The key's directory lets everyone through, as /etc/zolav does.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(keyFile_.parent_path().c_str(), 0755), 0);
    struct Case {
        mode_t mode;
        std::int32_t result;
    } cases[] = {
        {0600, 0}, {0400, 0}, {0640, 0},                  // the owner's, or read by its group
        {0644, 161}, {0604, 161}, {0602, 161}, {0620, 161},  // others read or write, or the group writes
        {0666, 161},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::oct << c.mode);
        ASSERT_EQ(::chmod(keyFile_.c_str(), c.mode), 0);
        const int before = Challenges();
        EXPECT_EQ(Verify(kPin), c.result);
        // No key: nothing at all goes to the token.
        if (c.result == 161) {
            EXPECT_EQ(Challenges(), before);
        }
    }
    // The same open file in a directory only its owner may enter is out of
    // the others' reach.
    ASSERT_EQ(::chmod(keyFile_.parent_path().c_str(), 0700), 0);
    ASSERT_EQ(::chmod(keyFile_.c_str(), 0644), 0);
    EXPECT_EQ(Verify(kPin), 0);
}

TEST_F(Secrets, OnlyARegularKeyFileInAPlaceNobodyElseCanChangeIsAKey) {
    const fs::path keys = keyFile_.parent_path();
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    const fs::path open = dir_.path() / "open";  // a directory others may change
    fs::create_directories(open);
    const fs::path link = open / "channel.key";
    fs::create_symlink(keyFile_, link);
    const fs::path linkedKeys = dir_.path() / "linked";  // a link to the key's directory
    fs::create_directory_symlink(keys, linkedKeys);
    // ACL entries as setfacl writes them: user 1002 may read (and search), the
    // mask lets it; the owner and other entries are the mode's.
    const Acl readBy1002 = {{kAclUserObj, 6, kAclNoId}, {kAclUser, 4, 1002}, {kAclGroupObj, 4, kAclNoId},
                            {kAclMask, 4, kAclNoId}, {kAclOther, 0, kAclNoId}};
    const Acl searchBy1002 = {{kAclUserObj, 7, kAclNoId}, {kAclUser, 5, 1002}, {kAclGroupObj, 5, kAclNoId},
                              {kAclMask, 5, kAclNoId}, {kAclOther, 0, kAclNoId}};
    const Acl maskedOut = {{kAclUserObj, 6, kAclNoId}, {kAclUser, 4, 1002}, {kAclGroupObj, 0, kAclNoId},
                           {kAclMask, 0, kAclNoId}, {kAclOther, 0, kAclNoId}};
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* what;
        fs::path file;
        mode_t keysMode, openMode;
        std::int32_t result;
        mode_t fileMode = 0600;
        Acl keysAcl = {}, fileAcl = {};
        uid_t keysOwner = 0;  // root runs it: another owner for the key's directory
    } cases[] = {
        {"its directory is the owner's", keyFile_, 0755, 0755, 0},
        {"its directory is sticky", keyFile_, 01777, 0755, 0},
        {"others may replace it", keyFile_, 0777, 0755, 161},
        {"its group may replace it", keyFile_, 0775, 0755, 161},
        {"a link to it others may replace", link, 0755, 0777, 161},
        {"a link to it in a sticky directory", link, 0755, 01777, 0},
        {"through a link to its directory", linkedKeys / "channel.key", 0755, 0755, 0},
        {"through a link to a directory others may change", linkedKeys / "channel.key", 0777, 0755, 161},
        {"an ACL lets another user read it", keyFile_, 0755, 0755, 161, 0600, {}, readBy1002},
        {"an ACL entry its mask takes away", keyFile_, 0755, 0755, 0, 0600, {}, maskedOut},
        {"others read it through a directory an ACL opens", keyFile_, 0750, 0755, 161, 0644, searchBy1002},
        {"others read it in a directory closed to them", keyFile_, 0750, 0755, 0, 0644},
        {"its directory is another user's", keyFile_, 0755, 0755, root ? 161 : 0, 0600, {}, {}, root ? 4242u : 0u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::chmod(keys.c_str(), c.keysMode), 0);
        ASSERT_EQ(::chmod(open.c_str(), c.openMode), 0);
        ASSERT_EQ(::chmod(keyFile_.c_str(), c.fileMode), 0);
        ASSERT_TRUE(SetAcl(keys, c.keysAcl));
        ASSERT_TRUE(SetAcl(keyFile_, c.fileAcl));
        if (root) {
            ASSERT_EQ(::chown(keys.c_str(), c.keysOwner, 0), 0);
        }
        SetBus("ZOLAV_CHANNEL_KEY_FILE", c.file);
        const int before = Challenges();
        EXPECT_EQ(Verify(kPin), c.result);
        if (c.result == 161) {
            EXPECT_EQ(Challenges(), before);
        }
    }
    ASSERT_TRUE(SetAcl(keys, {}));
    ASSERT_TRUE(SetAcl(keyFile_, {}));
    if (root) {
        ASSERT_EQ(::chown(keys.c_str(), 0, 0), 0);
    }
    ASSERT_EQ(::chmod(keyFile_.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(keys.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0755), 0);

    // A FIFO in the key's place is refused at once: opening it for reading
    // would wait for a writer that never comes.
    const fs::path fifo = keys / "fifo.key";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    SetBus("ZOLAV_CHANNEL_KEY_FILE", fifo);
    auto verify = std::async(std::launch::async, [&] { return Verify(kPin); });
    const bool done = verify.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!done) {
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // let the blocked open go on
        if (writer >= 0) ::close(writer);
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(verify.get(), 161);

    // A key owned by another ordinary user is none of ours.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(keyFile_.c_str(), 4242, 4242), 0);
        SetBus("ZOLAV_CHANNEL_KEY_FILE", keyFile_);
        EXPECT_EQ(Verify(kPin), 161);
        ASSERT_EQ(::chown(keyFile_.c_str(), 0, 0), 0);
    }
}

TEST_F(Secrets, AReplacedOrChangedKeyFileCountsFromTheNextHold) {
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(keyFile_.parent_path().c_str(), 0755), 0);
    // The kept file is trusted by its change time at once, as it is once the
    // file has stood a moment, so that the cheap check is the one tested.
    zolav::commands::TrustKeyFileChangeTimesForTesting(true);
    const fs::path spare = keyFile_.parent_path() / "new.key";
    auto replaceWith = [&](const std::string& key, mode_t mode) {
        std::ofstream(spare, std::ios::trunc) << key << "\n";
        ASSERT_EQ(::chmod(spare.c_str(), mode), 0);
        ASSERT_EQ(::rename(spare.c_str(), keyFile_.c_str()), 0);
    };
    // An entry for user 1002 that leaves the mode as it was (0640).
    const Acl readBy1002 = {{kAclUserObj, 6, kAclNoId}, {kAclUser, 4, 1002}, {kAclGroupObj, 4, kAclNoId},
                            {kAclMask, 4, kAclNoId}, {kAclOther, 0, kAclNoId}};
    auto held = [&] {
        EXPECT_EQ(USB_HoldExchange(1), 0);
        const std::int32_t result = Verify(kPin);
        EXPECT_EQ(USB_HoldExchange(0), 0);
        return result;
    };
    struct Case {
        const char* what;
        std::function<void()> change;
        bool key;  // whether the next hold has the right key
    } cases[] = {
        {"the first read", [] {}, true},
        {"replaced by another key", [&] { replaceWith("ZXCVBNMASDFGHJKL", 0600); }, false},
        {"replaced by the key again", [&] { replaceWith(kKey, 0600); }, true},
        {"replaced by the key open to others", [&] { replaceWith(kKey, 0644); }, false},
        {"made private in place", [&] { ASSERT_EQ(::chmod(keyFile_.c_str(), 0640), 0); }, true},
        {"an ACL entry that keeps the mode", [&] { ASSERT_TRUE(SetAcl(keyFile_, readBy1002)); }, false},
        {"the ACL taken away", [&] { ASSERT_TRUE(SetAcl(keyFile_, {})); }, true},
        {"removed", [&] { ASSERT_EQ(::unlink(keyFile_.c_str()), 0); }, false},
        {"put back", [&] { replaceWith(kKey, 0600); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        if (c.key) {
            EXPECT_EQ(held(), 0);
        } else {
            EXPECT_NE(held(), 0);
        }
    }
    // A hold reads the key once for all its APDUs: a change during it counts
    // from the next one.
    ASSERT_EQ(USB_HoldExchange(1), 0);
    EXPECT_EQ(Verify(kPin), 0);
    replaceWith("ZXCVBNMASDFGHJKL", 0600);
    EXPECT_EQ(Verify(kPin), 0);
    ASSERT_EQ(USB_HoldExchange(0), 0);
    EXPECT_NE(held(), 0);
    zolav::commands::TrustKeyFileChangeTimesForTesting(false);
}

struct Seen {
    std::string buffer;
    bool clear;
};
std::vector<Seen>& Probed() {
    static std::vector<Seen> seen;
    return seen;
}
void Probe(const char* buffer, const std::uint8_t* data, std::size_t size) {
    Probed().push_back({buffer, std::all_of(data, data + size, [](std::uint8_t b) { return b == 0; })});
}

TEST_F(Secrets, WorkingBuffersOfTheKeyAndThePinAreClearedAfterUse) {
    zolav::commands::SetWorkingBufferProbeForTesting(Probe);
    struct Case {
        const char* what;
        std::function<void()> run;
        std::set<std::string> buffers;
    } cases[] = {
        {"a protected VERIFY", [this] { EXPECT_EQ(Verify(kPin), 0); },
         {"key file", "master key", "session key derivation", "channel answer plaintext",
          "APDU copy"}},
        {"a wrong PIN", [this] { EXPECT_EQ(Verify(kWrongPin), 104); },
         {"key file", "master key", "session key derivation", "channel answer plaintext",
          "APDU copy"}},
        // A key file of the wrong length is read, and refused.
        {"a refused key", [this] {
             WriteKey(0600, "QWERTYUIOPASDFGHJ");
             EXPECT_EQ(Verify(kPin), 161);
         },
         {"key file", "APDU copy"}},
        {"bioLoginSC", [this] {
             WriteKey(0600);
             std::uint8_t pin[8];
             std::memcpy(pin, kPin.data(), 8);
             EXPECT_EQ(bioLoginSC(0, pin), 0);
         },
         {"key file", "master key", "session key derivation", "channel answer plaintext",
          "APDU copy"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Probed().clear();
        c.run();
        std::set<std::string> names;
        for (const Seen& s : Probed()) {
            names.insert(s.buffer);
            EXPECT_TRUE(s.clear) << s.buffer << " still holds what it held";
        }
        EXPECT_EQ(names, c.buffers);
    }
}

TEST_F(Secrets, NeitherThePinNorTheKeyShowsInAnswersOrOutput) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    std::vector<Bytes> answers(3);
    EXPECT_EQ(Verify(kWrongPin, &answers[0]), 104);  // the tries left, 63 Cx
    EXPECT_EQ(Verify(kPin, &answers[1]), 0);
    // A key the token does not hold: its refusal comes back as a text.
    WriteKey(0600, "ASDFGHJKLQWERTYU");
    EXPECT_EQ(Verify(kPin, &answers[2]), 141);
    WriteKey(0600);
    std::uint8_t pin[8];
    std::memcpy(pin, kWrongPin.data(), 8);
    EXPECT_EQ(bioLoginSC(0, pin), 0x63C2);
    const std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();

    for (const std::string& secret : {kKey, kPin, kWrongPin, std::string("ASDFGHJKLQWERTYU")}) {
        EXPECT_EQ(out.find(secret), std::string::npos) << secret;
        for (const Bytes& a : answers) EXPECT_FALSE(Contains(a, secret)) << secret;
    }
    EXPECT_EQ(answers[2], (Bytes{'N', 'O', ' ', 'C', 'O', 'N', 'N', 'E', 'C', 'T'}));
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const std::string lock = "/zolav-secrets-lock-" + std::to_string(getpid());
    zolav::link::SetExchangeLockNameForTesting(lock.c_str());
    const int result = RUN_ALL_TESTS();
    zolav::link::RemoveExchangeLockForTesting(lock.c_str());
    return result;
}
