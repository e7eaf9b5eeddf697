/*
 * Carries framed messages both ways between the layer below and the driver above. A write is
 * queued as HID reports or as one BLE message and pushed down by write_pending, at once and again
 * from process_cb on later events. On a read event process_cb drains the layer below into the
 * Layer's buffers, split_frames moves whole frames into `frames`, and read_cb serves the caller
 * from there. The Layer object holds the connection's state; add_io_layer makes it and destroy_cb
 * frees it. Report sizes must be known before HID input is cut, and the BLE subscription is
 * requested before the first read.
 */
#include "drivers/idtech_neo/io_layer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "drivers/idtech_neo/frame.h"

namespace kd::neo {
namespace {

constexpr size_t kReadChunk = 256;
constexpr const char* kLayerName = "NEO";

struct Layer {
  KD_conn_type_t conn = 0;
  char error[256] = "";
  bool failed = false;
  size_t s_out = 0;
  size_t s_in = 0;
  HidAssembler assembler;
  std::vector<uint8_t> raw;                   // HID input reports not yet handled
  std::vector<uint8_t> assembly;              // message bytes not yet split into frames
  std::vector<uint8_t> frames;                // whole frames, handed out by read
  std::vector<std::vector<uint8_t>> packets;  // HID output reports still to write
  std::vector<uint8_t> message;               // BLE: the rest of the message being written
  bool metas_made = false;
  K_io_ble_value_meta_t write_meta{};
  K_io_ble_value_meta_t notify_meta{};
  // Place in the I/O stack, refreshed on each event; index - 1 addresses the layer below.
  int index = -1;

