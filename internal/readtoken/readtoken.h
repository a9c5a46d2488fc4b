// Verification of signed, expiring read tokens.
//
// A token is base64url(expiry decimal) "." base64url(Ed25519 signature over
// key "." canonical-expiry), both without padding. Verify is a pure check and
// keeps no state; any number of threads may call it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace pelorin::readtoken {

// "readtoken: invalid token": wrapped by every refusal of a token.
const base::Error& ErrInvalidToken();

// No error when `token` is valid for `key` now under the issuer's public key
// (43 characters of base64url). A bad public key gives "readtoken: bad key
// encoding: %w" or "readtoken: key wrong length %d (want %d)", which do not
// wrap ErrInvalidToken(); every other refusal wraps it.
base::Error Verify(std::string_view public_key, std::string_view key, std::string_view token);

// Verify with the current time given in whole Unix seconds.
base::Error verifyAt(std::string_view public_key, std::string_view key, std::string_view token,
                     std::int64_t now_unix);

// Decodes base64url-without-padding text that must yield `want` bytes.
base::Result<std::string> decodeKey(std::string_view text, std::size_t want);

// The signed text: key "." canonical decimal expiry.
std::string payload(std::string_view key, std::int64_t expiry);

}  // namespace pelorin::readtoken
