#include "internal/mtls/ca.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace pelorin::mtls {
namespace {

// A fresh directory per test holding the certificates of the project's
// generator script, removed afterwards.
class CertsTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mtls_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string cmd = "bash '" PELORIN_SOURCE_DIR "/scripts/gen-certs.sh' '" + dir_.string() + "' --test";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The concatenated contents of the named files.
  std::string read(const std::vector<std::string>& names) const {
    std::string out;
    for (const std::string& n : names) {
      std::ifstream in(dir_ / n, std::ios::binary);
      EXPECT_TRUE(in) << n;
      std::stringstream ss;
      ss << in.rdbuf();
      out += ss.str();
    }
    return out;
  }

  std::filesystem::path dir_;
};

// DER encoding, to compare certificates by content.
std::string der(X509* cert) {
  unsigned char* buf = nullptr;
  const int n = i2d_X509(cert, &buf);
  std::string out(reinterpret_cast<const char*>(buf), n > 0 ? static_cast<std::size_t>(n) : 0);
  OPENSSL_free(buf);
  return out;
}

std::string derOfFirst(const std::string& pem) {
  const CAPool one = LoadCAPool(pem);
  return one.certs.empty() ? "" : der(one.certs[0].get());
}

const char kBadCertBlock[] = "-----BEGIN CERTIFICATE-----\nMAMCAQA=\n-----END CERTIFICATE-----\n";
const char kBadKeyBlock[] = "-----BEGIN PRIVATE KEY-----\nMAMCAQA=\n-----END PRIVATE KEY-----\n";

struct PairCase {
  const char* name;
  std::vector<std::string> cert_files;
  std::string cert_extra;  // appended to the certificate text
  std::vector<std::string> key_files;
  std::string key_prefix;  // put before the key text
  const char* want_err;    // empty for success; a prefix when want_prefix
  bool want_prefix;
  std::size_t want_chain;
};

const PairCase kPairCases[] = {
    {"EcPkcs8", {"server.pem"}, "", {"server-key.pem"}, "", "", false, 1},
    {"EcSec1", {"server.pem"}, "", {"server-key-sec1.pem"}, "", "", false, 1},
    {"RsaPkcs1", {"server-rsa.pem"}, "", {"server-rsa-key-pkcs1.pem"}, "", "", false, 1},
    {"RsaPkcs8", {"server-rsa.pem"}, "", {"server-rsa-key-pkcs8.pem"}, "", "", false, 1},
    {"LeafAndIntermediate", {"chained-chain.pem"}, "", {"chained-key.pem"}, "", "", false, 2},
    {"TextAroundBlocks", {"server.pem"}, "trailing words\n", {"server-key.pem"}, "some notes\n", "", false, 1},
    {"KeyAfterCertificateInKeyInput", {"server.pem"}, "", {"server.pem", "server-key.pem"}, "", "", false, 1},
    {"FirstKeyBlockIsUsed", {"server.pem"}, "", {"server-key.pem", "client-key.pem"}, "", "", false, 1},
    {"KeyOfOtherCertificate", {"server.pem"}, "", {"client-key.pem"}, "",
     "tls: private key does not match public key", false, 0},
    {"KeyOfIntermediateNotLeaf", {"chained-chain.pem"}, "", {"inter-key.pem"}, "",
     "tls: private key does not match public key", false, 0},
    {"RsaCertificateEcKey", {"server-rsa.pem"}, "", {"server-key.pem"}, "",
     "tls: private key type does not match public key type", false, 0},
    {"EmptyCertificateInput", {}, "", {"server-key.pem"}, "", "tls: failed to find any PEM data in certificate input",
     false, 0},
    {"CertificateInputNotPEM", {}, "not a certificate\n", {"server-key.pem"}, "",
     "tls: failed to find any PEM data in certificate input", false, 0},
    {"InputsSwitched", {"server-key.pem"}, "", {"server.pem"}, "",
     "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM inputs may "
     "have been switched",
     false, 0},
    {"EmptyKeyInput", {"server.pem"}, "", {}, "", "tls: failed to find any PEM data in key input", false, 0},
    {"KeyInputHoldsOnlyCertificate", {"server.pem"}, "", {"client.pem"}, "",
     "tls: found a certificate rather than a key in the PEM for the private key", false, 0},
    {"KeyInputHoldsTwoCertificates", {"server.pem"}, "", {"client.pem", "ca.pem"}, "",
     "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM blocks of "
     "the following types: [CERTIFICATE CERTIFICATE]",
     false, 0},
    {"KeyDoesNotParse", {"server.pem"}, "", {}, kBadKeyBlock, "tls: failed to parse private key", false, 0},
    {"CertificateDoesNotParse", {}, kBadCertBlock, {"server-key.pem"}, "", "tls: failed to parse certificate: ",
     true, 0},
    {"IntermediateDoesNotParse", {"server.pem"}, kBadCertBlock, {"server-key.pem"}, "",
     "tls: failed to parse certificate: ", true, 0},
};

