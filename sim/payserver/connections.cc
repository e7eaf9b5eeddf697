// Serving one connection on its lane: requests read from its bytes, answered from the scenario,
// replies sent (at once, after their delay, or a drop in their place), lines noted for the log.

#include <openssl/crypto.h>
#include <unistd.h>

#include "reply_frame.h"
#include "request_pairs.h"
#include "scenario.h"
#include "server_impl.h"

namespace paysim {

Server::Impl::Conn::~Conn() {
  // On the lane: no timer callback begins after its remove.
  for (Pending* p : pendings) {
    K_event_timer_remove(p->timer);
    delete p;
  }
  K_io_destroy(io);
}

void Server::Impl::start_conn(std::unique_ptr<Conn> conn) {
  Lane& lane = *conn->lane;
  if (K_io_add_to_loop(conn->io, lane.el, &Impl::on_conn, conn.get()) != K_IO_OK) {
    --open;
    log.connection(conn->id, conn->peer, "refused: the server is stopping");
    return;
  }
  uint64_t id = conn->id;
  lane.conns[id] = std::move(conn);
}

void Server::Impl::close_conn(Conn* c) {
  if (c->lane->conns.erase(c->id)) --open;
}

void Server::Impl::on_conn(K_event_loop_t*, int event, K_io_t* io, void* arg) {
  auto* c = static_cast<Conn*>(arg);
  Impl* self = c->lane->impl;
  switch (event) {
    case K_EVENT_CONNECTED:
      c->lane->log.write();  // the lane's lines stay in the order of what happened
      self->log.connection(
          c->id, c->peer,
          std::string("connected ") + K_io_tls_protocol(io) + " " + K_io_tls_cipher(io));
      break;
    case K_EVENT_READ:
      self->on_read(c);
      break;
    case K_EVENT_DISCONNECTED:
    case K_EVENT_ERROR: {
      char buf[256] = "";
      K_io_errormsg(io, buf, sizeof buf);
      c->lane->log.write();
      self->log.connection(c->id, c->peer,
                           std::string(event == K_EVENT_ERROR ? "error: " : "closed: ") + buf);
      self->close_conn(c);
      break;
    }
    default:
      break;
  }
}

void Server::Impl::on_read(Conn* c) {
  Lane& lane = *c->lane;
  for (;;) {
    size_t n = sizeof lane.read_buf;
    if (K_io_read_bytes(c->io, lane.read_buf, &n) != K_IO_OK || n == 0) break;
    c->reader.feed(lane.read_buf, n);
    OPENSSL_cleanse(lane.read_buf, n);  // requests carry card data
  }
  for (;;) {
    const char* reason = nullptr;
    RequestReader::Got got = c->reader.next(&lane.id, &lane.body, &reason);
    if (got == RequestReader::Got::kNothing) break;
    if (got == RequestReader::Got::kBad) {
      lane.log.note_bad_frame(c->id, reason);
      continue;
    }
    // A drop ends the connection and its reader: nothing more is read from it.
    if (!on_request(c)) return;
  }
  flush(c);
}

// The request in lane.id and lane.body. False when it dropped the connection (`c` is gone then).
bool Server::Impl::on_request(Conn* c) {
  Lane& lane = *c->lane;
  auto req = std::make_shared<Request>();
  req->conn_id = c->id;
  req->identifier = lane.id;
  parse_request_pairs(lane.body, &req->pairs);
  decrypt_request(*standin, req.get());
  read_reader_card(opts.reader_cards, req.get());

  const Rules& rules = lane.rules.current();
  Reply& reply = lane.reply;
  if (req->pairs.empty()) {
    reply = Reply{Reply::Kind::kKv,
                  {{"code", "DENY"}, {"verbiage", "Empty request"}, {"vorex_code", "DATA_BADTRANS"}},
                  {},
                  0};
  } else {
    responder->answer(*req, rules.scenario, rules.match(req->pairs), &reply);
  }
  const std::string* a = find_pair(req->pairs, "action");
  std::string action = a ? *a : std::string();
  if (!iequals(action, "setlogging") && responder->buffering())
    responder->buffer_line(request_json(*req, reply));
  lane.log.note_request(req, reply);
  const std::string& id = req->identifier;
  records.add(lane.index, req, action);
  return send_reply(c, id, reply);
}

// The replies of this read first, then the log lines of its requests: the client does not wait
// for those.
void Server::Impl::flush(Conn* c) {
  Lane& lane = *c->lane;
  if (!lane.out.empty()) {
    K_io_write(c->io, lane.out.data(), lane.out.size());
    lane.out.clear();
  }
  lane.log.end_read();
  records.drop_old(lane.index);
}

// Sends what came before and logs it, then closes the connection.
void Server::Impl::drop_now(Conn* c) {
  flush(c);
  c->lane->log.write();
  log.connection(c->id, c->peer, "dropped by the scenario");
  close_conn(c);
}

// False when the reply was a drop done now (`c` is gone then).
bool Server::Impl::send_reply(Conn* c, const std::string& id, const Reply& reply) {
  Lane& lane = *c->lane;
  if (reply.kind == Reply::Kind::kNone) return true;
  bool drop = reply.kind == Reply::Kind::kDrop;
  K_event_timer_t* timer = nullptr;
  if (reply.delay_ms > 0) timer = K_event_timer_add(lane.el, &Impl::on_pending, nullptr);
  if (!timer) {  // no delay, or no timer for it: now
    if (drop) {
      drop_now(c);
      return false;
    }
    append_reply_frame(&lane.out, id, reply);
    return true;
  }
  // Added from the connection's callback, the timer is on the connection's lane.
  auto* p = new Pending{c, timer, {}, drop};
  if (!drop) append_reply_frame(&p->bytes, id, reply);
  c->pendings.insert(p);
  K_event_timer_set_callback(timer, &Impl::on_pending, p);
  K_event_timer_set_firecount(timer, 1);
  K_event_timer_start(timer, reply.delay_ms);
  return true;
}

void Server::Impl::on_pending(K_event_loop_t*, int, K_io_t*, void* arg) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(arg));
  Conn* c = p->conn;
  Impl* self = c->lane->impl;
  c->pendings.erase(p.get());
  K_event_timer_remove(p->timer);
  if (p->drop) {
    self->drop_now(c);
    return;
  }
  K_io_write(c->io, p->bytes.data(), p->bytes.size());
}

void Server::Impl::shutdown_lane(Lane& lane) {
  open -= lane.conns.size();
  lane.conns.clear();
  if (&lane == &lane0()) {
    K_io_destroy(listener);
    listener = nullptr;
    if (refuse_fd >= 0) close(refuse_fd);
    refuse_fd = -1;
  }
  K_event_loop_finish(lane.el);
}

}  // namespace paysim
