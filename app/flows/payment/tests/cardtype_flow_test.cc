// Card typing against the simulated payment server and the store: the online exchange (what it
// sends, what it takes from the reply), the fall back to offline typing when the server cannot
// be reached, offline typing with the BIN ranges, the unsupported-card response, and the card
// class prompt on the scripted device.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/config/settings.h"
#include "core/crypto/enc_dict.h"
#include "flows/device/verify_device.h"
#include "flows/merchant/binranges.h"
#include "flows/payment/txn_flow.h"
#include "flows/tests/device_flow_testing.h"
#include "kcard/binranges.h"
#include "kcard/cardtype.h"

namespace h::flowtest {
namespace {

// A VISA test card with a chip service code, swiped (track 2 without sentinels).
constexpr char kVisa[] = "4111111111111111";
// After the separator come the expiry 3012 and the service code 201; its leading 2 marks a chip
// card, which is what lets a swipe of this track test the EMV flags.
constexpr char kVisaTrack[] = "4111111111111111=30122011000000000000";
// The non-financial card of the responses that carry card data by design.
constexpr char kLoyaltyTrack[] = "6999990000000001=49120000000000000";

// An absent key counts as 0, so a test names just the masks it cares about. Base 0 lets the text
// be decimal or 0x-prefixed hex; text that is not a number makes std::stoul throw.
uint32_t num(const h_txn_t* txn, const char* key) {
  const char* v = h::dict_value(txn->request, key);
  return v ? static_cast<uint32_t>(std::stoul(v, nullptr, 0)) : 0;
}

// The card and the merchant of the request's "t_*" pairs: t_track (trackdata), t_etrack and
// t_eid (e_trackdata, e_id), t_entry
// (entry_flags), t_class, t_type, t_caps (without a device), t_classes and t_types (merchant),
// t_srv_cardtype (the server's "cardtype" of an earlier exchange).
K_state_machine_status_t setup_card(void* arg, uint64_t*) {
  // This state runs before the machines under test and plays the part of the card reader and the
  // merchant setup, filling the transaction straight from the request so that a test describes its
  // whole situation in one string.
  h_txn_t* txn = static_cast<h_txn_t*>(arg);
  if (const char* user = h::dict_value(txn->request, "t_user"))
    h_user_id_from_str(user, &txn->user_id);
  // The masks below are assigned without a check, so a pair left out of the request clears its
  // mask to 0 even when the merchant record existed before.
  if (!txn->merchinfo) txn->merchinfo = h_merchinfo_create();
  txn->merchinfo->loaded = true;
  txn->merchinfo->card_classes = num(txn, "t_classes");
  txn->merchinfo->card_types = num(txn, "t_types");
  txn->merchinfo->mac_types = num(txn, "t_mac");
  txn->merchinfo->dukpt_mac_types = num(txn, "t_dukpt");
  if (!txn->card_entry) txn->card_entry.reset(h_enc_dict_create());
  // A track that is not in the request is not inserted at all, which is how the "no card data"
  // case gets a card entry without trackdata.
  if (const char* track = h::dict_value(txn->request, "t_track"))
    h_enc_dict_insert(txn->card_entry.get(), "trackdata", track);
  if (const char* etrack = h::dict_value(txn->request, "t_etrack"))
    h_enc_dict_insert(txn->card_entry.get(), "e_trackdata", etrack);
  if (const char* eid = h::dict_value(txn->request, "t_eid"))
    h_enc_dict_insert(txn->card_entry.get(), "e_id", eid);
  if (const char* lang = h::dict_value(txn->request, "t_lang"))
    h_enc_dict_insert(txn->card_entry.get(), "language", lang);
  txn->entry_flags = num(txn, "t_entry");
  txn->card_class = num(txn, "t_class");
  txn->card_type = num(txn, "t_type");
  // With a device attached its own capabilities must stay; without this test a request lacking
  // t_caps would reset them to 0 and the card class prompt would see a device that can do nothing.
  if (!txn->dev) txn->dev_caps = num(txn, "t_caps");
  // Stands in for the reply of an earlier exchange, holding just the cardtype pair, so the class
  // prompt can be tested after a server answer without running that exchange.
  if (const char* t = h::dict_value(txn->request, "t_srv_cardtype")) {
    txn->kel_resp.reset(K_hash_dict_create_request());
    K_hash_dict_insert(txn->kel_resp.get(), "cardtype", t);
  }
  return K_STATE_MACHINE_NEXT;
}

// Copies the transaction's internal results into reply pairs, the one place where the tests can
// see them. It runs after failed machines too: the tests read t_type and t_class next to error
// results.
K_state_machine_status_t report_card(void* arg, uint64_t*) {
  h_txn_t* txn = static_cast<h_txn_t*>(arg);
  // A response that a machine has already begun is kept, so its verbiage, code or trackdata pairs
  // stand beside the t_ pairs added here.
  if (!txn->response) txn->response.reset(K_hash_dict_create_request());
  K_hash_dict_t* r = txn->response.get();
  auto put = [r](const char* k, const std::string& v) { K_hash_dict_insert(r, k, v.c_str()); };
  put("t_type", KC_cardtype_to_str(txn->card_type));
  put("t_class", std::to_string(txn->card_class));
  put("t_choices", std::to_string(txn->card_class_choices));
  put("t_flags", std::to_string(txn->entry_flags));
  put("t_outcome", std::to_string(txn->outcome));
  put("t_correction", std::to_string(txn->correction));
  // Both MAC marks share one pair, master/session first: "1/0" means master/session MAC is
  // required and DUKPT MAC is not.
  put("t_mac",
      std::to_string(txn->mac_ms_required) + "/" + std::to_string(txn->mac_dukpt_required));
  // pos is the cursor of the walk and has to start at 0. A transaction without extra pairs skips
  // the loop, and the t_extra_ prefix keeps the copied names apart from real reply pairs of the
  // same name.
  size_t pos = 0;
  const char* k = nullptr;
  const char* v = nullptr;
  while (txn->resp_extra && K_hash_dict_next(txn->resp_extra.get(), &pos, &k, &v))
    put((std::string("t_extra_") + k).c_str(), v);
  char* lang = txn->card_entry ? h_enc_dict_get_direct(txn->card_entry.get(), "language") : nullptr;
  put("t_lang", lang ? lang : "<none>");
  free(lang);
  return K_STATE_MACHINE_DONE;
}

// Puts the machines under test between setup_card and report_card: the first must have filled the
// card before they run, and the last can report only what they have left behind.
K_state_machine_t* card_machine(std::initializer_list<K_state_machine_t*> subs) {
  return test_machine(setup_card, subs, report_card);
}

// Every pair of a reply that is not a non-financial answer: no account number.
void expect_no_account(const Reply& r) {
  // The number is searched as a substring, so a value holding a whole track such as kVisaTrack is
  // caught as well as the bare number.
  for (const auto& [k, v] : r.pairs) EXPECT_EQ(v.find(kVisa), std::string::npos) << k;
}

// Runs the card typing machine on its own and reads its outcome from the reported pairs. The BIN
// ranges are global to the process, so the tests that need them install them and TearDown removes
// them for all.
class CardTypeFlow : public DeviceFlowTest {
 protected:
  // Each request runs as user 42, the user whose stored gift ranges one of the tests inserts. The
  // account number check sits here so that each typing test gets it, whether the typing succeeds
  // or fails.
  Reply type(const std::string& request) {
    Reply r =
        run_request("t_user=42;" + request, card_machine({h_create_state_machine_cardtype()}));
    expect_no_account(r);
    return r;
  }
  // A range reads prefix, lengths, type: "4:13-19:VISA" takes kVisa, which begins with 4 and has
  // 16 digits. The set is handed to the global slot and not freed here. A failed ASSERT leaves
  // only this helper; the calling test goes on.
  void set_global_ranges(const char* text) {
    KC_binranges_t* set = nullptr;
    ASSERT_EQ(KC_binranges_create(&set, text, nullptr, nullptr, nullptr, 0), 0);
    h::binranges::replace_global(set);
  }
  void TearDown() override {
    // Without this the next test in the process would type cards with the ranges of this one.
    h::binranges::replace_global(nullptr);
    DeviceFlowTest::TearDown();
  }
};

TEST_F(CardTypeFlow, OnlineTypingSendsTheCardAndTakesTypeChipFactsAndToken) {
  start_sim();
  open_link();
  Reply r = type(std::string("h_action=txnstart;tokenize=true;matching_token=yes;t_classes=2;") +
                 "t_types=1;t_track=" + kVisaTrack);
  const auto reqs = sim_requests();
  // An ASSERT, since the lines below index the first request. One request also shows that typing
  // and token come from a single exchange.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].at("action"), "cardtype");
  // The flag is rewritten on its way: the client says tokenize=true and the server is sent yes.
  EXPECT_EQ(reqs[0].at("tokenize"), "yes");
  EXPECT_EQ(reqs[0].at("matching_token"), "yes");
  EXPECT_EQ(reqs[0].at("trackdata"), kVisaTrack);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(pair_of(r, "t_type"), "VISA");
  // Class 2 is the one class the merchant takes here (t_classes=2), so nothing is left to choose
  // and the class is settled without a prompt.
  EXPECT_EQ(pair_of(r, "t_class"), "2");
  // The simulator calls a chip service code EMV-capable with fallback allowed.
  EXPECT_EQ(std::stoul(pair_of(r, "t_flags")) & 0x6, 0x6u);
  // Only the first letter is compared, as the rest of the token is up to the simulator.
  EXPECT_EQ(pair_of(r, "token").substr(0, 1), "T");
  EXPECT_EQ(pair_of(r, "t_extra_pclevel"), "0");
}

TEST_F(CardTypeFlow, OnlineTypingFollowsTheServersAnswer) {
  // One exchange per case: set changes pairs of the simulated answer, and a nullptr verbiage or
  // vorex_code means the reply must not have that pair.
  struct Case {
    const char* name;
    const char* request;
    paysim::Pairs set;
    int result;
    const char* verbiage;
    const char* vorex_code;
    const char* card_class;
    const char* choices;
    // 0x2 is set for an EMV-capable card and 0x4 when fallback is allowed; other entry flags are
    // masked off before the comparison.
    uint32_t flags;  // of 0x2 and 0x4
  };
  // Must be declared before the table and outlive it, because two cases keep the pointer from
  // visa.c_str(). Class mask 6 is credit (2) plus debit (4).
  const std::string visa = std::string("t_classes=6;t_types=1;t_track=") + kVisaTrack;
  const std::string online = "h_action=txnstart;h_flags=CARDMETA;";
  // The second and third cases send the same card and differ only in t_entry=1: with it the card
  // is refused, without it the class becomes 1 and the decision is left to the class prompt. In
  // the last case debit funding leaves both merchant classes open, so the class stays 0 and the
  // choices are 6 (2 + 4), while the MAC case has class 2 and no choices.
  const Case cases[] = {
      {"no card data",
       "",
       {},
       H_ERRCODE_KELVARA_ERROR,
       "No card data",
       "DATA_TRACKDATA",
       "0",
       "0",
       0},
      {"chip card of a type not set up",
       "t_entry=1;t_track=9999990000000001=30122011000000000",
       {},
       H_ERRCODE_CARD_NOT_SUPPORTED,
       "Card type not set up",
       "SETUP_CARDTYPE",
       "0",
       "0",
       0},
      {"swiped card of a type not set up is left to the prompt",
       "t_track=9999990000000001=30122011000000000",
       {},
       0,
       nullptr,
       nullptr,
       "1",
       "0",
       0},
      {"mac required on a device without MAC",
       visa.c_str(),
       {{"mac_required", "yes"}},
       H_ERRCODE_FAILURE,
       "Error card class requires MACing: Device does not support MACing",
       nullptr,
       "2",
       "0",
       0x6},
      {"debit funding of a credit card without chip",
       visa.c_str(),
       {{"card_funding_source", "debit"}, {"emv_capable", "no"}, {"emv_fallback_allowed", "no"}},
       0,
       nullptr,
       nullptr,
       "0",
       "6",
       0},
  };
  start_sim();
  open_link();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The qualifier is needed: inside its own initializer the new variable rule already hides the
    // fixture's function of that name.
    paysim::Rule rule = FlowTest::rule("cardtype", paysim::Act::kAnswer);
    rule.set = c.set;
    rule.times = 1;
    // A rule that an earlier case did not use up must not answer this one, so the list is emptied
    // before each new rule, which itself serves one exchange.
    server_->clear_rules();
    server_->add_rule(rule);
    Reply r = type(online + c.request);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(pair_of(r, "verbiage"), c.verbiage ? c.verbiage : "<none>");
    EXPECT_EQ(pair_of(r, "vorex_code"), c.vorex_code ? c.vorex_code : "<none>");
    // Refusals of the card carry the server's word; the device check fails plainly.
    if (c.result && c.result != H_ERRCODE_FAILURE) EXPECT_EQ(pair_of(r, "code"), "DENY");
    EXPECT_EQ(pair_of(r, "t_class"), c.card_class);
    EXPECT_EQ(pair_of(r, "t_choices"), c.choices);
    EXPECT_EQ(std::stoul(pair_of(r, "t_flags")) & 0x6, c.flags);
  }
}

TEST_F(CardTypeFlow, UnreachableServerFallsBackToOfflineTypingOnlyWithStandin) {
  const std::string request =
      std::string("h_action=txnstart;tokenize=true;t_classes=2;t_types=1;t_track=") + kVisaTrack;
  // No simulator is started in this test and the address is port 1 of the local host, so the
  // connection attempt fails and the fallback has to do the typing.
  const std::string closed = "host=127.0.0.1\nport=1\n";
  open_link("[standin]\nenabled=yes\n", closed);
  set_global_ranges("4:13-19:VISA");
  Reply r = type(request);
  // The type can only come from the global range here, as no server has answered.
  EXPECT_EQ(pair_of(r, "t_type"), "VISA");
  EXPECT_EQ(pair_of(r, "t_class"), "2");
  EXPECT_EQ(pair_of(r, "t_extra_pclevel"), "0");
}

TEST_F(CardTypeFlow, UnreachableServerWithoutStandinFailsTyping) {
  open_link("", "host=127.0.0.1\nport=1\n");
  // The ranges are installed although they must not be used: with them in place, the UNKNOWN type
  // below shows that the missing standin setting, not a lack of ranges, stops the offline typing.
  set_global_ranges("4:13-19:VISA");
  Reply r = type(std::string("h_action=txnstart;tokenize=true;t_classes=2;t_types=1;t_track=") +
                 kVisaTrack);
  EXPECT_EQ(r.result, H_ERRCODE_KELVARA_CONNFAIL);
  EXPECT_EQ(pair_of(r, "t_type"), "UNKNOWN");
  EXPECT_EQ(pair_of(r, "t_class"), "0");
}

TEST_F(CardTypeFlow, OfflineTypingUsesTheBinRangesAndKeepsReceiptData) {
  // The server is up and the link open on purpose. An empty request list then proves that
  // h_action=txnrequest chose offline typing, not that the connection failed.
  start_sim();
  open_link();
  set_global_ranges("4:13-19:VISA");
  Reply r = type(std::string("h_action=txnrequest;t_classes=2;t_types=1;t_track=") + kVisaTrack);
  EXPECT_TRUE(sim_requests().empty());
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(pair_of(r, "t_type"), "VISA");
  EXPECT_EQ(pair_of(r, "t_class"), "2");
  EXPECT_EQ(pair_of(r, "t_extra_pclevel"), "0");
  // A chip card swiped: EMV-capable.
  EXPECT_EQ(std::stoul(pair_of(r, "t_flags")) & 0x2, 0x2u);
}

// The merchant's MAC masks are matched against the card type and the device's capabilities. VISA
// is type bit 1 here, so t_mac=1 or t_dukpt=1 covers the card and t_mac=2 does not.
TEST_F(CardTypeFlow, OfflineTypingMarksTheMacTheMerchantNeedsForTheType) {
  struct Case {
    const char* name;
    const char* merchant;
    int result;
    const char* mac;
    // 0x10 goes with master/session MAC and 0x20 with DUKPT MAC, matching the two halves of the
    // mac text.
    uint32_t flags;  // of 0x10 and 0x20
  };
  // In the first case both MAC kinds are set up, but capability 8 is master/session only, giving
  // "1/0". The third case needs DUKPT (16) on a device with 8: the run fails, yet the requirement
  // and its flag stay marked, since they are set by the merchant's needs.
  const Case cases[] = {
      {"master/session MAC on a MAC device", "t_mac=1;t_dukpt=1;t_caps=8", 0, "1/0", 0x10},
      {"DUKPT MAC on a DUKPT device", "t_dukpt=1;t_caps=16", 0, "0/1", 0x20},
      {"DUKPT MAC on a device without it", "t_dukpt=1;t_caps=8", H_ERRCODE_FAILURE, "0/1", 0x20},
      {"no MAC for the type", "t_mac=2;t_caps=0", 0, "0/0", 0},
  };
  start_sim();
  open_link();
  set_global_ranges("4:13-19:VISA");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = type(std::string("h_action=txnrequest;t_classes=2;t_types=1;") + c.merchant +
                   ";t_track=" + kVisaTrack);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(pair_of(r, "t_mac"), c.mac);
    EXPECT_EQ(std::stoul(pair_of(r, "t_flags")) & 0x30, c.flags);
  }
}

