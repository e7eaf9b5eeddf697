// The simulated PAX terminal. Its frame reader and writer are its own, from the wire format.

#include "pax/device.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "kbase/buf.h"
#include "kbase/codec.h"

namespace devsim::pax {
namespace {

// Plays a payment terminal on a byte link. Bytes from the host come in through on_bytes(), which
// cuts them into frames and checks the LRC; on_request() then tries the scenario's rules, applies
// what a command stores, and sends an ACK and the text built by answer(). respond() puts that text
// in `outbox_` as frames closed by an EOT, and send_next() lets one frame at a time out until the
// host's ACK. Delayed replies and link closes wait for a single timer. The facts behind the
// answers come from command-line options or a scenario through one table.
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kEot = 0x04;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;
// FS ends a field and US parts the items inside one. Both are char, unlike the bytes above,
// because they are joined into strings.
constexpr char kFs = 0x1C;
constexpr char kUs = 0x1F;

std::vector<uint8_t> frame_of(const std::string& payload, bool bad_lrc) {
  std::vector<uint8_t> out;
  out.push_back(kStx);
  uint8_t lrc = 0;
  for (char c : payload) {
    out.push_back(static_cast<uint8_t>(c));
    lrc ^= static_cast<uint8_t>(c);
  }
  out.push_back(kEtx);
  lrc ^= kEtx;
  // XOR with a non-zero value always changes the LRC, so the frame is sure to be wrong.
  out.push_back(bad_lrc ? static_cast<uint8_t>(lrc ^ 0x5A) : lrc);
  return out;
}

// "A01" for "A00": the request's number plus one.
std::string response_of(const std::string& cmd) {
  // A command that is not three characters long comes back unchanged.
  if (cmd.size() != 3) return cmd;
  const int n = std::atoi(cmd.c_str() + 1) + 1;
  char out[8];
  // The remainder keeps two digits: "A99" gives 100 % 100 = 0 and so "A00".
  std::snprintf(out, sizeof out, "%c%02d", cmd[0], n % 100);
  return out;
}

// Builds the start shared by the answers, for A00 "0" FS "A01" FS "1.44" FS code FS message FS. It
// ends in FS, so callers append their fields directly, and respond() finds the command and version
// by these separators.
std::string heading(const std::string& cmd, const char* code, const char* message) {
  return std::string("0") + kFs + response_of(cmd) + kFs + "1.44" + kFs + code + kFs + message +
         kFs;
}

bool to_int(const std::string& s, int* out) {
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  // The whole text must be a number from 0 to 1000000. strtol() clamps a value that overflows to
  // the limits of long, which this range also refuses; `out` is then left as it was.
  if (s.empty() || *end != '\0' || v < 0 || v > 1000000) return false;
  *out = static_cast<int>(v);
  return true;
}

// Just one of the three member pointers is set in a row, and that choice gives the option its
// type: text, number or a switch without a value.
struct FlagRow {
  const char* name;
  std::string Facts::*text;
  int Facts::*number;
  bool Facts::*flag;
  const char* help;
};
// The command line, the [device] section and the usage text all read this table, so a row added
// here reaches the three of them.
const FlagRow kFlags[] = {
    {"serial", &Facts::serial, nullptr, nullptr, "the serial number"},
    {"model", &Facts::model, nullptr, nullptr, "the model text (A80, Q30, A60)"},
    {"os", &Facts::os, nullptr, nullptr, "the operating system version"},
    {"lines", &Facts::lines, nullptr, nullptr, "lines of the display"},
    {"width", &Facts::width, nullptr, nullptr, "characters per display line"},
    {"appname", &Facts::appname, nullptr, nullptr, "the APPNAME pair (\"\": none)"},
    {"appversion", &Facts::appversion, nullptr, nullptr, "the APPVERSION pair (\"\": none)"},
    {"extras", &Facts::extras, nullptr, nullptr, "more information pairs, K=V,..."},
    {"garbage", &Facts::garbage, nullptr, nullptr, "bytes sent before each response"},
    {"frames", nullptr, &Facts::frames, nullptr, "each response over N frames"},
    {"bad-lrc", nullptr, &Facts::bad_lrc, nullptr, "the first N response frames with a bad LRC"},
    {"keep-open", nullptr, nullptr, &Facts::keep_open, "TCP: keep the link open after EOT"},
    {"split", nullptr, nullptr, &Facts::split, "each frame in two writes"},
    {"card", &Facts::card, nullptr, nullptr, "the card read: swipe, chip, cless or keyed"},
    {"track1", &Facts::track1, nullptr, nullptr, "the card's track 1 text"},
    {"track2", &Facts::track2, nullptr, nullptr, "the card's track 2 text"},
    {"masked", &Facts::masked, nullptr, nullptr, "the masked account"},
    {"account", &Facts::account, nullptr, nullptr, "the keyed account"},
    {"expiry", &Facts::expiry, nullptr, nullptr, "the expiry date, MMYY"},
    {"svc", &Facts::svc, nullptr, nullptr, "the service code"},
    {"cvv", &Facts::cvv, nullptr, nullptr, "the keyed security code"},
    {"zip", &Facts::zip, nullptr, nullptr, "the keyed ZIP code"},
    {"icc", &Facts::icc, nullptr, nullptr, "the card's ICC data, TLV hex"},
    {"pinreq", nullptr, &Facts::pinreq, nullptr, "1: the card read asks for the PIN"},
    {"decision", nullptr, &Facts::decision, nullptr, "the card's decision (2: go online)"},
    {"completion", nullptr, &Facts::completion, nullptr, "the completion result (0, 2: approved)"},
    {"pin", &Facts::pin, nullptr, nullptr, "the PIN entry's block and KSN, BLOCK,KSN"},
    {"text", &Facts::text, nullptr, nullptr, "what the cardholder types"},
    {"button", nullptr, &Facts::button, nullptr, "the button the cardholder presses"},
    {"sig-points", &Facts::sig_points, nullptr, nullptr, "the signature's point text"},
    {"sig-chunk", nullptr, &Facts::sig_chunk, nullptr, "bytes of point text per answer"},
    {"trailer", &Facts::trailer, nullptr, nullptr, "the Trailer variable, \"|\" for each US"},
};

std::string join(std::initializer_list<std::string> fields) {
  std::string out;
  // The last field gets its FS as well, so an empty field still counts.
  for (const std::string& f : fields) out += f + kFs;
  return out;
}

int entry_mode(const std::string& card) {
  if (card == "cless") return 2;
  if (card == "chip") return 4;
  if (card == "keyed") return 0;
  // Swipe ends up here, and so does any text not named above.
  return 1;
}

bool set_fact(const FlagRow& f, const std::string& value, Facts* facts, std::string* error) {
  if (f.text != nullptr) {
    facts->*f.text = value;
  } else if (f.number != nullptr) {
    if (!to_int(value, &(facts->*f.number))) {
      *error = std::string("--") + f.name + " needs a number";
      return false;
    }
  } else {
    // Only these three words turn a switch off; any other value, even an empty one, turns it on.
    facts->*f.flag = value != "0" && value != "false" && value != "no";
  }
  return true;
}

}  // namespace

// Reads the option at `*i` and leaves `*i` on the last argument it used, so the caller's loop can
// step on as usual: after "--frames 3" it stands on the 3. A switch uses one argument, the others
// two.
bool parse_flag(int argc, char** argv, int* i, Facts* facts, std::string* error) {
  const std::string a = argv[*i];
  for (const FlagRow& f : kFlags) {
    if (a != std::string("--") + f.name) continue;
    if (f.flag != nullptr) return set_fact(f, "1", facts, error);
    if (*i + 1 >= argc) {
      *error = a + " needs a value";
      return false;
    }
    return set_fact(f, argv[++*i], facts, error);
  }
  *error = "unknown option " + a;
  return false;
}

bool apply_facts(const Scenario& s, Facts* facts, std::string* error) {
  for (const auto& [key, value] : s.device) {
    bool known = false;
    for (const FlagRow& f : kFlags) {
      std::string name = f.name;
      std::replace(name.begin(), name.end(), '-', '_');
      // Keys may be written with dashes as on the command line or with underscores, so sig-chunk
      // and sig_chunk set the same fact.
      if (key == f.name || key == name) {
        known = true;
        if (!set_fact(f, value, facts, error)) return false;
      }
    }
    if (!known) {
      *error = "unknown [device] key " + key;
      return false;
    }
  }
  return true;
}

std::string flags_usage() {
  std::string out = "terminal options:\n";
  for (const FlagRow& f : kFlags) {
    out +=
        std::string("  --") + f.name + (f.flag != nullptr ? "" : " VALUE") + "  " + f.help + "\n";
  }
  return out;
}

PaxSim::PaxSim(Endpoint* ep, Facts facts, Scenario scenario, Transcript* transcript)
    : ep_(ep),
      facts_(std::move(facts)),
      scenario_(std::move(scenario)),
      transcript_(transcript != nullptr ? transcript : &own_transcript_) {
  // Counted down on a copy, so the configured fact keeps its value.
  bad_lrc_left_ = facts_.bad_lrc;
  if (!facts_.trailer.empty()) {
    std::string v = facts_.trailer;
    // The option writes US as "|", so "A|B" is stored as A US B.
    std::replace(v.begin(), v.end(), '|', kUs);
    variables_["Trailer"] = v;
  }
  // One timer serves both the closing of the link and delayed replies; arm() starts it again for
  // whatever comes next.
  timer_ = K_event_timer_add(ep_->loop(), &PaxSim::on_timer, this);
  K_event_timer_set_firecount(timer_, 1);
  ep_->set_handler([this](Endpoint&, std::span<const uint8_t> bytes) { on_bytes(bytes); });
}

PaxSim::~PaxSim() {
  // The handler and the timer both hold `this`, so they are taken away before the members go.
  ep_->set_handler(nullptr);
  K_event_timer_remove(timer_);
}

std::vector<int64_t> PaxSim::times_of(const std::string& prefix) const {
  std::vector<int64_t> out;
  for (const Request& r : requests_) {
    // An empty prefix matches every request. Frames answered with NAK are in the list too, so a
    // host's retries show up with their times.
    if (r.payload.rfind(prefix, 0) == 0) out.push_back(r.time_ms);
  }
  return out;
}

// Adds the new bytes to `pending_` and takes out whatever is complete; a frame may arrive in any
// number of pieces, and its unfinished start stays for the next call.
void PaxSim::on_bytes(std::span<const uint8_t> bytes) {
  if (close_due_) return;  // the terminal is closing the link: nothing more is taken on it
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  const int64_t now = K_event_loop_now_ms(ep_->loop());
  size_t i = 0;
  while (i < pending_.size()) {
    const uint8_t b = pending_[i];
    if (b == kAck || b == kNak) {
      transcript_->host(now, std::span(&b, 1));
      ++i;
      if (b == kAck) {
        ++host_acks_;
        // An ACK removes the frame in flight and lets the next one go. With nothing in flight it
        // is merely counted.
        if (in_flight_) {
          outbox_.pop_front();
          in_flight_ = false;
          send_next();
        }
      } else {
        ++host_naks_;
        // Sends the queued bytes again. They are the good ones even if the first sending had its
        // LRC spoiled, so a retry succeeds.
        if (in_flight_) write_frame(outbox_.front().bytes);
      }
      continue;
    }
    // Bytes outside a frame are passed over one by one until an STX is found.
    if (b != kStx) {
      ++i;
      continue;
    }
    auto etx =
        std::find(pending_.begin() + static_cast<std::ptrdiff_t>(i) + 1, pending_.end(), kEtx);
    // The LRC follows ETX, so both must be there. Leaving the loop with `i` on the STX keeps the
    // partial frame.
    if (etx == pending_.end() || etx + 1 == pending_.end()) break;
    Request r;
    r.time_ms = now;
    r.payload.assign(pending_.begin() + static_cast<std::ptrdiff_t>(i) + 1, etx);
    // Starting from ETX covers the one byte the payload loop does not see.
    uint8_t lrc = kEtx;
    for (char c : r.payload) lrc ^= static_cast<uint8_t>(c);
    r.lrc_ok = lrc == *(etx + 1);
    i = static_cast<size_t>(etx - pending_.begin()) + 2;
    transcript_->host(
        now, std::span(reinterpret_cast<const uint8_t*>(r.payload.data()), r.payload.size()));
    // Recorded ahead of the checks below, so refused frames count as requests too.
    requests_.push_back(r);
    if (!r.lrc_ok) {
      send_control(kNak);
      continue;
    }
    // Good frames are refused as well while this count lasts, and a refused one never reaches
    // on_request().
    if (naks_ > 0) {
      --naks_;
      send_control(kNak);
      continue;
    }
    on_request(r);
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(i));
}

void PaxSim::on_request(const Request& r) {
  const std::string cmd = r.payload.substr(0, 3);
  // A matching rule replaces the built-in handling: the variable, upload and print steps below do
  // not run for it.
  if (Rule* rule = scenario_.match(
          std::span(reinterpret_cast<const uint8_t*>(r.payload.data()), r.payload.size()))) {
    switch (rule->act) {
      case Act::kReply:
        send_control(kAck);
        // The ACK goes out at once and just the reply waits for the delay.
        later(rule->delay_ms, std::string(rule->reply.begin(), rule->reply.end()), false);
        return;
      case Act::kAckOnly:
        send_control(kAck);
        return;
      case Act::kSilent:
        return;
      case Act::kNak:
        send_control(kNak);
        return;
      case Act::kDrop:
        // Goes through the timer even with no delay, because on_bytes() is still walking
        // `pending_`, which drop_link() clears.
        later(0, {}, true);
        return;
    }
  }
  if (cmd == "A14") return;  // the cancel gets no answer
  if (cmd == "A04") {
    // "01" FS name FS value FS ...
    std::vector<std::string> f;
    for (size_t pos = 0;;) {
      const size_t fs = r.payload.find(kFs, pos);
      f.push_back(r.payload.substr(pos, fs == std::string::npos ? fs : fs - pos));
      if (fs == std::string::npos) break;
      pos = fs + 1;
    }
    // The split starts at the command, so f[0] is "A04", f[3] the name and f[4] its value.
    if (f.size() >= 5) variables_[f[3]] = f[4];
  }
  if (cmd == "A18") {
    // offset FS base64 FS more
    const size_t a = r.payload.find(kFs, 4) + 1;
    const size_t b = r.payload.find(kFs, a);
    const size_t c = b == std::string::npos ? b : r.payload.find(kFs, b + 1);
    if (b != std::string::npos && c != std::string::npos) {
      const size_t offset = std::strtoul(r.payload.c_str() + a, nullptr, 10);
      K_buf_t* bytes = K_buf_create(0);
      // The limit of 1 << 24, 16 MiB, keeps an offset from growing the buffer without bound. A
      // chunk that does not decode leaves `upload_` alone.
      if (offset <= (1u << 24) && K_base64_decode(r.payload.data() + b + 1, c - b - 1, bytes)) {
        const std::string chunk(reinterpret_cast<const char*>(K_buf_data(bytes)), K_buf_len(bytes));
        // Grows only when needed: 50 bytes at offset 100 need a size of 150, and a gap is filled
        // with NULs. A chunk sent twice overwrites the same place.
        if (upload_.size() < offset + chunk.size()) upload_.resize(offset + chunk.size());
        upload_.replace(offset, chunk.size(), chunk);
      }
      K_buf_destroy(bytes);
    }
  }
  if (cmd == "A60") {
    const size_t fs = r.payload.find(kFs, r.payload.find(kFs, 4) + 1);
    printed_.push_back(fs == std::string::npos ? "" : r.payload.substr(fs + 1));
  }
  send_control(kAck);
  respond(answer(cmd, r.payload), facts_.frames);
}

// Builds the payload from facts and variables and changes nothing; on_request() has stored what
// the command carries before calling it. A command not listed here gets the code 100030.
std::string PaxSim::answer(const std::string& cmd, const std::string& payload) const {
  if (cmd == "A00") {
    std::string items;
    auto add = [&items](const std::string& item) {
      if (!items.empty()) items += kUs;
      items += item;
    };
    if (!facts_.appname.empty()) add("APPNAME=" + facts_.appname);
    if (!facts_.appversion.empty()) add("APPVERSION=" + facts_.appversion);
    for (size_t pos = 0; pos < facts_.extras.size();) {
      // Cuts "K=V,K2=V2" at the commas; the last pair runs to the end of the text.
      const size_t comma = facts_.extras.find(',', pos);
      add(facts_.extras.substr(pos, comma == std::string::npos ? comma : comma - pos));
      pos = comma == std::string::npos ? facts_.extras.size() : comma + 1;
    }
    return heading(cmd, "000000", "OK") + facts_.serial + kFs + facts_.model + kFs + facts_.os +
           kFs + kFs + facts_.lines + kFs + facts_.width + kFs + items;
  }
  if (cmd == "A02") {
    // The name is the field after the third FS. A variable that was never set is answered with OK
    // and an empty value.
    const size_t name_at = payload.find(kFs, payload.find(kFs, 4) + 1) + 1;
    const std::string name = payload.substr(name_at, payload.find(kFs, name_at) - name_at);
    const auto it = variables_.find(name);
    return heading(cmd, "000000", "OK") + (it != variables_.end() ? it->second : "") + kFs;
  }
  if (cmd == "A10" || cmd == "A16" || cmd == "A26" || cmd == "A04" || cmd == "A18") {
    return heading(cmd, "000000", "OK");
  }
  const std::string ok = heading(cmd, "000000", "OK");
  if (cmd == "A50") {
    const int mode = entry_mode(facts_.card);
    const std::string sub =
        facts_.expiry + kUs + kUs + facts_.svc + kUs + facts_.cvv + kUs + facts_.zip;
    // Fields are known by their position, so the empty strings hold places and must stay. The
    // account is filled for a keyed card alone.
    return ok + join({std::to_string(mode), facts_.track1, facts_.track2, "",
                      mode == 0 ? facts_.account : "", facts_.masked, "", "", "DATAID", "", "",
                      std::to_string(facts_.decision), "", std::to_string(facts_.pinreq),
                      facts_.icc, "", "", sub});
  }
  if (cmd == "A40") {
    return ok + join({std::to_string(facts_.decision), "", "0", "", "", ""});
  }
  if (cmd == "A42") return ok + join({std::to_string(facts_.completion), ""});
  if (cmd == "A28") {
    // Without a comma the whole fact is the block and the KSN field is empty.
    const size_t comma = facts_.pin.find(',');
    return ok + facts_.pin.substr(0, comma) + kFs +
           (comma == std::string::npos ? "" : facts_.pin.substr(comma + 1));
  }
  if (cmd == "A36") return ok + facts_.text;
  if (cmd == "A06" || cmd == "A56") return ok + std::to_string(facts_.button);
  if (cmd == "A44" || cmd == "A60") return ok;
  if (cmd == "A08") {
    // The point text from the asked offset; the total goes with every chunk.
    const size_t fs = payload.find(kFs, 4);
    const size_t offset =
        fs == std::string::npos ? 0 : std::strtoul(payload.c_str() + fs + 1, nullptr, 10);
    // With 250 bytes of points and a chunk size of 100, offset 200 gives the last 50, and 250 or
    // more gives an empty chunk with length 0. The max() keeps a negative size from turning into a
    // huge one.
    const std::string chunk =
        offset < facts_.sig_points.size()
            ? facts_.sig_points.substr(offset, static_cast<size_t>(std::max(facts_.sig_chunk, 0)))
            : "";
    return ok + std::to_string(facts_.sig_points.size()) + kFs + std::to_string(chunk.size()) +
           kFs + chunk;
  }
  return heading(cmd, "100030", "NOT SUPPORTED");
}

void PaxSim::respond(const std::string& payload, int frames) {
  if (!facts_.garbage.empty()) {
    // Marked as no frame, so send_next() sends it without waiting for an ACK; the same holds for
    // the EOT below.
    outbox_.push_back({std::vector<uint8_t>(facts_.garbage.begin(), facts_.garbage.end()), false});
  }
  // The status digit, then the command and version every frame repeats, then the fields.
  const size_t cmd_end = payload.find(kFs, 2);
  // The search began at 2, past the status digit and its FS. In "0" FS "A01" FS "1.44" FS the
  // command ends at 5 and the version at 10.
  const size_t version_end =
      cmd_end == std::string::npos ? cmd_end : payload.find(kFs, cmd_end + 1);
  if (frames <= 1 || version_end == std::string::npos) {
    outbox_.push_back({frame_of(payload, false), true});
  } else {
    // Runs from index 2 through the FS after the version, 9 characters in that example, so a part
    // can be appended directly.
    const std::string head = payload.substr(2, version_end - 1);
    const std::string fields = payload.substr(version_end + 1);
    const size_t n = static_cast<size_t>(frames);
    // Rounded up so that nothing is left over: 10 characters over 4 frames make 3, 3, 3 and 1.
    const size_t step = (fields.size() + n - 1) / n;
    for (size_t i = 0; i < n; ++i) {
      // With fewer characters than frames the later parts are empty, and the min() keeps substr()
      // from throwing on a start past the end.
      const size_t from = std::min(fields.size(), i * step);
      const std::string part = fields.substr(from, step);
      // Status 1 says that more frames follow; the last one has 0.
      outbox_.push_back(
          {frame_of((i + 1 < n ? "1" : "0") + std::string(1, kFs) + head + part, false), true});
    }
  }
  outbox_.push_back({{kEot}, false});
  send_next();
}

// Sends until a frame is on the wire or the queue is empty. Calling it while a frame waits for its
// ACK does nothing, so respond() may queue at any time.
void PaxSim::send_next() {
  while (!in_flight_ && !outbox_.empty()) {
    Out& o = outbox_.front();
    if (o.frame) {
      in_flight_ = true;
      if (bad_lrc_left_ > 0) {
        --bad_lrc_left_;
        // Spoils a copy, as the frame in the queue is needed whole for the retry after the host's
        // NAK.
        std::vector<uint8_t> bad = o.bytes;
        bad.back() ^= 0x5A;
        write_frame(bad);
      } else {
        write_frame(o.bytes);
      }
      return;
    }
    const bool eot = o.bytes.size() == 1 && o.bytes[0] == kEot;
    transcript_->device(K_event_loop_now_ms(ep_->loop()), o.bytes);
    ep_->send(o.bytes);
    outbox_.pop_front();
    if (eot && !facts_.keep_open) {
      // Not from inside the endpoint's read: the close runs from the timer.
      close_due_ = true;
      arm();
    }
  }
}

void PaxSim::write_frame(const std::vector<uint8_t>& frame) {
  transcript_->device(K_event_loop_now_ms(ep_->loop()),
                      std::span(frame).subspan(1, frame.size() - 3));
  if (facts_.split && frame.size() > 2) {
    const size_t half = frame.size() / 2;
    ep_->send(std::span(frame).subspan(0, half));
    ep_->send(std::span(frame).subspan(half));
  } else {
    ep_->send(frame);
  }
}

void PaxSim::send_control(uint8_t byte) {
  transcript_->device(K_event_loop_now_ms(ep_->loop()), std::span(&byte, 1));
  ep_->send(std::span(&byte, 1));
}

void PaxSim::later(int64_t delay_ms, std::string payload, bool drop) {
  // A reply without delay is sent right here and never enters `later_`.
  if (delay_ms == 0 && !drop) {
    respond(payload, 1);
    return;
  }
  later_.push_back({K_event_loop_now_ms(ep_->loop()) + delay_ms, std::move(payload), drop});
  // The sort is stable, so entries due at the same time keep the order they were queued in.
  std::stable_sort(later_.begin(), later_.end(),
                   [](const Later& a, const Later& b) { return a.due_ms < b.due_ms; });
  arm();
}

void PaxSim::arm() {
  K_event_timer_stop(timer_);
  // A due close comes before any waiting reply; on_timer() calls arm() again for those.
  if (close_due_) {
    K_event_timer_start(timer_, 0);
    return;
  }
  if (later_.empty()) return;
  const int64_t wait = later_.front().due_ms - K_event_loop_now_ms(ep_->loop());
  // An entry already overdue would give a negative wait, so it starts at 0.
  K_event_timer_start(timer_, wait > 0 ? wait : 0);
}

void PaxSim::drop_link() {
  // The next link starts afresh.
  pending_.clear();
  // Frames not yet acknowledged are lost with the link, while variables, uploads and recorded
  // requests stay.
  outbox_.clear();
  in_flight_ = false;
  ep_->disconnect();
}

void PaxSim::on_timer(K_event_loop_t*, int, K_io_t*, void* arg) {
  auto* self = static_cast<PaxSim*>(arg);
  if (self->close_due_) {
    // Cleared so that on_bytes() takes bytes again on the next link.
    self->close_due_ = false;
    self->drop_link();
  }
  const int64_t now = K_event_loop_now_ms(self->ep_->loop());
  // One firing handles everything that is due, in order of time; the arm() at the end sets the
  // timer for the rest.
  while (!self->later_.empty() && self->later_.front().due_ms <= now) {
    Later l = std::move(self->later_.front());
    self->later_.pop_front();
    if (l.drop) {
      self->drop_link();
    } else {
      self->respond(l.payload, 1);
    }
  }
  self->arm();
}

// The simulator's own reader of stored (uncompressed) ZIP entries: local headers in order.
std::map<std::string, std::string> PaxSim::uploaded_files() const {
  std::map<std::string, std::string> out;
  const auto u16 = [this](size_t at) {
    // ZIP numbers have the low byte first. The cast through uint8_t stops a char above 0x7F from
    // being widened as a negative number.
    return static_cast<size_t>(static_cast<uint8_t>(upload_[at])) |
           static_cast<size_t>(static_cast<uint8_t>(upload_[at + 1])) << 8;
  };
  const auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  // A local header has 30 fixed bytes and this signature; the central directory after the files
  // has another one, which ends the loop.
  for (size_t at = 0; at + 30 <= upload_.size() && u32(at) == 0x04034b50;) {
    const size_t size = u32(at + 18), name_len = u16(at + 26), extra = u16(at + 28);
    const size_t data = at + 30 + name_len + extra;
    // Method 0 means stored. A compressed or cut-off entry ends the reading, and the files found
    // before it are still returned.
    if (u16(at + 8) != 0 || data + size > upload_.size()) break;
    out[upload_.substr(at + 30, name_len)] = upload_.substr(data, size);
    // With a 5-byte name, no extra field and 10 bytes of data, the data starts at 35 and the next
    // header at 45.
    at = data + size;
  }
  return out;
}

}  // namespace devsim::pax
