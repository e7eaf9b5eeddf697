// "read file": a file of the terminal read back into the state store; the uploads of a file,
// a software package and a card-range whitelist.

#include <algorithm>
#include <string>

#include "core/ops/op.h"
#include "core/reconnect/reboot.h"
#include "drivers/epe/driver.h"
#include "drivers/epe/http.h"
#include "kbase/ascii.hpp"
#include "kbase/buf.h"
#include "kbase/store.h"
#include "kdevices/kd_log.h"
#include "kdevices/tar.h"

namespace kd::epe {
namespace {

constexpr int kNotFound = 404;

// Release function given to the state store together with the buffer; it takes void* because the
// store keeps untyped pointers.
void free_buf(void* p) { K_buf_destroy(static_cast<K_buf_t*>(p)); }

K_state_machine_status_t state_request_file(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // The path must have been put into the state store before this flow starts. An empty one is
  // refused as a caller's mistake, without a request being sent.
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
  // The path is used only in messages from here on, and a null must not reach "%s".
  if (path == nullptr) path = "";
  // A file that does not exist is no error here: the flow goes on, and kFileData, kFileLen and
  // kFileCtype stay as they were. Callers that need the file must check for it, and must remove
  // older values first if those could be mistaken for it.
  if (r.http_status == kNotFound) {
    KD_dev_log(dev, KD_LOGLEVEL_WARN, "%s not found on device", path);
    return K_STATE_MACHINE_NEXT;
  }
  switch (r.content_type) {
    case kBinary: {
      K_buf_t* b = K_buf_create(r.bytes.size());
      K_buf_add(b, r.bytes.data(), r.bytes.size());
      // The store takes over the buffer with its release function, so it must not be destroyed
      // here. Length and content type are stored beside it for the states that check or upload the
      // file later.
      K_store_set_ptr(dev->state, kFileData, b, free_buf);
      set_uint(dev, kFileLen, r.bytes.size());
      K_store_set_int(dev->state, kFileCtype, kBinary);
      return K_STATE_MACHINE_NEXT;
    }
    // An XML reply is the terminal's own answer instead of the file's contents, so this case ends
    // in ERROR whatever code it carries. The code only selects the message.
    case kXml: {
      if (r.xml == nullptr) {
        log_error(dev, KD_RESULT_DEVICE_ERROR, "missing file/get operation response for file %s",
                  path);
        return K_STATE_MACHINE_ERROR;
      }
      const char* code = K_xml_xpath_value(K_xml_doc_node(r.xml), "//response", 0);
      // A reply without a response element becomes an empty string and falls through to the
      // generic message.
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

// Expects kFilePath in the state store and leaves the contents there as kFileData, with kFileLen
// and kFileCtype.
K_state_machine_t* flow_read_file() { return build_flow("read file", kReadFile); }

}  // namespace kd::epe

// ---- uploads ----

namespace kd::epe {
namespace {

constexpr int64_t kPackageMs = 240000;
constexpr uint64_t kPackagePauseMs = 50;
constexpr size_t kMaxTerminalPath = 63;
constexpr KD_emvstatus_t kPleaseWait = 6;
constexpr const char* kWhiteListDir = "pinpad/files/";

// Gives null when the state store has no archive. The store keeps the pointer, so callers must not
// destroy it.
K_tar_t* tar_of(KD_dev_t* dev) {
  void* p = nullptr;
  return K_store_get_ptr(dev->state, kTar, &p) ? static_cast<K_tar_t*>(p) : nullptr;
}

// Type '0' is a regular file in a tar archive and '7' a contiguous one, which is read in the same
// way. Directories and links have other types.
bool is_regular(const K_tar_t* tar, size_t i) {
  const char t = K_tar_get_record_type(tar, i);
  return t == '0' || t == '7';
}

// Only the end of the name counts and case is ignored, so "pkg/Manifest.XML" is a part. The
// signature needs its own test, because a name ending in ".xml.sig" does not end in
// "manifest.xml".
bool package_part(std::string_view name) {
  return ends_with_nocase(name, "manifest.xml") || ends_with_nocase(name, "manifest.xml.sig") ||
         ends_with_nocase(name, ".rpm");
}

// A record without a name gives an empty string, which matches none of the name tests and is
// therefore passed over.
std::string record_name(const K_tar_t* tar, size_t i) {
  const char* n = K_tar_get_record_name(tar, i);
  return n != nullptr ? n : "";
}

K_state_machine_status_t state_request_clear(void* arg, uint64_t*) {
  return send_get(dev_of(arg), "package/clear", {}, kRequestMs, "clear old files");
}

K_state_machine_status_t state_receive_clear(void* arg, uint64_t*) {
  return receive_discard(dev_of(arg), true, "clear old files response");
}

constexpr StateRow kClear[] = {
    {1, "send package/clear", state_request_clear},
    {2, "receive package/clear response", state_receive_clear},
};

// Uploads the buffer held in the state store. Path, data and length must all be there, and each
// missing one gets its own INVALIDUSE message before anything is sent.
K_state_machine_status_t state_request_upload(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* path = get_str(dev, kFilePath);
  void* data = nullptr;
  uint64_t len = 0;
  if (path == nullptr || path[0] == '\0') {
    log_error(dev, KD_RESULT_INVALIDUSE, "invalid params (file name missing)");
    return K_STATE_MACHINE_ERROR;
  }
  if (!K_store_get_ptr(dev->state, kFileData, &data) || data == nullptr) {
    log_error(dev, KD_RESULT_INVALIDUSE, "invalid params (file data missing)");
    return K_STATE_MACHINE_ERROR;
  }
  if (!K_store_get_uint(dev->state, kFileLen, &len)) {
    log_error(dev, KD_RESULT_INVALIDUSE, "invalid params (file data length missing)");
    return K_STATE_MACHINE_ERROR;
  }
  const auto* buf = static_cast<const K_buf_t*>(data);
  // The stored length may be smaller than the buffer but must not reach past its end: a length of
  // 100 with 80 bytes in the buffer sends 80.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(len, K_buf_len(buf)));
  return send_file_put(dev, path,
                       std::string_view(reinterpret_cast<const char*>(K_buf_data(buf)), n),
                       kRequestMs, "upload file");
}

K_state_machine_status_t state_receive_upload(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  ParsedResponse r;
  const K_state_machine_status_t st = receive(&r, dev, true, "upload file response");
  if (st != K_STATE_MACHINE_NEXT) return st;
  const char* path = get_str(dev, kFilePath);
  const char* code = r.get("response");
  // Anything but "0" fails the upload, a reply without a code included. The null test comes first
  // because a string_view cannot be made from a null pointer.
  if (code == nullptr || std::string_view(code) != "0") {
    log_error(dev, KD_RESULT_DEVICE_ERROR, "failed to upload file %s", path != nullptr ? path : "");
    return K_STATE_MACHINE_ERROR;
  }
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "Uploaded file: %s", path != nullptr ? path : "");
  return st;
}

// The welcome image takes effect after a restart, which the framework follows with a reopen.
bool pre_welcome_reboot(void* arg, K_state_machine_status_t*, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* path = get_str(dev, kFilePath);
  // Returning false skips the restart. Other uploads through the same flow, such as
  // "pinpad/files/WhiteList.xml", therefore finish without one, and the whitelist loop can send
  // several files before its single restart.
  if (path == nullptr || !ends_with_nocase(path, "files/Welcome.png")) return false;
  KD_mark_auto_reboot(dev, nullptr, nullptr);
  return true;
}

// ---- upload package ----

K_state_machine_status_t state_start_package(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* name = get_str(dev, kFilePath);
  if (name == nullptr || name[0] == '\0') {
    log_error(dev, KD_RESULT_INVALIDUSE, "can't load package, filename missing");
    return K_STATE_MACHINE_ERROR;
  }
  const K_tar_t* tar = tar_of(dev);
  if (tar == nullptr) {
    log_error(dev, KD_RESULT_PARAMNOTSUPPORTED, "can't load package, error reading tar file: %s",
              name);
    return K_STATE_MACHINE_ERROR;
  }
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "files in tar package:");
  bool manifest = false;
  bool signature = false;
  bool rpm = false;
  bool first_found = false;
  // The whole archive is looked through before anything is sent, so an incomplete package is
  // refused while the terminal has received none of it. The same pass records where the uploads
  // begin.
  for (size_t i = 0; i < K_tar_num_records(tar); ++i) {
    const std::string n = record_name(tar, i);
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "file %zu: %s", i, n.c_str());
    if (!is_regular(tar, i) || !package_part(n)) continue;
    // Only the first matching record sets the index. Later ones are found by
    // state_receive_package_file, so the parts go to the terminal in archive order.
    if (!first_found) {
      set_uint(dev, kTarIndex, i);
      first_found = true;
    }
    if (ends_with_nocase(n, "manifest.xml")) {
      manifest = true;
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "loading tar package: have manifest");
    } else if (ends_with_nocase(n, "manifest.xml.sig")) {
      signature = true;
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "loading tar package: have manifest signature");
    } else {
      // package_part let only three kinds of name through, so what is neither manifest nor
      // signature is an rpm.
      rpm = true;
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "loading tar package: have rpm package");
    }
  }
  // A manifest and at least one rpm are needed to go on. The message puts together the names of
  // what was not found.
  if (!manifest || !rpm) {
    log_error(dev, KD_RESULT_PARAMNOTSUPPORTED, "can't load package, tar was missing files:%s%s%s",
              manifest ? "" : " *manifest.xml", signature ? "" : " *manifest.xml.sig",
              rpm ? "" : " *.rpm");
    return K_STATE_MACHINE_ERROR;
  }
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_send_package_file(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // While the pause of 50 ms lasts the state returns WAIT and sends nothing; the upload happens on
  // the run after it is over.
  if (KD_op_delay(dev, kPackagePauseMs)) return K_STATE_MACHINE_WAIT;
  const K_tar_t* tar = tar_of(dev);
  // The index is the loop variable of the upload. It lives in the state store because sending and
  // receiving are separate states and nothing local survives between them.
  const size_t i = static_cast<size_t>(get_uint(dev, kTarIndex));
  size_t len = 0;
  const uint8_t* bytes = K_tar_get_record_data(tar, i, &len);
  const std::string name = record_name(tar, i);
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "Uploading file %s (%zu bytes)", name.c_str(), len);
  return send_raw(
      dev, K_HTTP_POST, with_query("package/load", {{"fileName", name}}), kBinary,
      std::string_view(reinterpret_cast<const char*>(bytes), bytes != nullptr ? len : 0),
      kPackageMs, "load package file");
}

