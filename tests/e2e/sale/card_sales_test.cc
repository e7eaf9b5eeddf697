// Card sales through the programs a user runs: payserver-sim on the scenario of the README's run
// command (config/payserver-sim.ini), ingenico-rba-sim reading the card its amount chooses, and
// halvani-headless driving it at its fixed address, all started once for the suite. Sales run in
// sequence on the one terminal; the suite ends by looking for card data and the password in
// every file the programs wrote, their output and the replies.

#include <regex>
#include <set>

#include "../../support/secrets_check.h"
#include "../store_testing.h"
#include "sale_testing.h"
#include "kbase/codec.hpp"
#include "kbase/handles.hpp"
#include "kbase/stx.h"
#include "kbase/xml.h"
#include "standin_key.h"

namespace e2e {
namespace {

#if defined(PAYSERVER_SIM_BIN) && defined(INGENICO_RBA_SIM_BIN)

constexpr char kUser[] = "clerk7";
// Distinctive, so that any copy of it in a file is found.
constexpr char kPassword[] = "Zq8vR3mW6tY1pKx7";

// The cards of the simulated terminal: the swiped and chip credit card, the debit card, and the
// PIN block its PIN pad answers.
constexpr support::TestCard kCreditCard{"4111111111111111", "B4111111111111111^TEST/CARD^4912101",
                                        "4111111111111111=4912101", "", "1234567890ABCDEF"};
constexpr support::TestCard kDebitCard{"5413330089020011", "B5413330089020011^TEST/DEBIT^4912101",
                                       "5413330089020011=4912101", "", ""};

constexpr char kUnansweredAmount[] = "10.09";

using Requests = std::vector<Pairs>;

size_t find_action(const Requests& reqs, size_t from, const std::string& action) {
  for (size_t i = from; i < reqs.size(); ++i)
    if (reqs[i].count("action") && reqs[i].at("action") == action) return i;
  return std::string::npos;
}

void expect_pairs(const Pairs& got, const Pairs& want) {
  for (const auto& [k, v] : want)
    EXPECT_EQ(value(got, k), v) << k << " (verbiage: " << value(got, "verbiage") << ")";
}

// The blocks of the reply's plain customer receipt, one after the other.
std::string customer_receipt(const Pairs& r) {
  std::string out;
  for (const auto& [k, v] : r)
    if (k.rfind("h_rcpt_cust_", 0) == 0) out += v + "\n";
  return out;
}

bool all_digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// The three programs for the whole suite; every reply is kept for the secrets check.
class CardSales : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The README's scenario, and a sale the server never answers.
    const std::string scenario =
        std::string("[server]\nusers = ") + kUser + ":" + kPassword + "\n" +
        read_file(std::string(HALVANI_SOURCE_DIR) + "/config/payserver-sim.ini") +
        "\n[rule never-answered]\naction = sale\nwhen = amount=" + kUnansweredAmount +
        "\nact = noreply\n";
    sim_ = new PaySim(scenario);
    terminal_ = new TerminalSim();
    ASSERT_TRUE(sim_->start()) << sim_->process().err();
    ASSERT_TRUE(terminal_->start()) << terminal_->process().err();
    // Standin limits are set, standin itself stays off but for its own row.
    halvani_ = new Halvani(
        "", sim_->payment_server("\n[standin]\nenabled = no\nmax_trans = 10\n"
                                 "max_tran_amount = 100.00\nmax_aggregate_amount = 500.00\n"
                                 "max_offline_time = 8\n"));
    ASSERT_TRUE(halvani_->start()) << halvani_->process().err();
  }

  static void TearDownTestSuite() {
    if (halvani_ != nullptr) {
      halvani_->process().signal(SIGTERM);
      EXPECT_EQ(halvani_->process().wait_exit(), 0);
    }
    EXPECT_EQ(terminal_->process().stop(), 0);
    EXPECT_EQ(sim_->process().stop(), 0);
    expect_no_secrets();
    delete halvani_;
    delete terminal_;
    delete sim_;
    halvani_ = nullptr;
    terminal_ = nullptr;
    sim_ = nullptr;
    replies_.clear();
  }