class LoadKeyPairTest : public CertsTest, public testing::WithParamInterface<PairCase> {};

TEST_P(LoadKeyPairTest, Table) {
  const PairCase& c = GetParam();
  const std::string cert = read(c.cert_files) + c.cert_extra;
  const std::string key = c.key_prefix + read(c.key_files);
  ERR_clear_error();
  auto [pair, err] = LoadKeyPair(cert, key);
  EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL error queue left filled";
  if (*c.want_err != '\0') {
    if (c.want_prefix) {
      EXPECT_EQ(err.text().rfind(c.want_err, 0), 0u) << err.text();
      EXPECT_GT(err.text().size(), std::string(c.want_err).size()) << "reason missing";
    } else {
      EXPECT_EQ(err.text(), c.want_err);
    }
    return;
  }
  ASSERT_TRUE(err.ok()) << err.text();
  ASSERT_EQ(pair.chain.size(), c.want_chain);
  ASSERT_NE(pair.key, nullptr);
  for (const auto& x : pair.chain) ASSERT_NE(x, nullptr);

  // The pair is what a TLS context needs: leaf, its key, and the rest.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), pair.chain[0].get()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), pair.key.get()), 1);
  EXPECT_EQ(SSL_CTX_check_private_key(ctx.get()), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadKeyPairTest, testing::ValuesIn(kPairCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(CertsTest, ChainKeepsFileOrder) {
  auto [pair, err] = LoadKeyPair(read({"chained.pem", "inter.pem", "ca.pem"}), read({"chained-key.pem"}));
  ASSERT_TRUE(err.ok()) << err.text();
  ASSERT_EQ(pair.chain.size(), 3u);
  EXPECT_EQ(der(pair.chain[0].get()), derOfFirst(read({"chained.pem"})));
  EXPECT_EQ(der(pair.chain[1].get()), derOfFirst(read({"inter.pem"})));
  EXPECT_EQ(der(pair.chain[2].get()), derOfFirst(read({"ca.pem"})));
}

TEST_F(CertsTest, CAPoolTakesOnlyCertificatesThatParse) {
  const std::string text = read({"client-key.pem"}) + "garbage line\n-----BEGIN NOTHING\n" + read({"ca.pem"}) +
                           kBadCertBlock + read({"token-issuer.pem", "other-ca.pem"}) +
                           "-----BEGIN CERTIFICATE-----\n@@not base64@@\n-----END CERTIFICATE-----\n";
  ERR_clear_error();
  const CAPool pool = LoadCAPool(text);
  EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL error queue left filled";
  ASSERT_EQ(pool.certs.size(), 2u);
  EXPECT_EQ(der(pool.certs[0].get()), derOfFirst(read({"ca.pem"})));
  EXPECT_EQ(der(pool.certs[1].get()), derOfFirst(read({"other-ca.pem"})));
}

TEST_F(CertsTest, CAPoolTakesCertificateBlockWithHeaders) {
  // A header line ("Key: value", then an empty line) does not hide the
  // certificate that follows it.
  std::string text = read({"ca.pem"});
  const std::string begin = "-----BEGIN CERTIFICATE-----\n";
  ASSERT_EQ(text.rfind(begin, 0), 0u);
  text.insert(begin.size(), "Comment: development CA\n\n");
  const CAPool pool = LoadCAPool(text);
  ASSERT_EQ(pool.certs.size(), 1u);
  EXPECT_EQ(der(pool.certs[0].get()), derOfFirst(read({"ca.pem"})));
}

TEST_F(CertsTest, CAPoolKeepsEachCertificateOnce) {
  EXPECT_EQ(LoadCAPool(read({"ca.pem", "ca.pem", "inter.pem"})).certs.size(), 2u);
}

TEST(CAPoolTest, NothingUsableGivesEmptyPool) {
  EXPECT_TRUE(LoadCAPool("").certs.empty());
  EXPECT_TRUE(LoadCAPool("no pem here\n").certs.empty());
  EXPECT_TRUE(LoadCAPool(kBadCertBlock).certs.empty());
  EXPECT_TRUE(LoadCAPool(kBadKeyBlock).certs.empty());
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
}  // namespace pelorin::mtls