constexpr uint64_t kSendPackageFile = 3;
constexpr uint64_t kSendInstall = 5;

// Checks the reply for one file and decides where the flow goes: back to state 3 for the next
// part, or on to state 5 when none is left. The index must still name the file just sent, since
// the messages and the search both start from it.
K_state_machine_status_t state_receive_package_file(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  ParsedResponse r;
  const K_state_machine_status_t st = receive(&r, dev, true, "load package file response");
  if (st != K_STATE_MACHINE_NEXT) return st;
  const K_tar_t* tar = tar_of(dev);
  const size_t i = static_cast<size_t>(get_uint(dev, kTarIndex));
  const size_t count = K_tar_num_records(tar);
  const std::string name = record_name(tar, i);
  const char* archive = get_str(dev, kFilePath);
  const char* code = r.get("response");
  if (code == nullptr || std::string_view(code) != "0") {
    const char* text = r.get("responseText");
    // The numbers count archive records, not package parts: a manifest at index 1 of an archive
    // with 4 records is reported as "2 of 4".
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "Upload failed: file %s (%zu of %zu from %s): %s",
               name.c_str(), i + 1, count, archive, text != nullptr ? text : "");
    log_error(dev, KD_RESULT_DEVICE_ERROR, "Upload failed: %s (file %s)",
              text != nullptr ? text : "", name.c_str());
    return K_STATE_MACHINE_ERROR;
  }
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "Uploaded file %s (%zu of %zu from package %s)", name.c_str(),
             i + 1, count, archive);
  // With the records directory, manifest, readme and rpm, the first upload is index 1. The search
  // then passes over 2, stores 3 and loops; after index 3 nothing is left and the install follows.
  for (size_t j = i + 1; j < count; ++j) {
    if (!package_part(record_name(tar, j))) continue;
    set_uint(dev, kTarIndex, j);
    // Without the reset, the pause used up by the previous file would not be waited for again
    // before the next one.
    KD_op_delay_reset(dev);
    *next = kSendPackageFile;
    return K_STATE_MACHINE_NEXT;
  }
  *next = kSendInstall;
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_send_install(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  KD_emvstatus_update(dev, kPleaseWait);
  // The install gets the same limit of four minutes as the upload of a single file.
  return send_get(dev, "package/install", {}, kPackageMs, "install package");
}

