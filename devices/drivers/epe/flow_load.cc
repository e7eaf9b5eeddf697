// "load": the EMV configuration of the device's load record written into the terminal's CA
// key, configuration and card range files, then the welcome image set when the terminal still
// shows its stock one.

#include <cstdlib>
#include <ctime>
#include <span>
#include <string>

#include "assets/assets.h"
#include "core/dev/device.h"
#include "drivers/epe/driver.h"
#include "drivers/epe/emv_files.h"
#include "drivers/epe/http.h"
#include "kbase/buf.h"
#include "kbase/checksum.h"
#include "kbase/store.h"
#include "kdevices/kd_log.h"

namespace kd::epe {
namespace {

using Status = K_state_machine_status_t;

constexpr const char* kCapkPath = "pinpad/files/EMV_CAPK.XML";
constexpr const char* kConfPath = "pinpad/files/EMV_CONF.XML";
constexpr const char* kRangesPath = "pinpad/files/CardRanges.xml";
constexpr uint32_t kStockImageCrc = 0xE316B604u;
constexpr const char* kWelcomeAsset = "logos/logo_320x240.png";

// Common end of the three file uploads of this flow. Only an answer with response "0" lets the
// flow go on; a reply without a code counts as a failure. A status other than NEXT is passed
// through unchanged.
Status put_response(KD_dev_t* dev, const char* descr, const char* failure) {
  ParsedResponse r;
  const Status st = receive(&r, dev, true, descr);
  if (st != K_STATE_MACHINE_NEXT) return st;
  const char* code = r.get("response");
  if (code == nullptr || std::string_view(code) != "0") {
    log_error(dev, KD_RESULT_DEVICE_ERROR, "%s", failure);
    return K_STATE_MACHINE_ERROR;
  }
  return st;
}

Status state_capk(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const std::time_t now = std::time(nullptr);
  std::tm today{};
  // The key file is built with the current local date. localtime_r fills the caller's own
  // structure, so another thread's conversion cannot overwrite it.
  localtime_r(&now, &today);
  return send_file_put(dev, kCapkPath, capk_xml(dev->load, today), kRequestMs, "load EMV capk");
}

Status state_capk_response(void* arg, uint64_t*) {
  return put_response(dev_of(arg), "load EMV capk response", "failed to update EMV capk file");
}

Status state_conf(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // Works on the configuration that the "read file" step before it left in the state store.
  // read_emv_conf has already logged the reason when it gives null, so nothing is logged again
  // here.
  K_xml_doc_t* doc = read_emv_conf(dev);
  if (doc == nullptr) return K_STATE_MACHINE_ERROR;
  std::string loadid;
  KD_result_t code = KD_RESULT_SUCCESS;
  std::string error;
  if (!edit_conf(dev, doc, &loadid, &code, &error)) {
    // This function owns the document, so it is released on the error path too.
    K_xml_doc_destroy(doc);
    log_error(dev, code, "%s", error.c_str());
    return K_STATE_MACHINE_ERROR;
  }
  const char* cached = dev->info != nullptr ? K_hash_dict_get(dev->info, "loadid") : nullptr;
  // The information is touched only when the load id differs from the cached one or none is
  // cached. The dictionary may not exist yet and is then created first.
  if (cached == nullptr || loadid != cached) {
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "Caching new loadid: %s", loadid.c_str());
    if (dev->info == nullptr) dev->info = K_hash_dict_create(8, 0);
    K_hash_dict_insert(dev->info, "loadid", loadid.c_str());
  }
  size_t len = 0;
  char* text = K_xml_write(K_xml_doc_node(doc), K_XML_WRITE_DECLARATION | K_XML_WRITE_INDENT, &len);
  K_xml_doc_destroy(doc);
  // The text is copied with its explicit length and then freed. It is separate from the document,
  // which can be destroyed before the copy is made.
  std::string body = text != nullptr ? std::string(text, len) : std::string();
  std::free(text);
  body += "\n";
  return send_file_put(dev, kConfPath, body, kRequestMs, "load EMV config");
}

Status state_conf_response(void* arg, uint64_t*) {
  return put_response(dev_of(arg), "load EMV config response", "failed to update EMV config file");
}

Status state_ranges(void* arg, uint64_t*) {
  return send_file_put(dev_of(arg), kRangesPath, card_ranges_xml(), kRequestMs, "load card ranges");
}

Status state_ranges_response(void* arg, uint64_t*) {
  return put_response(dev_of(arg), "load card ranges response",
                      "failed to update card ranges file");
}

// Reading and writing the welcome image both take the path from here, so the file that was checked
// is the one that gets replaced. Without a driver record the older layout and an unknown model are
// assumed.
std::string welcome_path(KD_dev_t* dev) {
  const KD_epe_data_t* d = data(dev);
  return files_dir(d != nullptr && d->new_layout, d != nullptr ? d->model : Model::kUnknown) +
         "Welcome.png";
}

bool pre_get_image(void* arg, K_state_machine_status_t*, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // The read leaves the state store unchanged when the terminal has no such file. Without these
  // removals, the configuration read earlier in the load would then be checked as if it were the
  // image.
  remove(dev, kFileData);
  remove(dev, kFileLen);
  remove(dev, kFileCtype);
  set_str(dev, kFilePath, welcome_path(dev).c_str());
  return true;
}

Status image_fail(KD_dev_t* dev, const char* text) {
  log_error(dev, KD_RESULT_GENERICFAIL, "%s", text);
  return K_STATE_MACHINE_ERROR;
}

// Decides whether the image is replaced. DONE ends the "load image" flow here and keeps a custom
// image, while NEXT leads to the upload of the default one. An image that is missing, empty or not
// binary is an error and not a reason to upload.
Status state_check_image(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  void* p = nullptr;
  if (!K_store_get_ptr(dev->state, kFileData, &p) || p == nullptr) {
    return image_fail(dev, "failed to retrieve background image");
  }
  const auto* buf = static_cast<K_buf_t*>(p);
  // Both the recorded length and the buffer's own are checked, since the checksum below runs over
  // the buffer's length.
  if (get_uint(dev, kFileLen) == 0 || K_buf_len(buf) == 0) {
    return image_fail(dev, "failed to retrieve background image size");
  }
  int64_t ctype = 0;
  K_store_get_int(dev->state, kFileCtype, &ctype);
  if (ctype != kBinary) {
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "expected binary filetype, got %s",
               content_type_to_string(static_cast<int>(ctype)));
    return image_fail(dev, "invalid background image format");
  }
  // The image is recognised by its checksum alone, so a terminal with any other contents counts as
  // customised.
  const uint32_t crc = K_crc32(K_buf_data(buf), K_buf_len(buf));
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "=== checksum = %u", crc);
  if (crc != kStockImageCrc) {
    KD_dev_log(dev, KD_LOGLEVEL_DETAIL, "Custom background image in use");
    return K_STATE_MACHINE_DONE;
  }
  KD_dev_log(dev, KD_LOGLEVEL_DETAIL,
             "Stock background image on device. Loading default background.");
  return K_STATE_MACHINE_NEXT;
}