TEST_F(CardTypeFlow, OfflineTypingFindsTheUsersGiftRanges) {
  start_sim();
  open_link();
  // The row must belong to the database form of user 42, the user that type() sends, or the ranges
  // would not be found. The data is a small table with a header line, and one of its GIFT rows has
  // no range.
  db().exec("INSERT INTO command (userid, command, data) VALUES (?, ?, ?)",
            {K_sql_int64(h_user_id_to_db(42)), K_sql_text("cardparams"),
             K_sql_text("cardtype,gift_binrange\nGIFT,\nGIFT,603571:16\n")});
  // The number has 16 digits and begins with 603571, so it fits the stored range 603571:16. No
  // global ranges are installed, which leaves the user's row as the only source of the type.
  Reply r = type("h_action=txnrequest;t_classes=64;t_types=512;t_track=6035710000000001=4912");
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(pair_of(r, "t_type"), "GIFT");
  EXPECT_EQ(pair_of(r, "t_class"), std::to_string(H_CARDCLASS_GIFT));
}

TEST_F(CardTypeFlow, OnlineTypingKeepsTheServersReceiptPairsAndLanguage) {
  start_sim();
  open_link();
  paysim::Rule rule = FlowTest::rule("cardtype", paysim::Act::kAnswer);
  // The five pairs part ways: language goes to the card entry, RCPT_NOTE, card_level and pclevel
  // are kept as extra pairs, and other is dropped.
  rule.set = {{"language", "fr"},
              {"RCPT_NOTE", "n1"},
              {"card_level", "gold"},
              {"other", "x"},
              {"pclevel", "2"}};
  server_->add_rule(rule);
  const std::string request =
      std::string("h_action=txnstart;tokenize=true;t_classes=2;t_types=1;t_track=") + kVisaTrack;
  Reply r = type(request);
  EXPECT_EQ(pair_of(r, "t_lang"), "fr");
  EXPECT_EQ(pair_of(r, "t_extra_RCPT_NOTE"), "n1");
  EXPECT_EQ(pair_of(r, "t_extra_card_level"), "gold");
  EXPECT_EQ(pair_of(r, "t_extra_other"), "<none>");
  // The server's value wins over the 0 that is reported when the answer does not set pclevel.
  EXPECT_EQ(pair_of(r, "t_extra_pclevel"), "2");
  // A language the card entry has already stays.
  Reply kept = type(request + ";t_lang=en");
  EXPECT_EQ(pair_of(kept, "t_lang"), "en");
}

