// TCPX message sending and reading over the framed layer, with the VEGA queue, the store of
// messages that came during an ACK wait and the duplicate filter.

#include "drivers/tcpx/message_io.h"

#include <optional>

#include "core/ops/op.h"
#include "kbase/parser.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_messaging.h"

namespace kd::tcpx {
namespace {

// Moves TCPX messages between callers and the device. On the way in, get_message_int takes one raw
// message and parse_message_int classifies it against the sequence state, ACKs it where due, and
// hands it on or queues it; get_any_message then runs the duplicate filter, and the text and card
// readers check the kind. The device data holds two queues: saved_queue for messages met while
// get_ack waited, which is served first, and async_queue for VEGA requests and ACKs. On the way
// out, add_message writes VEGA requests and ACKs directly and leaves the rest to the framed layer.
constexpr uint64_t kFlushCheckMs = 20;

// A message before classification: the two id characters and the body without the separator that
// follows them.
struct Raw {
  std::string id;
  std::vector<uint8_t> body;
};

// The next message of the framed layer: its id and its body (unpacked for the binary ids).
std::optional<Raw> get_message_int(KD_dev_t* dev, bool* ack_seen) {
  // Loops only past messages too short to hold an id. `*ack_seen` is set but not cleared here, so
  // the caller clears it first and can gather ACKs over several calls.
  for (;;) {
    bool acked = false;
    K_parser_t* p = KD_messaging_fan_get_message(dev, &acked);
    if (acked && ack_seen != nullptr) *ack_seen = true;
    if (p == nullptr) return std::nullopt;
    const uint8_t* b = K_parser_current(p);
    const size_t n = K_parser_remaining(p);
    if (n < 2) {
      K_parser_destroy(p);
      continue;
    }
    Raw r{std::string(reinterpret_cast<const char*>(b), 2), {}};
    // Skips the id and the separator. The min keeps a two-byte message in range: with n = 2 the
    // offset is 2 and the body is empty, with n = 10 seven bytes remain.
    const std::span<const uint8_t> rest(b + std::min<size_t>(3, n), n - std::min<size_t>(3, n));
    if (is_packed_id(r.id)) {
      r.body = p16_unpack(rest);
      KD_dev_log(dev, KD_LOGLEVEL_IO, "%s", dump_text("READ", r.id, r.body, true).c_str());
    } else {
      r.body.assign(rest.begin(), rest.end());
    }
    K_parser_destroy(p);
    return r;
  }
}

// Queues a VEGA request or ACK, at the head when it is put back and at the tail when it is new. A
// message with the kind and sequence number of the entry it would stand next to is dropped;
// entries deeper in the queue are not compared.
void async_queue_insert(KD_dev_t* dev, SavedMsg m) {
  KD_tcpx_data_t* d = data(dev);
  const bool emv = m.msg.kind == Kind::kEmv;
  if (!d->async_queue.empty()) {
    const SavedMsg& near = m.msg.requeue ? d->async_queue.front() : d->async_queue.back();
    if (near.msg.seq == m.msg.seq && near.msg.kind == m.msg.kind) {
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Dropped DUPLICATE EMV message from queue (seq_id == %d)",
                 m.msg.seq);
      return;
    }
  }
  const int seq = m.msg.seq;
  if (m.msg.requeue) {
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG,
               emv ? "Re-queueing EMV request (out_seq_id == %d)"
                   : "Re-queueing EMV ACK (in_seq_id == %d)",
               seq);
    d->async_queue.push_front(std::move(m));
  } else {
    KD_dev_log(
        dev, KD_LOGLEVEL_DEBUG,
        emv ? "Queueing EMV request (out_seq_id == %d)" : "Queueing EMV ACK (in_seq_id == %d)",
        seq);
    d->async_queue.push_back(std::move(m));
  }
}

// Takes the oldest entry still worth handing on, or nullopt when none is left. An ACK is queued
// only while it matches emv_seq, so one that now equals emv_seq - 1 belongs to an earlier request
// and is skipped. The cast makes the comparison wrap: with emv_seq 0 the previous number is 255.
std::optional<SavedMsg> async_queue_take(KD_dev_t* dev) {
  KD_tcpx_data_t* d = data(dev);
  while (!d->async_queue.empty()) {
    SavedMsg m = std::move(d->async_queue.front());
    d->async_queue.pop_front();
    if (m.msg.kind == Kind::kAck && m.msg.seq == static_cast<uint8_t>(d->seq.emv_seq - 1)) {
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Ignoring queued DUPLICATE EMV ack (in_seq_id == %d)",
                 m.msg.seq);
      continue;
    }
    return m;
  }
  return std::nullopt;
}

