// Start, stop and the accessors of the simulated payment server.

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "server_impl.h"

namespace paysim {
namespace {

constexpr unsigned kMaxDefaultLanes = 4;

// Uses /tmp when TMPDIR is unset or empty. mkdtemp replaces the XXXXXX in place, so tmpl holds the
// real path afterwards; an empty result tells start() that no directory was made.
std::string make_temp_dir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/payserver-sim-XXXXXX";
  if (!mkdtemp(tmpl.data())) return {};
  return tmpl;
}

}  // namespace

Server::Impl::Lane::~Lane() {
  conns.clear();  // before their loop
  log.stop();
  // el is null when start() could not create this lane's loop.
  if (el) K_event_loop_destroy(el);
}

// The lanes go first, while the TLS contexts and the log their connections may use still exist.
// The directory is removed only when start() made it; own_dir may be set with dir still empty
// after a failed mkdtemp, hence both tests.
Server::Impl::~Impl() {
  lanes.clear();
  K_tls_ctx_destroy(ctx_plain);
  K_tls_ctx_destroy(ctx_client_auth);
  if (own_dir && !dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

// On the lane's own thread fn runs directly, since queueing it and then waiting would block the
// very loop that has to run it. From other threads it is queued and the caller sleeps until it has
// run, so fn may refer to the caller's locals.
bool Server::Impl::run_on(Lane& lane, std::function<void()> fn) {
  if (K_event_loop_is_loop_thread(lane.el)) {
    fn();
    return true;
  }
  struct Task {
    std::function<void()> fn;
    std::promise<void> done;
  };
  // The callback owns the task once it is queued and deletes it after set_value(); the future
  // keeps the shared state alive by itself. If queueing fails, the callback will not run and the
  // task is deleted here.
  auto* task = new Task{std::move(fn), {}};
  std::future<void> f = task->done.get_future();
  auto cb = [](K_event_loop_t*, int, K_io_t*, void* arg) {
    auto* t = static_cast<Task*>(arg);
    t->fn();
    t->done.set_value();
    delete t;
  };
  if (!K_event_task_add(lane.el, cb, task)) {
    delete task;
    return false;
  }
  f.wait();
  return true;
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

// Builds everything into an Impl in order of need: directory, certificates, key, log, TLS
// contexts, lanes, socket, threads. Each early return destroys the Impl, whose destructor releases
// what was built so far. A null err is pointed at a scratch string so the steps below can write to
// it unchecked.
std::unique_ptr<Server> Server::start(const Options& opts, std::string* err) {
  std::string scratch;
  if (!err) err = &scratch;
  if (opts.port < 0 || opts.port > 65535) {
    *err = "port " + std::to_string(opts.port) + " is outside 0-65535";
    return nullptr;
  }
  unsigned lanes = opts.lanes;
  // A quarter of the hardware threads, held between 1 and 4: 6 threads give 1, 8 give 2 and 64
  // give 4. An unknown count is reported as 0 and gives 1.
  if (lanes == 0)
    lanes = std::clamp(std::thread::hardware_concurrency() / 4, 1u, kMaxDefaultLanes);
  auto impl = std::make_unique<Impl>(opts, lanes);
  if (opts.dir.empty()) {
    impl->dir = make_temp_dir();
    impl->own_dir = true;
    if (impl->dir.empty()) {
      *err = "cannot create a temporary directory";
      return nullptr;
    }
  } else {
    impl->dir = opts.dir;
    std::error_code ec;
    std::filesystem::create_directories(impl->dir, ec);
    if (ec) {
      *err = "cannot create directory " + impl->dir + ": " + ec.message();
      return nullptr;
    }
  }
  // Naming one of the three files is enough to choose loading, and then all three are required;
  // with none named, a set is generated into the directory.
  bool loaded = !opts.cert_file.empty() || !opts.key_file.empty() || !opts.ca_file.empty();
  if (loaded) {
    if (opts.cert_file.empty() || opts.key_file.empty() || opts.ca_file.empty()) {
      *err = "certificate, key and CA files must be given together";
      return nullptr;
    }
    impl->certs.server_cert = opts.cert_file;
    impl->certs.server_key = opts.key_file;
    impl->certs.ca_cert = opts.ca_file;
  } else if (!generate_cert_files(impl->dir, &impl->certs, err)) {
    return nullptr;
  }
  if (!opts.standin_key_file.empty()) {
    impl->standin = StandinKey::load(opts.standin_key_file, err);
    if (!impl->standin) return nullptr;
  } else {
    impl->standin = StandinKey::generate(err);
    // The generated key is also saved, so a second server can load standin.key and serve the same
    // key.
    if (!impl->standin || !impl->standin->write_private(impl->dir + "/standin.key", err))
      return nullptr;
  }
  // This replaces the id derived from the public key, and unwrap() then accepts only wraps that
  // name the new id.
  if (!opts.standin_key_id.empty()) impl->standin->set_id(opts.standin_key_id);
  impl->log_path = opts.log_file.empty() ? impl->dir + "/requests.jsonl" : opts.log_file;
  if (!impl->log.open(impl->log_path, err)) return nullptr;

  char buf[256] = "";
  impl->ctx_plain = K_tls_ctx_server_create(impl->certs.server_cert.c_str(),
                                            impl->certs.server_key.c_str(), buf, sizeof buf);
  impl->ctx_client_auth = K_tls_ctx_server_create(impl->certs.server_cert.c_str(),
                                                  impl->certs.server_key.c_str(), buf, sizeof buf);
  if (!impl->ctx_plain || !impl->ctx_client_auth ||
      K_tls_ctx_set_ca_file(impl->ctx_client_auth, impl->certs.ca_cert.c_str(), buf, sizeof buf) !=
          K_TLS_OK) {
    *err = std::string("TLS server context: ") + buf;
    return nullptr;
  }
  impl->responder = std::make_unique<Responder>(impl->standin.get());

  for (unsigned i = 0; i < lanes; ++i) {
    auto lane = std::make_unique<Impl::Lane>(impl.get(), i);
    lane->el = K_event_loop_create(1);
    if (!lane->el) {
      *err = "cannot create the event loop";
      return nullptr;
    }
    lane->log.start(lane->el);
    impl->lanes.push_back(std::move(lane));
  }
  // The socket is made before a lane thread exists, so a failure here leaves no thread to join.
  bool ok = opts.scenario.refuse_connections ? impl->refuse_now(err) : impl->listen_now(err);
  if (!ok) return nullptr;
  for (size_t i = 0; i < impl->lanes.size(); ++i) {
    K_event_loop_t* el = impl->lanes[i]->el;
    // el and i are captured by value because both change or go out of scope while the thread runs.
    impl->lanes[i]->thread = std::thread([el, i] {
      std::string name = "paysim-lane-" + std::to_string(i);
      // Linux refuses thread names longer than 15 characters. The prefix takes 12, which leaves
      // room for three digits of the index.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      K_event_loop_run(el);
    });
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

// Shuts each lane down on its own thread, then joins the threads, then writes the remaining log
// lines. The exchange lets one caller through, so the destructor may follow an explicit stop().
void Server::stop() {
  Impl* d = impl_.get();
  if (d->stopped.exchange(true)) return;
  // Lane 0 first: once its listener is gone no connection is handed to the other lanes, and
  // a hand-over already on its way runs before their shutdown task.
  for (auto& lane : d->lanes) {
    Impl::Lane* l = lane.get();
    d->run_on(*l, [d, l] { d->shutdown_lane(*l); });
  }
  for (auto& lane : d->lanes)
    if (lane->thread.joinable()) lane->thread.join();
  for (auto& lane : d->lanes) lane->log.write();  // the lanes have ended: nothing is lost
}

// Each lane's log belongs to its loop thread, so the write runs there; the call returns after the
// lanes have been visited one by one.
void Server::flush_log() {
  Impl* d = impl_.get();
  if (d->stopped.load()) return;  // stop() has written every line
  for (auto& lane : d->lanes) {
    Impl::Lane* l = lane.get();
    Impl::run_on(*l, [l] { l->log.write(); });
  }
}

int Server::port() const { return impl_->port.load(); }
const std::string& Server::address() const { return impl_->opts.address; }
const std::string& Server::dir() const { return impl_->dir; }
const std::string& Server::ca_file() const { return impl_->certs.ca_cert; }
const std::string& Server::cert_file() const { return impl_->certs.server_cert; }
const std::string& Server::key_file() const { return impl_->certs.server_key; }
const std::string& Server::client_cert_file() const { return impl_->certs.client_cert; }
const std::string& Server::client_key_file() const { return impl_->certs.client_key; }
const std::string& Server::log_file() const { return impl_->log_path; }
const std::string& Server::standin_key_id() const { return impl_->standin->id(); }
const std::string& Server::standin_public_pem() const { return impl_->standin->public_pem(); }
unsigned Server::lanes() const { return static_cast<unsigned>(impl_->lanes.size()); }

// The rules are replaced first, then the listening socket is brought in line with the new
// scenario. After stop() the second step does nothing.
void Server::set_scenario(const Scenario& s) {
  impl_->rules.set(s);
  set_refuse_connections(s.refuse_connections);
}

void Server::add_rule(const Rule& r) {
  impl_->rules.change([&](Rules* rules) { rules->add(r); });
}

void Server::clear_rules() {
  impl_->rules.change([](Rules* rules) { rules->clear(); });
}

// Two things change: the flag in the rules and the socket on lane 0. After stop() there is no
// running lane to change the socket on, so the call returns early.
void Server::set_refuse_connections(bool on) {
  if (impl_->stopped.load()) return;
  impl_->rules.change([on](Rules* rules) { rules->scenario.refuse_connections = on; });
  impl_->set_refuse(on);
}

// Unlike refusing, this changes only the flag in the rules; the listening socket stays as it is.
void Server::set_require_client_cert(bool on) {
  impl_->rules.change([on](Rules* rules) { rules->scenario.require_client_cert = on; });
}

uint64_t Server::requests_seen() const { return impl_->records.total(); }
uint64_t Server::requests_seen(const std::string& action) const {
  return impl_->records.seen(action);
}
uint64_t Server::connections_accepted() const { return impl_->accepted.load(); }
uint64_t Server::connections_open() const { return impl_->open.load(); }
std::vector<Request> Server::requests() const { return impl_->records.latest(); }
bool Server::wait_requests(uint64_t n, int64_t timeout_ms) const {
  return impl_->records.wait(n, timeout_ms);
}

}  // namespace paysim
