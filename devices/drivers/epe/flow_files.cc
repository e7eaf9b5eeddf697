// "read file": a file of the terminal read back into the state store.

#include "drivers/epe/driver.h"
#include "drivers/epe/http.h"
#include "kbase/buf.h"
#include "kbase/store.h"
#include "kdevices/kd_log.h"

namespace kd::epe {
namespace {

constexpr int kNotFound = 404;

void free_buf(void* p) { K_buf_destroy(static_cast<K_buf_t*>(p)); }

K_state_machine_status_t state_request_file(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* path = get_str(dev, kFilePath);
  if (path == nullptr || path[0] == '\0') {
    log_error(dev, KD_RESULT_INVALIDUSE, "invalid params (missing path to file)");
    return K_STATE_MACHINE_ERROR;
  }
  return send_get(dev, "file/get", {{"path", path}}, kRequestMs, "read file");
}

K_state_machine_status_t state_receive_file(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  RawResponse r;
  const K_state_machine_status_t st = receive_raw(&r, dev, true, "read file response");
  if (st != K_STATE_MACHINE_NEXT) return st;
  const char* path = get_str(dev, kFilePath);
  if (path == nullptr) path = "";
  if (r.http_status == kNotFound) {
    KD_dev_log(dev, KD_LOGLEVEL_WARN, "%s not found on device", path);
    return K_STATE_MACHINE_NEXT;
  }
  switch (r.content_type) {
    case kBinary: {
      K_buf_t* b = K_buf_create(r.bytes.size());
      K_buf_add(b, r.bytes.data(), r.bytes.size());
      K_store_set_ptr(dev->state, kFileData, b, free_buf);
      set_uint(dev, kFileLen, r.bytes.size());
      K_store_set_int(dev->state, kFileCtype, kBinary);
      return K_STATE_MACHINE_NEXT;
    }
    case kXml: {
      if (r.xml == nullptr) {
        log_error(dev, KD_RESULT_DEVICE_ERROR, "missing file/get operation response for file %s",
                  path);
        return K_STATE_MACHINE_ERROR;
      }
      const char* code = K_xml_xpath_value(K_xml_doc_node(r.xml), "//response", 0);
      const std::string_view c = code != nullptr ? code : "";
      if (c == "2") {
        log_error(dev, KD_RESULT_GENERICFAIL, "bad params (file not found) %s", path);
      } else if (c == "1") {
        log_error(dev, KD_RESULT_GENERICFAIL, "bad params (missing file path)");
      } else {
        log_error(dev, KD_RESULT_GENERICFAIL, "generic fail getting file %s", path);
      }
      return K_STATE_MACHINE_ERROR;
    }
    default:
      log_error(dev, KD_RESULT_GENERICFAIL, "unknown content type of file %s", path);
      return K_STATE_MACHINE_ERROR;
  }
}

constexpr StateRow kReadFile[] = {
    {1, "request file", state_request_file},
    {2, "receive file", state_receive_file},
};

}  // namespace

K_state_machine_t* flow_read_file() { return build_flow("read file", kReadFile); }

}  // namespace kd::epe
