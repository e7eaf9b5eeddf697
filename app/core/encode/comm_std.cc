// The STX key=value encoding: request frames in, reply frames out.

#include <string_view>

#include "core/encode/encode.h"
#include "core/vocab_keys.h"
#include "kbase/ascii.hpp"
#include "kbase/status.h"
#include "kbase/stx.h"

int comm_parse_std(K_buf_t* parser, K_hash_dict_t* request, comm_state_t* comm, char* errbuf,
                   size_t errlen) {
  if (!parser || !request || !comm) {
    k::copy_text("Invalid use", errbuf, errlen);
    return COMM_PARSE_ERROR;
  }
  comm->kind = COMM_TYPE_STD;
  K_stx_msg_t msg;
  // Reads from the front of the buffer without consuming anything; the bytes go only through the
  // K_buf_drop calls below.
  int rc = K_stx_read(K_buf_data(parser), K_buf_len(parser), 0, &msg);
  if (rc == K_STX_INCOMPLETE) return COMM_PARSE_INCOMPLETE;
  if (rc == K_STX_MALFORMED) {
    // The reason is copied out before the drop, and msg.length bytes go, so the next call starts
    // behind the bad frame instead of meeting it again.
    k::copy_text(msg.reason, errbuf, errlen);
    K_buf_drop(parser, msg.length);
    return COMM_PARSE_ERROR;
  }
  // Take what the frame holds before dropping it: `msg` points into the buffer.
  if (msg.id)
    comm->id.assign(reinterpret_cast<const char*>(msg.id), msg.id_len);
  else
    comm->id.clear();
  // Only the first four characters are compared, so "PING" followed by anything else is still a
  // ping, and the rest of its body is not read as pairs.
  if (k::istarts_with({reinterpret_cast<const char*>(msg.body), msg.body_len}, "ping"))
    K_hash_dict_insert(request, h::key::kAction, "ping");
  else
    K_stx_parse_kv(msg.body, msg.body_len, request);
  K_buf_drop(parser, msg.length);
  return COMM_PARSE_COMPLETE;
}

bool comm_write_io_std_kvs(K_buf_t* out, const comm_state_t* comm, const K_hash_dict_t* reply) {
  if (!out || !comm || !reply) return false;
  // The identifier is written by pointer and size, so it is echoed byte for byte whatever it
  // contains.
  return K_stx_write(out, comm->id.data(), comm->id.size(), reply);
}

bool comm_write_io_std_csv(K_buf_t* out, const comm_state_t* comm, const char* csv,
                           size_t csv_len) {
  if (!out || !comm || (!csv && csv_len > 0)) return false;
  return K_stx_write_raw(out, comm->id.data(), comm->id.size(), csv, csv_len);
}
