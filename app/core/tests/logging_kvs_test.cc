// Logged requests and replies: which values are hidden, how keys and values are written, and how
// the pairs wrap into lines.

#include "core/logging_kvs.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kbase/hash_dict.h"
#include "logging_testing.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A request-style dictionary of `pairs`, in order.
class Dict {
 public:
  // Keys and values go in with their lengths, so their size does not depend on a terminating zero.
  explicit Dict(const Pairs& pairs) : d_(K_hash_dict_create_request()) {
    for (const auto& [k, v] : pairs)
      K_hash_dict_insert_len(d_, k.data(), k.size(), v.data(), v.size());
  }
  ~Dict() { K_hash_dict_destroy(d_); }
  // The destructor destroys d_, so a copy would destroy the same dictionary twice.
  Dict(const Dict&) = delete;
  Dict& operator=(const Dict&) = delete;
  const K_hash_dict_t* get() const { return d_; }

 private:
  K_hash_dict_t* d_;
};

// The temporary Dict lives until the end of the full expression, so the dictionary is still there
// while the text is made from it.
std::string request_text(const Pairs& pairs) {
  return h::log_kvs_text(Dict(pairs).get(), H_LOGGING_KVS_REQUEST);
}
std::string reply_text(const Pairs& pairs) {
  return h::log_kvs_text(Dict(pairs).get(), H_LOGGING_KVS_REPLY);
}

TEST(LoggedRequest, ZipIsHiddenAndAmountShown) {
  EXPECT_EQ(request_text({{"zip", "12345"}, {"amount", "1.00"}}),
            "REQ: zip=<HIDDEN...5>, amount=\"1.00\"");
}

TEST(LoggedRequest, ValuesAreHiddenUnlessTheKeyIsHarmless) {
  struct Case {
    const char* key;
    const char* value;
    const char* written;
  };
  // A request value is hidden unless its key is known to be harmless, and only its length is
  // given, even when that is 0. Letter case does not matter for the match, but the key is written
  // as it came. A bare h_ is enough to be shown, yet h_b64data is hidden in spite of that prefix.
  // The match is not on just any beginning: amount is shown and amounts is not.
  const Case cases[] = {
      {"password", "s3cret!", "password=<HIDDEN...7>"},
      {"account", "4111111111111111", "account=<HIDDEN...16>"},
      {"trackdata", "%B4111", "trackdata=<HIDDEN...6>"},
      {"icc", "5A0841111111111111119F", "icc=<HIDDEN...22>"},
      {"cv", "", "cv=<HIDDEN...0>"},
      {"h_b64data", "AAAA", "h_b64data=<HIDDEN...4>"},
      {"H_B64DATA", "AAAA", "H_B64DATA=<HIDDEN...4>"},
      {"auth_apikey_secret", "k", "auth_apikey_secret=<HIDDEN...1>"},
      {"h_action", "txnrequest", "h_action=\"txnrequest\""},
      {"H_Action", "txnrequest", "H_Action=\"txnrequest\""},
      {"h_", "x", "h_=\"x\""},
      {"device_uid", "abc", "device_uid=\"abc\""},
      {"DEVICE_type", "pax", "DEVICE_type=\"pax\""},
      {"Amount", "1.00", "Amount=\"1.00\""},
      {"username", "clerk", "username=\"clerk\""},
      {"auth_apikey_id", "id1", "auth_apikey_id=\"id1\""},
      {"visionamount", "2.00", "visionamount=\"2.00\""},
      {"action_trans", "x", "action_trans=\"x\""},
      {"actions", "x", "actions=<HIDDEN...1>"},
      {"amounts", "1", "amounts=<HIDDEN...1>"},
  };
  for (const Case& c : cases) {
    // The key is added to the failure message, since the cases share the same check.
    SCOPED_TRACE(c.key);
    EXPECT_EQ(request_text({{c.key, c.value}}), std::string("REQ: ") + c.written);
  }
}

