/*
 * Sends HTTP requests to the terminal and reads the responses as non-blocking state machine steps,
 * one request at a time. The senders end in send_raw, which queues the bytes and sets
 * request_in_flight; the receivers end in take_response, which clears that flag once a response in
 * dev->read_parser is complete or refused. A step that returns WAIT has to be entered again until
 * it gives NEXT or ERROR. Above take_response, receive_raw parses the body by content type, and
 * receive and receive_page_events turn the result into dictionaries.
 */
#include "drivers/epe/http.h"

#include <cstdlib>
#include <cstring>

#include "core/dev/device.h"
#include "drivers/epe/driver.h"
#include "drivers/epe/profile.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_messaging.h"
#include "ktlv/tlv.h"

namespace kd::epe {
namespace {

constexpr const char* kPrevious = "response to previous write";

void stop_step_timer(KD_dev_t* dev, bool stop) {
  if (stop) K_event_timer_stop(dev->op_timer);
}

// The span points into read_parser itself, so it is valid only until the buffer is next filled,
// dropped or cleared.
std::span<const uint8_t> unread(KD_dev_t* dev) {
  return {K_buf_data(dev->read_parser), K_buf_len(dev->read_parser)};
}

// A response the reader refuses leaves the stream unreadable: every unread byte goes, and one
// over the size limits also ends the connection.
void drop_garbage(KD_dev_t* dev, bool oversize) {
  K_buf_clear(dev->read_parser);
  if (!oversize) return;
  // dev->io is tested and used under the same lock, so it cannot be reset in between by code that
  // also takes io_lock.
  std::lock_guard<std::recursive_mutex> lock(dev->io_lock);
  if (dev->io != nullptr) K_io_disconnect(dev->io);
}

// kHttp lets 404 and 408 through so the caller can judge them by http_status; kDiscard fails every
// status from 400 to 599, as its callers never see the status.
enum class Errors { kHttp, kDiscard };

// Reads one response off the unread bytes; ERROR with the result set for a reader error or a
// status that `errors` counts as one.
K_state_machine_status_t take_response(KD_dev_t* dev, Response* r, Errors errors, bool stop_timer,
                                       const char* descr) {
  *r = read_response(unread(dev));
  // Nothing has been consumed or changed at this point: the partial bytes stay in the buffer, the
  // step timer keeps running, and the next call reads the response again from its start.
  if (r->state == Response::State::kNeedMore) return K_STATE_MACHINE_WAIT;
  KD_epe_data_t* d = data(dev);
  // Cleared for refused responses as well; otherwise the next send_raw would wait for an answer
  // that has already been thrown away.
  if (d != nullptr) d->request_in_flight = 0;
  stop_step_timer(dev, stop_timer);
  if (r->state == Response::State::kError) {
    drop_garbage(dev, r->oversize);
    log_error(dev, KD_RESULT_GENERICFAIL, "Failed to receive %s: http error: %s", descr,
              r->error.c_str());
    return K_STATE_MACHINE_ERROR;
  }
  // Only this response is removed, so bytes that follow it stay for the next read. It happens
  // before the status check, so a 500 is consumed too and cannot be read twice.
  K_buf_drop(dev->read_parser, r->used);
  if (r->close) {
    std::lock_guard<std::recursive_mutex> lock(dev->io_lock);
    if (dev->io != nullptr) persistent_set_disconnected(dev->io);
  }
  const int s = r->http_status;
  const bool failed =
      errors == Errors::kDiscard
          ? s >= 400 && s <= 599
          : (s >= 500 && s <= 599) || (s >= 400 && s <= 499 && s != 404 && s != 408);
  if (failed) {
    log_error(dev, KD_RESULT_GENERICFAIL, "Failed to receive %s: http error: (%u) %s", descr,
              static_cast<unsigned>(s), r->reason.c_str());
    return K_STATE_MACHINE_ERROR;
  }
  return K_STATE_MACHINE_NEXT;
}

K_hash_dict_t* ensure(K_hash_dict_t** d) {
  if (*d == nullptr) *d = K_hash_dict_create(16, 0);
  return *d;
}

void log_skipped(KD_dev_t* dev, const std::vector<std::string>& skipped) {
  for (const std::string& line : skipped) KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "%s", line.c_str());
}

}  // namespace

RawResponse::~RawResponse() {
  K_xml_doc_destroy(xml);
  K_json_node_destroy(json);
}

ParsedResponse::~ParsedResponse() {
  K_hash_dict_destroy(kvs);
  K_hash_dict_destroy(tags);
}

// Null means either that the key is absent or that the response had no body, in which case kvs was
// never created.
const char* ParsedResponse::get(const char* key) const {
  return kvs != nullptr ? K_hash_dict_get(kvs, key) : nullptr;
}

