/*
 * Tests token verification end to end against a real Ed25519 key pair: an Issuer generates the
 * keys and signs payloads, and an encoder written apart from the decoder builds the tokens and
 * public keys. Parameterised tables drive verifyAt at the fixed clock kNow. They check the exact
 * error text, that token refusals wrap ErrInvalidToken while public-key errors do not, and that
 * the OpenSSL error queue is left empty. The issuers are function-local statics shared by every
 * test, so each test asserts ok() before using them. Further tests cover a public key that is not
 * a curve point, the real clock, concurrent calls and the base64url decoder seen through
 * decodeKey.
 */
#include "internal/readtoken/readtoken.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pelorin::readtoken {
namespace {

using namespace std::string_literals;

// The clock passed to verifyAt, in whole Unix seconds, so expiry cases do not depend on the real
// time; validToken expires 60 seconds after it.
constexpr std::int64_t kNow = 1700000000;
// The key every issued token is signed for; OtherKey and KeyWithTrailingSlash verify against keys
// that differ from it.
constexpr const char* kKey = "photos/2024/a.jpg";

// An encoder written independently of the decoder under test, so the two
// cannot share a mistake.
std::string b64(std::string_view bytes) {
  // Index order matches the decoder's sextet values, so '-' is 62 and '_' is 63.
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Each full 3-byte group becomes 24 bits, read out as four 6-bit characters at shifts 18, 12, 6
  // and 0.
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t g = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                            std::uint32_t{static_cast<unsigned char>(bytes[i + 2])};
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(g >> s) & 63];
  }
  // A tail is written without padding: one byte gives two characters and two bytes give three. For
  // the single byte "A" (0x41), g is 0x410000, and both (g >> 18) & 63 and (g >> 12) & 63 are 16,
  // giving "QQ".
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t g = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    out += kAlphabet[(g >> 18) & 63];
    out += kAlphabet[(g >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t g = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8);
    out += kAlphabet[(g >> 18) & 63];
    out += kAlphabet[(g >> 12) & 63];
    out += kAlphabet[(g >> 6) & 63];
  }
  return out;
}

// An Ed25519 key pair made fresh for the test run, acting as the issuer.
class Issuer {
 public:
  // If key generation fails at any step, pkey_ stays null, which ok() reports and every test
  // asserts against first.
  Issuer() : pkey_(nullptr, &EVP_PKEY_free) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    if (ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 && EVP_PKEY_keygen(ctx.get(), &raw) == 1) pkey_.reset(raw);
  }

  bool ok() const { return pkey_ != nullptr; }

  // A 32-byte raw key encodes to 43 characters: ten full groups and a two-byte tail. Returns empty
  // when OpenSSL cannot export the key.
  std::string PublicText() const {
    unsigned char pub[32];
    std::size_t len = sizeof pub;
    if (EVP_PKEY_get_raw_public_key(pkey_.get(), pub, &len) != 1) return "";
    return b64(std::string_view(reinterpret_cast<const char*>(pub), len));
  }

  // Ed25519 signs in one shot, so no digest is given at init and the whole message goes to
  // EVP_DigestSign. Returns empty on failure.
  std::string Sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
      return "";
    }
    return std::string(reinterpret_cast<const char*>(sig), len);
  }

  // A token whose expiry part carries `exp_text` and whose signature covers
  // `signed_text`, so tests can make the two disagree on purpose.
  std::string Token(std::string_view exp_text, std::string_view signed_text) const {
    return b64(exp_text) + "." + b64(Sign(signed_text));
  }
  // The token a correct issuer hands out.
  std::string Token(std::string_view key, std::int64_t expiry) const {
    // std::to_string writes the canonical decimal, the same text payload() produces, so this token
    // matches what verifyAt checks.
    return Token(std::to_string(expiry), std::string(key) + "." + std::to_string(expiry));
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey_;
};

