// The encrypted dictionary: what it keeps in memory, its stored layout, and its copies.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/crypto/enc_dict.h"
#include "core/crypto/enc_dict_testing.h"
#include "helpers_testing.h"
#include "kbase/handles.hpp"

namespace {

using h::testing::take;

// Values go into the encrypted dictionary as clear text and are checked from two sides: the public
// getters must return the same text, and test hooks expose the stored bytes and the key. A stored
// value is a 16-byte IV followed by AES-256-CBC blocks over the text and its NUL. The hooks'
// output is also fed to the one-shot cipher functions, which ties the dictionary's layout to the
// primitive's. Smart pointers free the dictionaries through this deleter, except where a test
// handles a raw pointer itself.
struct EncFree {
  void operator()(h_enc_dict_t* d) const { h_enc_dict_destroy(d); }
};
using Enc = std::unique_ptr<h_enc_dict_t, EncFree>;
using Dict = k::DictPtr;

// Turns the returned clear copy into a string; a key that is absent reads as "<null>".
std::string get(const h_enc_dict_t* d, const char* key) { return take(h_enc_dict_get_direct(d, key)); }

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

class EncDict : public ::testing::Test {
 protected:
  // Each test gets a fresh, empty dictionary.
  Enc d_{h_enc_dict_create()};
};

TEST_F(EncDict, StoredBytesHoldNoClearValue) {
  const char* values[] = {"4111111111111111", "B4111111111111111^CARD/TEST^2512101",
                          "p@ssw0rd", "1234", "a value much longer than one cipher block of sixteen"};
  int n = 0;
  for (const char* v : values) h_enc_dict_insert(d_.get(), ("k" + std::to_string(n++)).c_str(), v);
  ASSERT_EQ(h_enc_dict_num_keys(d_.get()), 5u);
  // Gathers the stored bytes of all five values and the key itself, so one search covers
  // everything the hooks expose.
  std::string all;
  for (int i = 0; i < n; ++i)
    all += h::enc_dict_TEST_stored(d_.get(), ("k" + std::to_string(i)).c_str());
  std::span<const uint8_t> key = h::enc_dict_TEST_key(d_.get());
  all.append(key.begin(), key.end());
  for (const char* v : values) {
    SCOPED_TRACE(v);
    EXPECT_EQ(all.find(v), std::string::npos);
    // Not even a four-character piece of the value is kept.
    std::string s(v);
    // Slides a four-character window over the value; "1234" gives one window, "p@ssw0rd" gives
    // five. Writing the bound as i + 4 avoids an unsigned underflow for short values.
    for (size_t i = 0; i + 4 <= s.size(); ++i)
      EXPECT_EQ(all.find(s.substr(i, 4)), std::string::npos) << s.substr(i, 4);
  }
  for (int i = 0; i < n; ++i) EXPECT_EQ(get(d_.get(), ("k" + std::to_string(i)).c_str()), values[i]);
}

TEST_F(EncDict, KeysMatchWithoutRegardToCaseAndInsertReplaces) {
  h_enc_dict_insert(d_.get(), "Account", "4111");
  h_enc_dict_insert(d_.get(), "ACCOUNT", "5500");
  EXPECT_EQ(h_enc_dict_num_keys(d_.get()), 1u);
  EXPECT_EQ(get(d_.get(), "account"), "5500");
  // Starts as a non-null marker, so the check below proves that a failed get writes null instead
  // of leaving the pointer alone.
  char* out = reinterpret_cast<char*>(1);
  EXPECT_FALSE(h_enc_dict_get(d_.get(), "pin", &out));
  EXPECT_EQ(out, nullptr);
  // With no place for the value, the call serves as a plain test of presence.
  EXPECT_TRUE(h_enc_dict_get(d_.get(), "account", nullptr));
  h_enc_dict_remove(d_.get(), "aCCount");
  EXPECT_EQ(h_enc_dict_num_keys(d_.get()), 0u);
  EXPECT_EQ(get(d_.get(), "account"), "<null>");
}

TEST_F(EncDict, EmptyValueIsNotStoredAndKeepsAnEarlierValue) {
  h_enc_dict_insert(d_.get(), "pin", "");
  EXPECT_FALSE(h_enc_dict_get(d_.get(), "pin", nullptr));
  h_enc_dict_insert(d_.get(), "pin", "1234");
  h_enc_dict_insert(d_.get(), "pin", "");
  h_enc_dict_insert(d_.get(), "pin", nullptr);
  // An empty key and a null dictionary are ignored as well, which the count of 1 below confirms
  // for the key.
  h_enc_dict_insert(d_.get(), "", "x");
  h_enc_dict_insert(nullptr, "pin", "x");
  EXPECT_EQ(get(d_.get(), "pin"), "1234");
  EXPECT_EQ(h_enc_dict_num_keys(d_.get()), 1u);
}

TEST_F(EncDict, EveryInsertDrawsAFreshIv) {
  h_enc_dict_insert(d_.get(), "cv", "123");
  std::string first = h::enc_dict_TEST_stored(d_.get(), "cv");
  h_enc_dict_insert(d_.get(), "cv", "123");
  std::string second = h::enc_dict_TEST_stored(d_.get(), "cv");
  // The first 16 bytes are the IV. Equal texts under one key would encrypt identically if it were
  // reused.
  EXPECT_NE(first.substr(0, 16), second.substr(0, 16));
  EXPECT_NE(first, second);
  EXPECT_EQ(get(d_.get(), "cv"), "123");
}

// One key for many values: every value keeps its own IV and the primitive's layout, across
// refills of the IV supply, and replaced values read back as the latest.
TEST_F(EncDict, ManyValuesUnderOneKeyKeepTheirOwnIvs) {
  constexpr int kValues = 300;
  std::vector<std::string> ivs;
  // Taken once and used after each of the 600 inserts, so inserts must neither change the key nor
  // move it.
  std::span<const uint8_t> k = h::enc_dict_TEST_key(d_.get());
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kValues; ++i) {
      const std::string key = "k" + std::to_string(i);
      // Lengths cycle through 1 to 40 letters plus the round digit, so the values span one to
      // three cipher blocks. For i = 7 this gives eight "h" and then "0" or "1".
      const std::string value =
          std::string(static_cast<size_t>(i % 40 + 1), 'a' + i % 26) + std::to_string(round);
      h_enc_dict_insert(d_.get(), key.c_str(), value.c_str());
      ASSERT_EQ(get(d_.get(), key.c_str()), value);
      const std::string stored = h::enc_dict_TEST_stored(d_.get(), key.c_str());
      ivs.push_back(stored.substr(0, 16));
      std::vector<uint8_t> plain;
      ASSERT_TRUE(
          h::aes256cbc_decrypt(std::span<const uint8_t, 32>(k.data(), 32), bytes(stored), &plain)
              .ok());
      // The decrypted bytes end with the NUL that the dictionary encrypts along with the text.
      EXPECT_EQ(std::string(plain.begin(), plain.end()), value + '\0');
    }
  }
  // The second round replaced every value, so the digit read back is 1.
  EXPECT_EQ(get(d_.get(), "k7"), std::string(8, 'h') + "1");
  // unique drops only adjacent repeats, hence the sort. It returns the end only if all 600 IVs
  // differ, including those of replaced values.
  std::sort(ivs.begin(), ivs.end());
  EXPECT_EQ(std::unique(ivs.begin(), ivs.end()), ivs.end());
}

