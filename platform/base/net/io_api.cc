// The exported K_io_ calls common to every connection.

#include "net/io_api.h"

#include <openssl/crypto.h>

#include <memory>
#include <new>
#include <string>

#include "bytes/buf_impl.h"
#include "kbase/io.h"
#include "kbase/reactor.hpp"
#include "net/conn.h"

namespace k::net {

// Null comes back only when memory runs out; t then still owns the transport and destroys it on
// return.
K_io_s* new_conn(std::unique_ptr<Transport> t, char* errbuf, size_t errlen) {
  auto* c = new (std::nothrow) K_io_s(std::move(t));
  if (!c) k::copy_text("out of memory", errbuf, errlen);
  return c;
}

// A null io fails the loop's first test, so it gives null just as a missing layer does.
Layer* find_layer(const K_io_s* io, LayerKind kind) {
  for (int i = 0; io && i < io->num_layers(); ++i) {
    if (io->layer(i)->kind() == kind) return io->layer(i);
  }
  return nullptr;
}

}  // namespace k::net

namespace {

// Returns the full length of the text whatever len is, so a caller can compare the two to see
// whether the buffer was large enough.
size_t copy_out(const std::string& text, char* buf, size_t len) {
  k::copy_text(text, buf, len);
  return text.size();
}

}  // namespace

extern "C" {

K_EXPORT int K_io_add_to_loop(K_io_t* io, K_event_loop_t* el, K_event_cb cb, void* arg) noexcept {
  return io ? io->add_to_loop(el, cb, arg) : K_IO_INVALID;
}

}  // extern "C"

// The range test comes before the cast: add_to_loop takes the lane as an int, and a value above
// INT32_MAX would not fit.
K_EXPORT int k::ev::io_add_to_loop_on_lane(K_io_t* io, K_event_loop_t* el, unsigned lane,
                                           K_event_cb cb, void* arg) noexcept {
  if (!io || lane > static_cast<unsigned>(INT32_MAX)) return K_IO_INVALID;
  return io->add_to_loop(el, cb, arg, static_cast<int>(lane));
}

K_EXPORT int k::ev::io_add_to_loop_here(K_io_t* io, K_event_loop_t* el, K_event_cb cb,
                                        void* arg) noexcept {
  return io ? io->add_to_loop(el, cb, arg, current_lane(el)) : K_IO_INVALID;
}