// Function-local statics are built once, on first call, and that initialisation is thread-safe;
// every test shares these two key pairs.
const Issuer& issuer() {
  static const Issuer kIssuer;
  return kIssuer;
}
const Issuer& otherIssuer() {
  static const Issuer kOther;
  return kOther;
}

// Ed25519 signatures are deterministic, so each call returns the same token; cases that call this
// more than once in one expression rely on that.
std::string validToken() { return issuer().Token(kKey, kNow + 60); }
// Both split at the first dot and are meant only for tokens that have one.
std::string signatureText(const std::string& token) { return token.substr(token.find('.') + 1); }
std::string expiryText(const std::string& token) { return token.substr(0, token.find('.')); }

std::string withLineFeedAt(std::string s, std::size_t pos) { return s.insert(pos, "\n"); }

// INT64_MIN and INT64_MAX check that the full range prints without overflow, and the last line
// shows that a key which itself holds a dot is signed as is.
TEST(Payload, IsKeyDotCanonicalDecimal) {
  EXPECT_EQ(payload("a/b", 0), "a/b.0");
  EXPECT_EQ(payload("a/b", 1700000000), "a/b.1700000000");
  EXPECT_EQ(payload("a/b", -5), "a/b.-5");
  EXPECT_EQ(payload("", INT64_MIN), ".-9223372036854775808");
  EXPECT_EQ(payload("k.1", INT64_MAX), "k.1.9223372036854775807");
}

// ---- Verify on tokens: every outcome but the public-key errors. ----

struct TokenCase {
  const char* name;
  std::string (*token)();
  const char* key;     // the key passed to Verify
  const char* reason;  // nullptr for success, else the text after "readtoken: invalid token"
};

// Lets gtest print a case by its name instead of dumping its raw bytes.
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