TEST_F(CardTypeFlow, OfflineTypingOfUnreadableDataFailsExceptForACardRequest) {
  start_sim();
  open_link();
  Reply refused = type("h_action=txnrequest;t_classes=2;t_types=1;t_track=garbage");
  EXPECT_EQ(refused.result, H_ERRCODE_CARD_NOT_SUPPORTED);
  EXPECT_NE(pair_of(refused, "verbiage"), "<none>");
  // A card request only asks for the card, so the same unreadable track ends without an error and
  // the type is simply reported as unknown.
  Reply request = type("h_action=cardrequest;t_classes=2;t_types=1;t_track=garbage");
  EXPECT_EQ(request.result, 0);
  EXPECT_EQ(pair_of(request, "t_type"), "UNKNOWN");
}

// A keyboard-wedge reader's swipe carries no masked track: the server types it, whatever the
// flags; a device reader's masked track is still typed offline.
TEST_F(CardTypeFlow, EncryptedTracksWithoutAMaskedTrackAreTypedByTheServer) {
  // The simulator is given the clear track for a key id; the id equals the part after the bar in
  // wedge_id below, which is how it can type a card whose track arrives encrypted.
  start_sim({}, {{"FFFF9876543210E00001", "4111111111111111=2512101"}});
  open_link();
  set_global_ranges("4:13-19:VISA");
  const std::string wedge_id = "Veilstrand|FFFF9876543210E00001";
  const std::string card = "h_action=txnrequest;t_classes=2;t_types=1;t_eid=" + wedge_id;
  // Neither form has a readable track: in "AB12|CD34" the part before the bar is encrypted as
  // well, and "CD34" has no such part. Both must therefore go to the server although txnrequest
  // types a clear track offline.
  for (const char* etrack : {"AB12|CD34", "CD34"}) {
    SCOPED_TRACE(etrack);
    // The simulator's list grows through the whole test, so each step compares with the count
    // taken just before it.
    const size_t before = sim_requests().size();
    Reply r = type(card + ";t_etrack=" + etrack);
    const auto reqs = sim_requests();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().at("action"), "cardtype");
    EXPECT_EQ(reqs.back().at("e_id"), wedge_id);
    EXPECT_EQ(r.result, 0) << pair_of(r, "verbiage");
    EXPECT_EQ(pair_of(r, "t_type"), "VISA");
    EXPECT_EQ(pair_of(r, "t_class"), "2");
  }
  const size_t before = sim_requests().size();
  // Here the part before the bar is a masked track. Its visible 411111 and its 16 characters are
  // enough for the range 4:13-19, so no request is sent.
  Reply masked = type(card + ";t_etrack=%B411111XXXXXX1111^CARD/TEST^3012101?|CD34");
  EXPECT_EQ(sim_requests().size(), before) << "typed offline";
  EXPECT_EQ(masked.result, 0) << pair_of(masked, "verbiage");
  EXPECT_EQ(pair_of(masked, "t_type"), "VISA");
}