extern "C" {

K_EXPORT void K_io_set_callback(K_io_t* io, K_event_cb cb, void* arg) noexcept {
  if (io) io->set_callback(cb, arg);
}

K_EXPORT K_event_loop_t* K_io_loop(const K_io_t* io) noexcept { return io ? io->loop() : nullptr; }

// Needs a connection that has a loop; without one, or for a null io, there is no lane to put the
// timer on and the result is null.
K_EXPORT K_event_timer_t* K_io_timer_add(K_io_t* io, K_event_cb cb, void* arg) noexcept {
  K_event_loop_t* el = io ? io->loop() : nullptr;
  return el ? k::ev::timer_add_on_lane(el, io->lane(), cb, arg) : nullptr;
}

// Reads until max bytes have come, a read returns nothing or one fails. With max 40000 and full
// reads the chunks are 16384, 16384 and 7232. Once any bytes are in, the result is K_IO_OK even if
// a later read failed, so the caller handles the data first; a max of 0 gives K_IO_WOULDBLOCK.
K_EXPORT int K_io_read_max(K_io_t* io, K_buf_t* into, size_t max) noexcept {
  if (!io || !into) return K_IO_INVALID;
  // Read through the stack, so that the buffer grows by what came, not by a chunk's room: the
  // caller's buffer keeps its size, often for the whole life of a connection.
  constexpr size_t kChunk = 16384;
  uint8_t chunk[kChunk];
  bool any = false;
  while (max > 0) {
    size_t n = max < kChunk ? max : kChunk;
    int rc = io->read(chunk, &n);
    // n is not relied on after a failure: zeroing it keeps stale stack bytes out of the caller's
    // buffer.
    if (rc != K_IO_OK) n = 0;
    into->rep.append(chunk, n);
    // OPENSSL_cleanse is not optimised away as a plain memset could be, so the bytes read do not
    // linger in the chunk.
    OPENSSL_cleanse(chunk, n);
    if (rc != K_IO_OK) return any ? K_IO_OK : rc;
    // Success with no bytes must end the loop, since max would not shrink and it could spin.
    if (n == 0) return any ? K_IO_OK : K_IO_WOULDBLOCK;
    any = true;
    max -= n;
  }
  return any ? K_IO_OK : K_IO_WOULDBLOCK;
}

K_EXPORT int K_io_read(K_io_t* io, K_buf_t* into) noexcept {
  return K_io_read_max(io, into, SIZE_MAX);
}

K_EXPORT int K_io_read_bytes(K_io_t* io, void* buf, size_t* len) noexcept {
  return io ? io->read(buf, len) : K_IO_INVALID;
}

K_EXPORT int K_io_write(K_io_t* io, const void* data, size_t len) noexcept {
  return io ? io->write(data, len) : K_IO_INVALID;
}

K_EXPORT int K_io_write_buf(K_io_t* io, K_buf_t* buf) noexcept {
  if (!io || !buf) return K_IO_INVALID;
  int rc = io->write(K_buf_data(buf), K_buf_len(buf));
  // Only an accepted write empties the buffer; after any other result the caller still has the
  // bytes and can try again.
  if (rc == K_IO_OK) K_buf_clear(buf);
  return rc;
}

K_EXPORT int K_io_disconnect(K_io_t* io) noexcept { return io ? io->disconnect() : K_IO_INVALID; }

K_EXPORT bool K_io_disconnect_requested(const K_io_t* io) noexcept {
  return io && io->disconnect_requested();
}

K_EXPORT int K_io_reconnect(K_io_t* io) noexcept { return io ? io->reconnect() : K_IO_INVALID; }

K_EXPORT void K_io_destroy(K_io_t* io) noexcept {
  if (io) io->destroy();
}

K_EXPORT uint64_t K_io_id(const K_io_t* io) noexcept { return io ? io->id() : 0; }

K_EXPORT void K_io_set_user_arg(K_io_t* io, void* arg) noexcept {
  if (io) io->user_arg.store(arg);
}

K_EXPORT void* K_io_user_arg(const K_io_t* io) noexcept {
  return io ? io->user_arg.load() : nullptr;
}

K_EXPORT bool K_io_is_listener(const K_io_t* io) noexcept {
  return io && io->transport()->is_listener();
}

K_EXPORT int K_io_state(const K_io_t* io) noexcept {
  return io ? io->transport()->state() : K_IO_STATE_NONE;
}

// Asks the top layer first and works down to layer 0, so the highest layer with a text wins. With
// none, or a null io, the text is empty and the result is 0.
K_EXPORT size_t K_io_errormsg(const K_io_t* io, char* buf, size_t len) noexcept {
  for (int i = io ? io->num_layers() - 1 : -1; i >= 0; --i) {
    std::string e = io->layer(i)->errormsg();
    if (!e.empty()) return copy_out(e, buf, len);
  }
  return copy_out("", buf, len);
}

K_EXPORT size_t K_io_peer_addr(const K_io_t* io, char* buf, size_t len) noexcept {
  return copy_out(io ? io->transport()->peer_addr() : std::string(), buf, len);
}

K_EXPORT int K_io_peer_family(const K_io_t* io) noexcept {
  return io ? io->transport()->peer_family() : K_IO_NET_NONE;
}

K_EXPORT int K_io_peer_port(const K_io_t* io) noexcept {
  return io ? io->transport()->peer_port() : 0;
}

K_EXPORT int K_io_local_port(const K_io_t* io) noexcept {
  return io ? io->transport()->local_port() : 0;
}

K_EXPORT size_t K_io_hid_max_input_report_size(const K_io_t* io) noexcept {
  return io ? io->transport()->hid_input_size() : 0;
}

K_EXPORT size_t K_io_hid_max_output_report_size(const K_io_t* io) noexcept {
  return io ? io->transport()->hid_output_size() : 0;
}

K_EXPORT int K_io_ble_meta(const K_io_t* io, K_io_ble_meta_t* out) noexcept {
  const K_io_ble_meta_t* m = io ? io->transport()->ble_meta() : nullptr;
  // A transport that returns no metadata ends here too, with the same result as a null io.
  if (!m || !out) return K_IO_INVALID;
  *out = *m;
  return K_IO_OK;
}

K_EXPORT int K_io_ble_read_value(K_io_t* io, void* buf, size_t* len,
                                 K_io_ble_value_meta_t* meta) noexcept {
  if (!io || !buf || !len || !meta) return K_IO_INVALID;
  return io->transport()->ble_read_value(buf, len, meta);
}

// Null data is allowed only with len 0, for an empty value; meta is required either way.
K_EXPORT int K_io_ble_write_value(K_io_t* io, const void* data, size_t len,
                                  const K_io_ble_value_meta_t* meta) noexcept {
  if (!io || !meta || (len > 0 && !data)) return K_IO_INVALID;
  return io->transport()->ble_write_value(data, len, meta);
}

K_EXPORT int K_io_memory_fail_write(K_io_t* io, unsigned nth) noexcept {
  return io ? io->transport()->fail_write(nth) : K_IO_INVALID;
}

}  // extern "C"