K_state_machine_status_t state_receive_install(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  ParsedResponse r;
  const K_state_machine_status_t st = receive(&r, dev, true, "install package response");
  if (st != K_STATE_MACHINE_NEXT) return st;
  const char* archive = get_str(dev, kFilePath);
  const char* code = r.get("response");
  if (code == nullptr || std::string_view(code) != "0") {
    const char* text = r.get("responseText");
    log_error(dev, KD_RESULT_DEVICE_ERROR, "error installing package from %s: %s", archive,
              text != nullptr && text[0] != '\0' ? text : "unknown error");
    return K_STATE_MACHINE_ERROR;
  }
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "Successfully installed package from %s", archive);
  // The restart is announced only after a confirmed install. This flow has no restart step of its
  // own, unlike the upload of a whitelist.
  KD_mark_auto_reboot(dev, nullptr, nullptr);
  return st;
}

// The ids begin at 2 because flow_upload_package puts the clearing step at 1. States 3 and 5 use
// named ids because state_receive_package_file jumps to them.
constexpr StateRow kPackageSteps[] = {
    {2, "start upload loop", state_start_package},
    {kSendPackageFile, "send package/load for next file", state_send_package_file},
    {4, "receive package/load response", state_receive_package_file},
    {kSendInstall, "send package/install", state_send_install},
    {6, "receive package/install response", state_receive_install},
};

