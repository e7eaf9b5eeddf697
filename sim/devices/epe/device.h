#pragma once
// A simulated Equinox LUXE terminal running the payment engine, written from the wire format:
// an HTTP/1.1 keep-alive server (Content-Length bodies) that answers the engine's requests
// under /cgi-bin/ from its facts, keeps the variables and files the host writes, and answers
// by a scenario's rules first. Over a connection it opened to an IP device server it speaks
// EPEMUX: a hello, then numbered data frames, each acknowledged.
//
// Transcript: "> METHOD TARGET" for each request, "< STATUS LENGTH" for each response.
//
// A restart ("platform/restart", or the install of a package) is answered; a moment later the
// terminal goes away and drops every connection unanswered until --reboot-ms more have passed.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/endpoint.h"
#include "common/scenario.h"
#include "common/transcript.h"
#include "kbase/event.h"

namespace devsim::epe {

struct Facts {
  std::string serial = "1234567";
  std::string family = "LUXE6000";
  std::string mode = "production";
  std::string platform = "2.13.1";
  std::string pinpad = "1.20.0";
  std::vector<std::pair<std::string, std::string>> apps = {
      {"desktop", "1.0.0"}, {"payment", "2.0.0"}, {"pinpad", "1.20.0"}};
  std::string fw = "1.2.3";
  std::string l2 = "7.0";
  std::string date = "2026-03-14 12:30:00";
  std::vector<std::pair<std::string, std::string>> keys = {{"1", "DUKPT"}};
  std::string whitelist = "all";             // all | empty | custom
  std::string loadid;                        // kept in EMV_CONF.XML; empty: none
  std::map<std::string, std::string> files;  // terminal path -> bytes
  bool close_after_response = false;
  bool charset = false;   // Content-Type values carry "; charset=UTF-8"
  std::string silent;     // requests whose target begins so are not answered
  std::string drop;       // requests whose target begins so drop the connection
  int64_t late_ms = 0;    // every response waits this long
  int64_t reboot_ms = 0;  // a restarting terminal, once gone, comes back after this long
  bool split = false;     // every response goes out in two writes
  // EPEMUX
  uint32_t mux_max = 4096;  // the largest frame the terminal takes
  std::string mux_hello;    // hex: the hello sent instead of the usual one
  std::string mux_fault;    // close-write | close-abort | bad-op: sent after the hello answer
  std::string print_fail;   // the printer's failure code; empty: prints
  // The customer's page events, ',' between them, sent once per showing of the page.
  std::string button;  // the two-button page ("Yes", "No" ...)
  std::string entry;   // the numeric entry page ("pageclosed,Enter,12345")
  std::string choice;  // the menu page ("2", "Cancel" ...)
  // ok | nokey (no KSN) | noblock (no PIN block) | encfail | fail | never (no event)
  std::string pin = "ok";
  std::string sign = "ok";        // ok | empty (no signature data) | blocked
  std::string sig;                // hex: the signature blob sent instead of the usual one
  std::string menu_show = "0";    // the menu page's answer to its showing
  std::string welcome = "stock";  // the welcome image: stock | custom | none
  // The card a payment meets: swipe | swipe-enc | keyed | contact | cless | approve-offline |
  // decline-offline; empty: none comes.
  std::string card;
  std::string enctype;      // the data encryption type sent with the card ("" none)
  std::string e2e;          // the encryption status sent with the card ("" none)
  std::string eq26 = "00";  // a contactless card's CVM
  int64_t idle_polls = 0;   // event polls answered 408 before the card's event
  int64_t card_left = 0;    // removal polls the card stays in; 0: no card to remove
};

// Reads one flag (argv[*i], and its value); false with the text for an unknown flag or a bad
// value.
bool parse_flag(int argc, char** argv, int* i, Facts* facts, std::string* error);
std::string flags_usage();

class EpeSim {
 public:
  // `transcript` null: the simulator keeps its own. With `mux` the terminal speaks EPEMUX and
  // sends its hello once the endpoint is connected (hello() sends it now).
  EpeSim(Endpoint* ep, Facts facts, Transcript* transcript = nullptr, bool mux = false);
  ~EpeSim();
  EpeSim(const EpeSim&) = delete;
  EpeSim& operator=(const EpeSim&) = delete;