TEST(Aes, KeyedContextsRecoverFromAFailedValue) {
  std::array<uint8_t, 32> key{};
  key.fill(7);
  // One keyed object serves every call here, so state left behind by a refused value would spoil
  // the good decryption that follows.
  h::Aes256Cbc aes(key);
  std::vector<uint8_t> good, damaged, plain;
  const std::vector<uint8_t> text = bytes("4111111111111111");
  ASSERT_TRUE(aes.encrypt(text, &good).ok());
  damaged = good;
  damaged.back() ^= 0x5a;  // the padding no longer checks
  EXPECT_FALSE(aes.decrypt(damaged, &plain).ok());
  // Twenty bytes are the IV and a quarter of a block, which cannot be decrypted.
  EXPECT_FALSE(aes.decrypt(std::vector<uint8_t>(good.begin(), good.begin() + 20), &plain).ok());
  ASSERT_TRUE(aes.decrypt(good, &plain).ok());
  EXPECT_EQ(plain, text);
  // The one-shot primitive reads what the keyed one wrote, and the other way round.
  ASSERT_TRUE(h::aes256cbc_decrypt(key, good, &plain).ok());
  EXPECT_EQ(plain, text);
  ASSERT_TRUE(h::aes256cbc_encrypt(key, text, &good).ok());
  ASSERT_TRUE(aes.decrypt(good, &plain).ok());
  EXPECT_EQ(plain, text);
}