// The action alone decides the type: the track is a VISA one, the merchant masks are left at 0,
// and tokenize=true with txnstart, which elsewhere sends the card to the server, causes no
// exchange.
TEST_F(CardTypeFlow, EbtActionSkipsTypingAndAllowsATab) {
  start_sim();
  open_link();
  Reply r =
      type(std::string("h_action=txnstart;tokenize=true;action=ebtcbsale;t_track=") + kVisaTrack);
  EXPECT_TRUE(sim_requests().empty());
  EXPECT_EQ(pair_of(r, "t_type"), "EBT");
  EXPECT_EQ(pair_of(r, "t_class"), std::to_string(H_CARDCLASS_EBTCB));
}

TEST_F(CardTypeFlow, UnknownCardOfAGiftMerchantAnswersWithTheCardData) {
  start_sim();
  open_link("[halvani]\nunsupportedcard=txnreq\n");
  // Starts the class machine directly with t_class=1, the value that typing leaves for a card of a
  // type not set up. It bypasses type(), as that helper runs the typing machine instead.
  Reply r = run_request(
      std::string("action=sale;t_class=1;t_caps=512;t_classes=64;t_track=") + kLoyaltyTrack,
      card_machine({h_create_state_machine_cardclass()}));
  EXPECT_EQ(r.result, H_ERRCODE_NONFINANCIAL);
  EXPECT_EQ(pair_of(r, "verbiage"), "non-financial data returned");
  // The whole track comes back by design, so that the client can handle a card that is not for
  // payment; the result and outcome 4 mark the reply as such.
  EXPECT_EQ(pair_of(r, "trackdata"), kLoyaltyTrack);
  EXPECT_EQ(pair_of(r, "t_outcome"), "4");
}