  // No file any program wrote (logs, database, request log, the terminal's transcript), no
  // console output and no reply holds a card number, track or part of one, PIN block or the
  // password.
  static void expect_no_secrets() {
    std::vector<support::Secret> secrets = support::card_secrets(kCreditCard);
    for (const support::Secret& s : support::card_secrets(kDebitCard))
      support::add_secret(&secrets, s.name, s.value);
    support::add_secret(&secrets, "password", kPassword);
    // The rest of the tracks: name, expiry, service code and discretionary data.
    support::add_secret(&secrets, "track 1 name and expiry", "^TEST/CARD^4912101");
    support::add_secret(&secrets, "debit track 1 name and expiry", "^TEST/DEBIT^4912101");
    std::vector<std::string> found;
    for (const std::string& dir : {halvani_->dir(), sim_->dir(), terminal_->dir()})
      support::find_secrets_in_files(dir, secrets, &found);
    for (Process* p : {&halvani_->process(), &sim_->process(), &terminal_->process()}) {
      support::find_secrets("standard output", p->out(), secrets, &found);
      support::find_secrets("standard error", p->err(), secrets, &found);
    }
    for (const Pairs& r : replies_) support::find_secrets_in_pairs("reply", r, secrets, &found);
    for (const std::string& f : found) ADD_FAILURE() << "leaked: " << f;
  }

  static std::string credentials() {
    return std::string("username=") + kUser + "\r\npassword=" + kPassword + "\r\n";
  }
  static std::string sale_body(const std::string& amount, const std::string& extra = "") {
    return "h_action=txnrequest\r\nh_device=" + terminal_->device() +
           "\r\nh_devicetype=ingenico_rba\r\naction=sale\r\namount=" + amount + "\r\n" +
           credentials() + extra;
  }

  static bool busy(const Pairs& r) { return value(r, "h_errorcode") == "DEVICE_INUSE"; }

  // `send` until the answer is not DEVICE_INUSE: the terminal shows the last sale's closing
  // display for a while after its reply.
  static Pairs until_taken(const std::function<Pairs()>& send) {
    Pairs r = send();
    wait_in(terminal_->dir(), [&] {
      if (!busy(r)) return true;
      r = send();
      return !busy(r);
    });
    replies_.push_back(r);
    return r;
  }

  static Pairs sale(const std::string& amount, const std::string& extra = "") {
    return until_taken([&] { return ask_pairs(halvani_->port(), sale_body(amount, extra)); });
  }

  // Sends a sale with id `id` on `payer` and waits until the terminal prompts for the card (the
  // sale was taken), sending it again while the answer is DEVICE_INUSE. The sale's reply will be
  // reply number `*reply_no` on `payer`.
  static bool start_sale(Peer& payer, const std::string& id, const std::string& amount,
                         size_t* reply_no) {
    size_t& sent = *reply_no;
    sent = 0;
    auto send = [&] {
      ++sent;
      return payer.send(stx_frame(id, sale_body(amount, "h_id=" + id + "\r\n")));
    };
    const size_t prompts = starting(terminal_->messages(), 0, "> 23.").size();
    if (!send()) return false;
    return wait_in(terminal_->dir(), [&] {
      if (starting(terminal_->messages(), 0, "> 23.").size() > prompts) return true;
      const std::vector<std::string> frames =
          stx_frames(payer.wait([](const std::string&) { return true; }));
      if (frames.size() < sent) return false;
      const Pairs r = reply_pairs(frames.back());
      EXPECT_TRUE(busy(r)) << "refused: " << value(r, "verbiage");
      return busy(r) ? !send() : true;
    });
  }

  // The `n`-th STX reply on `p` (from 1), kept for the secrets check.
  static Pairs reply(Peer& p, size_t n) {
    const std::vector<std::string> frames = stx_frames(p.text(n));
    EXPECT_GE(frames.size(), n) << "reply " << n << " never came";
    if (frames.size() < n) return {};
    replies_.push_back(reply_pairs(frames[n - 1]));
    return replies_.back();
  }

  // The simulator's requests once `done` holds for them.
  static Requests requests_until(const std::function<bool(const Requests&)>& done) {
    return sim_->requests_until(done);
  }

  static inline PaySim* sim_ = nullptr;
  static inline TerminalSim* terminal_ = nullptr;
  static inline Halvani* halvani_ = nullptr;
  static inline std::vector<Pairs> replies_;
};