// Pairs of cases pin the order of refusals: a bad expiry is reported before a bad signature, and a
// failed signature before expiry. Signature lengths, traced through the decoder: a valid signature
// is 86 characters (21 groups plus a two-character tail, 64 bytes). Adding "AA" makes 88
// characters and 66 bytes, refused as signature. Removing four gives 82 characters and 61 bytes.
// Adding "AAA" gives 89, leaving a lone final character, refused as bad sig.
const TokenCase kTokenCases[] = {
    {"ValidBeforeExpiry", [] { return validToken(); }, kKey, nullptr},
    {"ExpiryEqualsNow", [] { return issuer().Token(kKey, kNow); }, kKey, nullptr},
    {"OneSecondLate", [] { return issuer().Token(kKey, kNow - 1); }, kKey, ": expired"},
    {"NegativeExpiry", [] { return issuer().Token(kKey, -5); }, kKey, ": expired"},
    {"SmallestExpiry", [] { return issuer().Token(kKey, INT64_MIN); }, kKey, ": expired"},
    {"LargestExpiry", [] { return issuer().Token(kKey, INT64_MAX); }, kKey, nullptr},
    {"EmptyKeySigned", [] { return issuer().Token("", kNow); }, "", nullptr},

    {"PlusSignCanonicalSigned",
     [] { return issuer().Token("+" + std::to_string(kNow + 5), payload(kKey, kNow + 5)); }, kKey, nullptr},
    {"LeadingZerosCanonicalSigned",
     [] { return issuer().Token("000" + std::to_string(kNow + 5), payload(kKey, kNow + 5)); }, kKey, nullptr},
    {"NegativeZeroIsZero", [] { return issuer().Token("-0", payload(kKey, 0)); }, kKey, ": expired"},
    {"PlusSignSignedAsWritten",
     [] {
       // The "+" prefix still parses to kNow + 5, but the verifier signs the canonical decimal, so
       // a signature over the text as written fails.
       const std::string text = "+" + std::to_string(kNow + 5);
       return issuer().Token(text, std::string(kKey) + "." + text);
     },
     kKey, ": signature"},
    {"LeadingZerosSignedAsWritten",
     [] {
       // Leading zeros parse to the same value, and the canonical payload has none, so this
       // signature does not match.
       const std::string text = "000" + std::to_string(kNow + 5);
       return issuer().Token(text, std::string(kKey) + "." + text);
     },
     kKey, ": signature"},

    {"Empty", [] { return std::string(); }, kKey, ": malformed"},
    {"NoDot", [] { return expiryText(validToken()) + signatureText(validToken()); }, kKey, ": malformed"},
    {"DotOnly", [] { return std::string("."); }, kKey, ": bad exp"},
    {"ExpiryEmpty", [] { return "." + signatureText(validToken()); }, kKey, ": bad exp"},
    {"ExpiryLeadingBlank", [] { return b64(" 1700000060") + "." + signatureText(validToken()); }, kKey,
     ": bad exp"},
    {"ExpiryTrailingBlank", [] { return b64("1700000060 ") + "." + signatureText(validToken()); }, kKey,
     ": bad exp"},
    {"ExpiryLetter", [] { return b64("17000000a0") + "." + signatureText(validToken()); }, kKey, ": bad exp"},
    {"ExpiryHex", [] { return b64("0x10") + "." + signatureText(validToken()); }, kKey, ": bad exp"},
    {"ExpiryUnderscore", [] { return b64("1_700_000_060") + "." + signatureText(validToken()); }, kKey,
     ": bad exp"},
    {"ExpiryFraction", [] { return b64("1700000060.5") + "." + signatureText(validToken()); }, kKey,
     ": bad exp"},
    {"ExpirySignOnly", [] { return b64("-") + "." + signatureText(validToken()); }, kKey, ": bad exp"},
    {"ExpiryTwoSigns", [] { return b64("+-5") + "." + signatureText(validToken()); }, kKey, ": bad exp"},
    {"ExpiryAboveInt64", [] { return b64("9223372036854775808") + "." + signatureText(validToken()); }, kKey,
     ": bad exp"},
    {"ExpiryBelowInt64", [] { return b64("-9223372036854775809") + "." + signatureText(validToken()); },
     kKey, ": bad exp"},
    {"ExpiryHugeWithZeros",
     [] { return b64("00000000000000000000099999999999999999999") + "." + signatureText(validToken()); }, kKey,
     ": bad exp"},
    {"ExpiryPaddingSign", [] { return expiryText(validToken()) + "=." + signatureText(validToken()); }, kKey,
     ": bad exp"},
    {"ExpiryLoneFinalChar", [] { return b64("170000006") + "A." + signatureText(validToken()); }, kKey,
     ": bad exp"},

    {"SecondDotAtEnd", [] { return validToken() + "."; }, kKey, ": bad sig"},
    {"SecondDotInside", [] { return validToken().insert(validToken().size() - 10, "."); }, kKey, ": bad sig"},
    {"SignaturePaddingSign", [] { return validToken() + "="; }, kKey, ": bad sig"},
    {"SignatureStandardAlphabet", [] { return validToken() + "+"; }, kKey, ": bad sig"},
    {"SignatureLoneFinalChar", [] { return validToken() + "AAA"; }, kKey, ": bad sig"},
    {"BadExpiryBeforeBadSig", [] { return b64("x") + ".=="; }, kKey, ": bad exp"},

    {"SignatureEmpty", [] { return expiryText(validToken()) + "."; }, kKey, ": signature"},
    {"SignatureShort", [] { return validToken().substr(0, validToken().size() - 4); }, kKey, ": signature"},
    {"SignatureLong", [] { return validToken() + "AA"; }, kKey, ": signature"},
    {"SignatureFlipped",
     [] {
       std::string t = validToken();
       // Changes one character inside the signature part and keeps its length, so the token still
       // decodes but the signature no longer matches.
       t[t.size() - 5] = t[t.size() - 5] == 'A' ? 'B' : 'A';
       return t;
     },
     kKey, ": signature"},
    {"OtherKey", [] { return validToken(); }, "photos/2024/b.jpg", ": signature"},
    {"KeyWithTrailingSlash", [] { return validToken(); }, "photos/2024/a.jpg/", ": signature"},
    {"ExpiryReplaced", [] { return b64(std::to_string(kNow + 61)) + "." + signatureText(validToken()); }, kKey,
     ": signature"},
    {"ExpiredAndWronglySigned", [] { return issuer().Token(std::to_string(kNow - 1), payload(kKey, kNow)); },
     kKey, ": signature"},
    {"OtherIssuer", [] { return otherIssuer().Token(kKey, kNow + 60); }, kKey, ": signature"},

    {"LineFeedInExpiry", [] { return withLineFeedAt(validToken(), 3); }, kKey, nullptr},
    {"CarriageReturnLineFeedInExpiry", [] { return validToken().insert(0, "\r\n"); }, kKey, nullptr},
    {"LineFeedInSignature", [] { return withLineFeedAt(validToken(), validToken().size() - 20); }, kKey, nullptr},
    {"LineFeedsAroundDot",
     [] {
       // The decoder skips CR and LF wherever they stand, and the dot is still the first one, so
       // both halves decode unchanged.
       const std::string t = validToken();
       return expiryText(t) + "\n.\r\n" + signatureText(t) + "\n";
     },
     kKey, nullptr},
    {"LineFeedDoesNotRescueExpired", [] { return withLineFeedAt(issuer().Token(kKey, kNow - 1), 2); }, kKey,
     ": expired"},
};