TEST(LoggedReply, CardDataAndSecretsAreHiddenOthersShown) {
  struct Case {
    const char* key;
    const char* value;
    bool hidden;
  };
  // Replies work the other way round: a value is shown unless its key is one to hide. So zip,
  // hidden in a request, is shown here. The e_ forms of account and trackdata are hidden like the
  // plain ones, while accounttype is shown although it begins with account.
  const Case cases[] = {
      {"account", "4111111111111111", true},
      {"ACCOUNT", "4111111111111111", true},
      {"e_account", "8f3a9c", true},
      {"trackdata", "%B4111111111111111^DOE/J^2512101?", true},
      {"e_trackdata", "a1b2", true},
      {"track2", "4111111111111111=2512101", true},
      {"track1data", "B4111", true},
      {"expdate", "1225", true},
      {"cardholdername", "DOE/JOHN", true},
      {"cv", "123", true},
      {"cvv2", "123", true},
      {"pin", "1A2B3C4D5E6F7A8B", true},
      {"pinblock", "1A2B3C4D5E6F7A8B", true},
      {"password", "hunter2", true},
      {"tpk", "0123456789ABCDEF0123456789ABCDEF", true},
      {"tak", "FEDCBA9876543210", true},
      {"keyblock", "B0096P0TE00N0000", true},
      {"token", "tok_998877", true},
      {"h_errorcode", "SUCCESS", false},
      {"code", "AUTH", false},
      {"verbiage", "APPROVED", false},
      {"accounttype", "checking", false},
      {"last4", "1111", false},
      {"amount", "1.00", false},
      {"zip", "12345", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string shown = std::string(c.key) + "=\"" + c.value + "\"";
    // The number is the length of the value, so cv with 123 is expected as cv=<HIDDEN...3>.
    const std::string hidden =
        std::string(c.key) + "=<HIDDEN..." + std::to_string(strlen(c.value)) + ">";
    EXPECT_EQ(reply_text({{c.key, c.value}}), "RESP: " + (c.hidden ? hidden : shown));
  }
}

TEST(LoggedReply, ReplyWithCardDataAndKeysShowsNoneOfThem) {
  // icc: 9F02 amount 1.00, 5A account, 57 track 2 equivalent, 5F24 expiry.
  const std::string icc =
      "9F0206000000000100"
      "5A084111111111111111"
      "57114111111111111111D25121011234567890"
      "5F2403251231";
  const std::string text = reply_text({
      {"h_errorcode", "SUCCESS"},
      {"code", "AUTH"},
      {"verbiage", "APPROVED"},
      {"account", "4111111111111111"},
      {"trackdata", "%B4111111111111111^DOE/JOHN^25121011234567890?"},
      {"expdate", "1225"},
      {"cardholdername", "DOE/JOHN"},
      {"cvv2", "987"},
      {"tpk", "0123456789ABCDEF0123456789ABCDEF"},
      {"icc", icc},
  });
  EXPECT_NE(text.find("h_errorcode=\"SUCCESS\""), std::string::npos) << text;
  EXPECT_NE(text.find("code=\"AUTH\""), std::string::npos) << text;
  EXPECT_NE(text.find("verbiage=\"APPROVED\""), std::string::npos) << text;
  // Fragments are searched for as well as whole values. 411111 would catch even a masked card
  // number, which keeps its first six digits. 2512 catches the expiry as the track data writes it,
  // and 251231 the one in the chip data.
  for (const char* secret : {"4111111111111111", "411111", "DOE/JOHN", "1225", "987",
                             "0123456789ABCDEF", "2512", "251231"}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  // The chip data is described: the amount shows, card data only by its length.
  EXPECT_NE(text.find("9F02"), std::string::npos) << text;
  // The 06 after 9F02 is the length in bytes, so the value is the next twelve hex digits,
  // 000000000100.
  EXPECT_NE(text.find("000000000100"), std::string::npos) << text;
  // The tag of the account is still named although its value is not shown.
  EXPECT_NE(text.find("5A"), std::string::npos) << text;
}

TEST(LoggedReply, ChipDataThatIsNotTlvIsHidden) {
  // Tag 5A announces 08 bytes but only three follow, 41 11 11, so the data cannot be split into
  // tags. The whole value is then hidden, and its length is that of the text, 10 characters.
  EXPECT_EQ(reply_text({{"icc", "5A08411111"}}), "RESP: icc=<HIDDEN...10>");
  EXPECT_EQ(reply_text({{"icc", "not hex at all"}}), "RESP: icc=<HIDDEN...14>");
}

// Logged text must stay on one line and be readable without doubt, so these cases cover cutting,
// quoting and escaping. They go through the reply form with keys that it shows, as a hidden value
// would not reach those steps.
TEST(LoggedPairs, KeysAndValuesAreWrittenSafely) {
  // Both lengths lie past the cuts tested below, which are 32 characters for a key and 128 for a
  // value.
  const std::string key40(40, 'k');
  const std::string value300(300, 'v');
  struct Case {
    const char* name;
    std::string key;
    std::string value;
    std::string written;
  };
  // A cut text is followed by its full length, as in (...300), while one of exactly 128 or 32
  // characters is left whole. A key gets quotes only when it is cut or holds something like a
  // blank, an equals sign or a control byte. Escapes are made per byte, so the two bytes c3 a9
  // give two of them.
  const Case cases[] = {
      {"long value cut", "verbiage", value300,
       "verbiage=\"" + std::string(128, 'v') + "\"(...300)"},
      {"value of 128 kept", "verbiage", std::string(128, 'v'),
       "verbiage=\"" + std::string(128, 'v') + "\""},
      {"long key cut", key40, "1", "\"" + std::string(32, 'k') + "\"(...40)=\"1\""},
      {"key of 32 kept", std::string(32, 'k'), "1", std::string(32, 'k') + "=\"1\""},
      {"key with '=' quoted", "a=b", "1", "\"a=b\"=\"1\""},
      {"key with a blank quoted", "a b", "1", "\"a b\"=\"1\""},
      {"key with a control byte", "a\x01", "1", "\"a\\u0001\"=\"1\""},
      {"newline in value", "verbiage", "line1\nline2", "verbiage=\"line1\\u000aline2\""},
      {"quote and brackets", "verbiage", "say \"[x]\"",
       "verbiage=\"say \\u0022\\u005bx\\u005d\\u0022\""},
      {"high bytes", "verbiage", "caf\xc3\xa9", "verbiage=\"caf\\u00c3\\u00a9\""},
      {"empty value", "verbiage", "", "verbiage=\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reply_text({{c.key, c.value}}), "RESP: " + c.written);
  }
}

TEST(LoggedPairs, CardNumbersInShownKeysAndValuesAreMasked) {
  const std::string pan = "4111111111111111";
  // The first six and the last four digits stay, and the six between them become stars.
  const std::string masked = "411111******1111";
  // A value longer than the cut, with the number across the 128th character.
  const std::string long_value = std::string(120, 'x') + pan;
  // Masking has to come before cutting, since a number cut short would no longer be recognised.
  // The long key has 22 characters before the number, which leaves 10 of the 32: 411111 and four
  // stars. The long value has 120 before it, which leaves 8 of the 128: 411111 and two stars. The
  // last case ends in 2 and fails the card number check digit, so it is written unchanged.
  const struct {
    const char* what;
    int direction;
    Pairs pairs;
    std::string written;
  } cases[] = {
      {"shown request value", H_LOGGING_KVS_REQUEST, {{"amount", pan}},
       "REQ: amount=\"" + masked + "\""},
      {"flags", H_LOGGING_KVS_REQUEST, {{"h_flags", "DEVICEONLY|" + pan}},
       "REQ: h_flags=\"DEVICEONLY|" + masked + "\""},
      {"key", H_LOGGING_KVS_REQUEST, {{pan, "1"}}, "REQ: " + masked + "=<HIDDEN...1>"},
      {"long key", H_LOGGING_KVS_REQUEST, {{"h_" + std::string(20, 'k') + pan, "1"}},
       "REQ: \"h_" + std::string(20, 'k') + "411111****\"(...38)=\"1\""},
      {"cut value", H_LOGGING_KVS_REQUEST, {{"descmerch", long_value}},
       "REQ: descmerch=\"" + std::string(120, 'x') + "411111**\"(...136)"},
      {"reply value", H_LOGGING_KVS_REPLY, {{"verbiage", "bad '" + pan + "'"}},
       "RESP: verbiage=\"bad '" + masked + "'\""},
      {"not a card number", H_LOGGING_KVS_REQUEST, {{"amount", "4111111111111112"}},
       "REQ: amount=\"4111111111111112\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The direction is part of each case here, so the call is made directly and not through
    // request_text or reply_text.
    EXPECT_EQ(h::log_kvs_text(Dict(c.pairs).get(), c.direction), c.written);
  }
}

TEST(LoggedPairs, PairsWrapIntoLinesOfAtMost128) {
  Pairs pairs;
  std::string joined;
  for (int i = 0; i < 40; ++i) {
    std::string k = "key" + std::to_string(i);
    // Lengths run from 5 to 21 and the letter changes with each pair, so the breaks fall at
    // different places and a swapped pair would show.
    std::string v = std::string(size_t(5 + i % 17), 'a' + char(i % 26));
    pairs.emplace_back(k, v);
    // This is the expected text without the prefix and without any line breaks; the lines are put
    // together again below and compared with it.
    joined += (i ? ", " : "") + k + "=\"" + v + "\"";
  }
  const std::string text = reply_text(pairs);
  // The prefix has to be there, because the first line has exactly its six characters taken off
  // below.
  ASSERT_EQ(text.rfind("RESP: ", 0), 0u);
  // Lines after the first begin with a blank; each stays within the width.
  std::string rebuilt;
  size_t start = 0;
  int lines = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    // The last line has no newline after it, and npos as the length then takes the rest of the
    // text.
    std::string line = text.substr(start, end == std::string::npos ? end : end - start);
    SCOPED_TRACE(line);
    EXPECT_LE(line.size(), 128u);
    if (lines) {
      // This has to stop the test, since the next check reads the first character.
      ASSERT_FALSE(line.empty());
      EXPECT_EQ(line[0], ' ');
      // The leading blank belongs to the break and not to the pairs. With it and the newline gone,
      // a broken ", \n key1" is ", key1" again.
      rebuilt += line.substr(1);
    } else {
      rebuilt += line.substr(6);
    }
    ++lines;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // With a single line the width and the joining would hardly be tested, so there must be at least
  // one break.
  EXPECT_GT(lines, 1);
  // Nothing is lost or reordered across the breaks (each break follows ", ").
  EXPECT_EQ(rebuilt, joined);
}

TEST(LoggedPairs, LongPairStillGoesOnItsOwnLine) {
  const std::string text =
      reply_text({{"code", "AUTH"}, {"verbiage", std::string(200, 'v')}, {"x", "1"}});
  // The value is cut to 128 characters, but with its key and the length note the pair is still
  // wider than a line. It is not split: it gets a line to itself, and the short pair after it
  // starts a new one.
  const std::string want =
      "RESP: code=\"AUTH\", \n verbiage=\"" + std::string(128, 'v') + "\"(...200), \n x=\"1\"";
  EXPECT_EQ(text, want);
}

TEST(LoggedPairs, UnknownDirectionOrNoDictionaryGivesNothing) {
  Dict d(Pairs{{"amount", "1.00"}});
  // 0 and 3 are neither the request nor the reply direction. The answer is an empty text without a
  // prefix, the same as for a null dictionary.
  EXPECT_EQ(h::log_kvs_text(d.get(), 0), "");
  EXPECT_EQ(h::log_kvs_text(d.get(), 3), "");
  EXPECT_EQ(h::log_kvs_text(nullptr, H_LOGGING_KVS_REQUEST), "");
}

class LoggedKvsLine : public h::testing::LoggingTest {};

TEST_F(LoggedKvsLine, RequestLineInTheLog) {
  ASSERT_TRUE(start("")) << error_;
  Dict req(Pairs{{"zip", "12345"}, {"amount", "1.00"}});
  // The 0x10 is the id that comes back in the prefix as [TRANID 0x10].
  h_logging_log_kvs(H_LOG_TRAN_DETAIL, 0x10, H_LOGID_TRAN, req.get(), H_LOGGING_KVS_REQUEST);
  Dict reply(Pairs{{"verbiage", "APPROVED"}, {"account", "4111111111111111"}});
  h_logging_log_kvs(H_LOG_TRAN_DETAIL, 0x10, H_LOGID_TRAN, reply.get(), H_LOGGING_KVS_REPLY);
  // DEBUG is never written, so neither is a dictionary logged at it.
  h_logging_log_kvs(H_LOG_DEBUG, 0x10, H_LOGID_TRAN, req.get(), H_LOGGING_KVS_REQUEST);
  const std::string text = log_file();
  // Both lines are searched for as one text, which also proves that they follow each other
  // directly and in this order.
  EXPECT_TRUE(has(text,
                  "TRAN_DETAIL [TRANID 0x10]: REQ: zip=<HIDDEN...5>, amount=\"1.00\"\n"
                  "TRAN_DETAIL [TRANID 0x10]: RESP: verbiage=\"APPROVED\", "
                  "account=<HIDDEN...16>\n"))
      << text;
  EXPECT_EQ(text.find("DEBUG"), std::string::npos) << text;
}

}  // namespace