// Classifies one message. kMessage: `*out` to hand on; kNone: dropped or queued.
Read parse_message_int(KD_dev_t* dev, const Raw& raw, const char* label, bool queue_vega,
                       SavedMsg* out) {
  KD_tcpx_data_t* d = data(dev);
  const Classified c = classify(raw.id, raw.body, &d->seq);
  // Sent before the verdict is looked at, so a new request that fails a later check in classify is
  // still ACKed. A repeat comes without ack_now and gets its one ACK in the case below.
  if (c.ack_now) send_ack(dev);
  switch (c.verdict) {
    case Verdict::kRepeatEmv:
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG,
                 "Received DUPLICATE EMV (out_seq_id == %d), ACK'ing and ignoring", c.msg.seq);
      send_ack(dev);
      return Read::kNone;
    case Verdict::kRepeatAck:
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Received DUPLICATE EMV ACK (in_seq_id == %d), ignoring",
                 c.msg.seq);
      return Read::kNone;
    case Verdict::kFail:
      // A wrapped failure gets the label and the kind in front; a cancel or a removed card is
      // reported by its reason alone, under its own result code.
      if (c.wrapped) {
        KD_tcpx_log_error(dev, c.code, "%s failed (%s): %s", label, c.kind_label, c.reason.c_str());
      } else {
        KD_tcpx_log_error(dev, c.code, "%s", c.reason.c_str());
      }
      return Read::kFailed;
    case Verdict::kTake:
      break;
  }
  if (c.msg.session_closed) KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "VEGA has closed the EMV session");
  // classify keeps data_at within the body, so this range is valid even when no data follows the
  // header.
  SavedMsg m{c.msg, std::vector<uint8_t>(raw.body.begin() + static_cast<std::ptrdiff_t>(c.data_at),
                                         raw.body.end())};
  const bool vega = c.msg.kind == Kind::kEmv || c.msg.kind == Kind::kAck;
  // When others are already waiting, this message is not the next one: it joins the tail and the
  // head is handed on instead, which keeps the order of arrival.
  if (vega && (queue_vega || !d->async_queue.empty())) {
    async_queue_insert(dev, std::move(m));
    if (queue_vega) return Read::kNone;
    std::optional<SavedMsg> head = async_queue_take(dev);
    // Possible when the queue held nothing but ACKs that async_queue_take passed over.
    if (!head) return Read::kNone;
    *out = std::move(*head);
    return Read::kMessage;
  }
  if (vega) {
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG,
               c.msg.kind == Kind::kAck ? "Receiving EMV ACK directly (in_seq_id == %d)"
                                        : "Receiving EMV request directly (out_seq_id == %d)",
               c.msg.seq);
  }
  *out = std::move(m);
  return Read::kMessage;
}

}  // namespace

// Without device data or with a wrong id length nothing is sent and nothing is reported. VEGA
// requests and ACKs are framed here and skip note_sent, so they leave the history of the duplicate
// filter alone; VEGA sync messages take the framed path like text and card messages.
void add_message(KD_dev_t* dev, std::string_view id, std::span<const uint8_t> payload) {
  KD_tcpx_data_t* d = data(dev);
  if (d == nullptr || id.size() != 2) return;
  const std::vector<uint8_t> msg = message(id, payload);
  const uint8_t vtype = id == "F1" ? vega_type(payload) : 0;
  if (vtype == kVegaEmv || vtype == kVegaAck || vtype == kVegaAckErr) {
    if (vtype == kVegaEmv && has(dev, kInitData)) {
      // The kernel's initialisation data is logged by its length only.
      KD_dev_log(dev, KD_LOGLEVEL_IO, "WRITE ASYNC: EMV init data (%zu bytes)", payload.size());
    } else {
      KD_dev_log(dev, KD_LOGLEVEL_IO, "%s", dump_text("WRITE ASYNC", id, payload, false).c_str());
    }
    const std::vector<uint8_t> f = frame(msg);
    KD_dev_add_write(dev, f.data(), f.size(), nullptr);
    // Kept packed but without its frame. ACKs do not replace it, so it stays the latest request.
    if (vtype == kVegaEmv) d->last_emv_request = msg;
    return;
  }
  if (is_packed_id(id)) {
    KD_dev_log(dev, KD_LOGLEVEL_IO, "%s", dump_text("WRITE", id, payload, false).c_str());
  }
  KD_messaging_add_message(dev, msg.data(), msg.size());
  // Recorded so that duplicate_check can tell the second answer to a repeated command from a
  // repeated copy of one answer.
  note_sent(&d->dup, id, msg);
}