TEST_F(EncDict, StoredSizeCountsTheTerminatingNul) {
  struct SizeCase {
    size_t chars;
    size_t stored;
  };
  // The size is 16 for the IV plus the text and NUL, padded by at least one byte to whole blocks.
  // With 14 characters, 15 bytes pad to 16, giving 32. With 15 characters, the 16 bytes already
  // fill a block, so padding adds another and the size is 48.
  const SizeCase cases[] = {{1, 32}, {14, 32}, {15, 48}, {16, 48}, {30, 48}, {31, 64}, {47, 80}};
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.chars);
    std::string v(c.chars, 'x');
    h_enc_dict_insert(d_.get(), "v", v.c_str());
    EXPECT_EQ(h::enc_dict_TEST_stored(d_.get(), "v").size(), c.stored);
    EXPECT_EQ(get(d_.get(), "v"), v);
  }
}

// The dictionary encrypts the text with its NUL; the primitive used for stored standin values
// encrypts exactly the bytes it is given. A mix-up of the two shows here.
TEST_F(EncDict, DictionaryLayoutCarriesTheNulThePrimitiveDoesNot) {
  h_enc_dict_insert(d_.get(), "track", "abc");
  std::span<const uint8_t> k = h::enc_dict_TEST_key(d_.get());
  // The hook returns a span of open length, while the primitive wants a key of fixed size, hence
  // the copy.
  std::array<uint8_t, h::kAesKeyLen> key{};
  std::copy(k.begin(), k.end(), key.begin());
  std::vector<uint8_t> plain;
  ASSERT_TRUE(h::aes256cbc_decrypt(key, bytes(h::enc_dict_TEST_stored(d_.get(), "track")), &plain).ok());
  EXPECT_EQ(plain, (std::vector<uint8_t>{'a', 'b', 'c', '\0'}));

  std::vector<uint8_t> sealed;
  ASSERT_TRUE(h::aes256cbc_encrypt(key, bytes("abc"), &sealed).ok());
  // Three bytes pad to one block, which with the IV makes 32.
  EXPECT_EQ(sealed.size(), 32u);
  ASSERT_TRUE(h::aes256cbc_decrypt(key, sealed, &plain).ok());
  EXPECT_EQ(plain, bytes("abc"));
  // Sixteen bytes exactly take a whole padding block.
  ASSERT_TRUE(h::aes256cbc_encrypt(key, bytes(std::string(16, 'z')), &sealed).ok());
  EXPECT_EQ(sealed.size(), 48u);
}

TEST(Aes, DecryptRefusesDamagedInput) {
  std::array<uint8_t, h::kAesKeyLen> key{};
  key[0] = 7;
  std::vector<uint8_t> sealed;
  ASSERT_TRUE(h::aes256cbc_encrypt(key, bytes("stored value"), &sealed).ok());
  std::array<uint8_t, h::kAesKeyLen> other = key;
  // Flips a single bit in the last key byte, so a cipher that ignored the end of the key would be
  // noticed.
  other[31] ^= 1;
  struct BadCase {
    const char* name;
    std::vector<uint8_t> in;
    bool other_key;
  };
  // The 12-byte text seals to 32 bytes: dropping 16 leaves the IV alone, and dropping one leaves
  // 31, not a whole number of blocks.
  std::vector<uint8_t> cut_block(sealed.begin(), sealed.end() - 16);
  std::vector<uint8_t> odd(sealed.begin(), sealed.end() - 1);
  const BadCase cases[] = {
      {"empty", {}, false},
      {"IV only", cut_block, false},
      {"not whole blocks", odd, false},
      {"wrong key", sealed, true},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled beforehand to show that a refused input leaves the caller's output untouched.
    std::vector<uint8_t> out{1, 2, 3};
    k::Status s = h::aes256cbc_decrypt(c.other_key ? other : key, c.in, &out);
    // A wrong key fails the padding check nearly always; when it does not, the bytes differ.
    if (c.other_key && s.ok()) {
      EXPECT_NE(out, bytes("stored value"));
    } else {
      EXPECT_FALSE(s.ok());
      EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
    }
  }
}