// What the terminal and the server saw of one sale: its transcript lines and the server's
// requests from where the sale began.
struct Seen {
  std::vector<std::string> lines;
  Requests reqs;
};

struct SaleCase {
  const char* name;
  const char* amount;
  const char* last_request;  // the sale's last request to the server
  Pairs reply;
  std::vector<const char*> absent;  // reply keys that must not be there
  std::function<void(const Pairs& reply, const Seen& seen)> more;
  // When set, the sale asks for the plain receipt, whose customer copy must hold this line.
  const char* card_line = nullptr;
};

// The server's request of `action` among the sale's; empty when none.
Pairs request_of(const Requests& reqs, const std::string& action) {
  const size_t at = find_action(reqs, 0, action);
  return at == std::string::npos ? Pairs{} : reqs[at];
}

const SaleCase kSales[] = {
    {"swiped credit card approved",
     "10.00",
     "sale",
     {{"h_errorcode", "SUCCESS"},
      {"code", "AUTH"},
      {"verbiage", "APPROVED"},
      {"cardtype", "VISA"},
      {"h_cardclass", "CREDIT"},
      {"account", "XXXXXXXXXXXX1111"},
      {"rcpt_entry_mode", "S"}},
     {"authamount", "h_rcpt_cust_merch_info"},
     [](const Pairs& r, const Seen& seen) {
       EXPECT_TRUE(all_digits(value(r, "ttid"))) << value(r, "ttid");
       EXPECT_NE(value(r, "auth"), "<absent>");
       const Pairs sent = request_of(seen.reqs, "sale");
       EXPECT_EQ(value(sent, "amount"), "10.00");
       EXPECT_NE(value(sent, "trackdata"), "<absent>") << "the swiped tracks go to the server";
       EXPECT_EQ(starting(seen.lines, 0, "< 23.0M").size(), 1u);
     }},
    {"chip card completed with the server's issuer data",
     "10.01",
     "emvcomplete",
     {{"h_errorcode", "SUCCESS"},
      {"code", "AUTH"},
      {"cardtype", "VISA"},
      {"rcpt_entry_mode", "C"},
      {"account", "XXXXXXXXXXXX1111"},
      {"cardholdername", "TEST/CARD"},
      {"rcpt_emv_aid", "A0000000031010"},
      {"rcpt_emv_actype", "ARQC"},
      {"rcpt_emv_ac", "0123456789ABCDEF"},
      {"rcpt_emv_tvr", "0000008000"}},
     {},
     [](const Pairs& r, const Seen& seen) {
       const size_t sale = find_action(seen.reqs, 0, "sale");
       ASSERT_NE(sale, std::string::npos);
       EXPECT_NE(value(seen.reqs[sale], "icc"), "<absent>") << "the chip's data go online";
       const size_t complete = find_action(seen.reqs, sale, "emvcomplete");
       ASSERT_NE(complete, std::string::npos) << "the completion reaches the server";
       EXPECT_EQ(value(seen.reqs[complete], "ttid"), value(r, "ttid"));
       // The request log shows the chip data by their length: the completion's own tags (8A,
       // 9F26, 9F27), not the card's data again.
       EXPECT_EQ(value(seen.reqs[complete], "icc"), "<hidden 38>");
       // The approval's response code (8A) and issuer data (91) reach the card's kernel.
       const std::vector<std::string> to_card = starting(seen.lines, 0, "> 33.04.0000");
       ASSERT_EQ(to_card.size(), 1u);
       EXPECT_NE(to_card[0].find("<FS>T8A:02:h3030<FS>T91:0A:h"), std::string::npos) << to_card[0];
     },
     "CARD:                   XXXXXXXXXXXX1111"},
    {"contactless card approved without a PIN",
     "10.02",
     "sale",
     {{"h_errorcode", "SUCCESS"},
      {"code", "AUTH"},
      {"cardtype", "VISA"},
      {"h_cardclass", "CREDIT"},
      {"rcpt_entry_mode", "T"},
      {"rcpt_emv_cvm", "skipped"}},
     {},
     [](const Pairs&, const Seen& seen) {
       EXPECT_TRUE(starting(seen.lines, 0, "> 31.").empty()) << "no PIN is asked";
       EXPECT_TRUE(starting(seen.lines, 0, "> 24.HVCSEL").empty()) << "no card class is asked";
     }},
    {"debit card with its PIN",
     "10.03",
     "sale",
     {{"h_errorcode", "SUCCESS"},
      {"code", "AUTH"},
      {"cardtype", "MCDEBIT"},
      {"h_cardclass", "DEBIT"},
      {"account", "XXXXXXXXXXXX0011"}},
     {},
     [](const Pairs&, const Seen& seen) {
       const std::vector<std::string> pin = starting(seen.lines, 0, "> 31.");
       ASSERT_EQ(pin.size(), 1u) << "the PIN pad is asked once";
       EXPECT_NE(pin[0].find("541333******0011"), std::string::npos) << pin[0];
       EXPECT_EQ(starting(seen.lines, 0, "< 24.0A").size(), 1u) << "the customer chose debit";
       const Pairs sent = request_of(seen.reqs, "sale");
       EXPECT_NE(value(sent, "pinblock") + value(sent, "pin"), "<absent><absent>")
           << "the PIN block goes to the server";
     }},
    {"chip card that declines the approval at completion is reversed",
     "10.04",
     "reversal",
     {{"h_errorcode", "EMV_CARD_DENY"},
      {"code", "DENY"},
      {"verbiage", "DECLINE"},
      {"h_flowflags", "REVERSED"},
      {"account", "XXXXXXXXXXXX1111"},
      {"cardholdername", "TEST/CARD"}},
     {"auth"},
     [](const Pairs& r, const Seen& seen) {
       const size_t sale = find_action(seen.reqs, 0, "sale");
       ASSERT_NE(sale, std::string::npos);
       const size_t reversal = find_action(seen.reqs, sale, "reversal");
       ASSERT_NE(reversal, std::string::npos) << "the approval is reversed at the server";
       EXPECT_EQ(value(seen.reqs[reversal], "ttid"), value(r, "ttid"));
       EXPECT_EQ(value(seen.reqs[reversal], "reversal_reason"), "CARDDECLINE");
       EXPECT_EQ(find_action(seen.reqs, sale, "emvcomplete"), std::string::npos);
     },
     "CARD:                   XXXXXXXXXXXX1111"},
    {"declined by the server",
     "10.05",
     "sale",
     {{"h_errorcode", "KELVARA_PROC_ERROR"},
      {"code", "DENY"},
      {"verbiage", "DECLINED"},
      {"rcpt_resp_code", "05"}},
     {"auth"},
     nullptr},
    {"partial approval keeps the approved amount",
     "10.06",
     "sale",
     {{"h_errorcode", "SUCCESS"},
      {"code", "AUTH"},
      {"verbiage", "PARTIAL APPROVAL"},
      {"authamount", "5.00"}},
     {},
     nullptr},
};

