#pragma once
// USB HID devices as hidraw shows them: the sysfs entries that describe them and the report
// descriptors their report sizes come from. Kept apart from the transport so that it can be
// checked without devices (tests point it at a directory tree of their own).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kbase/event.h"
#include "kbase/export.h"
#include "kbase/status.h"

namespace k::net::hid {

struct ReportSizes {
  size_t input = 0;   // bytes of the largest input report, the report ID byte included
  size_t output = 0;  // the same for output reports
};

// The sizes a report descriptor declares; an error for a malformed descriptor.
K_EXPORT Status report_sizes(const uint8_t* desc, size_t len, ReportSizes* out);

struct DeviceInfo {
  std::string path;    // the device node, e.g. /dev/hidraw0
  std::string name;    // the product name (HID_NAME)
  std::string serial;  // HID_UNIQ
  uint16_t vendor = 0;
  uint16_t product = 0;
  ReportSizes sizes;
};

// Fills vendor, product, name and serial from the text of a hidraw device's uevent file; false
// when it names no HID id.
K_EXPORT bool parse_uevent(std::string_view text, DeviceInfo* out);

struct Filter {
  uint16_t vendor = 0;             // 0: any
  std::vector<uint16_t> products;  // empty: any
  std::string serial;              // empty: any
};

// The hidraw devices under `class_dir` (normally /sys/class/hidraw) that pass `f`, in the order
// of their numbers, with device nodes in `dev_dir` (normally /dev).
K_EXPORT std::vector<DeviceInfo> enumerate(const std::string& class_dir, const std::string& dev_dir,
                                           const Filter& f);

// A HID connection over `fd` (taken over): one read of the fd is one input report, one write
// one output report. For tests of the transport over a socket pair.
K_EXPORT K_io_t* connection_on_fd(int fd, const DeviceInfo& info);

}  // namespace k::net::hid