  bool hid() const { return conn == KD_CONN_HID; }
};

void set_meta(K_io_ble_value_meta_t* m, const char* characteristic, int write_type) {
  std::snprintf(m->service, sizeof m->service, "%s", kBleService);
  std::snprintf(m->characteristic, sizeof m->characteristic, "%s", characteristic);
  m->write_type = write_type;
  m->read_type = K_IO_BLE_READ_NOTIFY;
}

// `what` is used as the format and must take exactly two strings: the connection type, then the
// lower layer's message.
void fail(Layer* l, K_io_t* io, const char* what) {
  char below[200] = "";
  K_io_layer_errormsg(io, l->index - 1, below, sizeof below);
  std::snprintf(l->error, sizeof l->error, what, KD_conn_to_string(l->conn), below);
  l->failed = true;
}

// Writes what is pending: K_IO_OK when all is out, K_IO_WOULDBLOCK, or an error.
int write_pending(K_io_t* io, Layer* l) {
  if (l->hid()) {
    while (!l->packets.empty()) {
      std::vector<uint8_t>& p = l->packets.front();
      size_t n = p.size();
      const int r = K_io_layer_write(io, l->index - 1, p.data(), &n);
      if (r == K_IO_WOULDBLOCK) return r;
      if (r != K_IO_OK) {
        fail(l, io, "Error writing packet to %s layer: %s");
        return r;
      }
      // A partial write keeps the unsent tail at the front of the queue, so the next call resumes
      // in mid-report and no byte goes out twice.
      if (n < p.size()) {
        p.erase(p.begin(), p.begin() + static_cast<long>(n));
        return K_IO_WOULDBLOCK;
      }
      l->packets.erase(l->packets.begin());
    }
    return K_IO_OK;
  }
  if (l->message.empty()) return K_IO_OK;
  const int r = K_io_ble_write_value(io, l->message.data(), l->message.size(), &l->write_meta);
  if (r != K_IO_OK) {
    fail(l, io, "Error writing message to %s layer: %s");
    return r;
  }
  l->message.clear();
  return K_IO_OK;
}

// Input is gathered first and cut into reports of s_in bytes afterwards, so a read need not end on
// a report boundary; a partial report waits in `raw`. s_in must not be 0, or the cutting loop
// would never advance; learn_sizes sees to that before the read.
bool read_hid(K_io_t* io, Layer* l) {
  for (;;) {
    uint8_t chunk[kReadChunk];
    size_t n = sizeof chunk;
    const int r = K_io_layer_read(io, l->index - 1, chunk, &n);
    if (r == K_IO_WOULDBLOCK || r == K_IO_CLOSED) break;
    if (r != K_IO_OK) {
      fail(l, io, "Error reading packet from %s layer: %s");
      return false;
    }
    if (n == 0) break;
    l->raw.insert(l->raw.end(), chunk, chunk + n);
  }
  size_t at = 0;
  while (l->raw.size() - at >= l->s_in) {
    const std::span<const uint8_t> report(l->raw.data() + at, l->s_in);
    at += l->s_in;
    if (l->assembler.add(report, &l->assembly)) split_frames(&l->assembly, &l->frames);
  }
  l->raw.erase(l->raw.begin(), l->raw.begin() + static_cast<long>(at));
  return true;
}

// Values carry no type byte, so they are joined as they come, and the frame prefix and length mark
// where frames begin and end. After a read error, frames that arrived before it are still split
// off.
bool read_ble(K_io_t* io, Layer* l) {
  bool ok = true;
  for (;;) {
    uint8_t value[kReadChunk];
    size_t n = sizeof value;
    K_io_ble_value_meta_t meta{};
    const int r = K_io_ble_read_value(io, value, &n, &meta);
    if (r == K_IO_WOULDBLOCK || r == K_IO_CLOSED) break;
    if (r != K_IO_OK) {
      fail(l, io, "Error reading message from %s layer: %s");
      ok = false;
      break;
    }
    l->assembly.insert(l->assembly.end(), value, value + n);
  }
  split_frames(&l->assembly, &l->frames);
  return ok;
}

bool init_cb(K_io_t*, int, void*) { return true; }

int read_cb(K_io_t*, int, void* handle, void* buf, size_t* len) {
  auto* l = static_cast<Layer*>(handle);
  if (l == nullptr || buf == nullptr || len == nullptr || *len == 0) return K_IO_INVALID;
  if (l->frames.empty()) {
    *len = 0;
    return K_IO_WOULDBLOCK;
  }
  // The caller may take a frame in pieces: what does not fit in its buffer stays in front for the
  // next call.
  const size_t n = std::min(*len, l->frames.size());
  std::memcpy(buf, l->frames.data(), n);
  l->frames.erase(l->frames.begin(), l->frames.begin() + static_cast<long>(n));
  *len = n;
  return K_IO_OK;
}

int write_cb(K_io_t* io, int, void* handle, const void* data, size_t* len) {
  auto* l = static_cast<Layer*>(handle);
  if (l == nullptr || data == nullptr || len == nullptr || *len == 0) return K_IO_INVALID;
  // One message at a time: until the queue is empty, new data are refused and the caller must
  // offer them again.
  if (!l->packets.empty() || !l->message.empty()) return K_IO_WOULDBLOCK;
  const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(data), *len);
  if (l->hid()) {
    if (l->s_out == 0) l->s_out = kDefaultReportSize;
    l->packets = hid_reports(bytes, l->s_out);
  } else {
    l->message.assign(bytes.begin(), bytes.end());
  }
  const int r = write_pending(io, l);
  // Blocked data are already queued and process_cb will send them, so the caller is told they were
  // accepted; passing on WOULDBLOCK would invite it to send them twice.
  return r == K_IO_WOULDBLOCK ? K_IO_OK : r;
}

void learn_sizes(K_io_t* io, Layer* l) {
  // A non-zero s_in marks the sizes as learned, so the queries run once; an s_out that write_cb
  // set earlier is replaced.
  if (!l->hid() || l->s_in != 0) return;
  l->s_in = K_io_hid_max_input_report_size(io);
  l->s_out = K_io_hid_max_output_report_size(io);
  if (l->s_in == 0) l->s_in = kDefaultReportSize;
  if (l->s_out == 0) l->s_out = kDefaultReportSize;
}

bool process_cb(K_io_t* io, int index, void* handle, int event) {
  auto* l = static_cast<Layer*>(handle);
  l->index = index;
  if (event == K_EVENT_CONNECTED || event == K_EVENT_READ) learn_sizes(io, l);
  if (l->conn == KD_CONN_BLE && !l->metas_made) {
    l->metas_made = true;
    set_meta(&l->write_meta, kBleWrite, K_IO_BLE_WRITE_NO_RESPONSE);
    set_meta(&l->notify_meta, kBleNotify, K_IO_BLE_WRITE_SUBSCRIBE);
    if (K_io_ble_write_value(io, nullptr, 0, &l->notify_meta) != K_IO_OK) {
      fail(l, io, "Error writing message to %s layer: %s");
      K_io_layer_soft_event(io, index, K_EVENT_ERROR);
      return true;
    }
  }
  // Writes that waited go out on the next event.
  if (write_pending(io, l) != K_IO_OK && l->failed) {
    K_io_layer_soft_event(io, index, K_EVENT_ERROR);
    return true;
  }
  if (event != K_EVENT_READ) return false;
  const size_t before = l->frames.size();
  const bool ok = l->hid() ? read_hid(io, l) : read_ble(io, l);
  if (!ok) {
    K_io_layer_soft_event(io, index, K_EVENT_ERROR);
    return true;
  }
  // Reading only adds to `frames`, so an unchanged size means that this event completed no frame;
  // the result is true then.
  return l->frames.size() == before;
}

const char* errormsg_cb(K_io_t*, int, void* handle) {
  auto* l = static_cast<Layer*>(handle);
  return l->failed && l->error[0] != '\0' ? l->error : nullptr;
}

void unregister_cb(K_io_t*, int, void*) {}

void destroy_cb(K_io_t*, int, void* handle) { delete static_cast<Layer*>(handle); }

}  // namespace

