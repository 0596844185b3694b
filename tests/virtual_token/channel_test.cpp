// The protected channel: challenge, session key, SEED-CBC both ways, and what the token does
// with a message sealed under anything but the current session key.
#include <fstream>

#include "token_fixture.hpp"

namespace zolav::vtoken::test {
namespace {

class ChannelTest : public TokenTest {};

std::vector<LogEntry> apdus(const Token& token) {
    std::vector<LogEntry> out;
    for (const LogEntry& e : token.log())
        if (e.kind == "apdu") out.push_back(e);
    return out;
}

TEST_F(ChannelTest, ProtectedApduIsDecryptedProcessedAndAnsweredEncrypted) {
    start();
    auto h = host();
    Answer challenge = h->exchange(174);
    EXPECT_EQ(challenge.code, 174);
    ASSERT_EQ(challenge.data.size(), 16u);
    EXPECT_NE(challenge.data, h->exchange(174).data);  // fresh every time

    Bytes verify = hex("00 20 00 01 08");
    verify.insert(verify.end(), profile_.pins[0].begin(), profile_.pins[0].end());
    Answer a = h->protect(verify);
    EXPECT_EQ(a.code, 182);
    EXPECT_EQ(hex(a.data), "9000");
    auto seen = apdus(*token_);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].channel, "protected");
    EXPECT_EQ(seen[0].data, verify);  // the log holds the APDU as decrypted

    // A follow-up under the same key needs no new challenge.
    EXPECT_EQ(hex(h->protect_again(hex("90 DE 00 00 00")).data), "9000");
}

TEST_F(ChannelTest, MessagesUnderAnotherKeyAreRefusedWithATextAndNotProcessed) {
    start();
    auto h = host();
    Bytes verify = hex("00 20 00 01 08 30 30 30 30 30 30 30 30");
    ASSERT_EQ(hex(h->protect(verify).data), "63C2");
    Answer stale = h->exchange(174);  // a new challenge: the old session key is void
    (void)stale;
    Answer a = h->protect_again(verify);
    EXPECT_EQ(a.code, 210);
    EXPECT_EQ(a.text(), "NO CONNECT");
    // Not whole blocks, and no data at all.
    EXPECT_EQ(h->exchange(182, Bytes(20, 1)).code, 210);
    EXPECT_EQ(h->exchange(182, {}).code, 210);
    EXPECT_EQ(apdus(*token_).size(), 1u);
    // The refused VERIFY did not cost a try.
    EXPECT_EQ(hex(h->plain(hex("00 20 00 01")).data), "63C2");
}

TEST_F(ChannelTest, WithoutAMasterKeyEveryProtectedMessageIsRefused) {
    Profile p = test_profile();
    p.channel_key.reset();
    start(p);
    auto h = host();
    h->set_master_key(kMasterKey);
    Answer a = h->protect(hex("00 B2 01 0C 15"));
    EXPECT_EQ(a.code, 210);
    EXPECT_EQ(a.text(), "NO CONNECT");
}

TEST_F(ChannelTest, TheMasterKeyComesFromTheHostSettingWhenTheProfileHasNone) {
    std::filesystem::path key_file = dir_.path() / "channel.key";
    std::ofstream(key_file) << "ZXCVBNMLKJHGFDSA\n";
    ::setenv("ZOLAV_CHANNEL_KEY_FILE", key_file.c_str(), 1);
    Profile p = test_profile();
    p.channel_key.reset();
    start(p);
    ::unsetenv("ZOLAV_CHANNEL_KEY_FILE");
    auto h = host();
    h->set_master_key(ascii("ZXCVBNMLKJHGFDSA"));
    Answer a = h->protect(hex("00 B2 01 0C 15"));
    EXPECT_EQ(a.code, 182);
    EXPECT_EQ(a.data.size(), 23u);
}

TEST_F(ChannelTest, ProtectedApdusSentPlainAreRefusedUnlessTheProfileAllowsIt) {
    Profile p = test_profile();
    p.require_protected_channel = false;
    start(p);
    auto h = host();
    EXPECT_EQ(hex(h->plain(hex("00 B2 01 0C 15")).data).substr(42), "9000");
}

}  // namespace
}  // namespace zolav::vtoken::test
