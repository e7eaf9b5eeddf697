// Process-wide services of the helpers: user id mapping, random times, TLS protocol settings.

#include <gtest/gtest.h>

#include <string>

#include "core/config/tls_protocols.h"
#include "core/util/rand.h"
#include "core/util/user_id.h"
#include "helpers_testing.h"
#include "kbase/time.h"
#include "kbase/tls.h"

namespace {

using h::testing::ScopedSettings;

// One id in its three forms: unsigned in the program, signed in the database column, and as text,
// which follows the signed form.
struct UserIdCase {
  uint32_t id;
  int32_t db;
  const char* text;
};

// Ids from 0x80000000 up turn negative: 0xC0FFEE01 is 3237998081, and less 4294967296 that gives
// -1056969215. The smallest value is written as -2147483647 - 1 because 2147483648 does not fit an
// int.
constexpr UserIdCase kUserIds[] = {
    {0, 0, "0"},
    {1, 1, "1"},
    {0x7FFFFFFF, 2147483647, "2147483647"},
    {0x80000000u, -2147483647 - 1, "-2147483648"},
    {0xC0FFEE01u, -1056969215, "-1056969215"},
    {0xFFFFFFFFu, -1, "-1"},
};

TEST(UserId, OneTwosComplementMappingForColumnsTextAndBack) {
  for (const UserIdCase& c : kUserIds) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(h_user_id_to_db(c.id), c.db);
    EXPECT_EQ(h_user_id_from_db(c.db), c.id);
    EXPECT_EQ(h_user_id_to_str(c.id), c.text);
    uint32_t back = 0;
    ASSERT_TRUE(h_user_id_from_str(c.text, &back));
    EXPECT_EQ(back, c.id);
    // The SQL layer may hand the column back widened to 64 bits.
    EXPECT_EQ(h_user_id_from_db(static_cast<int64_t>(c.db)), c.id);
    // The unsigned form names the same id.
    ASSERT_TRUE(h_user_id_from_str(std::to_string(c.id).c_str(), &back));
    // For the last row both "-1" and "4294967295" lead back to 0xFFFFFFFF.
    EXPECT_EQ(back, c.id);
  }
}

TEST(UserId, TextOutsideThirtyTwoBitsIsRefused) {
  // The two long numbers lie just outside the accepted range: 4294967296 is one above the largest
  // unsigned value, -2147483649 one below the smallest signed one. A leading blank, a plus sign
  // and trailing letters are refused too.
  for (const char* text : {"", "-", "abc", "12x", "4294967296", "-2147483649", " 1", "+1"}) {
    SCOPED_TRACE(text);
    uint32_t id = 7;
    EXPECT_FALSE(h_user_id_from_str(text, &id));
  }
  uint32_t id = 0;
  EXPECT_FALSE(h_user_id_from_str(nullptr, &id));
}

TEST(RandomSource, TimesFallInsideTheRangeAndDrawsDiffer) {
  ASSERT_TRUE(h_rand_init());
  for (int i = 0; i < 50; ++i) {
    // The clock may tick during the draw, so it is read on both sides: the lower bound counts from
    // before, the upper from after. The lower limit is included and the upper one is not.
    int64_t before = K_time();
    int64_t t = h_gen_rand_time(7200, 10800);
    int64_t after = K_time();
    ASSERT_GE(t, before + 7200);
    ASSERT_LT(t, after + 10800);
  }
  EXPECT_NE(h_gen_rand_uint(), h_gen_rand_uint());
  h_rand_deinit();
  // A draw after the source was freed still works.
  EXPECT_NE(h_gen_rand_uint(), h_gen_rand_uint());
  h_rand_deinit();
}

struct TlsCase {
  const char* ini;
  h_settings_key_t id;
  int set;
};

TEST(TlsProtocols, SettingValuesAndDefaults) {
  // A missing and an empty setting both mean TLS 1.2 and 1.3. Words are separated by commas and
  // match in either case, and a trailing + adds the later versions, so tlsv1.1+ stands for 1.1,
  // 1.2 and 1.3.
  const TlsCase cases[] = {
      {"[halvani]\nport=1\n", H_SETTINGS_HALVANI_SSL_PROTOCOLS, K_TLS_TLSV1_2 | K_TLS_TLSV1_3},
      {"[halvani]\nssl_protocols=\n", H_SETTINGS_HALVANI_SSL_PROTOCOLS,
       K_TLS_TLSV1_2 | K_TLS_TLSV1_3},
      {"[halvani]\nport=1\n", H_SETTINGS_DEVICE_SERVER_SSL_PROTOCOLS,
       K_TLS_TLSV1_2 | K_TLS_TLSV1_3},
      {"[halvani]\nssl_protocols=tlsv1.3\n", H_SETTINGS_HALVANI_SSL_PROTOCOLS, K_TLS_TLSV1_3},
      {"[halvani]\nssl_protocols=TLSv1, tlsv1.2\n", H_SETTINGS_HALVANI_SSL_PROTOCOLS,
       K_TLS_TLSV1 | K_TLS_TLSV1_2},
      {"[device_server]\nssl_protocols=tlsv1.1+\n", H_SETTINGS_DEVICE_SERVER_SSL_PROTOCOLS,
       K_TLS_TLSV1_1 | K_TLS_TLSV1_2 | K_TLS_TLSV1_3},
      {"[device_server]\nssl_protocols=tlsv1.3+\n", H_SETTINGS_DEVICE_SERVER_SSL_PROTOCOLS,
       K_TLS_TLSV1_3},
  };
  for (const TlsCase& c : cases) {
    SCOPED_TRACE(c.ini);
    // Unloaded at the end of each round, so no case sees the settings of the one before.
    ScopedSettings settings(c.ini);
    ASSERT_TRUE(settings.loaded());
    char err[128] = "untouched";
    EXPECT_EQ(h_get_ssl_protocols(c.id, err, sizeof err), c.set);
  }
}

TEST(TlsProtocols, UnknownWordsAreRefusedWithTheValue) {
  // One unknown word spoils the whole value, even beside a good one as in "tlsv1.2 tlsv2"; a lone
  // comma or plus names no version at all.
  for (const char* value : {"sslv3", "tlsv1.2 tlsv2", "+", ",", "tlsv1.2++"}) {
    SCOPED_TRACE(value);
    ScopedSettings settings(std::string("[halvani]\nssl_protocols=") + value + "\n");
    ASSERT_TRUE(settings.loaded());
    char err[128] = "";
    EXPECT_EQ(h_get_ssl_protocols(H_SETTINGS_HALVANI_SSL_PROTOCOLS, err, sizeof err), -1);
    // The message quotes the full configured value, not just the word that failed.
    EXPECT_EQ(std::string(err), "Unknown TLS protocols configured: '" + std::string(value) + "'");
  }
}

}  // namespace
