#pragma once
// The inside of paysim::Server: lanes (an event loop on a thread of its own each), the
// connections they serve, the listener on lane 0, and the parts shared by all lanes.
//   listener.cc     the listening (or refusing) socket; accepted connections handed to lanes
//   connections.cc  reading requests and sending replies, delayed replies and drops
//   server.cc       start, stop and the accessors

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "answers.h"
#include "certs.h"
#include "kbase/event.h"
#include "kbase/io.h"
#include "kbase/tls.h"
#include "lane_log.h"
#include "payserver.h"
#include "request_log.h"
#include "request_reader.h"
#include "request_records.h"
#include "rules.h"
#include "standin_key.h"

namespace paysim {

struct Server::Impl {
  struct Lane;
  struct Conn;
  // A reply (or a drop) that waits for its delay, on its connection's lane.
  struct Pending {
    Conn* conn = nullptr;
    K_event_timer_t* timer = nullptr;
    std::string bytes;
    bool drop = false;
  };
  struct Conn {
    explicit Conn(size_t max_frame) : reader(max_frame) {}
    ~Conn();  // on the lane
    Lane* lane = nullptr;
    uint64_t id = 0;
    K_io_t* io = nullptr;
    RequestReader reader;
    std::string peer;
    std::set<Pending*> pendings;
  };

  // One loop on a thread of its own. Its connections, their timers and the scratch space of
  // their requests belong to its thread.
  struct Lane {
    Lane(Impl* owner, size_t lane_index)
        : impl(owner), index(lane_index), log(&owner->log, owner->opts.log_delay_ms),
          rules(&owner->rules) {}
    ~Lane();

    Impl* impl;
    size_t index;  // its share of the records
    K_event_loop_t* el = nullptr;
    std::thread thread;

    // Loop thread only.
    std::map<uint64_t, std::unique_ptr<Conn>> conns;
    LaneLog log;
    RuleBook::View rules;
    std::string out;  // the replies of one read, sent together
    Reply reply;      // the latest request's; its room is reused
    std::string id, body;  // the latest frame's
    uint8_t read_buf[16384];
  };

  Impl(const Options& o, size_t lane_count)
      : opts(o), rules(o.scenario), records(lane_count), port(o.port) {}
  ~Impl();

  Options opts;
  std::string dir;
  bool own_dir = false;
  CertFiles certs;
  std::string log_path;
  std::unique_ptr<StandinKey> standin;
  std::unique_ptr<Responder> responder;
  RequestLog log;
  RuleBook rules;
  RequestRecords records;
  std::atomic<int> port;  // written on lane 0 when the listener is made again
  K_tls_ctx_t* ctx_plain = nullptr;
  K_tls_ctx_t* ctx_client_auth = nullptr;
  std::vector<std::unique_ptr<Lane>> lanes;

  // Lane 0 only: the listener (or the refusing socket) and where the next connection goes.
  K_io_t* listener = nullptr;
  int refuse_fd = -1;
  size_t next_lane = 0;

  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> open{0};
  std::atomic<bool> stopped{false};

  Lane& lane0() { return *lanes[0]; }
  // Runs `fn` on the lane's thread and waits for it; false when the lane's loop has ended.
  static bool run_on(Lane& lane, std::function<void()> fn);

  // listener.cc, on lane 0 (set_refuse from any other thread).
  bool listen_now(std::string* err);
  bool refuse_now(std::string* err);
  void set_refuse(bool on);
  static void on_listener(K_event_loop_t*, int event, K_io_t* io, void* arg);
  void adopt(K_io_t* io);

  // connections.cc, on the connection's lane.
  void start_conn(std::unique_ptr<Conn> conn);
  void close_conn(Conn* c);
  static void on_conn(K_event_loop_t*, int event, K_io_t* io, void* arg);
  void on_read(Conn* c);
  bool on_request(Conn* c);
  void flush(Conn* c);
  void drop_now(Conn* c);
  bool send_reply(Conn* c, const std::string& id, const Reply& reply);
  static void on_pending(K_event_loop_t*, int, K_io_t*, void* arg);
  void shutdown_lane(Lane& lane);
};

}  // namespace paysim
