// PBKDF2 password records: made and checked, and refused when the record is damaged.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/crypto.h"
#include "core/helpers.h"
#include "helpers_testing.h"
#include "kbase/handles.hpp"

namespace {

using h::testing::ScopedSettings;
using h::testing::take;

using Dict = k::DictPtr;

// Password records are made, read back as key and value pairs, and passed as text to
// h_pbkdf2_verify, which has to reach its answer from the password and that text alone. Generated
// records cover the format, the random salt and the iteration setting. Records assembled by hand
// around published vectors cover what the check accepts and refuses. The last test calls the raw
// key derivation directly, below the record format.
Dict parse(const std::string& record) { return Dict(h_dict_deserialize(record.c_str())); }

// A null dictionary and a missing key both give "<absent>", so no std::string is built from a null
// pointer. Two unreadable records therefore compare equal, and an EXPECT_NE between their fields
// fails instead of passing by accident.
std::string field(const Dict& d, const char* key) {
  const char* v = d ? K_hash_dict_get(d.get(), key) : nullptr;
  return v ? v : "<absent>";
}

// The empty string needs its own check: find_first_not_of finds nothing in it and would report it
// as hex. The "<absent>" marker fails too, because '<' is no hex digit.
bool is_lower_hex(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(PasswordRecord, MadeRecordVerifiesAndRefusesAnotherPassword) {
  std::string record = take(h_pbkdf2_generate("s3cret pass"));
  ASSERT_NE(record, "<null>");
  Dict pairs = parse(record);
  ASSERT_TRUE(pairs);
  // Exactly four pairs, so an extra pair in the record fails here even when the four known ones
  // are right.
  EXPECT_EQ(K_hash_dict_count(pairs.get()), 4u);
  EXPECT_EQ(field(pairs, "algo"), "SHA256");
  EXPECT_EQ(field(pairs, "num_iter"), "10000");
  // Two hex digits stand for one byte: 32 digits are a 16-byte salt, and the 64 digits of the hash
  // below are the 32 bytes of a SHA-256 result.
  EXPECT_EQ(field(pairs, "salt").size(), 32u);
  EXPECT_TRUE(is_lower_hex(field(pairs, "salt")));
  EXPECT_EQ(field(pairs, "hash").size(), 64u);
  EXPECT_TRUE(is_lower_hex(field(pairs, "hash")));

  EXPECT_TRUE(h_pbkdf2_verify("s3cret pass", record.c_str()));
  // Near misses: one letter in the other case, then a password cut by its last letter, then none
  // at all.
  EXPECT_FALSE(h_pbkdf2_verify("s3cret pasS", record.c_str()));
  EXPECT_FALSE(h_pbkdf2_verify("s3cret pas", record.c_str()));
  EXPECT_FALSE(h_pbkdf2_verify("", record.c_str()));
}

TEST(PasswordRecord, SamePasswordTwiceGivesDifferentSaltAndHash) {
  std::string a = take(h_pbkdf2_generate("pw"));
  std::string b = take(h_pbkdf2_generate("pw"));
  // The dictionary from parse lives until the end of the statement, and field returns a copy, so
  // the compared strings don't depend on it.
  EXPECT_NE(field(parse(a), "salt"), field(parse(b), "salt"));
  EXPECT_NE(field(parse(a), "hash"), field(parse(b), "hash"));
}

TEST(PasswordRecord, EmptyPasswordMakesNoRecord) {
  EXPECT_EQ(take(h_pbkdf2_generate("")), "<null>");
  EXPECT_EQ(take(h_pbkdf2_generate(nullptr)), "<null>");
}

// PBKDF2-HMAC-SHA256("password", "salt", 1 and 2 iterations), published test vectors; the salt
// "salt" is 73616c74 in hex.
constexpr char kHash1[] = "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b";
constexpr char kHash2[] = "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43";

struct RecordCase {
  const char* name;
  std::string record;
  bool ok;
};

// Joins the values without checking or quoting them, so a damaged value reaches the verifier
// unchanged: a hash of "zz" gives "hash=zz;salt=73616c74;algo=SHA256;num_iter=1".
std::string rec(const std::string& hash, const std::string& salt, const std::string& algo,
                const std::string& iter) {
  return "hash=" + hash + ";salt=" + salt + ";algo=" + algo + ";num_iter=" + iter;
}

TEST(PasswordRecord, VerifiesKnownRecordsAndRefusesDamagedOnes) {
  // Most refused records differ from an accepted one in a single point, so that point must be the
  // cause. The shortened hash keeps 62 correct digits, or 31 of 32 bytes: comparing only the bytes
  // present would wrongly accept it.
  const RecordCase cases[] = {
      {"known vector, 1 iteration", rec(kHash1, "73616c74", "SHA256", "1"), true},
      {"known vector, 2 iterations", rec(kHash2, "73616c74", "SHA256", "2"), true},
      {"pairs in another order", "num_iter=1;algo=SHA256;salt=73616c74;hash=" + std::string(kHash1),
       true},
      {"algorithm in lower case", rec(kHash1, "73616c74", "sha256", "1"), true},
      {"hash in upper case hex",
       rec("120FB6CFFCF8B32C43E7225256C4F837A86548C92CCC35480805987CB70BE17B", "73616c74",
           "SHA256", "1"),
       true},
      {"iteration count that does not match", rec(kHash1, "73616c74", "SHA256", "2"), false},
      {"other salt", rec(kHash1, "73616c75", "SHA256", "1"), false},
      {"algorithm SHA1", rec(kHash1, "73616c74", "SHA1", "1"), false},
      {"algorithm SHA512", rec(kHash1, "73616c74", "SHA512", "1"), false},
      {"num_iter 0", rec(kHash1, "73616c74", "SHA256", "0"), false},
      {"num_iter negative", rec(kHash1, "73616c74", "SHA256", "-1"), false},
      {"num_iter not a number", rec(kHash1, "73616c74", "SHA256", "1x"), false},
      {"num_iter past 64 bits", rec(kHash1, "73616c74", "SHA256", "99999999999999999999999"),
       false},
      {"hash not hex", rec("zz", "73616c74", "SHA256", "1"), false},
      {"hash of odd length", rec("120", "73616c74", "SHA256", "1"), false},
      {"salt not hex", rec(kHash1, "salt", "SHA256", "1"), false},
      {"empty salt", rec(kHash1, "", "SHA256", "1"), false},
      {"shortened hash", rec(std::string(kHash1).substr(0, 62), "73616c74", "SHA256", "1"), false},
      {"missing algo", "hash=" + std::string(kHash1) + ";salt=73616c74;num_iter=1", false},
      {"missing hash", "salt=73616c74;algo=SHA256;num_iter=1", false},
      {"not a record", "hash=\"unterminated", false},
      {"empty record", "", false},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h_pbkdf2_verify("password", c.record.c_str()), c.ok);
  }
  EXPECT_FALSE(h_pbkdf2_verify("password", nullptr));
}

TEST(PasswordRecord, IterationsComeFromTheSettingWithZeroReadAsOne) {
  struct IterCase {
    const char* ini;
    const char* num_iter;
  };
  // The last case loads a section without password_iterations, which shows the default of 10000
  // apart from an explicit 0, read as 1.
  const IterCase cases[] = {
      {"[halvani]\npassword_iterations=0\n", "1"},
      {"[halvani]\npassword_iterations=3\n", "3"},
      {"[halvani]\nport=1\n", "10000"},
  };
  for (const IterCase& c : cases) {
    SCOPED_TRACE(c.ini);
    // Declared inside the loop, so each pass ends its settings object before the next one is made.
    ScopedSettings settings(c.ini);
    ASSERT_TRUE(settings.loaded());
    std::string record = take(h_pbkdf2_generate("pw"));
    EXPECT_EQ(field(parse(record), "num_iter"), c.num_iter);
    EXPECT_TRUE(h_pbkdf2_verify("pw", record.c_str()));
  }
}

TEST(PasswordRecord, RawDerivationKnowsOnlySha256AndRefusesZeroIterations) {
  // An array of four characters has no closing zero, so sizeof gives 4; a string literal would add
  // a fifth byte to the salt and change the key.
  const uint8_t salt[] = {'s', 'a', 'l', 't'};
  // Starts at a value no call here should leave, so the zero checked below proves that the refused
  // call wrote the length.
  size_t len = 99;
  EXPECT_EQ(h_pbkdf2_generate_raw_int("password", salt, sizeof salt, 1, 2, &len), nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(h_pbkdf2_generate_raw_int("password", salt, sizeof salt, 0, 1, &len), nullptr);
  uint8_t* key = h_pbkdf2_generate_raw_int("password", salt, sizeof salt, 1, 1, &len);
  ASSERT_NE(key, nullptr);
  // Stops the test on a wrong length, before key[31] is read. The two bytes checked are the first
  // and last of kHash1, 12 and 7b.
  ASSERT_EQ(len, 32u);
  EXPECT_EQ(key[0], 0x12);
  EXPECT_EQ(key[31], 0x7b);
  std::free(key);
}

}  // namespace