K_state_machine_status_t send_raw(KD_dev_t* dev, int method, std::string_view path,
                                  int content_type, std::string_view body, int64_t timeout_ms,
                                  const char* descr) {
  if (dev == nullptr || method == 0 || path.empty()) {
    if (dev != nullptr) {
      log_error(dev, KD_RESULT_INVALIDUSE, "Failed to send %s: invalid function parameters", descr);
    }
    return K_STATE_MACHINE_ERROR;
  }
  KD_epe_data_t* d = data(dev);
  if (d == nullptr) return missing_record(dev);
  // One request may be outstanding, so a response still due is read and dropped first; otherwise
  // the next receive step would take it for the answer to this request. The timer is left running
  // because it guards the current step.
  if (d->request_in_flight) {
    RawResponse prev;
    const K_state_machine_status_t st = receive_raw(&prev, dev, false, kPrevious);
    if (st == K_STATE_MACHINE_WAIT) {
      // The timer is started only if idle, since this branch runs again on each entry and
      // restarting it would keep pushing the deadline back.
      if (timeout_ms > 0 && !K_event_timer_get_status(dev->op_timer)) {
        K_event_timer_start(dev->op_timer, timeout_ms);
      }
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG,
                 "Waiting to receive response from prev write, before we can send %s", descr);
      return K_STATE_MACHINE_WAIT;
    }
    d->request_in_flight = 0;
    // A failed old response, for example a 500 or a body that does not parse, fails this send too.
    // The flag is already cleared, so a new attempt does not wait for it.
    if (st == K_STATE_MACHINE_ERROR) return st;
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Discarded hanging response from previous write");
  }
  // The header dictionary stays in the record between requests, so Content-Type has to be set for
  // each one.
  if (d->headers == nullptr) d->headers = K_hash_dict_create(4, K_HASH_DICT_NOCASE);
  K_hash_dict_insert(d->headers, "Content-Type", content_type_to_string(content_type));
  const std::string bytes =
      build_request(method, cgi_path(path), d->headers, KD_product_desc(), body);
  if (bytes.empty()) {
    log_error(dev, KD_RESULT_GENERICFAIL,
              "Failed to send %s: error while constructing HTTP request", descr);
    return K_STATE_MACHINE_ERROR;
  }
  KD_messaging_add_message(dev, bytes.data(), bytes.size());
  d->request_in_flight = 1;
  // The full timeout starts again here, so time spent waiting for an older response is not taken
  // from this request. With 0 no timer is started.
  if (timeout_ms != 0) K_event_timer_start(dev->op_timer, timeout_ms);
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t send_get(KD_dev_t* dev, std::string_view path, const Pairs& query,
                                  int64_t timeout_ms, const char* descr) {
  return send_raw(dev, K_HTTP_GET, with_query(path, query), kPlain, {}, timeout_ms, descr);
}

K_state_machine_status_t send_post(KD_dev_t* dev, std::string_view path, const Pairs& vars,
                                   const Pairs& tags, int64_t timeout_ms, const char* descr) {
  return send_raw(dev, K_HTTP_POST, path, kXml, variables_xml(vars, tags), timeout_ms, descr);
}

K_state_machine_status_t send_file_put(KD_dev_t* dev, std::string_view terminal_path,
                                       std::string_view data, int64_t timeout_ms,
                                       const char* descr) {
  // An empty terminal_path has to be caught here: with_query() would still yield a non-empty
  // "file/put" path, which passes the check in send_raw.
  if (dev == nullptr || terminal_path.empty()) {
    if (dev != nullptr) {
      log_error(dev, KD_RESULT_INVALIDUSE, "Failed to send %s: invalid function parameters", descr);
    }
    return K_STATE_MACHINE_ERROR;
  }
  return send_raw(dev, K_HTTP_POST, with_query("file/put", {{"path", std::string(terminal_path)}}),
                  kBinary, data, timeout_ms, descr);
}

