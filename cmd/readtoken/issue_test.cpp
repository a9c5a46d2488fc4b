/*
 * Tests the token-issuing command by calling Run in process with a fixed clock, with its output
 * and error streams captured as strings. Before each test the fixture makes a fresh temporary
 * directory holding an unencrypted Ed25519 key, and it removes the directory afterwards.
 * publicText runs the pubkey command to get the text that readtoken's verifier then checks minted
 * tokens against. Refusals come from a table of argument lists whose upper-case placeholders are
 * swapped for files made in SetUp. A last test runs the built executable through the shell to
 * check the real exit statuses.
 */
#include "cmd/readtoken/issue.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/readtoken/readtoken.h"

namespace pelorin::tokenissue {
namespace {

namespace fs = std::filesystem;

// A fixed clock handed to Run, so expiry arithmetic is exact: --ttl 60 must verify at kNow + 60
// and fail at kNow + 61.
constexpr std::int64_t kNow = 1700000000;

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Yields a null PkeyPtr when the context cannot be made or keygen init fails; writeKey then
// returns false, so SetUp's ASSERT reports it.
PkeyPtr generate(int type) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(type, nullptr),
                                                                   &EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (ctx && EVP_PKEY_keygen_init(ctx.get()) == 1) EVP_PKEY_keygen(ctx.get(), &raw);
  return PkeyPtr(raw, &EVP_PKEY_free);
}

struct RunResult {
  int status;
  std::string out;
  std::string err;
};

// Tests that compare against readtoken's real clock pass time(nullptr) instead of kNow.
RunResult run(const std::vector<std::string>& args, std::int64_t now = kNow) {
  std::ostringstream out, err;
  const int status = Run(args, out, err, now);
  return {status, out.str(), err.str()};
}

// Strips the line feed the tool prints after its one line of output.
std::string line(const std::string& s) { return !s.empty() && s.back() == '\n' ? s.substr(0, s.size() - 1) : s; }

class IssueTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place through data(), so each test gets a directory
    // of its own.
    std::string templ = (fs::path(testing::TempDir()) / "tokenissue_XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    key_path_ = (dir_ / "issuer.pem").string();
    ASSERT_TRUE(writeKey(key_path_, generate(EVP_PKEY_ED25519).get()));
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }

  // Writes `pkey` as an unencrypted PKCS #8 PEM file, as `openssl genpkey`
  // does; with a pass phrase the key is encrypted.
  static bool writeKey(const std::string& path, EVP_PKEY* pkey, const char* passphrase = nullptr) {
    if (pkey == nullptr) return false;
    std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!f) return false;
    // With a null cipher the key is written unencrypted; in the other branch the pass phrase goes
    // in as the callback argument, which OpenSSL's default callback takes as the pass phrase
    // itself.
    if (passphrase == nullptr) return PEM_write_PrivateKey(f.get(), pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return PEM_write_PKCS8PrivateKey(f.get(), pkey, EVP_aes_128_cbc(), nullptr, 0, nullptr,
                                     const_cast<char*>(passphrase)) == 1;
  }

  std::string path(const char* name) const { return (dir_ / name).string(); }

  // Uses EXPECT rather than ASSERT because it returns a value; on failure the test is marked
  // failed and the possibly empty output is still returned.
  std::string publicText() {
    const RunResult r = run({"pubkey", key_path_});
    EXPECT_EQ(r.status, 0) << r.err;
    return line(r.out);
  }

  fs::path dir_;
  std::string key_path_;
};

TEST_F(IssueTest, PubkeyPrintsTheRawPublicKeyAsBase64Url) {
  auto [issuer, err] = IssuerKey::Load(key_path_);
  ASSERT_TRUE(err.ok()) << err.text();
  const RunResult r = run({"pubkey", key_path_});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // A 32-byte key in unpadded base64url is (32 * 4 + 2) / 3 = 43 characters, plus the line feed
  // makes 44.
  ASSERT_EQ(r.out.size(), 44u);
  EXPECT_EQ(r.out.back(), '\n');
  // The first character outside the URL-safe alphabet must be the final line feed at index 43, so
  // there is no padding and no "+" or "/".
  EXPECT_EQ(r.out.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), 43u);
  // The node's own decoder reads it back as a 32-byte key.
  auto [bytes, derr] = readtoken::decodeKey(line(r.out), 32);
  EXPECT_TRUE(derr.ok()) << derr.text();
}