TEST_F(EncDict, DuplicateHasItsOwnKeyAndTheSameTexts) {
  h_enc_dict_insert(d_.get(), "account", "4111111111111111");
  h_enc_dict_insert(d_.get(), "expdate", "1225");
  Enc copy(h_enc_dict_duplicate(d_.get()));
  ASSERT_TRUE(copy);
  // The length of 32 is given explicitly because a random key may contain zero bytes, at which a C
  // string would end.
  EXPECT_NE(std::string(reinterpret_cast<const char*>(h::enc_dict_TEST_key(copy.get()).data()), 32),
            std::string(reinterpret_cast<const char*>(h::enc_dict_TEST_key(d_.get()).data()), 32));
  for (const char* key : {"account", "expdate"}) {
    SCOPED_TRACE(key);
    // Stored bytes must differ, as the copy encrypts the texts again under its own key instead of
    // taking over the ciphertext.
    EXPECT_NE(h::enc_dict_TEST_stored(copy.get(), key), h::enc_dict_TEST_stored(d_.get(), key));
    EXPECT_EQ(get(copy.get(), key), get(d_.get(), key));
  }
  // The copy lives on its own.
  d_.reset();
  EXPECT_EQ(get(copy.get(), "account"), "4111111111111111");
  EXPECT_EQ(h_enc_dict_duplicate(nullptr), nullptr);
}

TEST_F(EncDict, PlainCopiesBothWays) {
  Dict plain(K_hash_dict_create_request());
  K_hash_dict_insert(plain.get(), "account", "4111");
  K_hash_dict_insert(plain.get(), "empty", "");
  K_hash_dict_insert(plain.get(), "pin", "1234");
  // The plain dictionary stays with its caller and is freed by its own handle, unlike in a merge,
  // which takes it over.
  Enc enc(h_enc_dict_from_unenc(plain.get()));
  EXPECT_EQ(h_enc_dict_num_keys(enc.get()), 2u);  // the empty value is not kept
  Dict back(h_enc_dict_to_unenc(enc.get()));
  ASSERT_TRUE(back);
  EXPECT_EQ(K_hash_dict_count(back.get()), 2u);
  EXPECT_STREQ(K_hash_dict_get(back.get(), "ACCOUNT"), "4111");
  EXPECT_STREQ(K_hash_dict_get(back.get(), "pin"), "1234");
  EXPECT_EQ(h_enc_dict_to_unenc(nullptr), nullptr);
}

TEST(EncDictMerge, CreatesTheDictionaryAndReplacesValues) {
  // Starts as null: the first merge has to create the dictionary and store it through the pointer.
  h_enc_dict_t* d = nullptr;
  K_hash_dict_t* plain = K_hash_dict_create_request();
  K_hash_dict_insert(plain, "icc", "9F2701");
  h_enc_dict_merge_dict(&d, plain);  // takes `plain`
  ASSERT_NE(d, nullptr);
  // The first plain dictionary now belongs to the merge, so a new one is needed. Its "ICC"
  // replaces "icc" because key case is ignored, which leaves two keys and not three.
  plain = K_hash_dict_create_request();
  K_hash_dict_insert(plain, "ICC", "9F2780");
  K_hash_dict_insert(plain, "ksn", "FFFF");
  h_enc_dict_merge_dict(&d, plain);
  EXPECT_EQ(h_enc_dict_num_keys(d), 2u);
  EXPECT_EQ(get(d, "icc"), "9F2780");
  EXPECT_EQ(get(d, "ksn"), "FFFF");
  h_enc_dict_destroy(d);
}

TEST_F(EncDict, EnumerationWalksASnapshotAndSkipsRemovedKeys) {
  h_enc_dict_insert(d_.get(), "a", "1");
  h_enc_dict_insert(d_.get(), "b", "2");
  h_enc_dict_insert(d_.get(), "c", "3");
  h_enc_dict_enum_t* e = nullptr;
  EXPECT_EQ(h_enc_dict_enumerate(d_.get(), &e), 3u);
  h_enc_dict_remove(d_.get(), "b");
  h_enc_dict_insert(d_.get(), "d", "4");  // not in the snapshot
  std::string seen;
  const char* key = nullptr;
  char* value = nullptr;
  // The dictionary is passed at every step beside the snapshot, and a key removed since then, here
  // "b", is skipped. The value is a clear copy owned by the caller, while the key is not freed
  // here.
  while (h_enc_dict_enumerate_next(d_.get(), e, &key, &value)) {
    seen += std::string(key) + "=" + take(value) + ";";
  }
  EXPECT_EQ(seen, "a=1;c=3;");
  h_enc_dict_enumerate_free(e);

  Enc empty(h_enc_dict_create());
  // The pointer still holds the enumerator freed above, so the call has to set it even when there
  // are no keys to walk.
  EXPECT_EQ(h_enc_dict_enumerate(empty.get(), &e), 0u);
  EXPECT_FALSE(h_enc_dict_enumerate_next(empty.get(), e, &key, nullptr));
  h_enc_dict_enumerate_free(e);
}

}  // namespace
