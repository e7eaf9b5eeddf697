// Card sales end to end: halvani-headless-scripted, whose ingenico_rba devices are the scripted
// device double, against a fresh payserver-sim for every test, both as processes. Every test
// ends by looking for the card's secrets in the logs, the console output, the replies, the
// store's database and the double's record file.

#include "../support/secrets_check.h"
#include "scripted_testing.h"

namespace e2e {
namespace {

#if defined(PAYSERVER_SIM_BIN) && defined(HALVANI_SCRIPTED_BIN)

using support::kSecretCard;

// MSR, SIGNATURE, CONFIRM, FREEFORM, LIST and the text display (0x40000, no name of its own).
constexpr char kSwipeCaps[] = "0x78084";
// The same with the chip reader.
constexpr char kChipCaps[] = "0x78085";
// The same without CONFIRM.
constexpr char kNoConfirmCaps[] = "0x70084";

// The chip data a contact read of the secret card answers: account (5A), track 2 equivalent
// (57), expiry, name, AID, amount 10.00, currency, AIP, TVR, date, type, ARQC and its data.
constexpr char kIcc[] =
    "5A084012000033330026"
    "57114012000033330026D30122011234567890"
    "5F2403301231"
    "5F20105345435245542F544553542043415244"
    "4F07A0000000031010"
    "9F0206000000001000"
    "5F2A020840"
    "82021C00"
    "95050000000000"
    "9A03261217"
    "9C0100"
    "9F26081122334455667788"
    "9F270180"
    "9F36020001"
    "9F370411223344"
    "9F100706010A03A00000";

std::string swipe_device(const std::string& serial = "SIM0001") {
  return "[device " + serial + "]\ncaps = " + kSwipeCaps + "\n[answer " + serial +
         " payment_start]\ntrackdata = " + kSecretCard.trackdata() + "\n";
}

std::string chip_device(const std::string& complete_answer = "") {
  return std::string("[device SIM0001]\ncaps = ") + kChipCaps +
         "\nloa = EMV,4.3,SIM\n[answer SIM0001 payment_start]\nicc = " + kIcc +
         "\nneedcomplete = true\n" + complete_answer;
}

std::string sale(const std::string& extra = "") {
  return device_request("txnrequest", "SIM0001", "action=sale\r\namount=10.00\r\n" + extra);
}

// The first request of `action` in `reqs` from `from` on; npos when none.
size_t find_action(const std::vector<std::map<std::string, std::string>>& reqs,
                   const std::string& action, size_t from = 0) {
  return find_request_with(reqs, from, {{"action", action}});
}

size_t count_action(const std::vector<std::map<std::string, std::string>>& reqs,
                    const std::string& action) {
  size_t n = 0;
  for (const auto& r : reqs) n += r.count("action") && r.at("action") == action ? 1 : 0;
  return n;
}

// The simulator's requests once they hold `wanted` in that order (others between them); what
// they hold when the bound ends.
std::vector<std::map<std::string, std::string>> requests_through(
    PaySim& sim, const std::vector<std::string>& wanted) {
  return sim.requests_until([&](const std::vector<std::map<std::string, std::string>>& reqs) {
    size_t from = 0;
    for (const std::string& action : wanted) {
      const size_t at = find_action(reqs, action, from);
      if (at == std::string::npos) return false;
      from = at + 1;
    }
    return true;
  });
}

// The actions of `reqs`, in order: what a failed search saw.
std::string actions(const std::vector<std::map<std::string, std::string>>& reqs) {
  std::string out;
  for (const auto& r : reqs) out += (r.count("action") ? r.at("action") : "?") + " ";
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The entries of a recorded chip data description ("TAG(name)=VALUE; ..."), by tag.
std::map<std::string, std::string> described_tags(const std::string& description) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos < description.size()) {
    size_t end = description.find("; ", pos);
    if (end == std::string::npos) end = description.size();
    const std::string entry = description.substr(pos, end - pos);
    const size_t eq = entry.rfind('=');
    const size_t paren = entry.find('(');
    if (eq != std::string::npos)
      out[entry.substr(0, std::min(paren, entry.find('=')))] = entry.substr(eq + 1);
    pos = end + 2;
  }
  return out;
}

// A run per test; every reply it got is kept for the secrets check of TearDown.
class SaleFlow : public ::testing::Test {
 protected:
  // False (the reason reported) when the simulator or Halvani did not start.
  bool start(const std::string& devices, std::vector<std::string> sim_args = {},
             const std::string& scenario_rules = "") {
    run_ = std::make_unique<ScriptedRun>(devices, std::move(sim_args),
                                         std::string(kDeviceUsers) + scenario_rules);
    started_ = run_->start();
    EXPECT_TRUE(started_) << run_->start_error();
    return started_;
  }

