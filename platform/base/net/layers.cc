// Layers of the application's own, and the calls that reach any layer.

#include <cstring>
#include <memory>
#include <string>

#include "kbase/io.h"
#include "net/conn.h"
#include "net/io_api.h"

namespace k::net {
namespace {

// Lets an application put a layer of its own, given as a handle and a table of callbacks, on a
// connection, and lets callers reach a layer by its index. K_io_layer_add copies the table into a
// CallbackLayer and passes that to the connection. From then on the layer's virtual calls go to
// the matching callbacks; where read, write or state has none, the base Layer answers. The other C
// functions look the layer up first and answer a null connection or an unknown index with an error
// value or an empty result.
class CallbackLayer : public Layer {
 public:
  CallbackLayer(std::string name, void* handle, const K_io_layer_cbs_t& cbs)
      : Layer(std::move(name)), handle_(handle), cbs_(cbs) {}
  ~CallbackLayer() override {
    // Only a layer whose init succeeded gets the destroy callback. If adding fails before that,
    // the handle is still the caller's to release.
    if (inited_ && cbs_.destroy) cbs_.destroy(conn(), index(), handle_);
  }

  LayerKind kind() const override { return LayerKind::kCallback; }
  void* handle() const { return handle_; }

  bool init() override {
    // A table without init counts as a success, so destroy still runs for it.
    inited_ = !cbs_.init || cbs_.init(conn(), index(), handle_);
    return inited_;
  }
  int read(void* buf, size_t* len) override {
    return cbs_.read ? cbs_.read(conn(), index(), handle_, buf, len) : Layer::read(buf, len);
  }
  int write(const void* data, size_t* len) override {
    return cbs_.write ? cbs_.write(conn(), index(), handle_, data, len) : Layer::write(data, len);
  }
  bool process_event(int event) override {
    return cbs_.processevent && cbs_.processevent(conn(), index(), handle_, event);
  }
  int state() const override {
    return cbs_.state ? cbs_.state(conn(), index(), handle_) : Layer::state();
  }
  std::string errormsg() const override {
    const char* e = cbs_.errormsg ? cbs_.errormsg(conn(), index(), handle_) : nullptr;
    // A std::string must not be built from a null pointer, so a null from the callback becomes the
    // empty text.
    return e ? e : "";
  }
  void reset() override {
    if (cbs_.reset) cbs_.reset(conn(), index(), handle_);
  }
  void unregister() override {
    if (cbs_.unregister) cbs_.unregister(conn(), index(), handle_);
  }

 private:
  void* handle_;
  K_io_layer_cbs_t cbs_;
  bool inited_ = false;
};

}  // namespace
}  // namespace k::net

using k::net::Layer;

extern "C" {

K_EXPORT int K_io_layer_add(K_io_t* io, const char* name, void* handle,
                            const K_io_layer_cbs_t* cbs) noexcept {
  if (!io || !name || !*name || !cbs || !io->owns_thread()) return -1;
  // A listener's layers serve to be instantiated for accepted connections, and CallbackLayer has
  // no instantiate of its own.
  if (io->transport()->is_listener()) return -1;
  int index = -1;
  auto l = std::make_unique<k::net::CallbackLayer>(name, handle, *cbs);
  return io->add_layer(std::move(l), &index).ok() ? index : -1;
}

K_EXPORT int K_io_layer_read(K_io_t* io, int index, void* buf, size_t* len) noexcept {
  Layer* l = io ? io->layer(index) : nullptr;
  if (!l || !buf || !len || *len == 0) return K_IO_INVALID;
  return l->read(buf, len);
}

K_EXPORT int K_io_layer_write(K_io_t* io, int index, const void* data, size_t* len) noexcept {
  Layer* l = io ? io->layer(index) : nullptr;
  // Null data is allowed when the length is zero.
  if (!l || !len || (!data && *len)) return K_IO_INVALID;
  return l->write(data, len);
}

K_EXPORT int K_io_layer_soft_event(K_io_t* io, int index, int event) noexcept {
  if (!io || !io->layer(index) || event < K_EVENT_CONNECTED || event > K_EVENT_OTHER) {
    return K_IO_INVALID;
  }
  if (!io->owns_thread()) return K_IO_INVALID;
  io->raise(index, event);
  return K_IO_OK;
}

K_EXPORT int K_io_num_layers(const K_io_t* io) noexcept { return io ? io->num_layers() : 0; }

K_EXPORT int K_io_layer_find(const K_io_t* io, const char* name) noexcept {
  if (!io || !name) return -1;
  for (int i = 0; i < io->num_layers(); ++i) {
    // With duplicate names the lowest index wins.
    if (io->layer(i)->name() == name) return i;
  }
  return -1;
}

K_EXPORT const char* K_io_layer_name(const K_io_t* io, int index) noexcept {
  Layer* l = io ? io->layer(index) : nullptr;
  return l ? l->name().c_str() : nullptr;
}

K_EXPORT void* K_io_layer_handle(const K_io_t* io, int index) noexcept {
  Layer* l = io ? io->layer(index) : nullptr;
  // The kind is checked first because the static_cast below checks nothing itself.
  if (!l || l->kind() != k::net::LayerKind::kCallback) return nullptr;
  return static_cast<k::net::CallbackLayer*>(l)->handle();
}

K_EXPORT int K_io_layer_state(const K_io_t* io, int index) noexcept {
  Layer* l = io ? io->layer(index) : nullptr;
  return l ? l->state() : -1;
}

K_EXPORT size_t K_io_layer_errormsg(const K_io_t* io, int index, char* buf, size_t len) noexcept {
  Layer* l = io ? io->layer(index) : nullptr;
  std::string e = l ? l->errormsg() : std::string();
  k::copy_text(e, buf, len);
  // This is the length of the whole text, whatever len is, so a caller can tell that its buffer
  // was too small.
  return e.size();
}

}  // extern "C"
