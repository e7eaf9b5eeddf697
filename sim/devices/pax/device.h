#pragma once
// A simulated PAX terminal, written from the wire format: frames STX payload ETX LRC, each
// acknowledged with ACK (0x06) or refused with NAK (0x15), EOT (0x04) after the last frame of a
// response. A good request is ACKed, a bad LRC NAKed; the response ("status" FS "Axx+1" FS
// "1.44" FS code FS message FS fields) goes out frame by frame, each after the host's ACK of the
// one before, then EOT; over TCP the link then closes unless the terminal keeps it open. The
// cancel (A14) gets no answer. Scenario rules answer first.

#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "common/endpoint.h"
#include "common/scenario.h"
#include "common/transcript.h"
#include "kbase/event.h"

namespace devsim::pax {

struct Facts {
  std::string serial = "1234";
  std::string model = "A80";
  std::string os = "7.1";
  std::string lines = "3";
  std::string width = "20";
  std::string appname = "BroadPOS P2PE";
  std::string appversion = "V1.02";
  std::string extras;  // K=V,... more pairs of the device information
  int frames = 1;      // each response split over this many frames
  bool keep_open = false;
  int bad_lrc = 0;      // the first N response frames go out with a wrong LRC
  std::string garbage;  // bytes sent before the first frame of each response
  bool split = false;   // each frame goes out in two writes
  // The card a card request reads (swipe, chip, cless, keyed) and its data.
  std::string card = "swipe";
  std::string track1, track2;
  std::string masked = "411111******1111";
  std::string account = "4111111111111111";
  std::string expiry = "1226";
  std::string svc = "201";
  std::string cvv, zip, icc;
  int pinreq = 0;      // the card read asks for the PIN
  int decision = 2;    // the card's decision on the read and on the authorization request
  int completion = 0;  // the card's completion result
  std::string pin = "1234567890ABCDEF,FFFF9876543210E00001";    // PIN block, KSN
  std::string text;                                             // what the cardholder types
  int button = 1;                                               // the button the cardholder presses
  std::string sig_points = "10,10^20,20^0,65535^30,30^40,40~";  // the signature's point text
  int sig_chunk = 2000;                                         // bytes of point text per answer
  std::string trailer;  // the "Trailer" variable at the start, "|" for each US
};

// Reads one simulator flag at argv[*i] (moving *i past its value); false with the reason.
bool parse_flag(int argc, char** argv, int* i, Facts* facts, std::string* error);
// The [device] keys of a scenario, by the flag names without "--".
bool apply_facts(const Scenario& s, Facts* facts, std::string* error);
std::string flags_usage();

class PaxSim {
 public:
  struct Request {
    int64_t time_ms;
    std::string payload;  // between STX and ETX
    bool lrc_ok;
  };

  // `transcript` null: the simulator keeps its own. The endpoint must outlive the simulator.
  PaxSim(Endpoint* ep, Facts facts, Scenario scenario = {}, Transcript* transcript = nullptr);
  ~PaxSim();
  PaxSim(const PaxSim&) = delete;
  PaxSim& operator=(const PaxSim&) = delete;

  Transcript& transcript() { return *transcript_; }
  // Every frame the host sent, in order.
  const std::vector<Request>& requests() const { return requests_; }
  // The times at which the host sent frames whose payload begins with `prefix`.
  std::vector<int64_t> times_of(const std::string& prefix) const;
  // The next `n` request frames are answered with NAK (and not taken).
  void nak_next(int n = 1) { naks_ += n; }
  // ACKs and NAKs the host sent.
  size_t host_acks() const { return host_acks_; }
  size_t host_naks() const { return host_naks_; }
  // The texts printed, in order.
  const std::vector<std::string>& printed() const { return printed_; }
  // The terminal's variables as the host set them.
  const std::map<std::string, std::string>& variables() const { return variables_; }
  // The uploaded archive as reassembled by offset, and its files (stored ZIP entries).
  const std::string& upload() const { return upload_; }
  std::map<std::string, std::string> uploaded_files() const;

 private:
  struct Out {
    std::vector<uint8_t> bytes;  // a whole frame, or one control byte
    bool frame;
  };
  static void on_timer(K_event_loop_t* el, int type, K_io_t* io, void* arg);
  void on_bytes(std::span<const uint8_t> bytes);
  void on_request(const Request& r);
  std::string answer(const std::string& cmd, const std::string& payload) const;
  // Queues a response payload: its frames, then EOT.
  void respond(const std::string& payload, int frames);
  void later(int64_t delay_ms, std::string payload, bool drop);
  void send_next();
  void write_frame(const std::vector<uint8_t>& frame);
  void send_control(uint8_t byte);
  void arm();
  void drop_link();

  Endpoint* ep_;
  Facts facts_;
  Scenario scenario_;
  Transcript own_transcript_;
  Transcript* transcript_;
  std::vector<uint8_t> pending_;
  std::vector<Request> requests_;
  std::vector<std::string> printed_;
  std::map<std::string, std::string> variables_;
  std::string upload_;
  std::deque<Out> outbox_;
  bool in_flight_ = false;  // the front frame waits for the host's ACK
  int naks_ = 0;
  int bad_lrc_left_ = 0;
  size_t host_acks_ = 0;
  size_t host_naks_ = 0;
  struct Later {
    int64_t due_ms;
    std::string payload;
    bool drop;
  };
  std::deque<Later> later_;
  bool close_due_ = false;
  K_event_timer_t* timer_ = nullptr;
};

}  // namespace devsim::pax