TEST_F(CardSales, EachCardEndsAsTheServerAndTheCardDecided) {
  for (const SaleCase& c : kSales) {
    SCOPED_TRACE(std::string(c.name) + " (" + c.amount + ")");
    const size_t lines_before = terminal_->messages().size();
    const size_t reqs_before = sim_->requests(0).size();
    const Pairs r = sale(c.amount, c.card_line ? "h_rcpt=type=plain\r\n" : "");
    expect_pairs(r, c.reply);
    for (const char* k : c.absent) EXPECT_EQ(value(r, k), "<absent>") << k;
    if (c.card_line) {
      const std::string customer = customer_receipt(r);
      EXPECT_NE(customer.find(c.card_line), std::string::npos) << c.card_line << "\n" << customer;
    }
    if (!c.more) continue;
    // The server logs a request a moment after answering it.
    const Requests all = requests_until([&](const Requests& reqs) {
      return find_action(reqs, reqs_before, c.last_request) != std::string::npos;
    });
    const std::vector<std::string> lines = terminal_->messages();
    Seen seen{
        std::vector<std::string>(lines.begin() + static_cast<long>(lines_before), lines.end()),
        Requests(all.begin() + static_cast<long>(std::min(reqs_before, all.size())), all.end())};
    c.more(r, seen);
  }
}