void free_image(void* p) { K_buf_destroy(static_cast<K_buf_t*>(p)); }

bool pre_load_image(void* arg, K_state_machine_status_t*, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const std::span<const uint8_t> png = kd::assets::find(kWelcomeAsset);
  K_buf_t* copy = K_buf_create(png.size());
  // The asset is copied into a buffer because the state store releases what it holds, and the
  // embedded bytes cannot be released.
  K_buf_add(copy, png.data(), png.size());
  set_str(dev, kFilePath, welcome_path(dev).c_str());
  K_store_set_ptr(dev->state, kFileData, copy, free_image);
  set_uint(dev, kFileLen, png.size());
  return true;
}

// Reads the image, judges it and uploads the default if needed. Once the new image has been set, a
// later load finds a different checksum and stops at step 2, so the upload is not repeated each
// time.
K_state_machine_t* flow_load_image() {
  return kd::build(
      "load image", 0,
      {
          {.id = 1, .descr = "get background image", .sub = flow_read_file, .pre = pre_get_image},
          {2, "check background image", state_check_image},
          {.id = 3,
           .descr = "load background image",
           .sub = flow_upload_file,
           .pre = pre_load_image},
      });
}

}  // namespace

// Each file is sent in one state and its answer checked in the next, so a refusal stops the load
// before the following file. Step 4 must come directly before step 5, which edits the
// configuration just read instead of writing a new one. The image comes last because its upload
// can end in a restart.
K_state_machine_t* flow_load() {
  return kd::build(
      "load", 0,
      {
          {.id = 1, .descr = "clear out any leftover package files", .sub = flow_upload_clear},
          {2, "load EMV capks", state_capk},
          {3, "load EMV capks response", state_capk_response},
          {.id = 4, .descr = "read file", .sub = flow_read_file, .pre = pre_emv_conf},
          {5, "load EMV config", state_conf},
          {6, "load EMV config response", state_conf_response},
          {7, "load card ranges", state_ranges},
          {8, "load card ranges response", state_ranges_response},
          {.id = 9, .descr = "load image", .sub = flow_load_image},
      });
}

}  // namespace kd::epe
