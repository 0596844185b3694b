// The host crypto under the names the tool's commands use.
#pragma once

#include "host_crypto.h"

namespace zolav::cli {

using crypto::Bytes;
using crypto::Certificate;
using crypto::Digest;
using crypto::Hasher;
using crypto::KnownDigest;
using crypto::ParseCertificate;
using crypto::RandomBytes;
using crypto::SignatureBlock;
using crypto::StripEncryptionPadding;

}  // namespace zolav::cli