class VerifyTokenTest : public testing::TestWithParam<TokenCase> {};

TEST_P(VerifyTokenTest, Outcome) {
  ASSERT_TRUE(issuer().ok());
  ASSERT_TRUE(otherIssuer().ok());
  const TokenCase& c = GetParam();
  const std::string token = c.token();
  // Every case verifies against the first issuer at kNow; only the token and the key vary.
  const base::Error err = verifyAt(issuer().PublicText(), c.key, token, kNow);
  if (c.reason == nullptr) {
    EXPECT_TRUE(err.ok()) << err.text();
    return;
  }
  ASSERT_FALSE(err.ok());
  // reason is appended directly to the base text, so this one check pins both the refusal and its
  // wording.
  EXPECT_EQ(err.text(), std::string("readtoken: invalid token") + c.reason);
  EXPECT_TRUE(base::Is(err, ErrInvalidToken())) << err.text();
  // The error queue is per thread, so this checks that the failed verification on this thread
  // cleared whatever OpenSSL queued.
  EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL error queue left behind";
}

// Test names come from the case names, which therefore must be unique and usable as identifiers.
INSTANTIATE_TEST_SUITE_P(All, VerifyTokenTest, testing::ValuesIn(kTokenCases),
                         [](const testing::TestParamInfo<TokenCase>& i) { return std::string(i.param.name); });

// ---- Verify with a broken public key: errors that are not token refusals. ----

struct PublicKeyCase {
  const char* name;
  std::string (*public_key)();
  const char* want;  // nullptr for success
};

void PrintTo(const PublicKeyCase& c, std::ostream* os) { *os << c.name; }

// Positions count from zero over the whole text: the 43-character key puts an appended "=" at 43,
// and after "\n" at 44, because skipped bytes still count.
const PublicKeyCase kPublicKeyCases[] = {
    {"Valid", [] { return issuer().PublicText(); }, nullptr},
    {"LineFeedInside", [] { return withLineFeedAt(issuer().PublicText(), 20); }, nullptr},
    {"CarriageReturnLineFeedAtEnd", [] { return issuer().PublicText() + "\r\n"; }, nullptr},
    {"TrailingPadding", [] { return issuer().PublicText() + "="; },
     "readtoken: bad key encoding: illegal base64 data at input byte 43"},
    {"PaddingAfterLineFeed", [] { return issuer().PublicText() + "\n="; },
     "readtoken: bad key encoding: illegal base64 data at input byte 44"},
    {"StandardAlphabet", [] { return "+" + issuer().PublicText().substr(1); },
     "readtoken: bad key encoding: illegal base64 data at input byte 0"},
    {"TrailingBlank", [] { return issuer().PublicText() + " "; },
     "readtoken: bad key encoding: illegal base64 data at input byte 43"},
    {"ThirtyOneBytes", [] { return b64(std::string(31, '\x07')); }, "readtoken: key wrong length 31 (want 32)"},
    {"ThirtyThreeBytes", [] { return b64(std::string(33, '\x07')); }, "readtoken: key wrong length 33 (want 32)"},
    {"Empty", [] { return std::string(); }, "readtoken: key wrong length 0 (want 32)"},
    {"SixtyFourBytes", [] { return b64(std::string(64, '\x07')); }, "readtoken: key wrong length 64 (want 32)"},
};

