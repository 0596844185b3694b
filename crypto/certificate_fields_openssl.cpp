// The fields of a certificate that the objects carry, read with OpenSSL.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "host_crypto.h"

namespace zolav::crypto {
namespace {

// Given a null output pointer, the i2d functions allocate the buffer themselves, so it is copied
// and then freed here. A failed encoding gives empty Bytes.
template <typename T, typename Encode>
Bytes Der(const T* value, Encode encode) {
    unsigned char* out = nullptr;
    const int n = encode(value, &out);
    if (n <= 0) return {};
    Bytes der(out, out + n);
    OPENSSL_free(out);
    return der;
}

// With value null, OpenSSL allocates the BIGNUM and this function must free it. The bytes come
// most significant first without leading zeros.
Bytes Number(const EVP_PKEY* key, const char* name) {
    BIGNUM* value = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &value) != 1) return {};
    Bytes out(static_cast<std::size_t>(BN_num_bytes(value)));
    BN_bn2bin(value, out.data());
    BN_free(value);
    return out;
}

}  // namespace

std::optional<CertificateFields> ReadCertificate(const Bytes& der) {
    const unsigned char* p = der.data();
    // d2i_X509 advances the pointer it is given, so it gets the copy p.
    std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    if (!x) return std::nullopt;
    // This key is a reference of its own and needs freeing, while the names, serial and key info
    // read below still belong to x.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(X509_get_pubkey(x.get()), EVP_PKEY_free);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return std::nullopt;
    CertificateFields f;
    f.subject = Der(X509_get_subject_name(x.get()), i2d_X509_NAME);
    f.issuer = Der(X509_get_issuer_name(x.get()), i2d_X509_NAME);
    f.serial = Der(X509_get0_serialNumber(x.get()), i2d_ASN1_INTEGER);
    f.publicKeyInfo = Der(X509_get_X509_PUBKEY(x.get()), i2d_X509_PUBKEY);
    f.modulus = Number(key.get(), OSSL_PKEY_PARAM_RSA_N);
    f.exponent = Number(key.get(), OSSL_PKEY_PARAM_RSA_E);
    f.bits = static_cast<std::size_t>(EVP_PKEY_get_bits(key.get()));
    // Only a missing modulus or exponent fails the read; the other fields may be empty.
    if (f.modulus.empty() || f.exponent.empty()) return std::nullopt;
    return f;
}

}  // namespace zolav::crypto