  void TearDown() override {
    if (started_) finish();
  }

  // Stops Halvani and checks what it left; the next start begins afresh.
  void finish() {
    stop(run_->halvani());
    expect_no_secrets();
    replies_.clear();
    run_.reset();
    started_ = false;
  }

  StxReply ask(const std::string& body) {
    StxReply r = e2e::ask(run_->port(), body);
    replies_.push_back(r);
    return r;
  }
  // The `n`-th reply of `p` (from 1), kept for the check; empty when it never came.
  StxReply reply(Peer& p, size_t n) {
    std::vector<StxReply> r = p.replies(n);
    EXPECT_GE(r.size(), n) << "reply " << n << " never came";
    if (r.size() < n) return {};
    replies_.push_back(r[n - 1]);
    return r[n - 1];
  }

  // No log file, console line, reply, database cell or recorded call holds the card's PAN, its
  // tracks, its security code or a PIN block.
  void expect_no_secrets() {
    const std::vector<support::Secret> secrets = support::card_secrets(kSecretCard);
    std::vector<std::string> found;
    find_run_secrets(*run_, secrets, &found);
    for (const StxReply& r : replies_)
      if (r.pairs.count("h_errorcode") == 0 || r.pairs.at("h_errorcode") != "NONFINANCIAL")
        support::find_secrets_in_pairs("reply", r.pairs, secrets, &found);
    for (const std::string& f : found) ADD_FAILURE() << "card data leaked: " << f;
  }

