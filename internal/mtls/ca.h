// TLS material of the node: the server key pair and the pool of CAs that
// store clients' certificates must chain to.
//
// Values are immutable once built and may be shared by any number of threads.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "internal/base/error.h"

namespace pelorin::mtls {

using X509Ptr = std::shared_ptr<X509>;
using PKeyPtr = std::shared_ptr<EVP_PKEY>;

// A certificate chain, leaf first, and the private key of the leaf.
struct KeyPair {
  std::vector<X509Ptr> chain;
  PKeyPtr key;
};

struct CAPool {
  std::vector<X509Ptr> certs;
};

// Parses every CERTIFICATE block of `cert_pem` (in order, leaf first) and
// the first private key of `key_pem` (PKCS #1 "RSA PRIVATE KEY", PKCS #8
// "PRIVATE KEY", SEC 1 "EC PRIVATE KEY"), and checks that the key belongs to
// the leaf. Errors read like "tls: failed to find any PEM data in
// certificate input" or "tls: private key does not match public key".
base::Result<KeyPair> LoadKeyPair(std::string_view cert_pem, std::string_view key_pem);

// Every certificate found in `ca_pem`; blocks that are not certificates or
// do not parse are skipped. Never fails; may be empty.
CAPool LoadCAPool(std::string_view ca_pem);

}  // namespace pelorin::mtls