  void set_scenario(Scenario* s) { scenario_ = s; }
  Transcript& transcript() { return *transcript_; }
  Facts& facts() { return facts_; }
  // Variables the host set and not deleted.
  const std::map<std::string, std::string>& variables() const { return vars_; }
  // The package files staged since the last clear, and those of the last install.
  const std::vector<std::string>& staged() const { return staged_; }
  const std::vector<std::string>& installed() const { return installed_; }
  // The variables of the last "payment/start" and "payment/complete", in order.
  const std::vector<std::pair<std::string, std::string>>& start_vars() const { return start_vars_; }
  const std::vector<std::pair<std::string, std::string>>& complete_vars() const {
    return complete_vars_;
  }
  // The texts printed, in order.
  const std::vector<std::string>& printed() const { return printed_; }
  // The package, date, print, restart and variable-set requests, in order, each with its body.
  struct Kept {
    std::string target;
    std::string body;
  };
  const std::vector<Kept>& kept() const { return kept_; }
  // While restarting: the loop's time at which the terminal answers again; 0 when it is up.
  int64_t back_at() const { return now() < back_at_ ? back_at_ : 0; }
  // The targets of the requests received, in order.
  const std::vector<std::string>& targets() const { return targets_; }
  // Sends the EPEMUX hello.
  void hello();
  // Over a memory BLE pair: confirms the host's subscription to its notifications (which pairs
  // the terminal) and takes the HTTP bytes from the other values.
  void use_ble(MemoryEndpoint* ep);
  // Stops answering (requests are still logged).
  void set_silent(bool on) { all_silent_ = on; }

 private:
  struct Later {
    int64_t due;
    std::string bytes;
    bool drop;
  };
  void on_bytes(std::span<const uint8_t> bytes);
  void on_http(std::span<const uint8_t> bytes);
  void on_mux(std::span<const uint8_t> bytes);
  void handle(const std::string& method, const std::string& target, const std::string& path,
              const std::string& query_text, const std::string& body, const std::string& raw);
  std::string answer(const std::string& method, const std::string& path,
                     const std::map<std::string, std::string>& query, const std::string& body,
                     int* status);
  std::string file(const std::string& path, bool* found) const;
  void respond(std::string bytes, int64_t delay_ms, bool drop);
  void send_now(const std::string& bytes);
  void send_wire(const std::string& bytes);
  int64_t now() const;
  static void on_timer(K_event_loop_t* el, int type, K_io_t* io, void* arg);

  Endpoint* ep_;
  Facts facts_;
  Transcript own_transcript_;
  Transcript* transcript_;
  Scenario* scenario_ = nullptr;
  std::string in_;
  std::map<std::string, std::string> vars_;
  std::vector<std::string> targets_;
  std::vector<std::string> printed_;
  std::vector<std::string> staged_;
  std::vector<std::string> installed_;
  std::vector<Kept> kept_;
  int64_t back_at_ = 0;  // a restarting terminal is away until then
  bool all_silent_ = false;
  bool restart_ = false;  // the response being sent is the last before a restart
  std::string page_;      // the page shown
  bool events_sent_ = false;
  int64_t answer_delay_ = 0;   // a long poll without events answers this much later
  std::string payment_event_;  // the next payment event's reply; empty: none pending
  int64_t idle_left_ = 0;      // event polls still answered 408
  int64_t removal_left_ = -1;  // removal polls before the card is out; -1: none asked
  std::vector<std::pair<std::string, std::string>> start_vars_;
  std::vector<std::pair<std::string, std::string>> complete_vars_;
  std::deque<Later> later_;
  K_event_timer_t* timer_ = nullptr;
  // EPEMUX
  bool mux_ = false;
  bool hello_sent_ = false;
  bool hello_answered_ = false;
  std::string mux_in_;
  std::string request_;  // payload of the current request's frames
  uint8_t out_id_ = 0;
};

}  // namespace devsim::epe