  std::unique_ptr<ScriptedRun> run_;
  bool started_ = false;
  std::vector<StxReply> replies_;
};

void expect_pairs(const StxReply& r, const std::map<std::string, std::string>& want) {
  for (const auto& [k, v] : want) {
    const auto it = r.pairs.find(k);
    EXPECT_EQ(it == r.pairs.end() ? "<absent>" : it->second, v)
        << k << " (verbiage: " << (r.pairs.count("verbiage") ? r.pairs.at("verbiage") : "") << ")";
  }
}

// One sale request and its reply; the simulator's requests and the device's calls checked.
struct SaleCase {
  const char* name;
  std::string devices;
  std::vector<std::string> sim_args;
  std::string rules;  // scenario sections after the users
  std::string request_extra;
  std::map<std::string, std::string> reply;
  std::vector<std::string> absent;  // reply keys that must not be there
  std::function<void(ScriptedRun&, const StxReply&)> more;
};

const SaleCase kSales[] = {
    {"swipe sale approved",
     swipe_device(),
     {},
     "",
     "",
     {{"h_errorcode", "SUCCESS"}, {"code", "AUTH"}, {"ttid", "1000001"}, {"auth", "S00001"}},
     {"authamount"},
     [](ScriptedRun& run, const StxReply&) {
       const auto reqs = requests_through(run.sim(), {"sale"});
       const size_t at = find_action(reqs, "sale");
       ASSERT_NE(at, std::string::npos) << actions(reqs);
       EXPECT_EQ(reqs[at].at("amount"), "10.00");
       EXPECT_EQ(count_action(reqs, "sale"), 1u);
     }},
    {"plain receipts",
     swipe_device(),
     {},
     "",
     "h_rcpt=type=plain\r\n",
     {{"h_errorcode", "SUCCESS"}, {"code", "AUTH"}},
     {},
     [](ScriptedRun&, const StxReply& r) {
       size_t blocks = 0;
       bool merchant = false;
       for (const auto& [k, v] : r.pairs) {
         if (k.rfind("h_rcpt_", 0) != 0) continue;
         ++blocks;
         EXPECT_NE(k.rfind("h_rcpt_plain_", 0), 0u) << "a single type is not in the key: " << k;
         // The plain receipt writes the name in capitals.
         merchant = merchant || upper(v).find("SIM TEST MERCHANT") != std::string::npos;
       }
       EXPECT_GT(blocks, 0u);
       EXPECT_TRUE(merchant) << "no block holds the merchant's name";
     }},
    {"partial approval",
     swipe_device(),
     {"--partial", "sale:5.00"},
     "",
     "",
     {{"h_errorcode", "SUCCESS"}, {"code", "AUTH"}, {"authamount", "5.00"}},
     {},
     nullptr},
    {"full approval naming the whole amount",
     swipe_device(),
     {},
     "[rule whole]\naction = sale\nact = approve\nset.authamount = 10.00\n",
     "",
     {{"h_errorcode", "SUCCESS"}, {"code", "AUTH"}},
     {"authamount"},
     nullptr},
    {"RETRY once, then approved",
     swipe_device(),
     {},
     "[rule retry-once]\naction = sale\nact = retry\ntimes = 1\n",
     "",
     {{"h_errorcode", "SUCCESS"}, {"code", "AUTH"}},
     {},
     [](ScriptedRun& run, const StxReply&) {
       EXPECT_EQ(count_action(requests_through(run.sim(), {"sale", "sale"}), "sale"), 2u);
       EXPECT_TRUE(run.calls_of("confirm").empty()) << "a RETRY is resent without asking";
     }},
    {"chip sale completed",
     chip_device(),
     {},
     "",
     "",
     {{"h_errorcode", "SUCCESS"}, {"code", "AUTH"}},
     {},
     [](ScriptedRun& run, const StxReply& r) {
       const auto reqs = requests_through(run.sim(), {"sale", "emvcomplete"});
       const size_t at = find_action(reqs, "sale");
       ASSERT_NE(at, std::string::npos) << actions(reqs);
       const size_t complete = find_action(reqs, "emvcomplete", at);
       ASSERT_NE(complete, std::string::npos) << "the completion reaches the server";
       EXPECT_EQ(reqs[complete].at("ttid"), r.pairs.at("ttid"));
       // The issuer data of the approval (910A ... 3030, 8A023030) went to the card.
       const std::vector<scripted::Call> completes = run.calls_of("payment_complete");
       ASSERT_EQ(completes.size(), 1u);
       const auto tags = described_tags(completes[0].args.at("icc"));
       ASSERT_TRUE(tags.count("91")) << completes[0].args.at("icc");
       EXPECT_EQ(tags.at("91").size(), 20u);
       EXPECT_EQ(tags.at("91").substr(16), "3030");
       EXPECT_EQ(tags.count("8A") ? tags.at("8A") : "", "3030");
     }},
    {"chip completion declined by the card is reversed",
     chip_device("[answer SIM0001 payment_complete]\nresult = CARDDECLINE\n"),
     {},
     "",
     "",
     {{"code", "DENY"}, {"verbiage", "DECLINE"}},
     {},
     [](ScriptedRun& run, const StxReply&) {
       const auto reqs = requests_through(run.sim(), {"sale", "reversal"});
       const size_t at = find_action(reqs, "sale");
       ASSERT_NE(at, std::string::npos) << actions(reqs);
       const size_t reversal = find_action(reqs, "reversal", at);
       ASSERT_NE(reversal, std::string::npos) << "the approval is reversed";
       EXPECT_EQ(reqs[reversal].at("ttid"), "1000001");
       EXPECT_EQ(
           reqs[reversal].count("reversal_reason") ? reqs[reversal].at("reversal_reason") : "",
           "CARDDECLINE");
     }},
};

TEST_F(SaleFlow, SalesAnswerWhatTheServerAndTheCardDecided) {
  for (const SaleCase& c : kSales) {
    SCOPED_TRACE(c.name);
    if (!start(c.devices, c.sim_args, c.rules)) return;
    const StxReply r = ask(sale(c.request_extra));
    expect_pairs(r, c.reply);
    for (const std::string& k : c.absent) EXPECT_EQ(r.pairs.count(k), 0u) << k;
    if (c.more) c.more(*run_, r);
    finish();
  }
}

// Until tabs can be stored, a tab open is answered "Cannot process" and nothing is sent.
TEST_F(SaleFlow, TabThatCannotBeKeptIsNotAnsweredAsOpen) {
  ASSERT_TRUE(start(swipe_device()));
  const StxReply r = ask(device_request("tab", "SIM0001", "h_tab=open\r\n"));
  expect_pairs(r, {{"h_errorcode", "INTERNAL_ERROR"}, {"verbiage", "Cannot process"}});
  EXPECT_EQ(count_action(run_->sim().requests(1), "sale"), 0u) << "a tab was sent as a sale";
  finish();
}

TEST_F(SaleFlow, StartWaitsForTheFinishWhichConfirmsTheAmountAndTakesTheApproval) {
  ASSERT_TRUE(
      start("[device SIM0001]\ncaps = 0x78084\n[answer SIM0001 payment_start]\ndelay_ms = 1500\n"
            "trackdata = " +
            kSecretCard.trackdata() + "\n[answer SIM0001 confirm]\nconfirmed = yes\n"));
  Peer starter("127.0.0.1", run_->port()), other("127.0.0.1", run_->port());
  ASSERT_TRUE(starter.send(
      stx_frame("S", device_request("txnstart", "SIM0001", "action=sale\r\nh_id=T1\r\n"))));
  ASSERT_TRUE(run_->wait_for_call("payment_start", "SIM0001"));

  ASSERT_TRUE(other.send(stx_frame("Q",
                                   "h_action=status\r\nh_id=T1\r\nusername=u1\r\n"
                                   "password=p1\r\n")));
  expect_pairs(reply(other, 1),
               {{"h_errorcode", "SUCCESS"}, {"h_status", "CARD_S"}, {"h_cancelable", "yes"}});
  expect_pairs(reply(starter, 1),
               {{"h_errorcode", "SUCCESS"}, {"verbiage", "Transaction started"}});

  ASSERT_TRUE(other.send(stx_frame("F",
                                   "h_action=txnfinish\r\nh_id=T1\r\namount=10.00\r\n"
                                   "username=u1\r\npassword=p1\r\n")));
  expect_pairs(reply(other, 2), {{"h_errorcode", "SUCCESS"}, {"code", "AUTH"}});
  const std::vector<scripted::Call> confirms = run_->calls_of("confirm");
  ASSERT_FALSE(confirms.empty());
  const std::string shown = confirms[0].args.at("message") + confirms[0].args.at("long_message");
  EXPECT_NE(shown.find("AMOUNT OK? $10.00"), std::string::npos) << shown;
  const auto reqs = requests_through(run_->sim(), {"sale"});
  const size_t at = find_action(reqs, "sale");
  ASSERT_NE(at, std::string::npos) << actions(reqs);
  EXPECT_EQ(reqs[at].at("amount"), "10.00");
}

TEST_F(SaleFlow, CancelFromAnotherConnectionEndsTheCardPromptOnce) {
  // The card prompt holds until canceled; the device then takes a while to end it.
  ASSERT_TRUE(
      start("[device SIM0001]\ncaps = 0x78084\n[answer SIM0001 payment_start]\nhold = yes\n"
            "cancel_delay_ms = 1000\n"));
  Peer payer("127.0.0.1", run_->port()), other("127.0.0.1", run_->port());
  ASSERT_TRUE(payer.send(stx_frame("P", sale("h_id=C1\r\n"))));
  ASSERT_TRUE(run_->wait_for_call("payment_start", "SIM0001"));

  const std::string cancel = "h_action=cancel\r\nh_id=C1\r\nusername=u1\r\npassword=p1\r\n";
  ASSERT_TRUE(other.send(stx_frame("C1", cancel)));
  expect_pairs(reply(other, 1),
               {{"h_errorcode", "SUCCESS"}, {"verbiage", "Canceling transaction"}});
  ASSERT_TRUE(other.send(stx_frame("C2", cancel)));
  expect_pairs(reply(other, 2),
               {{"h_errorcode", "SUCCESS"}, {"verbiage", "Cancellation already in progress..."}});
  expect_pairs(reply(payer, 1),
               {{"h_errorcode", "CANCELED"}, {"verbiage", "Transaction canceled"}});
  EXPECT_EQ(find_action(run_->sim().requests(1), "sale"), std::string::npos);
}

TEST_F(SaleFlow, ClientPromptsAnswerFromTheDeviceOrRefuseWithoutTheCapability) {
  constexpr char kImage[] = "SUkqAAgAAAABAAABAwABAAAAAQAAAA==";
  ASSERT_TRUE(start(
      std::string("[device SIM0001]\ncaps = ") + kSwipeCaps +
      "\n[answer SIM0001 confirm]\nconfirmed = yes\n[answer SIM0001 signature]\nimage = " + kImage +
      "\n[device SIM0002]\ncaps = " + kNoConfirmCaps + "\n"));
  struct Case {
    const char* action;
    const char* serial;
    const char* extra;
    std::map<std::string, std::string> reply;
  };
  const Case cases[] = {
      {"reqconfirm",
       "SIM0001",
       "h_message=Proceed?\r\n",
       {{"h_errorcode", "SUCCESS"}, {"verbiage", "Response received"}, {"h_confirmed", "yes"}}},
      {"reqconfirm",
       "SIM0002",
       "h_message=Proceed?\r\n",
       {{"h_errorcode", "ACTION_NOT_SUPPORTED"}, {"verbiage", "Device is not confirm capable"}}},
      {"reqsignature",
       "SIM0001",
       "",
       {{"h_errorcode", "SUCCESS"}, {"verbiage", "Signature returned"}, {"h_signature", kImage}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " on " + c.serial);
    expect_pairs(ask(device_request(c.action, c.serial, c.extra)), c.reply);
  }
  const std::vector<scripted::Call> confirms = run_->calls_of("confirm");
  ASSERT_EQ(confirms.size(), 1u) << "the device without CONFIRM is never asked";
  EXPECT_EQ(confirms[0].serial, "SIM0001");
  EXPECT_EQ(confirms[0].args.at("message"), "Proceed?");
}

#endif  // PAYSERVER_SIM_BIN && HALVANI_SCRIPTED_BIN

}  // namespace
}  // namespace e2e