// ---- upload whitelist ----

constexpr uint64_t kLoadWhitelist = 1;
constexpr uint64_t kRebootAfterWhitelist = 2;

void free_buf_copy(void* p) { K_buf_destroy(static_cast<K_buf_t*>(p)); }

// Prepares one pass of the whitelist loop. It looks for the next matching record, puts it into the
// state store in the form flow_upload_file expects and returns true to let that flow run. False
// skips the upload, either with an error status or, when no record is left, with a jump to the
// restart.
bool pre_whitelist_file(void* arg, K_state_machine_status_t* status, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  const char* name = get_str(dev, kFilePath);
  if (name == nullptr || name[0] == '\0') {
    log_error(dev, KD_RESULT_INVALIDUSE, "can't load white list, filename missing");
    *status = K_STATE_MACHINE_ERROR;
    return false;
  }
  const K_tar_t* tar = tar_of(dev);
  if (tar == nullptr) {
    log_error(dev, KD_RESULT_PARAMNOTSUPPORTED, "can't load white list, error reading tar file: %s",
              name);
    *status = K_STATE_MACHINE_ERROR;
    return false;
  }
  // The search resumes at the stored index, so each pass continues behind the file that the
  // previous one prepared.
  for (size_t i = static_cast<size_t>(get_uint(dev, kTarIndex)); i < K_tar_num_records(tar); ++i) {
    const std::string n = record_name(tar, i);
    // Only the beginning is compared, without regard to case, so "whitelist.xml.sig" is taken as
    // well while "dir/WhiteList.xml" is not.
    if (!k::istarts_with(n, "WhiteList.xml")) continue;
    // The name becomes part of a path on the terminal, so it must not contain anything that leads
    // out of kWhiteListDir.
    if (!safe_file_name(n)) {
      log_error(dev, KD_RESULT_PARAMNOTSUPPORTED, "Invalid file name");
      *status = K_STATE_MACHINE_ERROR;
      return false;
    }
    size_t len = 0;
    const uint8_t* bytes = K_tar_get_record_data(tar, i, &len);
    K_buf_t* copy = K_buf_create(len);
    K_buf_add(copy, bytes, bytes != nullptr ? len : 0);
    // This replaces the archive name in kFilePath with the target path. The directory takes 13 of
    // the 63 characters, so a record name of up to 50 is kept whole and a longer one is cut at its
    // end.
    set_str(dev, kFilePath, (kWhiteListDir + n).substr(0, kMaxTerminalPath).c_str());
    K_store_set_ptr(dev->state, kFileData, copy, free_buf_copy);
    set_uint(dev, kFileLen, len);
    // The index moves on before the upload starts. If it stayed at i, the next pass would prepare
    // the same file again and the loop would not end.
    set_uint(dev, kTarIndex, i + 1);
    return true;
  }
  KD_mark_auto_reboot(dev, nullptr, nullptr);
  *next = kRebootAfterWhitelist;
  return false;
}

