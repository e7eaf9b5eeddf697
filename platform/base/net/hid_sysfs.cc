/*
 * Finds hidraw devices through sysfs and works out how large their reports can get. enumerate()
 * lists the class directory, sorts the entries by number, reads each one's uevent through
 * parse_uevent() and applies the filter before it goes on to the report descriptor. report_sizes()
 * walks that descriptor item by item and keeps a bit count per report ID. An entry without a
 * usable HID id is left out.
 */
#include "net/hid_sysfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

namespace k::net::hid {
namespace {

constexpr uint64_t kMaxReportBits = uint64_t{16384} * 8;  // hidraw's largest report
constexpr size_t kMaxPush = 32;

struct Globals {
  uint32_t size = 0;
  uint32_t count = 0;
  uint32_t id = 0;
};

// The limit is checked after each chunk, so a file that never ends stops the loop soon after max.
// A file of exactly max bytes passes; a longer one gives false, with the part read so far still in
// out.
bool read_small_file(const std::string& path, size_t max, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > max) break;
  }
  ::close(fd);
  return out->size() <= max;
}

unsigned number_of(const std::string& name) {
  return static_cast<unsigned>(std::strtoul(name.c_str() + 6, nullptr, 10));
}

}  // namespace

// out is zeroed at once and filled only after the whole descriptor has parsed, so an error leaves
// both sizes 0.
Status report_sizes(const uint8_t* d, size_t n, ReportSizes* out) {
  *out = ReportSizes{};
  Globals g;
  std::vector<Globals> stack;
  std::map<uint32_t, uint64_t> in_bits, out_bits;
  bool numbered = false;
  size_t i = 0;
  while (i < n) {
    uint8_t b = d[i];
    if (b == 0xFE) {  // a long item: skipped
      // The second byte is the data length and the header is 3 bytes: a length of 5 moves i on by
      // 8.
      if (n - i < 3) return Status::Error("HID descriptor: truncated long item");
      size_t len = d[i + 1];
      if (n - i - 3 < len) return Status::Error("HID descriptor: truncated long item");
      i += 3 + len;
      continue;
    }
    // The prefix packs size, type and tag: 0x75 0x08 is size 1, type 1, tag 7 and sets g.size to
    // 8. With 0x95 0x40 setting g.count to 64, an input item then adds 512 bits, or 64 bytes.
    size_t sz = b & 0x3;
    if (sz == 3) sz = 4;
    unsigned type = (b >> 2) & 0x3, tag = b >> 4;
    if (n - i - 1 < sz) return Status::Error("HID descriptor: truncated item");
    uint32_t v = 0;
    for (size_t k = 0; k < sz; ++k) v |= static_cast<uint32_t>(d[i + 1 + k]) << (8 * k);
    i += 1 + sz;
    if (type == 3) return Status::Error("HID descriptor: reserved item type");
    if (type == 1) {
      switch (tag) {
        case 7:
          g.size = v;
          break;
        case 8:
          if (v == 0 || v > 255) return Status::Error("HID descriptor: bad report ID");
          g.id = v;
          numbered = true;
          break;
        case 9:
          g.count = v;
          break;
        // Push and pop cover size, count and report ID together; the depth limit bounds the memory
        // a descriptor can claim.
        case 10:
          if (stack.size() >= kMaxPush) return Status::Error("HID descriptor: pushes too deep");
          stack.push_back(g);
          break;
        case 11:
          if (stack.empty()) return Status::Error("HID descriptor: pop without push");
          g = stack.back();
          stack.pop_back();
          break;
        default:
          break;
      }
    } else if (type == 0 && (tag == 8 || tag == 9)) {  // input, output
      // One report may be built from several items, so bits add up under its ID, which is 0 until
      // one is set. The product is taken in 64 bits, since two 32-bit values can overflow 32.
      uint64_t& bits = (tag == 8 ? in_bits : out_bits)[g.id];
      uint64_t add = uint64_t{g.size} * g.count;
      if (add > kMaxReportBits || bits + add > kMaxReportBits) {
        return Status::Error("HID descriptor: report too large");
      }
      bits += add;
    }
  }
  // One report ID anywhere puts an ID byte in front of every report. Bits round up: 12 bits take 2
  // bytes, 3 with the ID.
  size_t id_byte = numbered ? 1 : 0;
  for (const auto& [id, bits] : in_bits) {
    if (bits) out->input = std::max(out->input, static_cast<size_t>((bits + 7) / 8) + id_byte);
  }
  for (const auto& [id, bits] : out_bits) {
    if (bits) out->output = std::max(out->output, static_cast<size_t>((bits + 7) / 8) + id_byte);
  }
  return Status::OK();
}

bool parse_uevent(std::string_view text, DeviceInfo* out) {
  bool have_id = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    // 0003:00001234:0000ABCD gives vendor 0x1234 and product 0xABCD. A malformed value is skipped
    // without touching out, so have_id stays as it was.
    if (key == "HID_ID") {
      // bus:vendor:product, each in hexadecimal
      std::string v(value);
      char* end = nullptr;
      std::strtoul(v.c_str(), &end, 16);
      if (*end != ':') continue;
      unsigned long vendor = std::strtoul(end + 1, &end, 16);
      if (*end != ':') continue;
      unsigned long product = std::strtoul(end + 1, &end, 16);
      if (*end != '\0' || vendor > 0xFFFF || product > 0xFFFF) continue;
      out->vendor = static_cast<uint16_t>(vendor);
      out->product = static_cast<uint16_t>(product);
      have_id = true;
    } else if (key == "HID_NAME") {
      out->name = value;
    } else if (key == "HID_UNIQ") {
      out->serial = value;
    }
  }
  return have_id;
}

std::vector<DeviceInfo> enumerate(const std::string& class_dir, const std::string& dev_dir,
                                  const Filter& f) {
  std::vector<std::string> names;
  if (DIR* d = opendir(class_dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.size() > 6 && name.compare(0, 6, "hidraw") == 0) names.push_back(name);
    }
    closedir(d);
  }
  // By number, hidraw2 comes before hidraw10; by text it would come after.
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return number_of(a) < number_of(b); });
  std::vector<DeviceInfo> found;
  for (const std::string& name : names) {
    std::string dir = class_dir + "/" + name + "/device/";
    std::string uevent, desc;
    DeviceInfo info;
    if (!read_small_file(dir + "uevent", 16384, &uevent) || !parse_uevent(uevent, &info)) continue;
    if (f.vendor && info.vendor != f.vendor) continue;
    if (!f.products.empty() &&
        std::find(f.products.begin(), f.products.end(), info.product) == f.products.end()) {
      continue;
    }
    if (!f.serial.empty() && info.serial != f.serial) continue;
    if (read_small_file(dir + "report_descriptor", 65536, &desc)) {
      // A descriptor that cannot be read leaves the sizes unknown (0) rather than hiding the
      // device.
      if (!report_sizes(reinterpret_cast<const uint8_t*>(desc.data()), desc.size(), &info.sizes)
               .ok()) {
        info.sizes = ReportSizes{};
      }
    }
    info.path = dev_dir + "/" + name;
    found.push_back(std::move(info));
  }
  return found;
}

}  // namespace k::net::hid
