// The applet as the host sees it: each kind of command, the access rules, chaining, keys.
#include <fstream>

#include "token_fixture.hpp"

namespace zolav::vtoken::test {
namespace {

Bytes file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string sw(const Answer& a) {
    if (a.code != 165 && a.code != 182) return "code " + std::to_string(a.code) + " " + a.text();
    if (a.data.size() < 2) return "short";
    return hex(Bytes(a.data.end() - 2, a.data.end()));
}

Bytes body(const Answer& a) { return Bytes(a.data.begin(), a.data.end() - 2); }

Bytes with(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

class AppletTest : public TokenTest {
protected:
    void SetUp() override {
        TokenTest::SetUp();
        start();
        h = host();
    }
    void login(int user = 0) {
        ASSERT_EQ(sw(h->protect(with(hex("00 20 00 01 08"), profile_.pins[static_cast<std::size_t>(user)]))), "9000");
    }
    std::unique_ptr<RawHost> h;
};

TEST_F(AppletTest, PlainCommandsAnswerTheirObjectsOrTheRightStatusWord) {
    struct Case {
        const char* apdu;
        const char* status;
        int data_length;
    };
    const Case cases[] = {
        {"00 A4 04 00 07 D4 10 65 09 90 00 50", "9000", 27},  // the applet, with its FCI
        {"00 A4 04 00 07 D4 10 65 09 90 00 51", "6A82", 0},   // another name
        {"00 A4 00 00 02 F5 40", "9000", 0},                  // PIN file of user 1
        {"00 A4 00 00 02 F5 30", "6A82", 0},
        {"00 CA 01 11 08", "9000", 8},                        // serial number
        {"00 CA 01 92 12", "9000", 18},                       // slot owner table
        {"00 CA 01 91 12", "9000", 18},                       // slot info table
        {"00 CA 01 43 14", "9000", 20},                       // random value of slot 3
        {"00 CA 01 47 14", "6A82", 0},                        // slot 7 holds nothing
        {"00 CA 01 55 02", "9000", 2},                        // certificate length of slot 5
        {"00 CA 01 11 07", "6700", 0},                        // Le that does not fit
        {"00 CA 01 99 02", "6A82", 0},
        {"00 CA 01", "6700", 0},                              // not even a header
        {"00 CA 01 11 08 00", "6700", 0},                     // Lc announcing what is not there
        {"00 FF 00 00 00", "6D00", 0},
        {"80 CA 01 11 08", "6E00", 0},
        {"00 C0 00 00 10", "6985", 0},                        // GET RESPONSE with nothing waiting
        {"00 B0 00 10 10", "6986", 0},                        // offset read before an object is chosen
        {"00 B0 81 00 10", "6982", 0},                        // a private key is never read out
        {"00 B0 9F 00 10", "6A82", 0},                        // object 31: slot 8, empty
        {"00 B2 01 0C 15", "6982", 0},                        // holder record: channel only
        {"00 20 00 01 08 31 31 31 31 31 31 31 31", "6982", 0},
        {"00 20 00 01", "63C3", 0},                           // tries left, no PIN given
        {"00 20 00 02 08 31 31 31 31 31 31 31 31", "6A88", 0},  // no PIN of reference 02
        {"90 DE 00 00 00", "9000", 0},
        {"94 ED 00 05 0F 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E", "6700", 0},
    };
    for (const Case& c : cases) {
        Answer a = h->plain(hex(c.apdu));
        EXPECT_EQ(sw(a), c.status) << c.apdu;
        EXPECT_EQ(static_cast<int>(a.data.size()) - 2, c.data_length) << c.apdu;
    }
    EXPECT_EQ(hex(body(h->plain(hex("00 CA 01 92 12")))), "06" "1010" "0101" "02000000" "0300000000000000" "00");
    EXPECT_EQ(hex(body(h->plain(hex("00 CA 01 11 08")))), hex(ascii("ZV260001")));
}

TEST_F(AppletTest, GuardedCommandsAnswerNoAuthUntilThePinIsVerified) {
    Bytes block(128, 0x01);
    const Bytes guarded[] = {
        with(hex("90 2A 01 00 80"), block),
        with(hex("90 2E 01 00 80"), block),
        with(hex("00 DA 01 92 12"), Bytes(18, 0)),
        hex("90 0C 05 00 00"),
        with(hex("90 24 01 01 08"), ascii("99999999")),
        with(hex("04 DC 01 0C 15"), Bytes(21, 0)),
    };
    auto attempt = [&](const Bytes& apdu) { return Applet::is_protected(apdu) ? h->protect(apdu) : h->plain(apdu); };
    for (const Bytes& apdu : guarded) {
        Answer a = attempt(apdu);
        EXPECT_EQ(a.code, 210) << hex(apdu);
        EXPECT_EQ(a.text(), "NO AUTH") << hex(apdu);
    }
    login();
    EXPECT_EQ(sw(attempt(guarded[0])), "9000");
    EXPECT_EQ(sw(attempt(guarded[3])), "9000");  // objects of slot 2 may go now
    EXPECT_EQ(sw(h->plain(hex("90 DE 00 00 00"))), "9000");
    for (const Bytes& apdu : guarded) EXPECT_EQ(attempt(apdu).text(), "NO AUTH") << hex(apdu);
}

TEST_F(AppletTest, VerifyCountsDownThreeTriesThenBlocks) {
    Bytes wrong = with(hex("00 20 00 01 08"), ascii("00000000"));
    Bytes right = with(hex("00 20 00 01 08"), profile_.pins[0]);
    EXPECT_EQ(sw(h->protect(wrong)), "63C2");
    EXPECT_EQ(sw(h->protect(right)), "9000");  // a right PIN restores the count
    EXPECT_EQ(sw(h->protect(wrong)), "63C2");
    EXPECT_EQ(sw(h->protect(wrong)), "63C1");
    EXPECT_EQ(sw(h->protect(wrong)), "63C0");
    EXPECT_EQ(sw(h->protect(right)), "6983");
    EXPECT_EQ(sw(h->plain(hex("00 20 00 01"))), "6983");
    EXPECT_EQ(sw(h->protect(with(hex("00 20 00 01 07"), ascii("1111111")))), "6700");

    // The PIN file chooses whose PIN is checked; user 1 is not blocked.
    EXPECT_EQ(sw(h->plain(hex("00 A4 00 00 02 F5 40"))), "9000");
    EXPECT_EQ(sw(h->protect(with(hex("00 20 00 01 08"), profile_.pins[1]))), "9000");
}

TEST_F(AppletTest, SignAndDecryptAreTheRawRsaOfTheSlotKey) {
    login();
    // Slot 2 (1024 bits): P1 = 01, P2 = 00, Lc = 80.
    Bytes m(128);
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(i + 1);
    m[0] = 0x00;  // below every modulus
    Answer sig = h->protect(with(hex("90 2A 01 00 80"), m));
    ASSERT_EQ(sw(sig), "9000");
    EXPECT_EQ(rsa_public_raw(state() / "slot02.pub.pem", body(sig)), m);

    Bytes c = rsa_public_raw(state() / "slot02.pub.pem", m);
    Answer plain = h->protect(with(hex("90 2E 01 00 80"), c));
    ASSERT_EQ(sw(plain), "9000");
    EXPECT_EQ(body(plain), m);

    // Slot 1 (2048 bits): P1 = 10, the first byte in P2, Lc = FF. The 256-byte answer is
    // longer than the chaining limit of 200: 61 00, then C0 for 200 bytes, F0 for the rest.
    Bytes big(256, 0x5A);
    big[0] = 0x00;
    Answer first = h->protect(with(Bytes{0x90, 0x2A, 0x10, big[0], 0xFF}, Bytes(big.begin() + 1, big.end())));
    EXPECT_EQ(hex(first.data), "6100");
    Answer part1 = h->protect_again(hex("00 C0 00 00 00"));
    ASSERT_EQ(part1.data.size(), 202u);
    EXPECT_EQ(sw(part1), "6138");
    Answer part2 = h->protect_again(hex("00 F0 00 00 38"));
    ASSERT_EQ(part2.data.size(), 58u);
    EXPECT_EQ(sw(part2), "9000");
    Bytes signature = body(part1);
    signature.insert(signature.end(), part2.data.begin(), part2.data.end() - 2);
    EXPECT_EQ(rsa_public_raw(state() / "slot01.pub.pem", signature), big);

    // A block of the other size, an empty slot, and a block above the modulus.
    EXPECT_EQ(sw(h->protect(with(hex("90 2A 00 00 80"), m))), "6700");
    EXPECT_EQ(sw(h->protect(with(hex("90 2A 06 00 80"), m))), "6A82");
    EXPECT_EQ(sw(h->protect(with(hex("90 2A 01 00 80"), Bytes(128, 0xFF)))), "6A80");
    EXPECT_EQ(sw(h->protect(with(hex("90 2A 21 00 80"), m))), "6A86");
}

TEST_F(AppletTest, ChainedAnswersWantGetResponseThenF0WithTheAnnouncedLength) {
    login();
    Bytes big(256, 0x33);
    big[0] = 0;
    Bytes apdu = with(Bytes{0x90, 0x2E, 0x12, 0x00, 0xFF}, Bytes(big.begin() + 1, big.end()));  // slot 3
    Bytes c = rsa_public_raw(state() / "slot03.pub.pem", big);
    apdu = with(Bytes{0x90, 0x2E, 0x12, c[0], 0xFF}, Bytes(c.begin() + 1, c.end()));
    EXPECT_EQ(hex(h->protect(apdu).data), "6100");
    EXPECT_EQ(sw(h->protect_again(hex("00 C0 00 00 10"))), "6C00");  // wrong Le: told the right one
    EXPECT_EQ(sw(h->protect_again(hex("00 F0 00 00 00"))), "6985");  // F0 before C0 ends the chain
    EXPECT_EQ(hex(h->protect(apdu).data), "6100");
    EXPECT_EQ(sw(h->protect_again(hex("00 C0 00 00 00"))), "6138");
    EXPECT_EQ(sw(h->protect_again(hex("00 C0 00 00 38"))), "6985");  // the second part is F0's

    // Answers within the limit come whole; a limit of 0 never chains.
    Profile p = test_profile();
    p.chaining_limit = 0;
    token_.reset();
    start(p);
    h = host();
    login();
    Answer whole = h->protect(apdu);
    EXPECT_EQ(sw(whole), "9000");
    EXPECT_EQ(body(whole), big);
}

TEST_F(AppletTest, CertificatesReadInBlocksEqualTheExportedOnes) {
    for (int slot : {1, 5, 9}) {
        Answer length = h->plain(Bytes{0x00, 0xCA, 0x01, static_cast<std::uint8_t>(0x50 + slot), 0x02});
        ASSERT_EQ(sw(length), "9000");
        std::size_t n = static_cast<std::size_t>(length.data[0] << 8 | length.data[1]);
        char name[32];
        std::snprintf(name, sizeof name, "slot%02d.cert.der", slot);
        Bytes expected = file_bytes(state() / name);
        ASSERT_EQ(n, expected.size());
        int object = 32 * ((slot - 1) / 4) + 4 * ((slot - 1) % 4) + 3;
        Bytes cert;
        std::size_t offset = 0;
        std::uint8_t p1 = static_cast<std::uint8_t>(0x80 + object), p2 = 0;
        while (offset < n) {
            std::uint8_t le = static_cast<std::uint8_t>(std::min<std::size_t>(200, n - offset));
            Answer block = h->plain(Bytes{0x00, 0xB0, p1, p2, le});
            ASSERT_EQ(sw(block), "9000");
            ASSERT_EQ(block.data.size(), le + 2u);
            cert.insert(cert.end(), block.data.begin(), block.data.end() - 2);
            offset += le;
            p1 = static_cast<std::uint8_t>(offset >> 8);
            p2 = static_cast<std::uint8_t>(offset & 0xFF);
        }
        EXPECT_EQ(cert, expected) << "slot " << slot;
        // Past the end: the object's end, or the offset refused.
        Answer tail = h->plain(Bytes{0x00, 0xB0, static_cast<std::uint8_t>((n - 10) >> 8), static_cast<std::uint8_t>((n - 10) & 0xFF), 0xC8});
        EXPECT_EQ(tail.data.size(), 12u);
        EXPECT_EQ(sw(h->plain(Bytes{0x00, 0xB0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xFF), 0x10})), "6B00");
    }
}

TEST_F(AppletTest, HolderRecordsAndDeviceAuthentication) {
    Answer company = h->protect(hex("00 B2 01 0C 15"));
    ASSERT_EQ(sw(company), "9000");
    EXPECT_EQ(body(company), profile_.holder_records[0]);
    EXPECT_EQ(body(h->protect(hex("00 B2 01 1C 15"))), profile_.holder_records[2]);  // user 1
    EXPECT_EQ(sw(h->protect(hex("00 B2 01 2C 15"))), "6A82");  // short file 5
    EXPECT_EQ(sw(h->protect(hex("00 B2 02 0C 15"))), "6A83");  // record 2
    EXPECT_EQ(sw(h->plain(hex("00 B2 01 0C 14"))), "6700");   // plain, but the wrong length

    login();
    Bytes record = make_holder_record("1112223334445");
    EXPECT_EQ(sw(h->protect(with(hex("04 DC 01 14 15"), record))), "9000");
    EXPECT_EQ(body(h->protect(hex("00 B2 01 14 15"))), record);

    Bytes challenge = hex("000102030405060708090A0B0C0D0E0F");
    Answer auth = h->plain(with(hex("94 ED 00 05 10"), challenge));
    ASSERT_EQ(sw(auth), "9000");
    EXPECT_EQ(body(auth), host_seed_ecb(profile_.device_key, challenge));
}

TEST_F(AppletTest, WritesPersistAcrossARestart) {
    login();
    Bytes owner = hex("01 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 5A");
    EXPECT_EQ(sw(h->plain(with(hex("00 DA 01 92 12"), owner))), "9000");
    for (int id : {5, 6, 7, 8}) EXPECT_EQ(sw(h->plain(Bytes{0x90, 0x0C, static_cast<std::uint8_t>(id), 0, 0})), "9000");
    EXPECT_EQ(sw(h->plain(hex("90 0C 07 00 00"))), "6A82");  // gone already
    EXPECT_EQ(sw(h->plain(with(hex("90 24 01 01 08"), ascii("87654321")))), "9000");
    EXPECT_EQ(sw(h->protect(with(hex("00 20 00 01 08"), ascii("11111111")))), "63C2");  // the old PIN

    h.reset();
    restart();
    h = host();
    EXPECT_EQ(body(h->plain(hex("00 CA 01 92 12"))), owner);
    EXPECT_EQ(hex(body(h->plain(hex("00 CA 01 52 02")))), "0000");  // slot 2: no certificate now
    EXPECT_EQ(sw(h->plain(hex("00 CA 01 42 14"))), "6A82");
    EXPECT_EQ(sw(h->protect(with(hex("00 20 00 01 08"), ascii("00000000")))), "63C1");  // the count went on
    EXPECT_EQ(sw(h->protect(with(hex("00 20 00 01 08"), ascii("87654321")))), "9000");
    EXPECT_EQ(sw(h->protect(with(hex("90 2A 01 00 80"), Bytes(128, 0)))), "6A82");  // its key is deleted
    EXPECT_FALSE(std::filesystem::exists(state() / "state.json.tmp"));
    // The PINs and the private keys are their owner's only, whatever the umask.
    namespace fs = std::filesystem;
    for (const fs::path& f : {state() / "state.json", state() / "slot03-2048.key.pem"})
        EXPECT_EQ(fs::status(f).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << f;
}

TEST_F(AppletTest, KeysAndCertificatesAreReusedAndExported) {
    Bytes cert = file_bytes(state() / "slot03.cert.der");
    Bytes key = file_bytes(state() / "slot03-2048.key.pem");
    for (const char* f : {"slot03.cert.pem", "slot03.pub.pem", "slot03.pub.der"})
        EXPECT_TRUE(std::filesystem::exists(state() / f)) << f;
    h.reset();
    restart();
    EXPECT_EQ(file_bytes(state() / "slot03.cert.der"), cert);
    EXPECT_EQ(file_bytes(state() / "slot03-2048.key.pem"), key);
}

}  // namespace
}  // namespace zolav::vtoken::test
