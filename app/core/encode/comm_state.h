#pragma once
// comm_state_t: the link from one client request to the place where its reply goes, filled by
// the request parsers (identifier, root word, REST status) and read by the reply writers. Owned
// by the request's transaction, or by the in-process caller's thread for in-process requests.

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "kbase/hash_dict.h"

typedef struct K_io_s K_io_t;
namespace h::comm {
class Connection;  // the client side's record of a connection (core/client/connection.h)
struct Turn;       // an HTTP request's place in its connection's replies (the same header)
}  // namespace h::comm

// The encoding of a request and of its reply; the names are those of log lines.
typedef int32_t comm_type_t;
enum : comm_type_t {
  COMM_TYPE_UNKNOWN = 0,  // an HTTP request whose body has not been recognised yet
  COMM_TYPE_STD = 1,      // STX identifier FS key=value lines ETX
  COMM_TYPE_XML = 2,      // XML body of an HTTP POST
  COMM_TYPE_JSON = 3,     // JSON body of an HTTP POST
  COMM_TYPE_REST = 4,     // REST request or CORS pre-flight
  COMM_TYPE_FUNC = 5,     // in-process request
};
// "Unknown", "STD", "XML", "JSON", "ReST", "func"; "Unknown" for other values.
const char* comm_type_to_str(comm_type_t kind);

struct comm_state_s {
  comm_state_s() = default;
  comm_state_s(const comm_state_s&) = delete;
  comm_state_s& operator=(const comm_state_s&) = delete;
  ~comm_state_s() { K_hash_dict_destroy(result); }

  comm_type_t kind = COMM_TYPE_UNKNOWN;
  char text[256] = {};    // for log lines: REST "%s -> '%s'" (and ": %s" with the error)
  std::string id;         // the request identifier's exact bytes (id_len is id.size()); echoed
  // The client connection the request came on, set by the reader and kept while the state
  // lives; none in process.
  std::shared_ptr<h::comm::Connection> conn;
  // The state no longer answers on `conn`: it was unlinked, or the client went. Set once, under
  // the connection's links_mu.
  std::atomic<bool> detached{false};
  int32_t http_code = 0;  // REST reply status; 204 marks a CORS pre-flight
  // HTTP: the connection closes after this request's reply, which says so ("Connection:
  // close" was asked, or HTTP/1.0 without keep-alive).
  bool http_close = false;
  // HTTP on a connection: the request's place in the order of the connection's replies, set
  // by the reader. A state that goes without a reply gives its place up.
  std::shared_ptr<h::comm::Turn> turn;
  char root[64] = {};  // "Payment" or "Kelvara" (XML, JSON); the reply root is root + "Resp"
  // In-process requests only: the caller waits on `cond` under `mutex` until `result` is set.
  std::mutex mutex;
  std::condition_variable cond;
  K_hash_dict_t* result = nullptr;  // owned
};
typedef struct comm_state_s comm_state_t;

// A zero-filled state; the caller owns it.
comm_state_t* comm_state_create();
void comm_state_destroy(comm_state_t* comm);  // NULL does nothing; frees `result`
