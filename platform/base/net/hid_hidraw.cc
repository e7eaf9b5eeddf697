// USB HID devices through hidraw.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "kbase/io.h"
#include "net/hid_sysfs.h"
#include "net/io_api.h"
#include "net/stream.h"

namespace k::net {
namespace {

constexpr const char* kClassDir = "/sys/class/hidraw";
constexpr const char* kDevDir = "/dev";

// Opens for both directions, as one fd carries input and output reports. Non-blocking, so a read
// with no report waiting returns at once instead of stalling the thread. On failure the result is
// negative and err is set.
int open_node(const std::string& path, std::string* err) {
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) *err = "HID device '" + path + "': " + std::strerror(errno);
  return fd;
}

// Holds an fd opened in advance until the first start(), which hands it to the watch. From then on
// fd_ is -1, and a later start() opens the node by its path.
class HidTransport : public StreamTransport {
 public:
  HidTransport(hid::DeviceInfo info, int fd)
      : StreamTransport("HID", true), info_(std::move(info)), fd_(fd) {
    set_peer(info_.path, K_IO_NET_NONE, 0, 0);
  }
  ~HidTransport() override {
    // Only an fd that start() has not taken is closed here, such as when the connection is dropped
    // before it starts.
    if (fd_ >= 0) ::close(fd_);
  }

  void start() override {
    set_state(K_IO_STATE_CONNECTING);
    int fd = fd_;
    fd_ = -1;
    if (fd < 0) {
      std::string err;
      fd = open_node(info_.path, &err);
      if (fd < 0) {
        fail(err);
        return;
      }
    }
    if (watch(fd, k::ev::kRead)) go_up();
  }

  bool can_reconnect() const override { return true; }
  void reconnect() override {
    // The old watch goes first, then the bytes left from it, so that the new session begins with
    // empty buffers.
    stop_watch();
    reset_buffers();
    start();
  }

  size_t hid_input_size() const override { return info_.sizes.input; }
  size_t hid_output_size() const override { return info_.sizes.output; }

 protected:
  const char* what() const override { return "HID device"; }

 private:
  const hid::DeviceInfo info_;
  int fd_;
};

}  // namespace

namespace hid {

K_io_t* connection_on_fd(int fd, const DeviceInfo& info) {
  return new_conn(std::make_unique<HidTransport>(info, fd), nullptr, 0);
}

}  // namespace hid
}  // namespace k::net

struct K_io_hid_enum_s {
  std::vector<k::net::hid::DeviceInfo> items;
};

namespace {

// An empty list or serial in the filter matches anything, so null products, an n of 0 and a null
// serial all widen the search. The values are copied.
k::net::hid::Filter make_filter(uint16_t vendor, const uint16_t* products, size_t n,
                                const char* serial) {
  k::net::hid::Filter f;
  f.vendor = vendor;
  if (products) f.products.assign(products, products + n);
  if (serial) f.serial = serial;
  return f;
}

// The one bounds check behind the per-item accessors: a null enumeration or an index past the end
// gives null, which they turn into 0 or a null string.
const k::net::hid::DeviceInfo* item(const K_io_hid_enum_t* e, size_t i) {
  return e && i < e->items.size() ? &e->items[i] : nullptr;
}

}  // namespace

extern "C" {

K_EXPORT K_io_t* K_io_hid_open(uint16_t vendor, const uint16_t* products, size_t nproducts,
                               const char* serial, char* errbuf, size_t errlen) noexcept {
  using namespace k::net;
  // Without this, make_filter would take the null list as no filter and match every product.
  if (nproducts && !products) {
    k::copy_text("HID: no product list", errbuf, errlen);
    return nullptr;
  }
  std::vector<hid::DeviceInfo> found =
      hid::enumerate(kClassDir, kDevDir, make_filter(vendor, products, nproducts, serial));
  if (found.empty()) {
    char v[8];
    std::snprintf(v, sizeof v, "%04x", vendor);
    std::string text = std::string("HID: no device of vendor 0x") + v;
    if (serial && *serial) text += std::string(" with serial number '") + serial + "'";
    k::copy_text(text, errbuf, errlen);
    return nullptr;
  }
  std::string err;
  for (hid::DeviceInfo& info : found) {
    int fd = open_node(info.path, &err);
    // A node that will not open, for lack of permission for instance, is passed over for the next
    // match; err then holds the latest failure.
    if (fd < 0) continue;
    return new_conn(std::make_unique<HidTransport>(std::move(info), fd), errbuf, errlen);
  }
  k::copy_text(err, errbuf, errlen);
  return nullptr;
}

// Null means a bad argument or no memory; a search that matches nothing gives an enumeration of
// length 0, which still has to be destroyed.
K_EXPORT K_io_hid_enum_t* K_io_hid_enumerate(uint16_t vendor, const uint16_t* products,
                                             size_t nproducts, const char* serial) noexcept {
  if (nproducts && !products) return nullptr;
  auto* e = new (std::nothrow) K_io_hid_enum_t;
  if (!e) return nullptr;
  e->items = k::net::hid::enumerate(k::net::kClassDir, k::net::kDevDir,
                                    make_filter(vendor, products, nproducts, serial));
  return e;
}

K_EXPORT void K_io_hid_enum_destroy(K_io_hid_enum_t* e) noexcept { delete e; }

K_EXPORT size_t K_io_hid_enum_len(const K_io_hid_enum_t* e) noexcept {
  return e ? e->items.size() : 0;
}

K_EXPORT uint16_t K_io_hid_enum_vendor(const K_io_hid_enum_t* e, size_t i) noexcept {
  const auto* d = item(e, i);
  return d ? d->vendor : 0;
}

K_EXPORT uint16_t K_io_hid_enum_product(const K_io_hid_enum_t* e, size_t i) noexcept {
  const auto* d = item(e, i);
  return d ? d->product : 0;
}

// The text belongs to the enumeration and is valid until K_io_hid_enum_destroy.
K_EXPORT const char* K_io_hid_enum_product_name(const K_io_hid_enum_t* e, size_t i) noexcept {
  const auto* d = item(e, i);
  return d ? d->name.c_str() : nullptr;
}

K_EXPORT const char* K_io_hid_enum_serial(const K_io_hid_enum_t* e, size_t i) noexcept {
  const auto* d = item(e, i);
  return d ? d->serial.c_str() : nullptr;
}

K_EXPORT const char* K_io_hid_enum_path(const K_io_hid_enum_t* e, size_t i) noexcept {
  const auto* d = item(e, i);
  return d ? d->path.c_str() : nullptr;
}

}  // extern "C"
