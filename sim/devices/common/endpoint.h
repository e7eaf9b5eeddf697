#pragma once
// The simulated-device harness: the device end of a connection that a family's simulator plugs
// into. An endpoint delivers every chunk of bytes it receives to the simulator's handler and
// keeps a log of them (with the loop's time); the simulator answers with send().
//
// Endpoints live on an event loop and call back on it: over TCP (a listener on 127.0.0.1 with a
// free port), over a pseudo-terminal (the code under test opens slave_path() as a serial port)
// and over the in-memory transport (stream, HID or BLE flavour; the code under test takes the
// other end with take_device_side()). Create, use and destroy an endpoint on the thread that
// drives its loop (tests drive a virtual-clock loop with K_event_loop_run_until_idle and
// K_event_loop_advance_ms). Destroy endpoints before their loop.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kbase/event.h"
#include "kbase/io.h"
#include "kbase/status.h"

namespace devsim {

class Endpoint {
 public:
  // Called for each chunk received, on the loop.
  using Handler = std::function<void(Endpoint& ep, std::span<const uint8_t> bytes)>;
  struct Chunk {
    int64_t time_ms;  // the loop's clock when it arrived
    std::vector<uint8_t> bytes;
  };

  virtual ~Endpoint() = default;
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  void set_handler(Handler h) { handler_ = std::move(h); }
  // Sends bytes to the code under test; false when no peer is connected. Nothing goes out
  // while the endpoint is silent (the answer is then true).
  bool send(std::span<const uint8_t> bytes) { return silent_ || write(bytes); }
  bool send(const std::string& text) {
    return send(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  // A silent endpoint is a device that stopped answering: what arrives is still logged but
  // reaches no handler, and nothing is sent.
  void set_silent(bool on) { silent_ = on; }
  bool silent() const { return silent_; }
  // Drops the current peer (the code under test sees a disconnect).
  virtual void disconnect() = 0;
  virtual bool connected() const = 0;

  // What arrived so far, chunk by chunk and as one run of bytes.
  const std::vector<Chunk>& received() const { return log_; }
  std::vector<uint8_t> received_bytes() const;
  // The log as text, one line per chunk: "<time_ms> <hex bytes>".
  std::string dump() const;
  void clear_log() { log_.clear(); }
  // Also writes each chunk's log line to `out` as it arrives (a simulator run as a command);
  // NULL stops it.
  void log_to(std::FILE* out) { echo_ = out; }
  K_event_loop_t* loop() const { return el_; }

 protected:
  explicit Endpoint(K_event_loop_t* el) : el_(el) {}
  void deliver(std::span<const uint8_t> bytes);
  // The transport's write.
  virtual bool write(std::span<const uint8_t> bytes) = 0;

  K_event_loop_t* el_;

 private:
  Handler handler_;
  std::vector<Chunk> log_;
  std::FILE* echo_ = nullptr;
  bool silent_ = false;
};

// A TCP listener on 127.0.0.1 at `port`, 0 for one picked free. The latest connection accepted
// is the peer; an earlier one is dropped when a new one comes. With `tls` every connection
// speaks TLS with a self-signed certificate for "127.0.0.1" (clients must not verify it, or
// trust cert_pem()).
class TcpEndpoint : public Endpoint {
 public:
  static k::Status create(K_event_loop_t* el, std::unique_ptr<TcpEndpoint>* out,
                          bool tls = false, int port = 0);
  const std::string& cert_pem() const { return cert_pem_; }
  ~TcpEndpoint() override;
  int port() const { return port_; }
  // "127.0.0.1:<port>", the location of a device of type IP.
  std::string location() const;
  void disconnect() override;
  bool connected() const override { return peer_ != nullptr; }
  // Connections accepted so far.
  int accepted() const { return accepted_; }

 private:
  explicit TcpEndpoint(K_event_loop_t* el) : Endpoint(el) {}
  bool write(std::span<const uint8_t> bytes) override;
  static void on_listener(K_event_loop_t* el, int type, K_io_t* io, void* arg);
  static void on_peer(K_event_loop_t* el, int type, K_io_t* io, void* arg);
  K_io_t* listener_ = nullptr;
  K_io_t* peer_ = nullptr;
  K_buf_t* rx_ = nullptr;
  int port_ = 0;
  int accepted_ = 0;
  std::string cert_pem_;
};

// A TCP client to 127.0.0.1:<port>: a simulated terminal that connects in to the IP device
// server. connected() turns true once the connection is up; a dropped connection stays down.
class TcpClientEndpoint : public Endpoint {
 public:
  static k::Status create(K_event_loop_t* el, int port, std::unique_ptr<TcpClientEndpoint>* out);
  ~TcpClientEndpoint() override;
  // Called on the loop with true once the connection is up, with false once it failed or was
  // dropped (after which nothing more comes).
  void set_on_state(std::function<void(bool up)> f) { on_state_ = std::move(f); }
  void disconnect() override;
  bool connected() const override { return up_; }
  // True once the connection failed or was dropped.
  bool ended() const { return ended_; }

 private:
  explicit TcpClientEndpoint(K_event_loop_t* el) : Endpoint(el) {}
  bool write(std::span<const uint8_t> bytes) override;
  static void on_event(K_event_loop_t* el, int type, K_io_t* io, void* arg);
  void end();
  K_io_t* io_ = nullptr;
  K_buf_t* rx_ = nullptr;
  bool up_ = false;
  bool ended_ = false;
  std::function<void(bool up)> on_state_;
};

// A pseudo-terminal pair: the harness holds the master side, the code under test opens
// slave_path() as its serial port.
class PtyEndpoint : public Endpoint {
 public:
  static k::Status create(K_event_loop_t* el, std::unique_ptr<PtyEndpoint>* out);
  ~PtyEndpoint() override;
  const std::string& slave_path() const { return slave_path_; }
  // A pseudo-terminal cannot drop its peer; this does nothing.
  void disconnect() override {}
  bool connected() const override { return master_ >= 0; }

 private:
  class Watch;
  explicit PtyEndpoint(K_event_loop_t* el) : Endpoint(el) {}
  bool write(std::span<const uint8_t> bytes) override;
  void on_readable();
  int master_ = -1;
  int slave_ = -1;  // kept open so that the master never sees a hang-up between opens
  std::string slave_path_;
  Watch* watch_ = nullptr;
};

// The in-memory transport: the harness holds one end on the loop, the code under test takes the
// other. `opts` NULL is a byte stream; K_IO_MEMORY_HID and K_IO_MEMORY_BLE cut writes into
// reports and characteristic values (kbase/io.h).
class MemoryEndpoint : public Endpoint {
 public:
  static k::Status create(K_event_loop_t* el, const K_io_memory_opts_t* opts,
                          std::unique_ptr<MemoryEndpoint>* out);
  ~MemoryEndpoint() override;
  // The device side of the pair, not on a loop; the caller owns it. Once.
  K_io_t* take_device_side();
  void disconnect() override;
  bool connected() const override { return sim_ != nullptr && up_; }
  // The harness's end, for fault tests (K_io_memory_fail_write).
  K_io_t* sim_side() const { return sim_; }
  // BLE pairs: a handler set here gets each value with its meta (each is also logged); without
  // one, values reach the plain handler as bytes.
  using BleHandler =
      std::function<void(const K_io_ble_value_meta_t& meta, std::span<const uint8_t> value)>;
  void set_ble_handler(BleHandler h) { ble_handler_ = std::move(h); }
  // Sends one value with its meta (an empty one too); false when the pair is not BLE or ended.
  bool send_ble(const K_io_ble_value_meta_t& meta, std::span<const uint8_t> value);

 private:
  explicit MemoryEndpoint(K_event_loop_t* el) : Endpoint(el) {}
  bool write(std::span<const uint8_t> bytes) override;
  static void on_event(K_event_loop_t* el, int type, K_io_t* io, void* arg);
  K_io_t* sim_ = nullptr;
  K_io_t* dev_ = nullptr;
  bool up_ = false;
  BleHandler ble_handler_;
};

}  // namespace devsim
