#include "internal/readtoken/readtoken.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <ctime>
#include <memory>

namespace pelorin::readtoken {
namespace {

constexpr std::size_t kPublicKeySize = 32;
constexpr std::size_t kSignatureSize = 64;

// The 6-bit value of a base64url character, or -1 outside the alphabet.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

base::Error illegalAt(std::size_t pos) {
  return base::Error::New("illegal base64 data at input byte " + std::to_string(pos));
}

// Base64url without padding. CR and LF are skipped wherever they stand; "="
// is refused like any other byte outside the alphabet; the unused low bits
// of a short final group are not checked. A final group of one character
// cannot carry a whole byte and is refused at that character's position.
// Positions are zero-based offsets into `text`, skipped bytes included.
base::Result<std::string> decodeBase64URL(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t group = 0;
  int in_group = 0;
  std::size_t group_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    const int v = sextet(c);
    if (v < 0) return {{}, illegalAt(i)};
    if (in_group == 0) group_start = i;
    group = (group << 6) | static_cast<std::uint32_t>(v);
    if (++in_group == 4) {
      out += static_cast<char>((group >> 16) & 0xFF);
      out += static_cast<char>((group >> 8) & 0xFF);
      out += static_cast<char>(group & 0xFF);
      group = 0;
      in_group = 0;
    }
  }
  switch (in_group) {
    case 1:
      return {{}, illegalAt(group_start)};
    case 2:  // 12 bits: one byte, 4 bits unused
      out += static_cast<char>((group >> 4) & 0xFF);
      break;
    case 3:  // 18 bits: two bytes, 2 bits unused
      out += static_cast<char>((group >> 10) & 0xFF);
      out += static_cast<char>((group >> 2) & 0xFF);
      break;
    default:
      break;
  }
  return {std::move(out), {}};
}

// A signed 64-bit decimal: an optional single "+" or "-", then one or more
// ASCII digits and nothing else. Leading zeros are fine; overflow is not.
bool parseInt64(std::string_view s, std::int64_t& out) {
  std::size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    const auto d = static_cast<std::uint64_t>(s[i] - '0');
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  // Conversion of an out-of-range unsigned value is modular, so 2^63 with a
  // minus sign lands exactly on the smallest int64.
  out = static_cast<std::int64_t>(negative ? 0 - v : v);
  return true;
}

// Pure Ed25519 (no pre-hash, no context). A key that OpenSSL will not take,
// or that is not a point on the curve, simply fails to verify.
bool verifyEd25519(const std::string& public_key, std::string_view message, const std::string& signature) {
  if (signature.size() != kSignatureSize) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size()),
      &EVP_PKEY_free);
  if (!pkey) {
    ERR_clear_error();
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  const int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                  signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size());
  if (rc != 1) {
    ERR_clear_error();
    return false;
  }
  return true;
}

base::Error invalid(const char* why) {
  return base::Error::Wrap(ErrInvalidToken(), ErrInvalidToken().text() + why);
}

}  // namespace

const base::Error& ErrInvalidToken() {
  static const base::Error kErr = base::Error::New("readtoken: invalid token");
  return kErr;
}

base::Result<std::string> decodeKey(std::string_view text, std::size_t want) {
  auto [bytes, err] = decodeBase64URL(text);
  if (err) return {{}, base::Error::Wrap(err, "readtoken: bad key encoding: " + err.text())};
  if (bytes.size() != want) {
    return {{},
            base::Error::New("readtoken: key wrong length " + std::to_string(bytes.size()) + " (want " +
                             std::to_string(want) + ")")};
  }
  return {std::move(bytes), {}};
}

std::string payload(std::string_view key, std::int64_t expiry) {
  std::string out(key);
  out += '.';
  out += std::to_string(expiry);
  return out;
}

base::Error verifyAt(std::string_view public_key, std::string_view key, std::string_view token,
                     std::int64_t now_unix) {
  auto [pub, key_err] = decodeKey(public_key, kPublicKeySize);
  if (key_err) return key_err;

  const std::size_t dot = token.find('.');
  if (dot == std::string_view::npos) return invalid(": malformed");

  auto [exp_text, exp_err] = decodeBase64URL(token.substr(0, dot));
  if (exp_err) return invalid(": bad exp");
  std::int64_t expiry = 0;
  if (!parseInt64(exp_text, expiry)) return invalid(": bad exp");

  auto [sig, sig_err] = decodeBase64URL(token.substr(dot + 1));
  if (sig_err) return invalid(": bad sig");

  if (!verifyEd25519(pub, payload(key, expiry), sig)) return invalid(": signature");

  if (expiry < now_unix) return invalid(": expired");
  return {};
}

base::Error Verify(std::string_view public_key, std::string_view key, std::string_view token) {
  return verifyAt(public_key, key, token, static_cast<std::int64_t>(std::time(nullptr)));
}

}  // namespace pelorin::readtoken
