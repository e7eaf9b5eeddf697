// "payment/pin" and "payment/signature": the terminal takes a DUKPT PIN block or the
// customer's signature, and its payment events bring the outcome.

#include <chrono>
#include <string>
#include <vector>

#include "drivers/epe/driver.h"
#include "drivers/epe/http.h"
#include "drivers/epe/signature.h"
#include "kbase/buf.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_log.h"
#include "kdevices/sigcap.h"

namespace kd::epe {
namespace {

// The wait for the customer at the terminal is limited to 20 seconds for a PIN and to 150 seconds
// for a signature. Both limits run on the one overall timer, which starts only after the terminal
// has accepted the request.
constexpr int64_t kPinWaitMs = 20000;
constexpr int64_t kSignWaitMs = 150000;
constexpr int kRequestTimeout = 408;

K_state_machine_status_t poll_payment(KD_dev_t* dev, const char* descr) {
  return send_poll(dev, "payment/event", "400", descr);
}

// A positive time starts the deadline and zero or less stops it, so read_payment_event can end the
// wait with overall(dev, 0). Without a driver record there is no timer, and the call does nothing.
void overall(KD_dev_t* dev, int64_t ms) {
  KD_epe_data_t* d = data(dev);
  if (d == nullptr) return;
  if (ms > 0) {
    K_event_timer_start(d->overall_timer, ms);
  } else {
    K_event_timer_stop(d->overall_timer);
  }
}

// ---- payment/pin ----

constexpr uint64_t kPinPoll = 3;

K_state_machine_status_t state_request_pin(void* arg, uint64_t*) {
  return send_get(dev_of(arg), "payment/pin", {}, kRequestMs, "get pin");
}

K_state_machine_status_t state_pin_requested(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const K_state_machine_status_t st = receive_discard(dev, true, "get pin response");
  // The deadline starts only when the reply has come in, so the 20 seconds do not include the time
  // the request itself took. With any other status the state may still be waiting or have failed,
  // and the timer is left alone.
  if (st == K_STATE_MACHINE_NEXT) overall(dev, kPinWaitMs);
  return st;
}

K_state_machine_status_t state_pin_poll(void* arg, uint64_t*) {
  return poll_payment(dev_of(arg), "payment/pin event request");
}

// Logs the failure as a device error and returns ERROR, so a state can report and leave in one
// statement. The text goes through "%s" so that a percent sign in it is not taken as a format.
K_state_machine_status_t entry_fail(KD_dev_t* dev, const char* text) {
  log_error(dev, KD_RESULT_DEVICE_ERROR, "%s", text);
  return K_STATE_MACHINE_ERROR;
}

// Reads a payment event: *got set when the terminal answered with one (the user-input deadline
// then stops), else the state polls again at `poll` (408: no event within the poll).
K_state_machine_status_t read_payment_event(KD_dev_t* dev, ParsedResponse* r, const char* descr,
                                            const char* failed, uint64_t poll, uint64_t* next,
                                            bool* got) {
  *got = false;
  const K_state_machine_status_t st = receive(r, dev, true, descr);
  if (st != K_STATE_MACHINE_NEXT) return st;
  // A 408 leaves the overall timer running: repeated polls share one deadline instead of each
  // getting a new one.
  if (r->http_status == kRequestTimeout) return poll_later(dev, poll, next);
  // The customer has acted once an event arrives, so the deadline stops before the reply is
  // judged. It is therefore stopped for a refused entry as well as for a good one.
  overall(dev, 0);
  const char* code = r->get("response");
  if (code == nullptr || std::string_view(code) != "0") return entry_fail(dev, failed);
  *got = true;
  return st;
}

K_state_machine_status_t state_pin_event(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  ParsedResponse r;
  bool got = false;
  const K_state_machine_status_t st =
      read_payment_event(dev, &r, "payment/pin event response",
                         "payment/pin failed while waiting for events", kPinPoll, next, &got);
  // NEXT alone does not prove that there is an event to read, so both the status and the flag are
  // checked. Without the flag, r holds no answer that the fields below could be taken from.
  if (st != K_STATE_MACHINE_NEXT || !got) return st;
  const char* status = r.get("pinstatus");
  // A missing status becomes an empty string, which matches neither "-1" nor "1" and so ends as
  // the general failure.
  const std::string_view s = status != nullptr ? status : "";
  if (s == "-1") return entry_fail(dev, "PIN entry failed due to encryption error");
  if (s != "1") return entry_fail(dev, "PIN entry failed");
  const char* ksn = r.get("ksn");
  if (ksn == nullptr || ksn[0] == '\0')
    return entry_fail(dev, "PIN entry failed due to missing KSN");
  // The KSN is stored before the PIN block is checked, so a result that failed for a missing block
  // already contains "ksn" but no "pin".
  K_hash_dict_insert(result_dict(dev), "ksn", ksn);
  const char* block = r.get("encryptedpin");
  if (block == nullptr || block[0] == '\0') {
    return entry_fail(dev, "PIN entry failed due to missing pin block");
  }
  K_hash_dict_insert(result_dict(dev), "pin", block);
  return K_STATE_MACHINE_DONE;
}

// ---- payment/signature ----

constexpr uint64_t kSignPoll = 4;

K_state_machine_status_t state_request_signature(void* arg, uint64_t*) {
  return send_get(dev_of(arg), "payment/signature", {}, kRequestMs, "get signature");
}

// Unlike the PIN request, this reply is parsed here: the terminal can refuse a signature at once,
// and then the flow ends with CANNOTRUN before a deadline is started or an event polled.
K_state_machine_status_t state_signature_requested(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  ParsedResponse r;
  const K_state_machine_status_t st = receive(&r, dev, true, "get signature response");
  if (st != K_STATE_MACHINE_NEXT) return st;
  const char* code = r.get("response");
  if (code == nullptr || std::string_view(code) != "0") {
    log_error(dev, KD_RESULT_CANNOTRUN, "device blocked signature");
    return K_STATE_MACHINE_ERROR;
  }
  overall(dev, kSignWaitMs);
  return st;
}

K_state_machine_status_t state_signature_poll(void* arg, uint64_t*) {
  return poll_payment(dev_of(arg), "payment/signature event request");
}

// Turns pairs of hex digits of either case into bytes appended to out: "1aF0" gives 1*16+10 = 26
// and 15*16+0 = 240. Text of odd length is refused before anything is written, which also keeps
// hex[i + 1] within the text. On a bad digit the bytes decoded so far stay in out, so callers must
// not use it after false.
bool hex_bytes(std::string_view hex, std::vector<uint8_t>* out) {
  if (hex.size() % 2 != 0) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return true;
}

// Cursor that seg_cb moves through the segments. It only points at the vector, which must outlive
// the image writing that uses it.
struct SegmentIter {
  const std::vector<SigSegment>* segments;
  size_t next = 0;
};

// Hands the image writer one segment per call and returns false when none are left. The
// coordinates are zeroed before that check, so the last call leaves zeros and not the previous
// segment.
bool seg_cb(float* x1, float* y1, float* x2, float* y2, void* arg) {
  if (x1 == nullptr || y1 == nullptr || x2 == nullptr || y2 == nullptr) return false;
  *x1 = *y1 = *x2 = *y2 = 0;
  auto* it = static_cast<SegmentIter*>(arg);
  if (it == nullptr || it->next >= it->segments->size()) return false;
  const SigSegment& s = (*it->segments)[it->next++];
  *x1 = s.x1;
  *y1 = s.y1;
  *x2 = s.x2;
  *y2 = s.y2;
  return true;
}

K_state_machine_status_t state_signature_event(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  ParsedResponse r;
  bool got = false;
  const K_state_machine_status_t st = read_payment_event(
      dev, &r, "payment/signature event response",
      "payment/signature failed while waiting for events", kSignPoll, next, &got);
  if (st != K_STATE_MACHINE_NEXT || !got) return st;
  const char* sig = r.get("sig");
  if (sig == nullptr || sig[0] == '\0') {
    return entry_fail(dev, "signature entry failed: signature data missing");
  }
  // The steady clock is used because a change of the system time during the conversion would
  // distort the logged duration.
  const auto started = std::chrono::steady_clock::now();
  std::vector<uint8_t> blob;
  SigHeader header;
  // The order matters: the header is parsed from the bytes only if the whole text decoded.
  if (!hex_bytes(sig, &blob) || !parse_sig_header(blob, &header)) {
    return entry_fail(dev, "signature entry failed: error parsing Equinox sig header");
  }
  const std::vector<SigPoint> points = sig_points(blob, header);
  // The fit is computed from the header and all points before the segments are made, and its
  // aspect and pen are passed on to the writer, so lines and image share one scale.
  const SigFit fit = fit_signature(header, points);
  const std::vector<SigSegment> segments = sig_segments(points, fit);
  SegmentIter iter{&segments};
  K_buf_t* image = K_buf_create(4096);
  const bool ok = KD_sigcap_write_buf(image, KD_SIGCAP_TIFF, KD_SIGCAP_BASE64, seg_cb,
                                      KD_product_desc(), &iter, fit.aspect, fit.pen);
  if (ok) K_hash_dict_insert(result_dict(dev), "image", K_buf_cstr(image));
  // The buffer is released on success and on failure alike, but only after its text has been
  // handed to the result.
  K_buf_destroy(image);
  if (!ok) return entry_fail(dev, "signature entry failed: image could not be made");
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Image parsed and compressed in %0.3f (s)", took.count());
  return K_STATE_MACHINE_DONE;
}

}  // namespace

// Builds the PIN flow: request, reply, then poll and event. State 4 sends the flow back to state 3
// for as long as the terminal answers 408, so kPinPoll must stay the id of the polling state. The
// cancelling cleanup is attached to state 1, where the entry is begun.
K_state_machine_t* flow_pin() {
  K_state_machine_t* sm = K_state_machine_create(0, "payment/pin", 0);
  K_state_machine_cleanup_t* cleanup = cleanup_cancel();
  K_state_machine_insert_state(sm, 1, 0, "request pin entry", state_request_pin, cleanup, 0);
  K_state_machine_cleanup_destroy(cleanup);
  K_state_machine_insert_state(sm, 2, 0, "request pin entry response", state_pin_requested, nullptr,
                               0);
  K_state_machine_insert_state(sm, kPinPoll, 0, "request payment event (poll)", state_pin_poll,
                               nullptr, 0);
  K_state_machine_insert_state(sm, 4, 0, "receive payment event", state_pin_event, nullptr, 0);
  return sm;
}

// Same shape as the PIN flow, but a cancel of anything earlier runs first. That shifts the states
// by one, which is why the poll is state 4 here and 3 there. An id changed here must be changed in
// kSignPoll too, or a 408 would lead to the wrong state.
K_state_machine_t* flow_signature() {
  K_state_machine_t* sm = K_state_machine_create(0, "payment/signature", 0);
  add_sub(sm, 1, "cancel prior", flow_cancel());
  K_state_machine_cleanup_t* cleanup = cleanup_cancel();
  K_state_machine_insert_state(sm, 2, 0, "request signature entry", state_request_signature,
                               cleanup, 0);
  K_state_machine_cleanup_destroy(cleanup);
  K_state_machine_insert_state(sm, 3, 0, "request signature entry response",
                               state_signature_requested, nullptr, 0);
  K_state_machine_insert_state(sm, kSignPoll, 0, "request payment event (poll)",
                               state_signature_poll, nullptr, 0);
  K_state_machine_insert_state(sm, 5, 0, "receive payment event", state_signature_event, nullptr,
                               0);
  return sm;
}

}  // namespace kd::epe
