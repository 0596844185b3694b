// A process of its own on the token, for the bio tests of several processes:
//   api_worker cert HOLDER INDEX DER N   reads that certificate N times, each one byte for byte DER
//   api_worker sign HOLDER N             signs N blocks with the holder's first key, each one verified
// It opens the token, says "ready" and waits for a line; then it runs, says
// "done", waits for a line again and closes, so that no process's opening or
// closing logs another out in the middle. Exit 0 when every round was right.

#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "signing.h"
#include "zolav/ZOLAV_api.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void Say(const char* word) {
    std::printf("%s\n", word);
    std::fflush(stdout);
}

void AwaitLine() {
    std::string line;
    std::getline(std::cin, line);
}

int ReadCertificates(std::int32_t holder, std::int32_t index, const char* der, int rounds) {
    std::ifstream file(der, std::ios::binary);
    const Bytes expected{std::istreambuf_iterator<char>(file), {}};
    int wrong = 0;
    Bytes out(2048);
    for (int i = 0; i < rounds; ++i) {
        std::int32_t length = 0;
        if (bioGetCertificate(0, holder, index, out.data(), &length) != 0 ||
            Bytes(out.begin(), out.begin() + length) != expected)
            ++wrong;
    }
    return wrong;
}

int Sign(std::int32_t holder, int rounds) {
    std::uint8_t pin[8] = {'1', '1', '1', '1', '1', '1', '1', '1'};
    if (bioLoginSC(0, pin) != 0) return rounds;
    Bytes der(2048);
    std::int32_t length = 0;
    if (bioGetCertificate(0, holder, 1, der.data(), &length) != 0) return rounds;
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, length);
    if (cert == nullptr) return rounds;
    EVP_PKEY* key = X509_get_pubkey(cert);
    int wrong = 0;
    for (int i = 0; i < rounds; ++i) {
        const std::string message = "round " + std::to_string(i);
        Bytes block = zolav::testing::Sha256SignatureBlock(message);
        Bytes signature(256);
        if (bioGetSign(0, holder, 1, signature.data(), block.data(), 256) != 0 ||
            !zolav::testing::VerifiesSha256(key, message, signature))
            ++wrong;
    }
    EVP_PKEY_free(key);
    X509_free(cert);
    return wrong;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string mode = argv[1];
    std::int32_t session = 0;
    if (bioOpenin(&session) != 0) return 4;
    bioSetUserID(0);
    Say("ready");
    AwaitLine();
    int wrong = 0;
    if (mode == "cert" && argc == 6)
        wrong = ReadCertificates(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], std::atoi(argv[5]));
    else if (mode == "sign" && argc == 4)
        wrong = Sign(std::atoi(argv[2]), std::atoi(argv[3]));
    else
        return 2;
    std::printf("done %d\n", wrong);
    std::fflush(stdout);
    AwaitLine();
    bioCloseOut();
    return wrong == 0 ? 0 : 1;
}