class VerifyPublicKeyTest : public testing::TestWithParam<PublicKeyCase> {};

TEST_P(VerifyPublicKeyTest, Outcome) {
  ASSERT_TRUE(issuer().ok());
  const PublicKeyCase& c = GetParam();
  const std::string pub = c.public_key();
  // The token is valid, so any error here comes from the public key alone.
  const base::Error err = verifyAt(pub, kKey, validToken(), kNow);
  if (c.want == nullptr) {
    EXPECT_TRUE(err.ok()) << err.text();
    return;
  }
  EXPECT_EQ(err.text(), c.want);
  EXPECT_FALSE(base::Is(err, ErrInvalidToken()));
  // A broken key decides the result whatever the token, even one that
  // would be refused for its own reasons.
  for (const char* token : {"", ".", "x.y.z"}) {
    // The key is decoded before the token is looked at, so even an empty or malformed token yields
    // the key error.
    const base::Error again = verifyAt(pub, kKey, token, kNow);
    EXPECT_EQ(again.text(), c.want) << "token " << token;
    EXPECT_FALSE(base::Is(again, ErrInvalidToken()));
  }
}

INSTANTIATE_TEST_SUITE_P(All, VerifyPublicKeyTest, testing::ValuesIn(kPublicKeyCases),
                         [](const testing::TestParamInfo<PublicKeyCase>& i) { return std::string(i.param.name); });

// The encoding (little-endian y, sign bit clear) of the smallest y >= 2 for
// which no x satisfies the Ed25519 curve equation x^2 = (y^2 - 1)/(d*y^2 + 1)
// over p = 2^255 - 19. Empty on any failure.
std::string firstNonPointEncoding() {
  using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  BnPtr p(BN_new(), &BN_free), d(BN_new(), &BN_free), t(BN_new(), &BN_free), y(BN_new(), &BN_free),
      y2(BN_new(), &BN_free), u(BN_new(), &BN_free), v(BN_new(), &BN_free), x2(BN_new(), &BN_free);
  // Any allocation failure returns empty, which the caller's size assertion turns into a test
  // failure.
  if (!ctx || !p || !d || !t || !y || !y2 || !u || !v || !x2) return "";
  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  if (!BN_set_bit(p.get(), 255) || !BN_sub_word(p.get(), 19)) return "";
  // t becomes the inverse of 121666 mod p, used as the divisor below.
  if (!BN_set_word(t.get(), 121666) || !BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get())) return "";
  // p minus 121665 is -121665 mod p; multiplied by t it gives d.
  if (!BN_set_word(d.get(), 121665) || !BN_sub(d.get(), p.get(), d.get()) ||
      !BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get())) {
    return "";
  }
  // Only small y are tried; if none below 1000 qualifies, the function returns empty.
  for (unsigned long candidate = 2; candidate < 1000; ++candidate) {
    if (!BN_set_word(y.get(), candidate) || !BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get())) return "";
    // u = y^2 - 1; for 2 <= y < 1000, y^2 is at least 4 and below p, so nothing wraps.
    if (!BN_copy(u.get(), y2.get()) || !BN_sub_word(u.get(), 1)) return "";
    // v is the inverse of d*y^2 + 1, and x2 = u*v is the x^2 the curve demands for this y.
    if (!BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()) || !BN_add_word(v.get(), 1) ||
        !BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get()) ||
        !BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx.get())) {
      return "";
    }
    // BN_mod_sqrt returns null when x2 has no square root mod p, which is exactly the case of a y
    // with no curve point.
    BnPtr root(BN_mod_sqrt(nullptr, x2.get(), p.get(), ctx.get()), &BN_free);
    ERR_clear_error();  // BN_mod_sqrt reports "not a square" on the queue
    // A root means y lies on the curve, so the next candidate is tried.
    if (root) continue;
    unsigned char le[32];
    // y is below 1000, so the 32 little-endian bytes leave the top bit, the sign bit, clear.
    if (BN_bn2lebinpad(y.get(), le, sizeof le) != 32) return "";
    return std::string(reinterpret_cast<const char*>(le), sizeof le);
  }
  return "";
}

