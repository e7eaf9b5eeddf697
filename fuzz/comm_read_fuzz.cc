// The client request reader: bytes as a client connection sends them, in pieces, cut into
// requests of any encoding (STX frames, HTTP with XML or JSON bodies, REST, CORS pre-flights).
// The first byte of the input sets the size of the pieces. Every request is answered.

#include <cstddef>
#include <cstdint>

#include "core/client/comm.h"
#include "core/vocab/vocab.h"
#include "kbase/buf.h"
#include "kbase/event.h"
#include "kbase/io.h"

namespace {

// Every request is answered at once, so that the HTTP requests after it are read too.
bool answer(K_event_loop_t*, K_hash_dict_t* request, comm_state_t* comm, void*) {
  comm_write_io_errcode(comm, H_ERRCODE_SUCCESS, "%s", "");
  K_hash_dict_destroy(request);
  comm_state_destroy(comm);
  return true;
}

void server_cb(K_event_loop_t*, int event, K_io_t*, void* arg) {
  auto* conn = static_cast<h::comm::Connection*>(arg);
  if (event == K_EVENT_READ) comm_read(conn);
  if (event == K_EVENT_WRITE_READY) comm_write(conn);
  if (event == K_EVENT_DISCONNECTED || event == K_EVENT_ERROR) comm_disconnected(conn);
}

// The client side only takes the replies away.
void client_cb(K_event_loop_t*, int event, K_io_t* io, void*) {
  if (event != K_EVENT_READ) return;
  K_buf_t* b = K_buf_create(0);
  while (K_io_read(io, b) == K_IO_OK) K_buf_clear(b);
  K_buf_destroy(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static K_event_loop_t* el = [] {
    h::comm::TEST_set_dispatch(answer, nullptr);
    return K_event_loop_create_virtual(1);
  }();
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64 * 16;
  ++data;
  --size;
  K_io_t* server = nullptr;
  K_io_t* client = nullptr;
  if (K_io_memory_pair(nullptr, &server, &client, nullptr, 0) != K_IO_OK) return 0;
  auto conn = h::comm::Connection::create(server, K_event_loop_now_ms(el), true);
  K_io_add_to_loop(server, el, server_cb, conn.get());
  K_io_add_to_loop(client, el, client_cb, nullptr);
  K_event_loop_run_until_idle(el);
  for (size_t at = 0; at < size; at += piece) {
    K_io_write(client, data + at, size - at < piece ? size - at : piece);
    K_event_loop_run_until_idle(el);
  }
  K_io_destroy(client);
  K_event_loop_run_until_idle(el);
  comm_disconnected(conn.get());
  K_io_destroy(server);
  K_event_loop_run_until_idle(el);
  return 0;
}
