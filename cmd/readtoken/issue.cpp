/*
 * Implements the pelorin-token command. Run parses the arguments, loads the issuer key with
 * IssuerKey::Load, and then either prints the base64url public key or mints a token. Mint signs
 * the text from readtoken::payload for the object key and expiry with Ed25519, and returns the
 * base64url expiry digits, ".", and the base64url signature. Usage errors exit 2 through usage(),
 * load, sign and output failures exit 1 through fail(), and success exits 0.
 */
#include "cmd/readtoken/issue.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <optional>
#include <ostream>

#include "internal/readtoken/readtoken.h"

namespace pelorin::tokenissue {
namespace {

constexpr const char* kPrefix = "pelorin-token: ";
constexpr std::size_t kPublicKeySize = 32;
constexpr std::size_t kSignatureSize = 64;

constexpr const char* kUsage =
    "usage: pelorin-token pubkey ISSUER_KEY.pem\n"
    "       pelorin-token mint ISSUER_KEY.pem OBJECT_KEY (--exp UNIX_SECONDS | --ttl SECONDS)\n";

// The first queued OpenSSL error as text, or `fallback` when there is none;
// the queue is left empty.
std::string opensslError(const char* fallback) {
  // ERR_get_error pops the oldest queued error, and the clear drops any that remain.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Declines every pass-phrase request, so an encrypted key fails instead of
// prompting on the terminal.
int noPassphrase(char*, int, int, void*) { return 0; }

// A whole signed 64-bit decimal: an optional "-", then digits only.
std::optional<std::int64_t> parseSeconds(std::string_view s) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Rejects empty text, trailing characters and values outside int64. "+5" also fails, since
  // from_chars takes no plus sign.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

int usage(std::ostream& err, const std::string& why) {
  err << kPrefix << why << "\n" << kUsage;
  return 2;
}

int fail(std::ostream& err, const base::Error& e) {
  err << e.text() << "\n";
  return 1;
}

}  // namespace

// Shifts each byte into a bit buffer and emits 6 bits at a time, so only the low bits of group
// matter once it overflows. 32 bytes are 256 bits: 42 full characters plus 4 leftover bits, 43 in
// all, which matches the reserve of (128+2)/3.
std::string EncodeBase64URL(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t group = 0;
  int bits = 0;
  for (const char c : bytes) {
    group = (group << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(group >> bits) & 63];
    }
  }
  // Leftover bits are shifted to the top of a final 6-bit index and padded with zeros, with no '='
  // added.
  if (bits > 0) out += kAlphabet[(group << (6 - bits)) & 63];
  return out;
}

base::Result<IssuerKey> IssuerKey::Load(const std::string& path) {
  // The unique_ptr closes the file on every return path.
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return {{}, base::Error::New(kPrefix + base::SysError("open", path, errno).text())};
  // The shared_ptr lets copies of an IssuerKey share one EVP_PKEY, freed with the last copy. The
  // callback makes an encrypted PEM fail instead of prompting.
  std::shared_ptr<EVP_PKEY> pkey(PEM_read_PrivateKey(file.get(), nullptr, &noPassphrase, nullptr), &EVP_PKEY_free);
  if (!pkey.get()) {
    return {{}, base::Error::New(kPrefix + path + ": no private key: " + opensslError("no PEM data"))};
  }
  if (EVP_PKEY_get_id(pkey.get()) != EVP_PKEY_ED25519) {
    return {{}, base::Error::New(kPrefix + path + ": not an Ed25519 private key")};
  }
  IssuerKey key;
  key.pkey_ = std::move(pkey);
  return {std::move(key), {}};
}

base::Result<std::string> IssuerKey::PublicText() const {
  unsigned char pub[kPublicKeySize];
  std::size_t len = sizeof pub;
  // A default-constructed IssuerKey has a null pkey_ and fails here with an error.
  if (!pkey_ || EVP_PKEY_get_raw_public_key(pkey_.get(), pub, &len) != 1 || len != kPublicKeySize) {
    return {{}, base::Error::New(kPrefix + std::string("public key: ") + opensslError("no key"))};
  }
  return {EncodeBase64URL(std::string_view(reinterpret_cast<const char*>(pub), len)), {}};
}

base::Result<std::string> IssuerKey::Mint(std::string_view key, std::int64_t expiry) const {
  const std::string signed_text = readtoken::payload(key, expiry);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char sig[kSignatureSize];
  std::size_t len = sizeof sig;
  // The digest is null because Ed25519 signs the whole message in one EVP_DigestSign call. The
  // length must come back as exactly 64 bytes.
  if (!pkey_ || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(signed_text.data()),
                     signed_text.size()) != 1 ||
      len != kSignatureSize) {
    return {{}, base::Error::New(kPrefix + std::string("sign: ") + opensslError("no key"))};
  }
  // The expiry part encodes the decimal digits from to_string: expiry 60 becomes "60", then "NjA".
  return {EncodeBase64URL(std::to_string(expiry)) + "." +
              EncodeBase64URL(std::string_view(reinterpret_cast<const char*>(sig), len)),
          {}};
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, std::int64_t now_unix) {
  if (args.empty()) return usage(err, "missing command");
  const std::string& command = args[0];
  // Help goes to out with status 0, unlike usage errors, which go to err.
  if (command == "help" || command == "-h" || command == "--help") {
    out << kUsage;
    return 0;
  }

  if (command == "pubkey") {
    if (args.size() != 2) return usage(err, "pubkey takes one argument, the issuer key file");
    auto [issuer, load_err] = IssuerKey::Load(args[1]);
    if (load_err) return fail(err, load_err);
    auto [text, pub_err] = issuer.PublicText();
    if (pub_err) return fail(err, pub_err);
    out << text << "\n";
    // A failed write to out gives status 1 even after a successful load.
    return out.flush() ? 0 : 1;
  }

  if (command != "mint") return usage(err, "unknown command " + base::Quote(command));

  std::vector<std::string> positional;
  std::optional<std::int64_t> exp, ttl;
  bool options_done = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Arguments that don't start with "--", and all arguments after a bare "--", are positional;
    // so "-h" here is taken as positional.
    if (options_done || a.rfind("--", 0) != 0) {
      positional.push_back(a);
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    std::string name = a, value;
    // Accepts "--exp=N" as well as "--exp N". Any other bare "--name" gets an empty value and
    // fails the unknown-option check below.
    if (const std::size_t eq = a.find('='); eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    } else if (a == "--exp" || a == "--ttl") {
      if (i + 1 == args.size()) return usage(err, a + " needs a value");
      value = args[++i];
    }
    if (name != "--exp" && name != "--ttl") return usage(err, "unknown option " + base::Quote(name));
    std::optional<std::int64_t>& slot = name == "--exp" ? exp : ttl;
    // Checked before storing, so a second --exp or --ttl, or both together, is rejected: "--exp 5
    // --exp 6" fails.
    if (exp || ttl) return usage(err, "give exactly one of --exp and --ttl, once");
    slot = parseSeconds(value);
    if (!slot) return usage(err, name + " wants whole seconds, not " + base::Quote(value));
  }
  if (positional.size() != 2) return usage(err, "mint takes the issuer key file and the object key");
  if (positional[1].empty()) return usage(err, "empty object key");
  if (!exp && !ttl) return usage(err, "give --exp or --ttl");

  std::int64_t expiry = 0;
  if (exp) {
    expiry = *exp;
  } else if ((*ttl > 0 && now_unix > std::numeric_limits<std::int64_t>::max() - *ttl) ||
             (*ttl < 0 && now_unix < std::numeric_limits<std::int64_t>::min() - *ttl)) {
    return usage(err, "--ttl out of range");
  } else {
    expiry = now_unix + *ttl;
  }

  // The key file is read only after every argument has been checked, so usage errors never touch
  // it.
  auto [issuer, load_err] = IssuerKey::Load(positional[0]);
  if (load_err) return fail(err, load_err);
  auto [token, mint_err] = issuer.Mint(positional[1], expiry);
  if (mint_err) return fail(err, mint_err);
  out << token << "\n";
  return out.flush() ? 0 : 1;
}

}  // namespace pelorin::tokenissue