// The request is the same as in the test above and only the unsupportedcard setting is missing, so
// the refusal and the absent trackdata are due to that setting.
TEST_F(CardTypeFlow, UnknownCardWithoutTheSettingIsRefusedWithoutItsData) {
  start_sim();
  open_link();
  Reply r = run_request(
      std::string("action=sale;t_class=1;t_caps=512;t_classes=64;t_track=") + kLoyaltyTrack,
      card_machine({h_create_state_machine_cardclass()}));
  EXPECT_EQ(r.result, H_ERRCODE_CARD_NOT_SUPPORTED);
  EXPECT_EQ(pair_of(r, "verbiage"), "Card not supported");
  EXPECT_EQ(pair_of(r, "trackdata"), "<none>");
}

// ---- The card class prompt on the device ----

constexpr uint32_t kPromptCaps = KD_CAP_MSR | KD_CAP_PIN | 0x1000;

// Runs the class prompt behind a real device verification, with the device's answers scripted,
// instead of setting capabilities through t_caps.
class CardClassPrompt : public CardTypeFlow {
 protected:
  // The answers are used up in order, one for each prompt, so a test must queue them in the order
  // of its runs.
  void open_with(std::vector<scripted::Answer> answers) {
    scripted::DeviceScript d = device(kPromptCaps);
    d.ops["cardclass"].queue = std::move(answers);
    scripted::Script s;
    s.devices.push_back(d);
    open_devices(s);
  }
  // An MC card of a merchant taking credit and debit of MC and MC debit.
  Reply prompt(const std::string& more = "") {
    // Type mask 4098 is 4096 + 2, MC debit and MC, and the card starts as type 2. Class mask 6
    // offers credit and debit. The pairs in more come last, and the device is verified before
    // setup_card runs.
    return run_request(std::string(kDevice) +
                           "h_action=cardrequest;action=sale;h_id=r1;t_user=42;t_features=0;"
                           "t_classes=6;t_types=4098;t_type=2;t_track=" +
                           kLoyaltyTrack + ";" + more,
                       device_test_machine({h_create_state_machine_verify_device(),
                                            card_machine({h_create_state_machine_cardclass()})}));
  }
};