TEST(VerifyNonCurvePoint, WellFormedTokenFailsSignature) {
  ASSERT_TRUE(issuer().ok());
  const std::string bytes = firstNonPointEncoding();
  ASSERT_EQ(bytes.size(), 32u);
  const std::string pub = b64(bytes);
  const std::string token = validToken();
  // The issuer's own key accepts the token, so the failures below come from the substitute key
  // alone.
  ASSERT_TRUE(verifyAt(issuer().PublicText(), kKey, token, kNow).ok());

  // A valid token, an expired one and a garbage signature of the right length all give signature:
  // this key verifies nothing, and the signature is checked before expiry.
  for (const std::string& t : {token, issuer().Token(kKey, kNow - 100), b64("5") + "." + b64(std::string(64, 'x'))}) {
    const base::Error err = verifyAt(pub, kKey, t, kNow);
    EXPECT_EQ(err.text(), "readtoken: invalid token: signature");
    EXPECT_TRUE(base::Is(err, ErrInvalidToken()));
    // Whether OpenSSL refuses the key on import or during verification, the queue must end empty.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
  // The failure leaves nothing behind that could affect the next call.
  EXPECT_TRUE(verifyAt(issuer().PublicText(), kKey, token, kNow).ok());
}

// Tokens an hour either side of the real clock keep the outcome stable however long the call
// takes.
TEST(VerifyClock, UsesTheRealTime) {
  ASSERT_TRUE(issuer().ok());
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  EXPECT_TRUE(Verify(issuer().PublicText(), kKey, issuer().Token(kKey, now + 3600)).ok());
  const base::Error err = Verify(issuer().PublicText(), kKey, issuer().Token(kKey, now - 3600));
  EXPECT_EQ(err.text(), "readtoken: invalid token: expired");
  EXPECT_TRUE(base::Is(err, ErrInvalidToken()));
}

// Four threads run 50 rounds each of a good and an expired token over shared inputs; each counts
// into its own slot, so no counter is written by two threads.
TEST(VerifyConcurrency, ThreadsAgreeWithSerialResults) {
  ASSERT_TRUE(issuer().ok());
  const std::string pub = issuer().PublicText();
  const std::string good = validToken();
  const std::string bad = issuer().Token(kKey, kNow - 1);
  std::vector<int> failures(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value so each thread keeps its own index; everything else is captured by
    // reference and stays valid until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (!verifyAt(pub, kKey, good, kNow).ok()) ++failures[t];
        if (verifyAt(pub, kKey, bad, kNow).text() != "readtoken: invalid token: expired") ++failures[t];
      }
    });
  }
  // Joining before reading failures makes every thread's counts visible here.
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

// ---- The base64url decoder, seen through decodeKey. ----

