// SHA-256 and HMAC-SHA256 texts, and the comparison of digests that come from outside.

#include <gtest/gtest.h>

#include "core/crypto/crypto.h"
#include "helpers_testing.h"

namespace {

using h::testing::take;

// Tables drive two checks: digests are computed and compared with known lower-case hex, and pairs
// of digest texts are compared for equality. A null secret in the digest table selects plain
// SHA-256, any other secret HMAC. Empty input yields no digest, and empty or null texts never
// compare equal.
struct DigestCase {
  const char* secret;  // NULL: plain SHA-256 of the message
  const char* message;
  const char* hex;     // "<null>" when no digest is made
};

constexpr DigestCase kDigests[] = {
    {nullptr, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {nullptr, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {nullptr, "", "<null>"},
    {nullptr, nullptr, "<null>"},
    {"key", "The quick brown fox jumps over the lazy dog",
     "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8"},
    {"Jefe", "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"", "message", "<null>"},
    {"key", "", "<null>"},
};

TEST(Digest, KnownVectorsInLowerCaseAndNothingForEmptyInput) {
  for (const DigestCase& c : kDigests) {
    // Null fields get a placeholder because a std::string must not be built from a null pointer.
    SCOPED_TRACE(std::string(c.secret ? c.secret : "(sha)") + " / " +
                 (c.message ? c.message : "(null)"));
    std::string got = c.secret ? take(h_hmac_sha256(c.secret, c.message)) : take(h_sha256(c.message));
    EXPECT_EQ(got, c.hex);
  }
  // A null secret in the table would choose SHA-256, so HMAC with a null secret needs its own
  // check.
  EXPECT_EQ(take(h_hmac_sha256(nullptr, "message")), "<null>");
}

struct EqualCase {
  const char* a;
  const char* b;
  bool equal;
};

// Lengths are tried both ways round, so a mere prefix never matches. "@" and "`" are 0x40 and
// 0x60, which differ in the same 0x20 bit as "A" and "a"; folding by that bit alone would wrongly
// equate them.
constexpr EqualCase kEqual[] = {
    {"ba7816bf", "ba7816bf", true},
    {"ba7816bf", "BA7816BF", true},
    {"Ba7816bF", "bA7816Bf", true},
    {"ba7816bf", "ba7816be", false},
    {"ba7816bf", "ba7816b", false},
    {"ba7816b", "ba7816bf", false},
    {"", "", false},  // an empty MAC never matches
    {nullptr, nullptr, false},
    {nullptr, "ba", false},
    {"@", "`", false},  // only letters fold
};

TEST(Digest, EqualIgnoresLetterCaseOnly) {
  for (const EqualCase& c : kEqual) {
    SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " vs " + (c.b ? c.b : "(null)"));
    EXPECT_EQ(h_digest_equal(c.a, c.b), c.equal);
  }
}

}  // namespace