TEST_F(IssueTest, MintedTokenVerifiesAgainstPrintedPublicKey) {
  const std::string pub = publicText();
  // The object key contains a blank and is still passed as one argument.
  const RunResult r = run({"mint", key_path_, "photos/a b.jpg", "--exp", std::to_string(kNow + 10)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string token = line(r.out);
  EXPECT_EQ(r.out, token + "\n");
  // The token is valid through the expiry second and expired one second later, and a different
  // object key fails the signature, so the key is covered by it.
  EXPECT_TRUE(readtoken::verifyAt(pub, "photos/a b.jpg", token, kNow + 10).ok());
  EXPECT_EQ(readtoken::verifyAt(pub, "photos/a b.jpg", token, kNow + 11).text(),
            "readtoken: invalid token: expired");
  EXPECT_EQ(readtoken::verifyAt(pub, "photos/a b.jpeg", token, kNow).text(),
            "readtoken: invalid token: signature");
}

TEST_F(IssueTest, MintWithRealClockVerifies) {
  const std::string pub = publicText();
  // Both mint and Verify read the real clock here; the 300 seconds leave room for the time between
  // them.
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  const RunResult r = run({"mint", key_path_, "k", "--ttl", "300"}, now);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(readtoken::Verify(pub, "k", line(r.out)).ok());
}

TEST_F(IssueTest, TtlCountsFromNow) {
  const std::string pub = publicText();
  const RunResult r = run({"mint", key_path_, "k", "--ttl=60"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string token = line(r.out);
  EXPECT_TRUE(readtoken::verifyAt(pub, "k", token, kNow + 60).ok());
  EXPECT_EQ(readtoken::verifyAt(pub, "k", token, kNow + 61).text(), "readtoken: invalid token: expired");
}

TEST_F(IssueTest, ExpiryIsWrittenCanonically) {
  const std::string pub = publicText();
  const RunResult r = run({"mint", key_path_, "k", "--exp", "0017"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string token = line(r.out);
  // "0017" is written as "17": the part before the dot is the base64url of the canonical decimal
  // text, and the 86 characters after it are a 64-byte signature, (64 * 4 + 2) / 3.
  EXPECT_EQ(token.substr(0, token.find('.')), EncodeBase64URL("17"));
  EXPECT_EQ(token.size() - token.find('.') - 1, 86u);
  EXPECT_TRUE(readtoken::verifyAt(pub, "k", token, 17).ok());

  // A negative expiry is accepted and kept with its sign.
  const RunResult neg = run({"mint", key_path_, "k", "--exp", "-5"});
  ASSERT_EQ(neg.status, 0) << neg.err;
  EXPECT_EQ(line(neg.out).substr(0, line(neg.out).find('.')), EncodeBase64URL("-5"));
  EXPECT_TRUE(readtoken::verifyAt(pub, "k", line(neg.out), -5).ok());
}

TEST_F(IssueTest, ObjectKeyAfterDoubleDash) {
  const std::string pub = publicText();
  // "--" ends option parsing, so "--odd" is taken as the object key and not as an unknown option.
  const RunResult r = run({"mint", key_path_, "--exp", "100", "--", "--odd"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(readtoken::verifyAt(pub, "--odd", line(r.out), 100).ok());
}

TEST(EncodeBase64URL, MatchesTheNodesDecoderForEveryLength) {
  std::string all;
  // Bytes from 255 down to 0 put every byte value in the text, and prefixes of every length from 0
  // to 256 cover all three remainders of n modulo 3.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(255 - i);
  for (std::size_t n = 0; n <= all.size(); ++n) {
    const std::string text = EncodeBase64URL(all.substr(0, n));
    // The unpadded length: n = 1 gives 2, n = 2 gives 3 and n = 3 gives 4.
    ASSERT_EQ(text.size(), (n * 4 + 2) / 3) << n;
    auto [bytes, err] = readtoken::decodeKey(text, n);
    ASSERT_TRUE(err.ok()) << n << ": " << err.text();
    ASSERT_EQ(bytes, all.substr(0, n));
  }
  // 0xfb 0xff splits into the 6-bit groups 62, 63 and 60 (the last padded with zeros), which map
  // to "-", "_" and "8". This checks both URL-safe characters.
  EXPECT_EQ(EncodeBase64URL("\xfb\xff"), "-_8");
}

// ---- Refusals: usage errors (2) and failures (1), nothing on stdout. ----

struct RefusalCase {
  const char* name;
  std::vector<std::string> args;  // "KEY" stands for the issuer key file, other upper-case names for files below
  int status;
  const char* err_has;
};

// gtest prints only the case name in failure messages and test listings, not the struct's raw
// bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// Status 2 marks usage errors found before any file is read, as UsageBeforeFileIsRead shows with a
// missing file; status 1 marks a failure to read or accept the key. 9223372036854775807 is the
// int64 maximum, so adding it to now overflows, and one more does not parse at all.
const RefusalCase kRefusals[] = {
    {"NoCommand", {}, 2, "missing command"},
    {"UnknownCommand", {"sign", "KEY"}, 2, "unknown command \"sign\""},
    {"PubkeyNoFile", {"pubkey"}, 2, "usage:"},
    {"PubkeyTwoFiles", {"pubkey", "KEY", "KEY"}, 2, "usage:"},
    {"MintNoExpiry", {"mint", "KEY", "k"}, 2, "give --exp or --ttl"},
    {"MintBoth", {"mint", "KEY", "k", "--exp", "5", "--ttl", "5"}, 2, "exactly one"},
    {"MintTwice", {"mint", "KEY", "k", "--ttl", "5", "--ttl", "5"}, 2, "exactly one"},
    {"MintMissingValue", {"mint", "KEY", "k", "--exp"}, 2, "--exp needs a value"},
    {"MintLetterValue", {"mint", "KEY", "k", "--exp", "12a"}, 2, "whole seconds"},
    {"MintPlusValue", {"mint", "KEY", "k", "--exp", "+12"}, 2, "whole seconds"},
    {"MintEmptyValue", {"mint", "KEY", "k", "--ttl="}, 2, "whole seconds"},
    {"MintOverflowValue", {"mint", "KEY", "k", "--exp", "9223372036854775808"}, 2, "whole seconds"},
    {"MintTtlOverflow", {"mint", "KEY", "k", "--ttl", "9223372036854775807"}, 2, "--ttl out of range"},
    {"MintUnknownOption", {"mint", "KEY", "k", "--expires", "5"}, 2, "unknown option \"--expires\""},
    {"MintNoObjectKey", {"mint", "KEY", "--exp", "5"}, 2, "usage:"},
    {"MintExtraArgument", {"mint", "KEY", "k", "j", "--exp", "5"}, 2, "usage:"},
    {"MintEmptyObjectKey", {"mint", "KEY", "", "--exp", "5"}, 2, "empty object key"},
    {"UsageBeforeFileIsRead", {"mint", "MISSING", "k"}, 2, "give --exp or --ttl"},
    {"MissingFile", {"pubkey", "MISSING"}, 1, "open "},
    {"MintMissingFile", {"mint", "MISSING", "k", "--ttl", "5"}, 1, ": no such file or directory"},
    {"NotPem", {"pubkey", "GARBAGE"}, 1, "no private key"},
    {"PublicKeyOnly", {"pubkey", "PUBLIC"}, 1, "no private key"},
    {"OtherKeyType", {"mint", "X25519", "k", "--ttl", "5"}, 1, "not an Ed25519 private key"},
    {"EncryptedKey", {"pubkey", "ENCRYPTED"}, 1, "no private key"},
};

class RefusalTest : public IssueTest, public testing::WithParamInterface<RefusalCase> {
 protected:
  // Creates one real file for each placeholder except MISSING: a key of another type, an Ed25519
  // key encrypted with a pass phrase the tool is never given, a PEM block with an unrelated label,
  // and a public key alone.
  void SetUp() override {
    IssueTest::SetUp();
    PkeyPtr ed = generate(EVP_PKEY_ED25519);
    ASSERT_TRUE(writeKey(path("x25519.pem"), generate(EVP_PKEY_X25519).get()));
    ASSERT_TRUE(writeKey(path("encrypted.pem"), ed.get(), "secret"));
    std::ofstream(path("garbage.pem")) << "-----BEGIN NOTHING-----\nAAAA\n-----END NOTHING-----\n";
    std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(path("public.pem").c_str(), "wb"), &std::fclose);
    ASSERT_TRUE(f && PEM_write_PUBKEY(f.get(), ed.get()) == 1);
  }

  std::string substitute(const std::string& arg) const {
    if (arg == "KEY") return key_path_;
    if (arg == "MISSING") return path("missing.pem");
    if (arg == "X25519") return path("x25519.pem");
    if (arg == "ENCRYPTED") return path("encrypted.pem");
    if (arg == "GARBAGE") return path("garbage.pem");
    if (arg == "PUBLIC") return path("public.pem");
    return arg;
  }
};

TEST_P(RefusalTest, ExitStatusAndMessage) {
  const RefusalCase& c = GetParam();
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(substitute(a));
  const RunResult r = run(args);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.out, "");
  // rfind with position 0 matches only at the start, so this checks that the message begins with
  // the tool's prefix.
  EXPECT_EQ(r.err.rfind("pelorin-token: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
}

// Test names come from each case's name, so the names must be unique and usable in a test name.
INSTANTIATE_TEST_SUITE_P(All, RefusalTest, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.name); });

// The built executable, driven the way an operator would.
TEST_F(IssueTest, ExecutableExitStatuses) {
  // PELORIN_TOKEN_BIN must be defined by the build as the executable's path, or this line does not
  // compile.
  const std::string bin = PELORIN_TOKEN_BIN;
  const auto status = [](const std::string& cmd) {
    const int rc = std::system(cmd.c_str());
    // A shell ended by a signal gives -1, which matches none of the expected statuses.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  };
  const std::string out = path("out.txt");
  // Paths are single-quoted so that blanks in the temporary directory reach the program intact.
  EXPECT_EQ(status("'" + bin + "' pubkey '" + key_path_ + "' > '" + out + "' 2>/dev/null"), 0);
  std::ifstream in(out);
  std::string printed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The executable's standard output must equal the in-process output, line feed included.
  EXPECT_EQ(printed, publicText() + "\n");
  EXPECT_EQ(status("'" + bin + "' 2>/dev/null"), 2);
  EXPECT_EQ(status("'" + bin + "' mint '" + path("missing.pem") + "' k --ttl 5 2>/dev/null"), 1);
}

}  // namespace
}  // namespace pelorin::tokenissue