void add_message(KD_dev_t* dev, std::string_view id, std::string_view text) {
  add_message(dev, id, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void add_card_message(KD_dev_t* dev, uint8_t type, uint8_t subtype) {
  add_message(dev, "F0", card_payload(type, subtype));
}

void request(KD_dev_t* dev, std::string_view id, std::string_view text, int64_t ms) {
  add_message(dev, id, text);
  K_event_timer_start(dev->op_timer, ms);
}

void request_card(KD_dev_t* dev, uint8_t type, uint8_t subtype, int64_t ms) {
  add_card_message(dev, type, subtype);
  K_event_timer_start(dev->op_timer, ms);
}

// Sources are tried in order: the saved messages, the framed layer, then, if that has nothing and
// `queue_vega` is off, the VEGA queue. Messages that are dropped or queued restart the loop, so
// kNone means that these sources have nothing to hand on for now.
Read get_any_message(KD_dev_t* dev, Received* out, const char* label, bool queue_vega,
                     bool* ack_seen) {
  if (ack_seen != nullptr) *ack_seen = false;
  KD_tcpx_data_t* d = data(dev);
  if (d == nullptr || out == nullptr || label == nullptr) {
    KD_tcpx_log_error(dev, KD_RESULT_INVALIDUSE, "%s failed: get_message given bad function params",
                      label != nullptr ? label : "");
    return Read::kFailed;
  }
  for (;;) {
    SavedMsg m;
    // These were classified during get_ack and must not be parsed again, but they still have to
    // pass the duplicate filter below.
    if (!d->saved_queue.empty()) {
      m = std::move(d->saved_queue.front());
      d->saved_queue.pop_front();
    } else {
      std::optional<Raw> raw = get_message_int(dev, ack_seen);
      if (!raw) {
        if (queue_vega) return Read::kNone;
        std::optional<SavedMsg> head = async_queue_take(dev);
        if (!head) return Read::kNone;
        m = std::move(*head);
      } else {
        const Read r = parse_message_int(dev, *raw, label, queue_vega, &m);
        if (r == Read::kFailed) return r;
        if (r == Read::kNone) continue;
      }
    }
    // VEGA requests and ACKs are left out because classify already finds their repeats by sequence
    // number.
    if (m.msg.kind == Kind::kGeneric || m.msg.kind == Kind::kCard || m.msg.kind == Kind::kSync) {
      switch (duplicate_check(&d->dup, m.msg, m.data)) {
        case Dup::kDrop:
          KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Ignoring duplicate message.");
          continue;
        case Dup::kKeep:
          KD_dev_log(dev, KD_LOGLEVEL_DEBUG,
                     "Keeping duplicate message, because duplicate command was sent.");
          break;
        case Dup::kNew:
          KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Updating previously received message.");
          break;
      }
    }
    // Marked now, so that a message the caller puts back goes to the head of the VEGA queue and
    // not to its tail.
    m.msg.requeue = true;
    out->msg = m.msg;
    out->data = std::move(m.data);
    return Read::kMessage;
  }
}

Read get_basic_message_ex(KD_dev_t* dev, Received* out, bool skip_other_kinds, const char* label) {
  if (data(dev) == nullptr || out == nullptr || label == nullptr) {
    KD_tcpx_log_error(dev, KD_RESULT_INVALIDUSE,
                      "%s failed: get_basic_message given bad function params",
                      label != nullptr ? label : "");
    return Read::kFailed;
  }
  for (;;) {
    // The negation ties the two modes together. Normally VEGA messages are queued and only a card
    // or sync message reaches the failure below; when skipping, they are handed out here and
    // dropped like the other kinds, and the loop reads on until text, kNone or a failure.
    const Read r = get_any_message(dev, out, label, !skip_other_kinds);
    if (r != Read::kMessage) return r;
    if (out->msg.kind == Kind::kGeneric) return r;
    if (!skip_other_kinds) {
      KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: invalid response message type",
                        label);
      return Read::kFailed;
    }
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "%s: ignoring response with wrong message type", label);
  }
}

