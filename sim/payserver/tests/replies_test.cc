// The built-in answers: each request of the payment server wire gets a reply of the shape its
// reader expects (key/value pairs, or a text/CSV body).

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <sstream>

#include "test_client.h"

namespace paysim::test {
namespace {

// Sends requests over a connection made fresh for each test and checks the shape of each reply.
// Replies made of pairs are read with get and has; text and CSV bodies are split by lines, which
// drops blank lines and those starting with "#" so that a header comes first, and then by cells.
// The server is shared, so each test starts from an empty scenario, and one that needs users,
// rules or denied accounts sets a scenario of its own. Most requests pass through with_creds,
// which adds a login to them.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty() && l[0] != '#') out.push_back(l);
  return out;
}

// Splits at each comma and knows no quoting, so a row has one cell more than it has commas:
// "a,,b," gives "a", "", "b" and "". That lets the tests check column counts, empty cells
// included.
std::vector<std::string> cells(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = line.find(',', start);
    out.push_back(line.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// Empty text is not hex, so a missing value fails the check instead of passing it. The cast is
// needed because isxdigit is undefined for negative char values.
bool is_hex(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Takes two digits per byte and drops an odd last one: "A0F" gives the single byte A0. A pair such
// as "zz" makes stoi throw, which fails the test.
std::vector<uint8_t> unhex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(std::stoi(s.substr(i, 2), nullptr, 16));
  return out;
}

class Replies : public testing::Test {
 protected:
  void SetUp() override {
    shared_server().set_scenario(Scenario{});
    client_ = connect_to(shared_server());
    ASSERT_TRUE(client_->wait_connected()) << client_->error();
  }
  // Uses EXPECT because it returns a value. Without a reply the test records the failure and goes
  // on with f as call left it.
  Frame ask(const Pairs& req) {
    Frame f;
    EXPECT_TRUE(client_->call(req, &f)) << "no reply";
    return f;
  }
  std::unique_ptr<Client> client_;
};

const Pairs kCreds = {{"username", "clerk"}, {"password", "secret"}};

// Takes its own copy and appends the login, so the request's own pairs stay in front.
Pairs with_creds(Pairs p) {
  p.insert(p.end(), kCreds.begin(), kCreds.end());
  return p;
}

// The user table knows only clerk. The names "locked" and "old" are not in it, yet their own codes
// are expected and not ACCT_AUTHFAILED, so a matching rule must decide before the password check
// does.
TEST_F(Replies, PasswordCheckPassesOrNamesTheRefusal) {
  Scenario sc;
  sc.users = {{"clerk", "secret"}};
  Rule locked;
  locked.action = "chkpwd";
  locked.when = {{"username", "locked"}};
  locked.act = Act::kDecline;
  locked.set = {{"vorex_code", "ACCT_TOOMANYATTEMPTS"}};
  // The copy keeps the action and the decline; only the condition and the code are replaced. The
  // code is in lower case and is expected back exactly so.
  Rule expired = locked;
  expired.when = {{"username", "old"}};
  expired.set = {{"vorex_code", "acct_passexpired"}};
  sc.rules = {locked, expired};
  shared_server().set_scenario(sc);
  struct Case {
    const char* user;
    const char* password;
    const char* code;
    const char* vorex;
  } cases[] = {
      {"clerk", "secret", "AUTH", nullptr},
      {"clerk", "wrong", "DENY", "ACCT_AUTHFAILED"},
      {"nobody", "secret", "DENY", "ACCT_AUTHFAILED"},
      {"locked", "x", "DENY", "ACCT_TOOMANYATTEMPTS"},
      {"old", "x", "DENY", "acct_passexpired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.password);
    Frame f = ask({{"action", "chkpwd"}, {"username", c.user}, {"password", c.password}});
    EXPECT_EQ(f.get("code"), c.code);
    // An approval has no expected code in the table, so none is compared.
    if (c.vorex) {
      EXPECT_EQ(f.get("vorex_code"), c.vorex);
    }
  }
}

TEST_F(Replies, PermissionsAreACsvWithPipeSeparatedLists) {
  Frame f = ask(with_creds({{"action", "admin"}, {"admin", "getperms"}}));
  std::vector<std::string> rows = lines(f.body);
  ASSERT_EQ(rows.size(), 2u) << f.body;
  EXPECT_EQ(rows[0], "obscure,trantypes,admintypes");
  std::vector<std::string> row = cells(rows[1]);
  ASSERT_EQ(row.size(), 3u);
  EXPECT_FALSE(row[0].empty()) << "users without obscure are refused by the client";
  // Bars are put around both the list and the name, so the first and last entries match too and
  // part of a longer name does not: "void|sale" becomes "|void|sale|", which holds "|sale|".
  for (const char* perm : {"|sale|", "|reversal|", "|void|", "|termload|", "|cardtype|",
                           "|emvcomplete|"})
    EXPECT_NE(("|" + row[1] + "|").find(perm), std::string::npos) << perm;
  for (const char* admin : {"|merchinfo|", "|imageadd|"})
    EXPECT_NE(("|" + row[2] + "|").find(admin), std::string::npos) << admin;
}

// The second request shows that approval is not the default for admin requests: one that isn't
// supported must be refused.
TEST_F(Replies, ImageAddIsApprovedAndAnUnknownAdminRequestIsNot) {
  EXPECT_EQ(ask(with_creds({{"action", "admin"}, {"admin", "imageadd"}})).get("code"), "AUTH");
  EXPECT_EQ(ask(with_creds({{"action", "admin"}, {"admin", "imagedel"}})).get("code"), "DENY");
}

TEST_F(Replies, MerchantCardParametersAreACsvOfCardTypes) {
  Frame f = ask(with_creds({{"action", "admin"}, {"admin", "merchinfo"}, {"merchinfo", "cardparams"}}));
  std::vector<std::string> rows = lines(f.body);
  ASSERT_GE(rows.size(), 2u) << f.body;
  EXPECT_EQ(rows[0], "cardtype,mac_required,can_standin,auth_merchid,auth_proc,indcode,emv,gift_binrange");
  bool visa = false;
  for (size_t i = 1; i < rows.size(); ++i) {
    std::vector<std::string> row = cells(rows[i]);
    // A value with a comma in it, or a missing column, would shift the cells and change the count.
    ASSERT_EQ(row.size(), 8u) << rows[i];
    if (row[0] == "VISA") visa = true;
  }
  EXPECT_TRUE(visa);
}

TEST_F(Replies, MerchantTerminalParametersArePairs) {
  Frame f = ask(with_creds({{"action", "admin"}, {"admin", "merchinfo"}, {"merchinfo", "termparams"}}));
  EXPECT_EQ(f.get("code"), "AUTH");
  for (const char* key : {"merch_name", "merch_addr1", "merch_phone", "merch_flags",
                          "merch_msr_nosig_limit", "e2ekeys", "currencycode", "countrycode"})
    EXPECT_FALSE(f.get(key).empty()) << key;
}

TEST_F(Replies, BinRangesAreRangeText) {
  struct Case {
    const char* termload;
    // The first row reads as prefix 4, lengths 13 to 19, type VISA; the second as prefixes 51 to
    // 55, length 16, type MC.
    const char* line;
  } cases[] = {{"binranges", "4:13-19:VISA"}, {"binranges", "51-55:16:MC"},
               {"pcbinranges", "5405:16:MC:1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.termload);
    Frame f = ask(with_creds({{"action", "termload"}, {"termload", c.termload}}));
    EXPECT_EQ(f.body.find('='), std::string::npos) << "a text reply holds no key=value line";
    std::vector<std::string> rows = lines(f.body);
    // Compares whole rows, so a range inside a longer line doesn't count.
    EXPECT_NE(std::find(rows.begin(), rows.end(), c.line), rows.end()) << f.body;
  }
}

TEST_F(Replies, StandinKeyIsTheServedRsaPublicKey) {
  Frame f = ask(with_creds({{"action", "admin"},
                            {"admin", "veilstrandprovision"},
                            {"veilstrandprovision", "standinkey"},
                            {"keytype", "rsa-aes"}}));
  EXPECT_EQ(f.get("code"), "AUTH");
  EXPECT_EQ(f.get("id"), shared_server().standin_key_id());
  std::string pem = f.get("key");
  // The BIO reads from pem's memory without copying it, so pem must stay unchanged until the BIO
  // is freed.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // Null means the text was not a PEM public key. The check has to stop the test, because the
  // calls below use the key.
  ASSERT_NE(key, nullptr) << pem;
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
  EVP_PKEY_free(key);

  // Another key type must be refused, and without any key in the reply.
  Frame other = ask(with_creds({{"action", "admin"},
                                {"admin", "veilstrandprovision"},
                                {"veilstrandprovision", "standinkey"},
                                {"keytype", "des"}}));
  EXPECT_EQ(other.get("code"), "DENY");
  EXPECT_FALSE(other.has("key"));
}

TEST_F(Replies, LoadIdIsHexAndFollowsTheLoa) {
  auto loadid = [&](const char* loa) {
    return ask(with_creds({{"action", "termload"}, {"termload", "loadid"}, {"loa", loa}}));
  };
  // The same loa is asked twice to show that the id is repeatable, then another to show that it
  // depends on the loa.
  Frame a = loadid("LOA-A"), again = loadid("LOA-A"), b = loadid("LOA-B");
  // An even count of digits means whole bytes. is_hex also rejects an empty id, without which the
  // equality below could hold for two missing values.
  EXPECT_TRUE(is_hex(a.get("id")) && a.get("id").size() % 2 == 0) << a.get("id");
  EXPECT_EQ(a.get("id"), again.get("id"));
  EXPECT_NE(a.get("id"), b.get("id"));
  // Only presence is required; these values may be empty.
  for (const char* key : {"termcaps", "addltermcaps", "termtype", "pinbypass", "termcaps_loa",
                          "addltermcaps_loa", "pinbypass_loa", "altered_termload", "kel_id",
                          "loa_id"})
    EXPECT_TRUE(a.has(key)) << key;
}

TEST_F(Replies, CaKeysCarryTheirEmvChecksum) {
  Frame f = ask(with_creds({{"action", "termload"}, {"termload", "capks"}}));
  std::vector<std::string> rows = lines(f.body);
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0], "rid,key_index,modulus,exponent,checksum");
  for (size_t i = 1; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i]);
    std::vector<std::string> row = cells(rows[i]);
    ASSERT_EQ(row.size(), 5u);
    // The checksum covers RID, key index, modulus and exponent, in that order, as raw bytes. The
    // hex is joined before decoding, so each cell needs an even number of digits; an odd one would
    // shift the bytes after it.
    std::vector<uint8_t> data = unhex(row[0] + row[1] + row[2] + row[3]);
    uint8_t md[SHA_DIGEST_LENGTH];
    SHA1(data.data(), data.size(), md);
    std::string want;
    for (uint8_t b : md) {
      // Two digits and the terminating zero. The comparison is case-sensitive, so the reply must
      // use upper case.
      char hex[3];
      snprintf(hex, sizeof hex, "%02X", b);
      want += hex;
    }
    EXPECT_EQ(row[4], want);
  }
}

TEST_F(Replies, EmvLoadDataHasItsShapes) {
  Frame params = ask(with_creds({{"action", "termload"}, {"termload", "cardparams"}, {"loa", "L"}}));
  std::vector<std::string> rows = lines(params.body);
  ASSERT_GE(rows.size(), 2u);
  std::vector<std::string> header = cells(rows[0]);
  EXPECT_EQ(header[0], "rid_or_aid");
  EXPECT_NE(std::find(header.begin(), header.end(), "is_contactless"), header.end());
  // Each data row must have as many cells as the header, or the column lookup below would point at
  // the wrong value.
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(cells(rows[i]).size(), header.size()) << rows[i];
  // Chip reads are typed by their AID's card type.
  const auto type_col = std::find(header.begin(), header.end(), "cardtype");
  ASSERT_NE(type_col, header.end());
  // A0000000031010 is the Visa credit and debit AID. The test needs it in the first data row, with
  // the type found through the header and not at a fixed column.
  EXPECT_EQ(cells(rows[1])[0], "A0000000031010");
  EXPECT_EQ(cells(rows[1])[static_cast<size_t>(type_col - header.begin())], "VISA");

  Frame term = ask(with_creds({{"action", "termload"}, {"termload", "termparams"}, {"loa", "L"}}));
  for (const char* key : {"countrycode", "currencycode", "currencyexp", "termcaps",
                          "addltermcaps", "termtype"})
    EXPECT_FALSE(term.get(key).empty()) << key;

  Frame mac = ask(with_creds({{"action", "termload"}, {"termload", "interackeys"}}));
  // Empty keys fail too, because is_hex refuses empty text.
  EXPECT_TRUE(is_hex(mac.get("tpk")) && is_hex(mac.get("tak")));
  Frame e2e = ask(with_creds({{"action", "termload"}, {"termload", "e2ekeys"}}));
  EXPECT_FALSE(e2e.get("keyblock").empty());
}

// The emv column follows the service code after the expiry date. In "=2912201..." the code is 201,
// whose leading 2 marks a chip card, so "yes"; the track 1 data has "2912101", code 101, so "no".
// An account without a track has no service code and also gives "no". An unknown prefix is still
// answered AUTH with type UNKNOWN, while no card data at all is denied. Null cells are not
// checked.
TEST_F(Replies, CardTypeFromTheCardData) {
  struct Case {
    const char* name;
    Pairs card;
    const char* code;
    const char* cardtype;
    const char* vorex;
    const char* emv;
  } cases[] = {
      {"visa account", {{"account", "4111111111111111"}, {"expdate", "1229"}}, "AUTH", "VISA",
       "INT_SUCCESS", "no"},
      {"mc chip track", {{"trackdata", ";5454545454545454=29122011234567890?"}}, "AUTH", "MC",
       "INT_SUCCESS", "yes"},
      {"amex track 1", {{"trackdata", "%B371449635398431^DOE/JANE^2912101000?"}}, "AUTH", "AMEX",
       "INT_SUCCESS", "no"},
      {"unknown bin", {{"account", "9999999999999999"}}, "AUTH", "UNKNOWN", "SETUP_CARDTYPE",
       nullptr},
      {"no card", {}, "DENY", nullptr, "DATA_TRACKDATA", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pairs req = with_creds({{"action", "cardtype"}});
    req.insert(req.end(), c.card.begin(), c.card.end());
    Frame f = ask(req);
    EXPECT_EQ(f.get("code"), c.code);
    EXPECT_EQ(f.get("vorex_code"), c.vorex);
    if (c.cardtype) {
      EXPECT_EQ(f.get("cardtype"), c.cardtype);
    }
    if (c.emv) {
      EXPECT_EQ(f.get("emv_capable"), c.emv);
    }
    EXPECT_EQ(f.body.find("4111111111111111"), std::string::npos);
  }
  // A request may name an earlier transaction by ttid in place of card data.
  Frame mac = ask(with_creds({{"action", "cardtype"}, {"ttid", "1234"}}));
  EXPECT_EQ(mac.get("code"), "AUTH");
  EXPECT_EQ(mac.get("mac_required"), "no");
  Frame token = ask(with_creds({{"action", "cardtype"}, {"account", "4111111111111111"},
                                {"tokenize", "yes"}}));
  EXPECT_FALSE(token.get("token").empty());
  // Looks for the first eight digits alone, so a token that keeps only the start of the account
  // fails as well.
  EXPECT_EQ(token.get("token").find("41111111"), std::string::npos);
}

// Each row lists keys that must and must not be in the reply. The 6270 account brings a balance
// even on a sale, while the 4111 sale must have none. Chip data in a sale is answered with icc,
// but emvcomplete, which also sends it, must not get it back.
TEST_F(Replies, FinancialActionsAreApprovedWithTheirFields) {
  struct Case {
    Pairs req;
    std::vector<const char*> keys;  // present in the reply
    std::vector<const char*> absent;
  } cases[] = {
      {{{"action", "sale"}, {"amount", "10.00"}, {"account", "4111111111111111"}},
       {"ttid", "auth", "verbiage", "vorex_code", "phard_code", "rcpt_resp_code"},
       {"authamount", "balance", "icc"}},
      {{{"action", "return"}, {"amount", "5.00"}, {"account", "4111111111111111"}},
       {"ttid", "auth"},
       {}},
      {{{"action", "preauth"}, {"amount", "5.00"}, {"account", "4111111111111111"}},
       {"ttid", "auth"},
       {}},
      {{{"action", "balanceinq"}, {"account", "6270001234567890"}}, {"balance"}, {}},
      {{{"action", "sale"}, {"amount", "1.00"}, {"account", "6270001234567890"}},
       {"balance"},
       {}},
      {{{"action", "sale"}, {"amount", "1.00"}, {"icc", "5F2A020840"}}, {"icc"}, {}},
      {{{"action", "emvcomplete"}, {"ttid", "77"}, {"icc", "9F2701"}}, {"ttid"}, {"icc"}},
      {{{"action", "force"}, {"amount", "3.00"}, {"account", "4111111111111111"}}, {"ttid"}, {}},
      {{{"action", "reversal"}, {"ttid", "77"}}, {"ttid"}, {}},
      {{{"action", "void"}, {"ttid", "77"}}, {"ttid"}, {}},
      {{{"action", "adjust"}, {"ttid", "77"}, {"amount", "2.00"}}, {"ttid"}, {}},
  };
  for (const Case& c : cases) {
    // The trace is named after the first pair, so each row must begin with its action.
    SCOPED_TRACE(c.req[0].second);
    Frame f = ask(with_creds(c.req));
    EXPECT_EQ(f.get("code"), "AUTH") << f.body;
    for (const char* k : c.keys) EXPECT_TRUE(f.has(k)) << k;
    for (const char* k : c.absent) EXPECT_FALSE(f.has(k)) << k;
    EXPECT_EQ(f.body.find("4111111111111111"), std::string::npos) << "a clear account in a reply";
    EXPECT_EQ(f.body.find("6270001234567890"), std::string::npos) << "a clear account in a reply";
    // Null when the request names no earlier transaction; then any ttid will do.
    const std::string* ttid = find_pair(c.req, "ttid");
    if (ttid) {
      EXPECT_EQ(f.get("ttid"), *ttid) << "works on the earlier transaction";
    }
  }
}

// Each refusal must carry its code and a readable text. The zero and malformed amounts come
// without a card, yet DATA_AMOUNT is expected, so the amount is what gets reported. A missing
// action is answered like an unknown one.
TEST_F(Replies, BadFinancialRequestsAreDenied) {
  struct Case {
    const char* name;
    Pairs req;
    const char* vorex;
  } cases[] = {
      {"no amount", {{"action", "sale"}, {"account", "4111111111111111"}}, "DATA_AMOUNT"},
      {"zero amount", {{"action", "sale"}, {"amount", "0.00"}}, "DATA_AMOUNT"},
      {"bad amount", {{"action", "sale"}, {"amount", "ten"}}, "DATA_AMOUNT"},
      {"unknown action", {{"action", "teleport"}}, "DATA_BADTRANS"},
      {"no action", {{"amount", "1.00"}}, "DATA_BADTRANS"},
      {"unknown admin", {{"action", "admin"}, {"admin", "launch"}}, "DATA_BADTRANS"},
      {"unknown termload", {{"action", "termload"}, {"termload", "rockets"}}, "DATA_BADTRANS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f = ask(with_creds(c.req));
    EXPECT_EQ(f.get("code"), "DENY");
    EXPECT_EQ(f.get("vorex_code"), c.vorex);
    EXPECT_FALSE(f.get("verbiage").empty());
  }
}

TEST_F(Replies, DenyListIsACsvWithAHeaderAndMaskedRows) {
  Scenario sc;
  sc.deny_accounts = {"4000300011112220"};
  shared_server().set_scenario(sc);
  auto check = [&](const char* account) {
    return ask(with_creds({{"action", "admin"}, {"admin", "carddenylist"},
                           {"carddenylist", "list"}, {"account", account}, {"timeout", "2"}}));
  };
  Frame clean = check("4111111111111111");
  // The header alone means the account is not on the list; the reply is a table in both cases, not
  // a code.
  EXPECT_EQ(lines(clean.body).size(), 1u) << clean.body;
  Frame denied = check("4000300011112220");
  std::vector<std::string> rows = lines(denied.body);
  ASSERT_EQ(rows.size(), 2u) << denied.body;
  // Compares with the first raw line of the other reply, so the header must also be the very first
  // line, with no comment or blank line before it.
  EXPECT_EQ(rows[0], clean.body.substr(0, clean.body.find('\n')));
  EXPECT_EQ(denied.body.find("4000300011112220"), std::string::npos) << "a clear account";
  // The last four digits stay visible in the masked row.
  EXPECT_NE(rows[1].find("2220"), std::string::npos);
}

TEST_F(Replies, StoredUploadAnswersCodesAndTtid) {
  // An upload without any card data is still approved.
  Frame f = ask(with_creds({{"action", "sale"}, {"amount", "12.00"}, {"standin", "yes"},
                            {"standin_auth_ts", "1700000000"}, {"timeout", "30"}}));
  EXPECT_EQ(f.get("code"), "AUTH");
  EXPECT_EQ(f.get("vorex_code"), "INT_SUCCESS");
  EXPECT_EQ(f.get("phard_code"), "SUCCESS");
  EXPECT_FALSE(f.get("ttid").empty());

  Scenario sc;
  sc.deny_accounts = {"4000300011112220"};
  shared_server().set_scenario(sc);
  // The account is on the deny list and the request asks for a decline in that case, so an upload
  // is not approved merely for being one.
  Frame queued = ask(with_creds({{"action", "sale"}, {"amount", "12.00"}, {"queued", "yes"},
                                 {"carddenylist_decline", "yes"},
                                 {"account", "4000300011112220"}}));
  EXPECT_EQ(queued.get("code"), "DENY");
}

// A repeat is recognised by user and ordernum together, and only an upload is answered as one. The
// orders play three parts: 1 is sold online and then uploaded, 2 is uploaded twice, and 3 is sent
// but never answered before its upload.
TEST_F(Replies, RepeatedUploadsAnswerDuplWithTheFirstTtid) {
  auto sale = [](const char* user, const char* order, bool upload) {
    Pairs p = {{"username", user}, {"password", "pw"}, {"action", "sale"}, {"amount", "5.00"},
               {"ordernum", order}};
    if (upload) p.insert(p.end(), {{"standin", "yes"}, {"standin_auth_ts", "1700000000"}});
    return p;
  };
  Scenario sc;
  sc.dupl_repeats = true;
  Rule silent;
  silent.action = "sale";
  silent.when = {{"ordernum", "3"}};
  silent.act = Act::kNoReply;
  // One use only: the rule must swallow the online sale of order 3, while the upload of the same
  // order has to be answered.
  silent.times = 1;
  sc.rules = {silent};
  shared_server().set_scenario(sc);

  Frame online = ask(sale("dupl-a", "1", false));
  ASSERT_EQ(online.get("code"), "AUTH");
  // The upload must come back with the ttid of the online sale, so the client can tie both to one
  // transaction.
  Frame repeat = ask(sale("dupl-a", "1", true));
  EXPECT_EQ(repeat.get("code"), "DUPL");
  EXPECT_EQ(repeat.get("ttid"), online.get("ttid"));

  Frame first = ask(sale("dupl-a", "2", true));
  EXPECT_EQ(first.get("code"), "AUTH") << "a first upload is answered as any sale";
  EXPECT_EQ(ask(sale("dupl-a", "2", true)).get("ttid"), first.get("ttid"));
  EXPECT_EQ(ask(sale("dupl-b", "2", true)).get("code"), "AUTH") << "another user's ordernum";
  EXPECT_EQ(ask(sale("dupl-a", "2", false)).get("code"), "AUTH") << "only uploads are repeats";

  // Seen but never answered (the client timed out, maybe authorised): its upload is a repeat.
  // One connection's requests are served in order: the silent one comes first.
  client_->send("silent", sale("dupl-a", "3", false));
  EXPECT_EQ(ask(sale("dupl-a", "3", true)).get("code"), "DUPL");

  // The new scenario leaves dupl_repeats at its default, so the upload that was a DUPL above is
  // now approved.
  shared_server().set_scenario(Scenario{});
  EXPECT_EQ(ask(sale("dupl-a", "1", true)).get("code"), "AUTH") << "repeats are off";
}

// Walks the buffer through its states: absent, started, refused a second start, read, absent
// again. Reading hands over the text and ends the buffer, so the last pull is answered like the
// first. That also leaves the shared server as the test found it; the first check relies on no
// buffer being open.
TEST_F(Replies, KadminLogBufferStartsFillsAndEnds) {
  Pairs start = {{"username", "kadmin"}, {"password", "pw"}, {"action", "setlogging"},
                 {"setlogging", "buffer"}, {"buffer_size", "20971520"}, {"debug", "INFO|ERROR"}};
  Pairs pull = {{"username", "kadmin"}, {"password", "pw"}, {"action", "setlogging"},
                {"setlogging", "getbuffer"}};
  Frame none = ask(pull);
  EXPECT_EQ(none.get("code"), "DENY");
  EXPECT_EQ(none.get("verbiage"), "No current buffer");
  EXPECT_EQ(ask(start).get("code"), "AUTH");
  Frame twice = ask(start);
  EXPECT_EQ(twice.get("code"), "DENY");
  EXPECT_EQ(twice.get("verbiage"), "A buffer already exists");
  // Must come between start and pull, since its trace is what the buffer is searched for.
  ask(with_creds({{"action", "sale"}, {"amount", "4.00"}, {"account", "4111111111111111"}}));
  Frame got = ask(pull);
  EXPECT_EQ(got.get("code"), "AUTH");
  EXPECT_NE(got.get("buffer").find("sale"), std::string::npos) << got.get("buffer");
  EXPECT_EQ(got.get("buffer").find("4111111111111111"), std::string::npos) << "a clear account";
  EXPECT_EQ(ask(pull).get("verbiage"), "No current buffer");
}

}  // namespace
}  // namespace paysim::test
