// Replies: written in the request's encoding to the connection's write buffer, from any thread.
// What a reply holds is decided before (core/results.h); here it is only encoded and written.

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/client/comm_internal.h"
#include "core/encode/encode.h"
#include "core/logging.h"
#include "core/vocab.h"
#include "kbase/handles.hpp"

namespace h::comm {
namespace {

using h::comm::Connection;

using DictPtr = k::DictPtr;

// Appends one encoded reply (a dictionary, or else the CSV text) to the connection of `comm` and
// hands it over; dropped when the state no longer answers on it or the client has gone.
void write_to_conn(const comm_state_t* comm, const K_hash_dict_t* reply, const char* csv,
                   size_t csv_len) {
  Connection* c = comm->conn.get();
  if (!c || comm->detached.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> wl(c->write_mu);
  if (c->closed) return;
  if (!c->wbuf) c->wbuf = K_buf_create(0);
  if (!c->wbuf || !comm_write_io_encoded(c->wbuf, comm, reply, csv, csv_len)) return;
  c->flush();
}

// The caller of an in-process request takes the result once comm_func_signal_done wakes it.
void store_result(comm_state_t* comm, K_hash_dict_t* result) {
  std::lock_guard<std::mutex> lk(comm->mutex);
  K_hash_dict_destroy(comm->result);
  comm->result = result;
}

}  // namespace

}  // namespace h::comm

void comm_write(h::comm::Connection* c) {
  std::lock_guard<std::mutex> wl(c->write_mu);
  if (!c->closed) c->flush();
}

void comm_write_io_kvs(comm_state_t* comm, const K_hash_dict_t* reply, bool log, uint64_t log_id) {
  if (!comm || !reply) return;
  const bool in_process = comm->kind == COMM_TYPE_FUNC;
  if (!in_process && (!comm->conn || comm->detached.load(std::memory_order_acquire))) {
    return;  // the client has gone
  }
  // A copy only where what goes out differs from the caller's dictionary: without the user agent
  // (outside REST), or kept as the result of an in-process request.
  const bool strip = comm->kind != COMM_TYPE_REST && K_hash_dict_exists(reply, h::key::kUserAgent);
  h::comm::DictPtr copy;
  if (strip || in_process) {
    copy.reset(K_hash_dict_create(2 * K_hash_dict_count(reply), K_HASH_DICT_REQUEST));
    if (!copy) return;
    K_hash_dict_merge(copy.get(), reply);
    if (strip) K_hash_dict_remove(copy.get(), h::key::kUserAgent);
  }
  const K_hash_dict_t* out = copy ? copy.get() : reply;
  if (log) {
    if (log_id) {
      h_logging_log_kvs(H_LOG_TRAN_DETAIL, log_id, H_LOGID_TRAN, out, H_LOGGING_KVS_REPLY);
    } else {
      h_logging_log_kvs(H_LOG_TRAN_DETAIL, comm_conn_id(comm), H_LOGID_CONN, out,
                        H_LOGGING_KVS_REPLY);
    }
  }
  if (in_process) {
    h::comm::store_result(comm, copy.release());
    return;
  }
  h::comm::write_to_conn(comm, out, nullptr, 0);
}

void comm_write_io_csv(comm_state_t* comm, const char* csv) {
  if (!comm) return;
  if (!csv) csv = "";
  if (comm->kind == COMM_TYPE_FUNC) {
    K_hash_dict_t* result = K_hash_dict_create(4, K_HASH_DICT_REQUEST);
    if (!result) return;
    K_hash_dict_insert(result, h::key::kErrorCode, "SUCCESS");
    K_hash_dict_insert(result, h::key::kCode, "SUCCESS");
    K_hash_dict_insert(result, "DataBlock", csv);
    h::comm::store_result(comm, result);
    return;
  }
  h::comm::write_to_conn(comm, nullptr, csv, std::strlen(csv));
}

void comm_write_io_errcode(comm_state_t* comm, int errcode, const char* format, ...) {
  if (!comm) return;
  std::string text;
  if (format && *format) {
    va_list ap;
    va_start(ap, format);
    char buf[1024];
    int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n > 0) text.assign(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
  }
  h::comm::DictPtr reply(K_hash_dict_create(4, K_HASH_DICT_REQUEST));
  if (!reply) return;
  const char* name = h_errcode_from_enum(errcode);
  K_hash_dict_insert(reply.get(), h::key::kErrorCode, name ? name : "");
  K_hash_dict_insert(reply.get(), h::key::kCode, "DENY");
  if (!text.empty()) K_hash_dict_insert(reply.get(), h::key::kVerbiage, text.c_str());
  comm_write_io_kvs(comm, reply.get(), true, 0);
}

void comm_write_io_result(h_txn_t* txn) {
  if (!txn || !txn->comm || txn->internal) return;
  comm_state_t* comm = txn->comm;
  if (txn->csv_report.empty()) {
    const K_hash_dict_t* resp = txn->response.get();
    if (!resp) return;
    const bool log = txn->action != H_ACTION_STATUS && txn->action != H_ACTION_PING;
    comm_write_io_kvs(comm, resp, log, txn->log_id);
  } else {
    comm_write_io_csv(comm, txn->csv_report.c_str());
    h_logging_log(H_LOG_TRAN_DETAIL, txn->log_id, H_LOGID_TRAN, "CSV: <%zu bytes>",
                  txn->csv_report.size());
  }
  if (txn->in_process) {
    txn->comm = nullptr;  // the caller owns it, and may free it once woken
    comm_func_signal_done(comm);
  }
}
