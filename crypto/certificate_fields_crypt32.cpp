// The fields of a certificate that the objects carry, read with crypt32.

#include <windows.h>
// windows.h first: wincrypt.h needs its types.
#include <wincrypt.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "host_crypto.h"

namespace zolav::crypto {
namespace {

Bytes Blob(const CRYPT_DATA_BLOB& blob) { return Bytes(blob.pbData, blob.pbData + blob.cbData); }

// DER of a tag and its content.
Bytes Tagged(std::uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    const std::size_t n = content.size();
    // DER length: one byte below 0x80, otherwise 0x81 or 0x82 and then one or two length bytes. A
    // content of 300 bytes gets 82 01 2C. The two-byte form reaches 65535.
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// Drops leading zero bytes; a value of nothing but zeros becomes empty.
Bytes StripZeros(Bytes value) {
    const auto first = std::find_if(value.begin(), value.end(), [](std::uint8_t b) { return b != 0; });
    value.erase(value.begin(), first);
    return value;
}

}  // namespace

std::optional<CertificateFields> ReadCertificate(const Bytes& der) {
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (cert == nullptr) return std::nullopt;
    const CERT_INFO& info = *cert->pCertInfo;
    CertificateFields f;
    f.subject = Blob(info.Subject);
    f.issuer = Blob(info.Issuer);
    // crypt32 keeps the serial number's bytes least significant first.
    Bytes serial(info.SerialNumber.pbData, info.SerialNumber.pbData + info.SerialNumber.cbData);
    std::reverse(serial.begin(), serial.end());
    // 0x02 is the INTEGER tag. The serial does not go through StripZeros, as a leading zero in an
    // INTEGER keeps a positive number from reading as negative.
    f.serial = Tagged(0x02, serial);

    DWORD size = 0;
    CERT_PUBLIC_KEY_INFO& spki = const_cast<CERT_PUBLIC_KEY_INFO&>(info.SubjectPublicKeyInfo);
    // The first call only asks for the size, the second encodes and may report fewer bytes, hence
    // the final resize. A failure leaves publicKeyInfo empty but does not fail the whole read.
    if (CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, &spki, nullptr, &size)) {
        f.publicKeyInfo.resize(size);
        if (!CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, &spki, f.publicKeyInfo.data(), &size))
            f.publicKeyInfo.clear();
        else
            f.publicKeyInfo.resize(size);
    }
    // The RSA key as a CryptoAPI blob: header, RSAPUBKEY, the modulus least
    // significant byte first.
    BYTE* blob = nullptr;
    DWORD blobSize = 0;
    // spki points into the certificate context, so the decoding has to come before the context is
    // freed. The blob is an allocation of its own and outlives it until LocalFree.
    const bool rsa = std::string(spki.Algorithm.pszObjId) == szOID_RSA_RSA &&
                     CryptDecodeObjectEx(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, spki.PublicKey.pbData,
                                         spki.PublicKey.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &blob, &blobSize);
    CertFreeCertificateContext(cert);
    if (!rsa) return std::nullopt;
    const std::size_t header = sizeof(BLOBHEADER) + sizeof(RSAPUBKEY);
    std::optional<CertificateFields> out;
    // Sizes are checked before each read: first the fixed header, then the modulus length it
    // announces. For 2048 bits that is 256 bytes after the header.
    if (blobSize >= header) {
        RSAPUBKEY key;
        std::memcpy(&key, blob + sizeof(BLOBHEADER), sizeof key);
        const std::size_t modulusBytes = key.bitlen / 8;
        if (blobSize >= header + modulusBytes) {
            f.modulus.assign(blob + header, blob + header + modulusBytes);
            std::reverse(f.modulus.begin(), f.modulus.end());
            f.modulus = StripZeros(f.modulus);
            // The exponent is split most significant byte first: 65537 gives 00 01 00 01, stripped
            // to 01 00 01.
            f.exponent = StripZeros({static_cast<std::uint8_t>(key.pubexp >> 24), static_cast<std::uint8_t>(key.pubexp >> 16),
                                     static_cast<std::uint8_t>(key.pubexp >> 8), static_cast<std::uint8_t>(key.pubexp)});
            f.bits = key.bitlen;
            // The result is set only here, so a blob that is too short ends in nullopt.
            out = f;
        }
    }
    LocalFree(blob);
    return out;
}

}  // namespace zolav::crypto