K_state_machine_status_t receive_raw(RawResponse* out, KD_dev_t* dev, bool stop_timer,
                                     const char* descr) {
  Response r;
  const K_state_machine_status_t st = take_response(dev, &r, Errors::kHttp, stop_timer, descr);
  if (st != K_STATE_MACHINE_NEXT) return st;
  out->http_status = r.http_status;
  out->content_type = r.content_type;
  // An empty body is a success with has_value left unset, so callers must test that before using
  // xml, json or bytes. The status and content type are already filled in.
  if (r.body.empty()) return K_STATE_MACHINE_NEXT;
  char err[256] = "";
  switch (r.content_type) {
    case kXml:
      out->xml = K_xml_parse(r.body.data(), r.body.size(), err, sizeof err);
      if (out->xml == nullptr) {
        log_error(dev, KD_RESULT_GENERICFAIL, "Failed to receive %s: xml error: %s", descr, err);
        return K_STATE_MACHINE_ERROR;
      }
      break;
    case kJson:
      out->json = K_json_parse(r.body.data(), r.body.size(), err, sizeof err, nullptr, nullptr);
      if (out->json == nullptr) {
        log_error(dev, KD_RESULT_GENERICFAIL, "Failed to receive %s: json error: %s", descr, err);
        return K_STATE_MACHINE_ERROR;
      }
      break;
    default:
      out->bytes = std::move(r.body);
      break;
  }
  out->has_value = true;
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t receive(ParsedResponse* out, KD_dev_t* dev, bool stop_timer,
                                 const char* descr) {
  RawResponse raw;
  const K_state_machine_status_t st = receive_raw(&raw, dev, stop_timer, descr);
  if (st != K_STATE_MACHINE_NEXT) return st;
  out->http_status = raw.http_status;
  // Without a body, kvs and tags are not created here and may stay null, though the result is
  // still NEXT.
  if (!raw.has_value) return st;
  std::vector<std::string> skipped;
  K_hash_dict_t* kvs = ensure(&out->kvs);
  if (out->tags == nullptr) out->tags = K_tlv_create_empty();
  switch (raw.content_type) {
    case kXml:
      xml_pairs(raw.xml, kvs, out->tags, &skipped);
      break;
    case kJson:
      json_pairs(raw.json, kvs, out->tags, &skipped);
      break;
    default:
      text_pairs(raw.bytes, kvs, out->tags, &skipped);
      break;
  }
  log_skipped(dev, skipped);
  return st;
}

K_state_machine_status_t receive_discard(KD_dev_t* dev, bool stop_timer, const char* descr) {
  Response r;
  return take_response(dev, &r, Errors::kDiscard, stop_timer, descr);
}

// NEXT does not promise events: an empty or non-XML body leaves *events null, so the caller has to
// check. When it is set, the caller owns the dictionary. http_status is written on every path but
// carries a received status only if the response passed the check in take_response.
K_state_machine_status_t receive_page_events(K_hash_dict_t** events, int* http_status,
                                             KD_dev_t* dev, bool stop_timer, const char* descr) {
  *events = nullptr;
  RawResponse raw;
  const K_state_machine_status_t st = receive_raw(&raw, dev, stop_timer, descr);
  if (http_status != nullptr) *http_status = raw.http_status;
  if (st != K_STATE_MACHINE_NEXT || raw.xml == nullptr) return st;
  K_hash_dict_t* out = K_hash_dict_create(8, K_HASH_DICT_MULTI);
  if (!page_events(raw.xml, out)) {
    K_hash_dict_destroy(out);
    log_error(dev, KD_RESULT_GENERICFAIL, "Failed to decode query string");
    return K_STATE_MACHINE_ERROR;
  }
  *events = out;
  return st;
}

// Missing store entries are not errors here: they reach file_to_xml as an empty path, null data
// with length 0, or has_ctype false.
K_xml_doc_t* bin_to_xml(KD_dev_t* dev, std::string* why) {
  const char* path = get_str(dev, kFilePath);
  void* bytes = nullptr;
  K_store_get_ptr(dev->state, kFileData, &bytes);
  uint64_t len = 0;
  K_store_get_uint(dev->state, kFileLen, &len);
  int64_t ctype = 0;
  const bool has_ctype = K_store_get_int(dev->state, kFileCtype, &ctype);
  const auto* buf = static_cast<K_buf_t*>(bytes);
  return file_to_xml(path != nullptr ? path : "", buf != nullptr ? K_buf_data(buf) : nullptr,
                     buf != nullptr ? std::min<uint64_t>(len, K_buf_len(buf)) : 0, has_ctype,
                     static_cast<int>(ctype), why);
}

void log_tags(KD_dev_t* dev, uint32_t level, const char* title, const K_hash_dict_t* dict) {
  KD_dev_log(dev, level, "%s", title);
  size_t pos = 0;
  const char* k;
  const char* v;
  while (dict != nullptr && K_hash_dict_next(dict, &pos, &k, &v)) {
    const std::string shown = dump_value(k, v);
    // The length is halved because values are hex text with two digits per byte: "9F02" is logged
    // as len=2.
    KD_dev_log(dev, level, "  %s (len=%d): %s", k, static_cast<int>(std::strlen(v) / 2),
               shown.c_str());
  }
}

// Logs direction and size only; the payload pointer is left unnamed and its bytes never reach the
// log.
void http_trace(KD_dev_t* dev, int kind, const void*, size_t len) {
  if (kind == KD_TRACE_OTHER) return;
  const char* word = kind == KD_TRACE_WRITE ? "WRITE" : kind == KD_TRACE_READ ? "READ" : "UNKNOWN";
  KD_dev_log(dev, KD_LOGLEVEL_IO, "%s (%zu bytes):", word, len);
}

}  // namespace kd::epe