struct DecodeCase {
  const char* name;
  std::string text;
  std::size_t want_len;
  std::string want_bytes;  // when want_error is empty
  int want_error;          // refused at this position; -1 for success
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// Worked example: "QUJD" is sextets 16, 20, 9 and 3, one 24-bit group 0x414243, which is "ABC". A
// refusal is reported where the bad byte stands, counting skipped CR and LF. A lone final
// character is refused at its own position, as "QUJD\nR\r\n" at 5, unless an illegal byte after it
// is met first, as in "QUJDR=" at 5. The s suffix keeps the embedded NUL in NulRefused.
const DecodeCase kDecodeCases[] = {
    {"Empty", "", 0, "", -1},
    {"OnlyLineFeeds", "\r\n\n", 0, "", -1},
    {"FullGroup", "QUJD", 3, "ABC", -1},
    {"FinalGroupOfTwo", "QUJDRA", 4, "ABCD", -1},
    {"FinalGroupOfThree", "QUJDREU", 5, "ABCDE", -1},
    {"UnusedBitsOfTwoNotChecked", "QR", 1, "A", -1},
    {"UnusedBitsOfThreeNotChecked", "QUL", 2, "AB", -1},
    {"UrlAlphabet", "-_-_", 3, "\xfb\xff\xbf", -1},
    {"LineFeedsAnywhere", "\nQ\nU\r\nJD\rRA\n", 4, "ABCD", -1},
    {"PaddingRefused", "QQ==", 0, "", 2},
    {"PaddingAfterFullGroup", "QUJD=", 0, "", 4},
    {"PlusRefused", "Q+JD", 0, "", 1},
    {"SlashRefused", "QUJ/", 0, "", 3},
    {"BlankRefused", "QU JD", 0, "", 2},
    {"TabRefused", "\tQUJD", 0, "", 0},
    {"DotRefused", "QUJD.QQ", 0, "", 4},
    {"NulRefused", "QU\0JD"s, 0, "", 2},
    {"HighByteRefused", "QU\xc3\xa9", 0, "", 2},
    {"PositionCountsSkipped", "\r\nQ\n=", 0, "", 4},
    {"LoneChar", "Q", 0, "", 0},
    {"LoneFinalChar", "QUJDR", 0, "", 4},
    {"LoneFinalCharBeforeLineFeeds", "QUJD\nR\r\n", 0, "", 5},
    {"LoneFinalCharAfterLineFeed", "QUJD\n\nR", 0, "", 6},
    {"IllegalByteBeforeLoneEnd", "QUJDR=", 0, "", 5},
};

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, Outcome) {
  const DecodeCase& c = GetParam();
  // want_len is each case's expected length, so the length check passes and only decoding is under
  // test.
  auto [bytes, err] = decodeKey(c.text, c.want_len);
  if (c.want_error < 0) {
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(bytes, c.want_bytes);
    return;
  }
  const std::string refusal = "illegal base64 data at input byte " + std::to_string(c.want_error);
  EXPECT_EQ(err.text(), "readtoken: bad key encoding: " + refusal);
  // A decoding failure is wrapped, so the cause carries the decoder's own text.
  EXPECT_EQ(err.cause().text(), refusal);
  EXPECT_TRUE(bytes.empty());
}

INSTANTIATE_TEST_SUITE_P(All, DecodeTest, testing::ValuesIn(kDecodeCases),
                         [](const testing::TestParamInfo<DecodeCase>& i) { return std::string(i.param.name); });

TEST(DecodeKey, LengthMismatchNamesBothLengthsAndHasNoCause) {
  // Four characters decode to three bytes, one more than wanted; the length error is made fresh
  // rather than wrapped, so it has no cause.
  auto [bytes, err] = decodeKey("QUJD", 2);
  EXPECT_EQ(err.text(), "readtoken: key wrong length 3 (want 2)");
  EXPECT_TRUE(err.cause().ok());
  EXPECT_TRUE(bytes.empty());
}

TEST(DecodeKey, RoundTripsEveryLengthAndByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Suffixes of all 256 byte values, lengths 0 through 256, cover every tail length (n mod 3) and,
  // at n = 256, every byte value.
  for (std::size_t n = 0; n <= all.size(); ++n) {
    const std::string part = all.substr(all.size() - n);
    auto [bytes, err] = decodeKey(b64(part), n);
    ASSERT_TRUE(err.ok()) << n << ": " << err.text();
    ASSERT_EQ(bytes, part) << n;
  }
}

}  // namespace
}  // namespace pelorin::readtoken