// Sends the flow back to the same step, whose preparation then looks for another file. An upload
// that did not finish with DONE ends the whole flow, so the restart is not reached.
K_state_machine_status_t post_whitelist_file(void*, K_state_machine_status_t sub, uint64_t* next) {
  if (sub != K_STATE_MACHINE_DONE) return K_STATE_MACHINE_ERROR;
  *next = kLoadWhitelist;
  return K_STATE_MACHINE_NEXT;
}

}  // namespace

// The size test must come first: with a text shorter than the suffix, the subtraction would wrap
// around and substr would throw.
bool ends_with_nocase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         k::iequals(text.substr(text.size() - suffix.size()), suffix);
}

// Accepts a bare file name only. Two dots in a row are refused wherever they stand, so "a..b"
// fails too.
bool safe_file_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find("..") == std::string_view::npos;
}

K_state_machine_t* flow_upload_clear() { return build_flow("upload clear", kClear); }

// Expects kFilePath, kFileData and kFileLen in the state store. Old package files are cleared
// before the upload, and the last step restarts the terminal only for the welcome image.
K_state_machine_t* flow_upload_file() {
  K_state_machine_t* sm = K_state_machine_create(0, "upload file", 0);
  add_sub(sm, 1, "clear out any leftover package files", flow_upload_clear());
  K_state_machine_insert_state(sm, 2, 0, "upload file", state_request_upload, nullptr, 0);
  K_state_machine_insert_state(sm, 3, 0, "upload file response", state_receive_upload, nullptr, 0);
  add_sub(sm, 4, "reboot device", flow_reboot(), pre_welcome_reboot);
  return sm;
}

// The clearing runs first so that parts of an earlier package are gone before new ones arrive. The
// package steps then bring their own ids, 2 to 6.
K_state_machine_t* flow_upload_package() {
  K_state_machine_t* sm = K_state_machine_create(0, "upload package", 0);
  add_sub(sm, 1, "clear old package files before new uploads", flow_upload_clear());
  for (const StateRow& r : kPackageSteps) {
    K_state_machine_insert_state(sm, r.id, 0, r.descr, r.fn, nullptr, 0);
  }
  return sm;
}

// State 1 repeats through its own hooks: pre_whitelist_file selects a file or jumps to state 2,
// and post_whitelist_file returns to state 1. The terminal is thus restarted once, after the last
// file.
K_state_machine_t* flow_upload_whitelist() {
  K_state_machine_t* sm = K_state_machine_create(0, "upload whitelist", 0);
  add_sub(sm, kLoadWhitelist, "load whitelist", flow_upload_file(), pre_whitelist_file,
          post_whitelist_file);
  add_sub(sm, kRebootAfterWhitelist, "reboot device", flow_reboot());
  return sm;
}

}  // namespace kd::epe