TEST_F(CardSales, PlainReceiptCarriesTheMaskedCardAndTheTotal) {
  const Pairs r = sale("10.00", "h_rcpt=type=plain\r\n");
  ASSERT_EQ(value(r, "code"), "AUTH");
  const std::string customer = customer_receipt(r);
  for (const char* line : {"CARD:                   XXXXXXXXXXXX1111",
                           "TOTAL:                            $10.00", "CUSTOMER COPY", "APPROVED"})
    EXPECT_NE(customer.find(line), std::string::npos) << line << "\n" << customer;
  EXPECT_NE(value(r, "h_rcpt_merch_money"), "<absent>") << "the merchant's copy comes too";
}

TEST_F(CardSales, CancelFromAnotherConnectionEndsTheCardWait) {
  Peer payer("127.0.0.1", halvani_->port()), other("127.0.0.1", halvani_->port());
  size_t n = 0;
  ASSERT_TRUE(start_sale(payer, "CXL1", "10.07", &n));  // no card is presented
  ASSERT_TRUE(other.send(stx_frame("C", "h_action=cancel\r\nh_id=CXL1\r\n" + credentials())));
  expect_pairs(reply(other, 1),
               {{"h_errorcode", "SUCCESS"}, {"verbiage", "Canceling transaction"}});
  expect_pairs(reply(payer, n),
               {{"h_errorcode", "CANCELED"}, {"verbiage", "Transaction canceled"}});
}

TEST_F(CardSales, StatusShowsTheCardWaitThenWhatFollowsIt) {
  Peer payer("127.0.0.1", halvani_->port()), other("127.0.0.1", halvani_->port());
  const size_t reads = starting(terminal_->messages(), 0, "< 23.0").size();
  size_t n = 0;
  ASSERT_TRUE(start_sale(payer, "ST1", "10.08", &n));  // the card comes two seconds later
  const std::string status = "h_action=status\r\nh_id=ST1\r\n" + credentials();
  ASSERT_TRUE(other.send(stx_frame("Q1", status)));
  expect_pairs(reply(other, 1), {{"h_errorcode", "SUCCESS"}, {"h_status", "CARD_IST"}});

  ASSERT_TRUE(wait_in(terminal_->dir(), [&] {
    return starting(terminal_->messages(), 0, "< 23.0").size() > reads;
  })) << "the card was never read";
  // Polled until the flow has taken the card.
  size_t asked = 1;
  Pairs later;
  ASSERT_TRUE(wait_in(terminal_->dir(), [&] {
    other.send(stx_frame("Q", status));
    later = reply(other, ++asked);
    return value(later, "h_status").rfind("CARD_", 0) != 0;
  }));
  EXPECT_EQ(value(later, "h_errorcode"), "SUCCESS");
  expect_pairs(reply(payer, n), {{"h_errorcode", "SUCCESS"}, {"code", "AUTH"}});
}

// The store's database of the suite's Halvani.
std::vector<std::vector<std::string>> store_rows(const std::string& dir, const std::string& sql) {
  return Db(dir + "/data/halvani.db").rows(sql);
}