TEST_F(CardClassPrompt, SelectionSetsClassAndTypeOrEndsTheTransaction) {
  struct Case {
    const char* name;
    scripted::Answer answer;
    int result;
    const char* verbiage;
    const char* card_class;
    const char* card_type;
    const char* correction;
  };
  // The device numbers its answers differently from the transaction: 1 selects credit and gives
  // class 2, while 2 selects debit, gives class 4 and turns MC into MCDEBIT. A correction is no
  // error: the result stays 0, no class is set, and the correction mark tells the caller to go
  // back.
  const Case cases[] = {
      {"debit on an MC card", answer(KD_RESULT_SUCCESS, {{"cardclass", "2"}}), 0, nullptr, "4",
       "MCDEBIT", "0"},
      {"credit", answer(KD_RESULT_SUCCESS, {{"cardclass", "1"}}), 0, nullptr, "2", "MC", "0"},
      {"canceled", answer(KD_RESULT_CANCEL), H_ERRCODE_CANCELED, "Canceled", "0", "MC", "0"},
      {"could not run", answer(KD_RESULT_CANNOTRUN), H_ERRCODE_CANCELED, "Canceled", "0", "MC",
       "0"},
      {"timeout", answer(KD_RESULT_TIMEOUT), H_ERRCODE_TIMEOUT,
       "Timeout waiting for card class selection", "0", "MC", "0"},
      {"correction", answer(KD_RESULT_CORRECTION), 0, nullptr, "0", "MC", "1"},
      {"device failure", answer(KD_RESULT_DEVICE_ERROR, {{"error", "keypad stuck"}}),
       H_ERRCODE_DEVICE_ERROR, "Failure - Card Class: (DEVICE_ERROR) keypad stuck", "0", "MC", "0"},
      {"nothing selected", answer(KD_RESULT_SUCCESS), H_ERRCODE_INTERNAL_ERROR,
       "Unknown card selected", "0", "MC", "0"},
  };
  // The queue is built from the table itself, so answer and expectation cannot get out of step
  // when a case is added.
  std::vector<scripted::Answer> answers;
  for (const Case& c : cases) answers.push_back(c.answer);
  open_with(answers);
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = prompt();
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(pair_of(r, "verbiage"), c.verbiage ? c.verbiage : "<none>");
    EXPECT_EQ(pair_of(r, "t_class"), c.card_class);
    EXPECT_EQ(pair_of(r, "t_type"), c.card_type);
    EXPECT_EQ(pair_of(r, "t_correction"), c.correction);
    EXPECT_EQ(pair_of(r, "trackdata"), "<none>");
    const auto calls = scripted::calls_of("cardclass");
    // The call log runs on over the cases, so a count one higher than before means exactly one
    // prompt for this case, even when it failed.
    ASSERT_EQ(calls.size(), ++n);
    EXPECT_EQ(calls.back().args.at("classes"),
              std::to_string(KD_CARDCLASS_CREDIT | KD_CARDCLASS_DEBIT));
  }
}

// The same debit answer gives MCDEBIT in the table above; the earlier server reply of
// cardtype=Unknown is what turns it into a non-financial reply with the card's track.
TEST_F(CardClassPrompt, DebitForACardTheServerCouldNotTypeAnswersWithTheCardData) {
  open_with({answer(KD_RESULT_SUCCESS, {{"cardclass", "2"}})});
  Reply r = prompt("t_srv_cardtype=Unknown");
  EXPECT_EQ(r.result, H_ERRCODE_NONFINANCIAL);
  EXPECT_EQ(pair_of(r, "trackdata"), kLoyaltyTrack);
  EXPECT_EQ(pair_of(r, "t_outcome"), "4");
}

}  // namespace
}  // namespace h::flowtest