Read get_basic_message(KD_dev_t* dev, Received* out, const char* label) {
  return get_basic_message_ex(dev, out, false, label);
}

Read get_card_message(KD_dev_t* dev, Received* out, const char* label) {
  if (data(dev) == nullptr || out == nullptr || label == nullptr) {
    KD_tcpx_log_error(dev, KD_RESULT_INVALIDUSE,
                      "%s failed: get_card_message given bad function params",
                      label != nullptr ? label : "");
    return Read::kFailed;
  }
  // VEGA requests and ACKs are queued by this call, so what can fail the kind check is a text or a
  // sync message.
  const Read r = get_any_message(dev, out, label, true);
  if (r == Read::kMessage && out->msg.kind != Kind::kCard) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: invalid response message type",
                      label);
    return Read::kFailed;
  }
  return r;
}

// Reads until a link ACK is seen or the framed layer has nothing more. A message that comes along
// with the ACK is still parsed and stored before 1 is returned, so it is not lost.
int get_ack(KD_dev_t* dev, bool* async) {
  KD_tcpx_data_t* d = data(dev);
  if (async != nullptr) *async = false;
  if (d == nullptr) return -1;
  bool seen = false;
  for (;;) {
    bool acked = false;
    std::optional<Raw> raw = get_message_int(dev, &acked);
    if (acked) seen = true;
    if (!raw) return seen ? 1 : 0;
    // The size before parsing tells a newly queued request from a repeat, which is dropped without
    // growing the queue and must not count.
    const size_t queued = d->async_queue.size();
    SavedMsg m;
    const Read r = parse_message_int(dev, *raw, "tcpx get ack", true, &m);
    if (r == Read::kFailed) return -1;
    if (r == Read::kMessage) {
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Queueing non-EMV request while waiting for ack");
      // get_any_message serves this queue before it reads anything new.
      d->saved_queue.push_back(std::move(m));
    } else if (async != nullptr && d->async_queue.size() > queued &&
               d->async_queue.back().msg.kind == Kind::kEmv) {
      *async = true;
      seen = true;
    }
    if (seen) return 1;
  }
}

bool return_to_async_queue(KD_dev_t* dev, Received r) {
  if (data(dev) == nullptr || r.msg.kind != Kind::kEmv) {
    KD_tcpx_log_error(dev, KD_RESULT_INVALIDUSE,
                      "only VEGA async messages can be returned to the queue");
    return false;
  }
  // The mark sends the request to the head. The result is true even if the insert drops it because
  // the head already has the same sequence number.
  r.msg.requeue = true;
  async_queue_insert(dev, SavedMsg{r.msg, std::move(r.data)});
  return true;
}

void clear_async_queue(KD_dev_t* dev) {
  if (KD_tcpx_data_t* d = data(dev)) d->async_queue.clear();
}

// Messages are dropped without going through classify, so a VEGA request among them is neither
// ACKed nor noted in the sequence state. The VEGA queue is left as it is.
void flush_reads(KD_dev_t* dev) {
  KD_tcpx_data_t* d = data(dev);
  if (d == nullptr) return;
  d->saved_queue.clear();
  for (;;) {
    bool acked = false;
    K_parser_t* p = KD_messaging_fan_get_message(dev, &acked);
    // A link ACK can come without a message, so a null parser alone does not mean that the layer
    // is empty.
    if (p == nullptr && !acked) return;
    K_parser_destroy(p);
  }
}

bool wait_to_flush_writes(KD_dev_t* dev) {
  if (!KD_dev_has_write_data(dev)) {
    KD_op_delay_reset(dev);
    return false;
  }
  KD_op_delay(dev, kFlushCheckMs);
  return true;
}

}  // namespace kd::tcpx
