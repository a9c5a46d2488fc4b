#include "internal/mtls/ca.h"

#include <climits>
#include <set>
#include <string>
#include <utility>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace pelorin::mtls {
namespace {

struct PemBlock {
  std::string type;
  std::string der;
};

// Empties this thread's OpenSSL error queue and returns the reason of the
// first (innermost) error, or "" when the queue was empty.
std::string drainErrors() {
  unsigned long first = 0;
  for (unsigned long e; (e = ERR_get_error()) != 0;) {
    if (first == 0) first = e;
  }
  if (first == 0) return "";
  if (const char* reason = ERR_reason_error_string(first)) return reason;
  char buf[256];
  ERR_error_string_n(first, buf, sizeof buf);
  return buf;
}

// Every PEM block of `text`, in order. Text outside blocks is skipped, and
// so is a block whose body does not decode.
std::vector<PemBlock> decodePEM(std::string_view text) {
  std::vector<PemBlock> blocks;
  if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return blocks;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                BIO_free);
  if (!bio) {
    drainErrors();
    return blocks;
  }
  for (;;) {
    const long before = static_cast<long>(BIO_pending(bio.get()));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    const int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
    if (ok == 1) {
      PemBlock b;
      b.type = name;
      b.der.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
      blocks.push_back(std::move(b));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (ok == 1) continue;
    // No further BEGIN line ends the text; a malformed block is passed over
    // as long as reading made progress.
    const unsigned long err = ERR_peek_last_error();
    drainErrors();
    if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE) break;
    if (static_cast<long>(BIO_pending(bio.get())) >= before || BIO_pending(bio.get()) == 0) break;
  }
  return blocks;
}

// "[A B C]": the types of the skipped blocks.
std::string typeList(const std::vector<std::string>& types) {
  std::string out = "[";
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += ' ';
    out += types[i];
  }
  return out + "]";
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The certificate in `der`, or null with the reason in `reason`.
X509Ptr parseCertificate(const std::string& der, std::string& reason) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* const end = p + der.size();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (!cert) {
    reason = drainErrors();
    if (reason.empty()) reason = "malformed certificate";
    return nullptr;
  }
  if (p != end) {
    reason = "trailing data";
    return nullptr;
  }
  return cert;
}

// A private key in PKCS #1, PKCS #8 or SEC 1 form, tried in that order.
PKeyPtr parsePrivateKey(const std::string& der) {
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  const long len = static_cast<long>(der.size());

  const unsigned char* p = data;
  PKeyPtr key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len), EVP_PKEY_free);
  if (key) return key;

  p = data;
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len), PKCS8_PRIV_KEY_INFO_free);
  if (info) {
    key = PKeyPtr(EVP_PKCS82PKEY(info.get()), EVP_PKEY_free);
    if (key) return key;
  }

  p = data;
  key = PKeyPtr(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len), EVP_PKEY_free);
  return key;
}

base::Result<KeyPair> fail(std::string text) {
  drainErrors();
  return {{}, base::Error::New(std::move(text))};
}

}  // namespace

base::Result<KeyPair> LoadKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  std::vector<const PemBlock*> cert_blocks;
  std::vector<std::string> skipped;
  const std::vector<PemBlock> certs_in = decodePEM(cert_pem);
  for (const PemBlock& b : certs_in) {
    if (b.type == "CERTIFICATE") {
      cert_blocks.push_back(&b);
    } else {
      skipped.push_back(b.type);
    }
  }
  if (cert_blocks.empty()) {
    if (skipped.empty()) return fail("tls: failed to find any PEM data in certificate input");
    if (skipped.size() == 1 && endsWith(skipped[0], "PRIVATE KEY")) {
      return fail(
          "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM inputs "
          "may have been switched");
    }
    return fail(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the "
        "following types: " +
        typeList(skipped));
  }

  skipped.clear();
  const PemBlock* key_block = nullptr;
  const std::vector<PemBlock> keys_in = decodePEM(key_pem);
  for (const PemBlock& b : keys_in) {
    if (b.type == "PRIVATE KEY" || endsWith(b.type, " PRIVATE KEY")) {
      key_block = &b;
      break;
    }
    skipped.push_back(b.type);
  }
  if (key_block == nullptr) {
    if (skipped.empty()) return fail("tls: failed to find any PEM data in key input");
    if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
      return fail("tls: found a certificate rather than a key in the PEM for the private key");
    }
    return fail(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM "
        "blocks of the following types: " +
        typeList(skipped));
  }

  KeyPair pair;
  for (const PemBlock* b : cert_blocks) {
    std::string reason;
    X509Ptr cert = parseCertificate(b->der, reason);
    if (!cert) return fail("tls: failed to parse certificate: " + reason);
    pair.chain.push_back(std::move(cert));
  }

  pair.key = parsePrivateKey(key_block->der);
  if (!pair.key) return fail("tls: failed to parse private key");

  // The leaf's key is owned by the certificate.
  EVP_PKEY* pub = X509_get0_pubkey(pair.chain.front().get());
  if (pub == nullptr) return fail("tls: unknown public key algorithm");
  switch (EVP_PKEY_eq(pub, pair.key.get())) {
    case 1: break;
    case -1: return fail("tls: private key type does not match public key type");
    case 0: return fail("tls: private key does not match public key");
    default: return fail("tls: unknown public key algorithm");
  }
  drainErrors();
  return {std::move(pair), {}};
}

CAPool LoadCAPool(std::string_view ca_pem) {
  CAPool pool;
  std::set<std::string> seen;
  for (const PemBlock& b : decodePEM(ca_pem)) {
    if (b.type != "CERTIFICATE") continue;
    std::string reason;
    X509Ptr cert = parseCertificate(b.der, reason);
    // A block that does not parse is skipped; the pool never fails.
    if (!cert || !seen.insert(b.der).second) continue;
    pool.certs.push_back(std::move(cert));
  }
  drainErrors();
  return pool;
}

}  // namespace pelorin::mtls