TEST_F(CardSales, ServerDownSaleStandsInEncryptedAndIsUploadedOnceBack) {
  auto modify = [](const std::string& pairs) {
    const Pairs r = ask_pairs(halvani_->port(), "h_action=modifyconfig\r\n" + pairs);
    EXPECT_EQ(value(r, "verbiage"), "Configuration modified") << value(r, "h_errorcode");
  };
  // Whatever happens below, the rows after find the server up and standin off.
  bool refusing = false;
  struct Restore {
    std::function<void()> run;
    ~Restore() { run(); }
  } restore{[&] {
    if (refusing) EXPECT_TRUE(sim_->restart()) << sim_->process().err();
    modify("standin.enabled=no\r\n");
  }};
  modify("standin.enabled=yes\r\n");
  // Online first: the merchant's standin key comes with the approval.
  const Pairs online = sale("10.00");
  ASSERT_EQ(value(online, "code"), "AUTH") << value(online, "verbiage");
  EXPECT_EQ(value(online, "h_standin"), "<absent>");

  refusing = true;
  ASSERT_TRUE(sim_->restart({"--refuse"})) << sim_->process().err();
  const Pairs r = sale("10.00", "ordernum=standin-1\r\n");
  expect_pairs(r, {{"h_errorcode", "SUCCESS"},
                   {"code", "AUTH"},
                   {"verbiage", "STANDIN AUTH"},
                   {"h_standin", "yes"},
                   {"account", "XXXXXXXXXXXX1111"}});
  EXPECT_TRUE(std::regex_match(value(r, "auth"), std::regex("^SA[0-9]{4}$"))) << value(r, "auth");
  const std::string ttid = value(r, "ttid");
  ASSERT_TRUE(std::regex_match(ttid, std::regex("^H[0-9]+$"))) << ttid;

  // Stored for upload, its card data only encrypted to the server's standin key.
  const std::string id = ttid.substr(1);
  const auto type =
      store_rows(halvani_->dir(), "SELECT type FROM stored_trans_meta WHERE h_ttid = " + id);
  ASSERT_EQ(type.size(), 1u);
  EXPECT_EQ(type[0][0], "1");
  Pairs stored;
  for (const auto& row :
       store_rows(halvani_->dir(), "SELECT key, val FROM stored_trans WHERE h_ttid = " + id))
    stored[row[0]] = row[1];
  for (const char* clear : {"account", "trackdata", "track1", "track2", "expdate"})
    EXPECT_EQ(value(stored, clear), "<absent>") << clear;
  std::string err, track;
  const auto key = paysim::StandinKey::load(sim_->standin_key_file(), &err);
  ASSERT_NE(key, nullptr) << err;
  std::vector<uint8_t> sym;
  ASSERT_TRUE(key->unwrap(value(stored, "e_id"), &sym, &err)) << err;
  ASSERT_TRUE(paysim::decrypt_value(sym, value(stored, "e_trackdata"), &track, &err)) << err;
  EXPECT_NE(track.find(kCreditCard.pan), std::string::npos) << "the swiped card is kept";

  refusing = false;
  ASSERT_TRUE(sim_->restart()) << sim_->process().err();
  const Pairs send =
      ask_pairs(halvani_->port(), "h_action=standin\r\nh_standin=send\r\n" + credentials());
  expect_pairs(send,
               {{"h_errorcode", "SUCCESS"}, {"verbiage", "Stored transaction upload initiated"}});
  const Requests reqs = requests_until([](const Requests& all) {
    for (const Pairs& q : all)
      if (value(q, "ordernum") == "standin-1" && value(q, "standin") == "yes") return true;
    return false;
  });
  const Pairs* up = nullptr;
  for (const Pairs& q : reqs)
    if (value(q, "ordernum") == "standin-1" && value(q, "standin") == "yes") up = &q;
  ASSERT_NE(up, nullptr) << "the upload never reached the server";
  EXPECT_EQ(value(*up, "action"), "sale");
  EXPECT_EQ(value(*up, "amount"), "10.00");
  EXPECT_EQ(value(*up, "account"), "<absent>");
  EXPECT_EQ(value(*up, "trackdata"), "<absent>");
  EXPECT_EQ(value(*up, "e_id"), value(stored, "e_id"));
  EXPECT_TRUE(wait_in(halvani_->dir() + "/data", [&] {
    return store_rows(halvani_->dir(), "SELECT h_ttid FROM stored_trans_meta WHERE h_ttid = " + id)
        .empty();
  })) << "the uploaded copy is deleted";
}

// A sale the server never answers ends when the request's library timeout (75 s for a sale on
// a connected link) has passed: a minute and more of real time, so it runs only in the "slow"
// ctest entry, outside the default run.
TEST_F(CardSales, UnansweredSaleEndsAtTheRequestTimeout) {
  if (getenv("HALVANI_SLOW_TESTS") == nullptr) GTEST_SKIP() << "set HALVANI_SLOW_TESTS to run";
  Peer payer("127.0.0.1", halvani_->port());
  size_t n = 0;
  ASSERT_TRUE(start_sale(payer, "NR1", kUnansweredAmount, &n));
  std::vector<std::string> frames;
  for (int bound = 0; bound < 3 && frames.size() < n; ++bound) frames = stx_frames(payer.text(n));
  ASSERT_GE(frames.size(), n) << "no reply";
  const Pairs r = reply_pairs(frames[n - 1]);
  replies_.push_back(r);
  expect_pairs(r, {{"h_errorcode", "KELVARA_TIMEOUT"},
                   {"code", "timeout"},
                   {"verbiage", "Transaction timeout"}});
}

// The client port of the suite's Halvani, for the encodings' plain functions.
struct CardSalesPort {
  static inline int port = 0;
};