bool HidAssembler::add(std::span<const uint8_t> report, std::vector<uint8_t>* assembly) {
  if (report.empty()) return false;
  const uint8_t t = report[0];
  const std::span<const uint8_t> data = report.subspan(1);
  const bool in_message = last_ == static_cast<uint8_t>(ReportType::kFirst) ||
                          last_ == static_cast<uint8_t>(ReportType::kMiddle);
  last_ = t;
  switch (static_cast<ReportType>(t)) {
    case ReportType::kSingle:
    case ReportType::kFirst:
      // A new start while a message is still open means its end never came, so the fragment is
      // dropped rather than joined to the new bytes.
      if (in_message) assembly->clear();
      break;
    case ReportType::kMiddle:
    case ReportType::kLast:
      if (!in_message) return false;
      break;
    default:
      break;
  }
  // The zero fill of a last report is appended too; split_frames discards it when it looks for the
  // next prefix.
  assembly->insert(assembly->end(), data.begin(), data.end());
  return t == static_cast<uint8_t>(ReportType::kSingle) ||
         t == static_cast<uint8_t>(ReportType::kLast);
}

size_t split_frames(std::vector<uint8_t>* a, std::vector<uint8_t>* frames) {
  size_t count = 0;
  for (;;) {
    const auto start = std::search(a->begin(), a->end(), std::begin(kPrefix), std::end(kPrefix));
    if (start == a->end()) {
      // Bytes that start no frame go, but for the tail in which a name may begin.
      if (a->size() >= sizeof kPrefix) a->erase(a->begin(), a->end() - (sizeof kPrefix - 1));
      break;
    }
    a->erase(a->begin(), start);
    if (a->size() < kHeaderSize) break;
    const size_t n = static_cast<size_t>((*a)[12]) << 8 | (*a)[13];
    if (n > kMaxFrameData) {
      // Only the prefix is removed, so a real frame that starts inside the supposed data is still
      // found.
      a->erase(a->begin(), a->begin() + sizeof kPrefix);
      continue;
    }
    const size_t total = n + kHeaderSize + kCrcSize;
    if (a->size() < total) break;
    frames->insert(frames->end(), a->begin(), a->begin() + static_cast<long>(total));
    a->erase(a->begin(), a->begin() + static_cast<long>(total));
    ++count;
  }
  return count;
}

std::vector<std::vector<uint8_t>> hid_reports(std::span<const uint8_t> message, size_t size) {
  std::vector<std::vector<uint8_t>> out;
  if (size < 2) return out;
  size_t at = 0;
  bool first = true;
  while (at < message.size()) {
    const size_t left = message.size() - at;
    ReportType t;
    // One byte of each report is the type, so left < size means that the rest fits. With size 64,
    // a message of 63 bytes makes one single report, while 64 bytes make a first with 63 and a
    // last with 1.
    if (left < size) {
      t = first ? ReportType::kSingle : ReportType::kLast;
    } else {
      t = first ? ReportType::kFirst : ReportType::kMiddle;
    }
    std::vector<uint8_t> r(size, 0);
    r[0] = static_cast<uint8_t>(t);
    const size_t n = std::min(left, size - 1);
    std::memcpy(r.data() + 1, message.data() + at, n);
    at += n;
    first = false;
    out.push_back(std::move(r));
  }
  return out;
}

bool add_io_layer(K_io_t* io, KD_conn_type_t conn_type) noexcept {
  if (io == nullptr) return false;
  auto* l = new (std::nothrow) Layer;
  if (l == nullptr) return false;
  l->conn = conn_type;
  K_io_layer_cbs_t cbs{};
  cbs.init = init_cb;
  cbs.read = read_cb;
  cbs.write = write_cb;
  cbs.processevent = process_cb;
  cbs.unregister = unregister_cb;
  cbs.destroy = destroy_cb;
  cbs.errormsg = errormsg_cb;
  // Once added, the layer is freed through destroy_cb; when the add is refused, it is freed here.
  l->index = K_io_layer_add(io, kLayerName, l, &cbs);
  if (l->index < 0) {
    delete l;
    return false;
  }
  return true;
}

}  // namespace kd::neo
