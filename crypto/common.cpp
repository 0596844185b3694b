// The parts of the host crypto that need no library: PKCS#1 v1.5 blocks, PEM
// and names.

#include "host_crypto.h"
#include "rsa_padding.h"

#include <algorithm>

namespace zolav::crypto {
namespace {

// Wraps hashing, PKCS#1 v1.5 blocks, certificate PEM and RFC 4514 names in calls that keep no
// state between them. Signing runs from a digest name and hash through DigestInfoPrefix and
// DigestInfo to SignaturePadding; checking runs from Certificate::Verify through Digest to
// VerifyHash. DigestLength and DigestInfoPrefix must recognise the same names, because callers
// read 0 or an empty prefix as an unknown digest.
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::size_t DigestLength(const std::string& name) {
    if (name == "sha1") return 20;
    if (name == "sha256") return 32;
    if (name == "sha384") return 48;
    if (name == "sha512") return 64;
    return 0;
}

// Hasher reports nothing from its constructor or Update, so the result of Finish is the one place
// where a failed step or unknown name shows.
std::optional<Bytes> Digest(const std::string& name, const Bytes& data) {
    Hasher hasher(name);
    hasher.Update(data.data(), data.size());
    return hasher.Finish();
}

bool Certificate::Verify(const std::string& digest, const Bytes& data, const Bytes& signature) const {
    const std::optional<Bytes> hash = Digest(digest, data);
    // The test of hash comes first so that a failed digest ends as false and is never
    // dereferenced.
    return hash && VerifyHash(digest, *hash, signature);
}

// DER of the DigestInfo prefix that a PKCS#1 v1.5 signature carries before the hash.
Bytes DigestInfoPrefix(const std::string& name) {
    if (name == "sha1") return {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    if (name == "sha256")
        return {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    if (name == "sha384")
        return {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
    if (name == "sha512")
        return {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
    return {};
}

std::optional<Bytes> SignatureBlock(const std::string& digest, const Bytes& hash, std::size_t keyBytes) {
    // DigestInfo would put nothing before the hash for an unknown name, and the bare hash would
    // then be padded as if valid, so the name is refused here.
    if (DigestInfoPrefix(digest).empty()) return std::nullopt;
    return SignaturePadding(DigestInfo(digest, hash), keyBytes);
}

std::optional<Bytes> StripEncryptionPadding(const Bytes& block) {
    // 00 02, at least eight non-zero padding bytes, 00, the message.
    if (block.size() < 11 || block[0] != 0x00 || block[1] != 0x02) return std::nullopt;
    std::size_t i = 2;
    while (i < block.size() && block[i] != 0x00) ++i;
    // i stands on the first zero after the type bytes, so i - 2 is the padding length: a zero at
    // index 10 gives eight bytes and passes, one at index 9 is refused.
    if (i == block.size() || i - 2 < 8) return std::nullopt;
    // A zero in the block's last byte gives an empty message, which is still a success.
    return Bytes(block.begin() + static_cast<long>(i + 1), block.end());
}

std::string PemOf(const Bytes& der) {
    std::string body;
    for (std::size_t i = 0; i < der.size(); i += 3) {
        // Bytes past the end count as zero here and become '=' below: the single byte 0x4D gives n
        // = 0x4D0000 and the text "TQ==".
        const unsigned n = (der[i] << 16) | (i + 1 < der.size() ? der[i + 1] << 8 : 0) | (i + 2 < der.size() ? der[i + 2] : 0);
        body += kBase64[(n >> 18) & 63];
        body += kBase64[(n >> 12) & 63];
        body += i + 1 < der.size() ? kBase64[(n >> 6) & 63] : '=';
        body += i + 2 < der.size() ? kBase64[n & 63] : '=';
    }
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    for (std::size_t i = 0; i < body.size(); i += 64) pem += body.substr(i, 64) + "\n";
    return pem + "-----END CERTIFICATE-----\n";
}

namespace {

std::string EscapeValue(const std::string& value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        const bool special = c == '"' || c == '+' || c == ',' || c == ';' || c == '<' || c == '>' || c == '\\' ||
                             (i == 0 && (c == ' ' || c == '#')) || (i + 1 == value.size() && c == ' ');
        if (c == '\0') {
            out += "\\00";
            continue;
        }
        if (special) out += '\\';
        out += c;
    }
    return out;
}

std::string AttributeType(const std::string& oid) {
    static const std::pair<const char*, const char*> kNames[] = {
        {"2.5.4.3", "CN"}, {"2.5.4.7", "L"},  {"2.5.4.8", "ST"},  {"2.5.4.10", "O"},
        {"2.5.4.11", "OU"}, {"2.5.4.6", "C"}, {"2.5.4.9", "STREET"},
        {"0.9.2342.19200300.100.1.25", "DC"}, {"0.9.2342.19200300.100.1.1", "UID"},
    };
    for (const auto& [dotted, name] : kNames)
        if (oid == dotted) return name;
    // An OID outside the table is returned in its dotted form.
    return oid;
}

}  // namespace

std::string Rfc4514(const std::vector<std::vector<NameAttribute>>& rdns) {
    std::string out;
    // Walks the RDNs backwards: C=DE followed by CN=host is written "CN=host,C=DE". Attributes
    // inside one RDN keep their order.
    for (auto rdn = rdns.rbegin(); rdn != rdns.rend(); ++rdn) {
        if (!out.empty()) out += ',';
        for (std::size_t i = 0; i < rdn->size(); ++i)
            out += (i ? "+" : "") + AttributeType((*rdn)[i].first) + "=" + EscapeValue((*rdn)[i].second);
    }
    return out;
}

std::optional<Bytes> RandomBytes(std::size_t n) {
    // With n of 0 the loop does not run and the result is an empty success, which lets PssEncode
    // ask for a salt of length 0.
    Bytes out(n);
    // The generators take an int or a ULONG: a larger request is drawn in parts.
    for (std::size_t done = 0; done < n;) {
        const std::size_t part = std::min(n - done, kLargestRandomPart);
        if (!FillRandomPart(out.data() + done, part)) return std::nullopt;
        done += part;
    }
    return out;
}

}  // namespace zolav::crypto
