// The issuing party's side of read tokens, for operators and tests: loads
// the issuer's Ed25519 private key from PEM, gives the public-key text a node
// reads from its PELORIN_STORE_READ_PUB file, and mints tokens that the
// node's readtoken::Verify accepts. Run() is the whole pelorin-token command.
//
// Thread-safety: an IssuerKey is immutable after Load and may be shared.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

struct evp_pkey_st;

namespace pelorin::tokenissue {

// Base64url without padding (the alphabet A-Z a-z 0-9 - _).
std::string EncodeBase64URL(std::string_view bytes);

class IssuerKey {
 public:
  IssuerKey() = default;

  // Reads an Ed25519 private key in PEM (PKCS #8, as `openssl genpkey
  // -algorithm ed25519` writes it). Fails when the file cannot be opened,
  // holds no unencrypted private key, or the key is of another kind; an
  // encrypted key is refused without asking for a pass phrase.
  static base::Result<IssuerKey> Load(const std::string& path);

  // The 32-byte public key as 43 characters of base64url.
  base::Result<std::string> PublicText() const;

  // The token for `key` valid up to and including second `expiry`:
  // base64url(canonical expiry) "." base64url(Ed25519 over key "." expiry).
  base::Result<std::string> Mint(std::string_view key, std::int64_t expiry) const;

 private:
  std::shared_ptr<evp_pkey_st> pkey_;
};

// Runs `pelorin-token` with the arguments after the program name, writing
// results to `out` and messages to `err`. Returns the exit status: 0 on
// success, 2 on a usage error, 1 on any other failure. `now_unix` is the
// current time in whole seconds, the base of --ttl.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, std::int64_t now_unix);

}  // namespace pelorin::tokenissue
