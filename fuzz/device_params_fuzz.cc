// The device pair of a request: "h_device" and "h_devicetype" split at the first newline. A pair
// is taken with a uid that begins with its connection kind and ends with the type's name, or
// refused with a result; never both, never neither.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/devices/devices.h"
#include "core/txn/txn.h"
#include "kbase/hash_dict.h"
#include "kdevices/kd_enums.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  in = in.c_str();
  const size_t nl = in.find('\n');
  const std::string device = in.substr(0, nl);
  const std::string type = nl == std::string::npos ? "" : in.substr(nl + 1);
  K_hash_dict_t* req = K_hash_dict_create_request();
  K_hash_dict_insert(req, "h_device", device.c_str());
  K_hash_dict_insert(req, "h_devicetype", type.c_str());
  h_txn_t* txn = h_txn_create(nullptr, req, nullptr);
  K_hash_dict_destroy(req);

  KD_dev_type_t dev_type = 0;
  KD_conn_type_t conn = 0;
  char* path = nullptr;
  char* uid = nullptr;
  const bool ok = h_get_deivce_params(txn, &dev_type, &path, &conn, &uid);
  if (ok != (txn->result == 0)) std::abort();
  if (ok && uid) {
    const std::string u = uid;
    const std::string tail = std::string(":") + KD_dev_type_to_str(dev_type);
    if (!path || conn == 0 || u.size() < tail.size() ||
        u.compare(u.size() - tail.size(), tail.size(), tail) != 0)
      std::abort();
  }
  if (!ok && (path || uid)) std::abort();
  free(path);
  free(uid);
  h_txn_destroy(txn);
  return 0;
}