// The pairs of an STX body's lines, in order.
std::vector<std::pair<std::string, std::string>> body_pairs(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

Pairs json_pairs(const nlohmann::json& j) {
  Pairs out;
  if (!j.is_object()) return out;
  for (const auto& [k, v] : j.items()) out[k] = v.is_string() ? v.get<std::string>() : v.dump();
  return out;
}

HttpReply https_post(const std::string& path, const std::string& type, const std::string& body,
                     const std::string& headers = "") {
  TlsClient c(CardSalesPort::port);
  HttpReply r;
  const std::string head =
      "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + type +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers + "\r\n";
  if (c.send(head + body)) c.wait([&](const std::string& s) { return parse_http(s, &r); });
  return r;
}

Pairs xml_sale(const std::string& body) {
  std::string x = "<PaymentTrans><Trans identifier=\"X1\">";
  for (const auto& [k, v] : body_pairs(body)) x += "<" + k + ">" + v + "</" + k + ">";
  const HttpReply r = https_post("/", "application/xml", x + "</Trans></PaymentTrans>");
  Pairs out;
  K_xml_doc_t* doc = K_xml_parse(r.body.data(), r.body.size(), nullptr, 0);
  if (doc == nullptr) return out;
  K_xml_node_t* resp = K_xml_node_child(K_xml_doc_element(doc), "Resp");
  for (K_xml_node_t* n = resp ? K_xml_node_first_child(resp) : nullptr; n;
       n = K_xml_node_next_sibling(n))
    out[K_xml_node_name(n)] = K_xml_node_text(n);
  K_xml_doc_destroy(doc);
  return out;
}

Pairs json_sale(const std::string& body) {
  nlohmann::json trans = nlohmann::json::object();
  for (const auto& [k, v] : body_pairs(body)) trans[k] = v;
  const HttpReply r =
      https_post("/", "application/json", nlohmann::json{{"PaymentTrans", {{"J1", trans}}}}.dump());
  const nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
  return j.is_discarded() || !j.contains("PaymentResp") ? Pairs{}
                                                        : json_pairs(j["PaymentResp"]["J1"]);
}

// The route names the action; the credentials go in the Authorization header.
Pairs rest_sale(const std::string& body) {
  nlohmann::json fields = nlohmann::json::object();
  std::string user, password;
  for (const auto& [k, v] : body_pairs(body)) {
    if (k == "username") {
      user = v;
    } else if (k == "password") {
      password = v;
    } else if (k != "h_action") {
      fields[k] = v;
    }
  }
  const std::string basic = user + ":" + password;
  const HttpReply r =
      https_post("/api/v1/transaction/request", "application/json", fields.dump(),
                 "Authorization: Basic " +
                     k::base64_encode(
                         std::span(reinterpret_cast<const uint8_t*>(basic.data()), basic.size())) +
                     "\r\n");
  const nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
  return j.is_discarded() ? Pairs{} : json_pairs(j);
}

struct Encoding {
  const char* name;
  Pairs (*sale)(const std::string& body);
};

TEST_F(CardSales, EveryEncodingAnswersTheSameSaleWithTheSameKeys) {
  CardSalesPort::port = halvani_->port();
  const Encoding kEncodings[] = {
      {"STX", [](const std::string& body) { return ask_pairs(CardSalesPort::port, body); }},
      {"XML", xml_sale},
      {"JSON", json_sale},
      {"REST", rest_sale},
  };
  // Each sale has its own identifiers and times.
  const std::set<std::string> kOwn = {"ttid", "auth"};
  Pairs first;
  for (const Encoding& e : kEncodings) {
    SCOPED_TRACE(e.name);
    const Pairs r = until_taken([&] { return e.sale(sale_body("10.00")); });
    ASSERT_EQ(value(r, "code"), "AUTH") << value(r, "verbiage");
    if (first.empty()) {
      first = r;
      continue;
    }
    for (const auto& [k, v] : first) {
      if (!r.count(k)) {
        ADD_FAILURE() << k << " is missing";
      } else if (!kOwn.count(k)) {
        EXPECT_EQ(r.at(k), v) << k;
      }
    }
    for (const auto& [k, v] : r) EXPECT_TRUE(first.count(k)) << k << " is only here";
  }
}

#endif  // PAYSERVER_SIM_BIN && INGENICO_RBA_SIM_BIN

}  // namespace
}  // namespace e2e
