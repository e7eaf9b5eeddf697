// "open", "Open IP Client" and "load after reboot": the terminal brought to its idle state and
// its identity, versions, applications, keys, clock, whitelist and load id read into the
// device's information.

#include <string>

#include "drivers/epe/driver.h"
#include "drivers/epe/http.h"
#include "drivers/epe/replies.h"
#include "kdevices/kd_log.h"

namespace kd::epe {
namespace {

constexpr size_t kMaxTimeText = 63;
constexpr const char* kCardRanges = "pinpad/files/CardRanges.xml";
constexpr const char* kWhiteList = "pinpad/files/WhiteList.xml";
constexpr const char* kEmvConf = "pinpad/files/EMV_CONF.XML";

// Replaces a missing field with an empty string, so the result can be compared, indexed or made
// into a std::string without a null check.
const char* value_of(const ParsedResponse& r, const char* key) {
  const char* v = r.get(key);
  return v != nullptr ? v : "";
}

// The system information rules; ERROR with the result set when the terminal is another one
// than before, or of a model or mode the driver does not know.
K_state_machine_status_t apply_sysinfo(KD_dev_t* dev, KD_epe_data_t* d, const ParsedResponse& r) {
  K_hash_dict_t* info = dev->info;
  K_hash_dict_insert(info, "device_manuf", "Equinox");
  K_hash_dict_insert(info, "device_app", "Equinox Payment Engine");
  bool failed = false;
  const std::string serial = value_of(r, "platform.terminalSn");
  const char* old = K_hash_dict_get(info, "serialnum");
  // A swap is reported only when both serial numbers are known: the first open has no old one, and
  // a reply without a serial proves nothing. With "A1" remembered and "A2" reported, both go into
  // the result.
  if (old != nullptr && old[0] != '\0' && !serial.empty() && serial != old) {
    K_hash_dict_insert(result_dict(dev), "serialnum_previous", old);
    K_hash_dict_insert(result_dict(dev), "serialnum", serial.c_str());
    log_error(dev, KD_RESULT_DEVICE_SWAPPED, "Device swapped!");
    // The failure is only noted here. The rest of the information is still taken over, so it
    // describes the terminal now connected, and ERROR is returned at the end.
    failed = true;
  }
  set_if_not_empty(info, "serialnum", serial.c_str());
  set_if_not_empty(info, "device_kernver", value_of(r, "platform.scrL2Version"));
  set_if_not_empty(info, "device_appver", value_of(r, "platform.platformVersion"));
  set_if_not_empty(info, "device_fwver", value_of(r, "platform.fwVersion"));

  Version platform;
  // A version that cannot be parsed resets the platform to the default value, so the rules below
  // do not rest on what an earlier terminal reported.
  d->platform =
      parse_version(value_of(r, "platform.platformVersion"), &platform) ? platform : Version{};
  const PlatformRules rules = platform_rules(d->platform);
  d->new_layout = rules.new_layout;
  if (rules.expresspay4) {
    K_hash_dict_insert(info, "expresspay4", "YES");
  } else {
    // The information outlives a single open, so a "YES" from before has to be removed when the
    // rules no longer grant it.
    K_hash_dict_remove(info, "expresspay4");
  }

  std::string family = value_of(r, "platform.terminalFamilyName");
  // The terminal name stands in when the family name is missing; an unknown model is reported with
  // whichever was used.
  if (family.empty()) family = value_of(r, "platform.terminalName");
  d->model = model_from_family(family);
  const std::string mode = value_of(r, "mode");
  d->build = build_from_mode(mode);
  // Model text is stored before the two checks below, so it is available even when the model or
  // the mode makes the open fail.
  K_hash_dict_insert(info, "device_model", model_text(d->model, d->build));
  if (d->model == Model::kUnknown) {
    log_error(dev, KD_RESULT_DEVICE_ERROR, "Unknown device model: %s", family.c_str());
    return K_STATE_MACHINE_ERROR;
  }
  set_if_not_empty(info, "device_mode", mode.c_str());
  if (d->build == Build::kUnknown) {
    log_error(dev, KD_RESULT_DEVICE_ERROR, "Unknown mode: %s", mode.c_str());
    return K_STATE_MACHINE_ERROR;
  }

  // The bits are collected anew on each read, so an application removed from the terminal does not
  // stay marked as found. pre_read_conf relies on them later.
  d->apps_found = 0;
  std::string installed;
  std::string missing;
  for (const AppRow& app : required_apps()) {
    // Applications that this model and layout do not need are passed over, and so appear neither
    // as installed nor as missing.
    if (!app_required(app, d->model, d->new_layout)) continue;
    const std::string key = std::string("apps.") + app.name;
    const char* version = value_of(r, key.c_str());
    // The reference picks the list that this application goes into, so the comma logic is written
    // once. With "pinpad" at version 1.2 and a second required application absent, installed
    // becomes "pinpad_1.2" and missing holds the bare name of the other.
    std::string& list = version[0] == '\0' ? missing : installed;
    if (!list.empty()) list += ",";
    if (version[0] == '\0') {
      KD_dev_log(dev, KD_LOGLEVEL_WARN, "Missing app \"%s\"", app.name);
      list += app.name;
      continue;
    }
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "Found app \"%s\" (version %s)", app.name, version);
    d->apps_found |= app.bit;
    list += std::string(app.name) + "_" + version;
  }
  set_if_not_empty(info, "apps_installed", installed.c_str());
  set_if_not_empty(info, "apps_missing", missing.c_str());
  Version pinpad;
  // The pinpad version is replaced only by one that can be parsed; otherwise the earlier value is
  // kept.
  if (parse_version(value_of(r, "apps.pinpad"), &pinpad)) d->pinpad = pinpad;
  return failed ? K_STATE_MACHINE_ERROR : K_STATE_MACHINE_NEXT;
}

// ---- open ----

K_state_machine_status_t state_clear_in_flight(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  KD_epe_data_t* d = data(dev);
  if (d == nullptr) return missing_record(dev);
  // This runs before the first request of the open, so that no exchange from an earlier,
  // unfinished flow still counts as pending.
  d->request_in_flight = 0;
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_request_sysinfo(void* arg, uint64_t*) {
  return send_get(dev_of(arg), "platform/sysinfo", {}, kRequestMs, "device info request");
}

K_state_machine_status_t state_receive_sysinfo(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // The record is looked up before the reply is received, because apply_sysinfo writes into it
  // without checking for null.
  KD_epe_data_t* d = data(dev);
  if (d == nullptr) return missing_record(dev);
  ParsedResponse r;
  const K_state_machine_status_t st = receive(&r, dev, true, "device info response");
  if (st != K_STATE_MACHINE_NEXT) return st;
  return apply_sysinfo(dev, d, r);
}

constexpr StateRow kDeviceInfo[] = {
    {1, "requesting device info", state_request_sysinfo},
    {2, "receiving device info", state_receive_sysinfo},
};

// Skips the query when the information was already read. Without a driver record it returns true,
// so that the query runs and reports the missing record itself.
bool pre_device_info(void* arg, K_state_machine_status_t*, uint64_t*) {
  const KD_epe_data_t* d = data(dev_of(arg));
  return d == nullptr || d->device_info_read == 0;
}

K_state_machine_status_t post_device_info(void* arg, K_state_machine_status_t sub, uint64_t*) {
  if (sub != K_STATE_MACHINE_DONE) return K_STATE_MACHINE_ERROR;
  // The flag is set only after a complete read. A failed one, a swapped terminal included, is
  // therefore repeated at the next open.
  if (KD_epe_data_t* d = data(dev_of(arg))) d->device_info_read = 1;
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_request_date(void* arg, uint64_t*) {
  return send_get(dev_of(arg), "platform/date/get", {}, kRequestMs, "date/time request");
}

K_state_machine_status_t state_receive_date(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  RawResponse r;
  const K_state_machine_status_t st = receive_raw(&r, dev, true, "receive date/time");
  // The time is stored only from a plain text reply of at most 63 characters. Another kind of
  // reply is ignored without failing the open, since the status returned is that of the exchange.
  if (st == K_STATE_MACHINE_NEXT && r.content_type == kPlain && r.has_value &&
      r.bytes.size() <= kMaxTimeText) {
    K_hash_dict_insert(dev->info, "device_time", r.bytes.c_str());
  }
  return st;
}

K_state_machine_status_t state_request_keys(void* arg, uint64_t*) {
  return send_get(dev_of(arg), "platform/key", {}, kRequestMs, "key info request");
}

K_state_machine_status_t state_receive_keys(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  KD_epe_data_t* d = data(dev);
  if (d == nullptr) return missing_record(dev);
  // Cleared before the reply is examined, so that a failed exchange or a reply without XML leaves
  // the key marked as not loaded.
  d->pin_key_loaded = 0;
  RawResponse r;
  const K_state_machine_status_t st = receive_raw(&r, dev, true, "key info response");
  if (st == K_STATE_MACHINE_NEXT && r.xml != nullptr)
    d->pin_key_loaded = key_slots(r.xml, dev->info);
  return st;
}

K_state_machine_status_t state_request_ranges(void* arg, uint64_t*) {
  return send_get(dev_of(arg), "file/get", {{"path", kCardRanges}}, kRequestMs,
                  "card ranges request");
}

K_state_machine_status_t state_receive_ranges(void* arg, uint64_t*) {
  // The contents of the card range file are not kept; only the status of the exchange decides how
  // the flow goes on.
  return receive_discard(dev_of(arg), true, "card ranges");
}

K_state_machine_status_t state_request_whitelist(void* arg, uint64_t*) {
  return send_get(dev_of(arg), "file/get", {{"path", kWhiteList}}, kRequestMs, "whitelist request");
}

K_state_machine_status_t state_receive_whitelist(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  RawResponse r;
  const K_state_machine_status_t st = receive_raw(&r, dev, true, "receive whitelist");
  if (st != K_STATE_MACHINE_NEXT) return st;
  // This is the answer when no document can be examined: a reply of another type, or binary
  // content that does not parse, stays "custom".
  const char* state = "custom";
  if (r.xml != nullptr) {
    state = whitelist_state(r.xml);
  } else if (r.content_type == kBinary && r.has_value) {
    // The file can arrive as binary content instead of a parsed document, and is then parsed here.
    // This document belongs to the function and is destroyed below, unlike r.xml, which is part of
    // the reply.
    K_xml_doc_t* doc = K_xml_parse(r.bytes.data(), r.bytes.size(), nullptr, 0);
    if (doc != nullptr) state = whitelist_state(doc);
    K_xml_doc_destroy(doc);
  }
  K_hash_dict_insert(dev->info, "p2pe_whitelist", state);
  return st;
}

// The configuration is read only when the "pinpad" application was found. The bit comes from the
// last system information read, which may have happened in an earlier open. Skipping is not an
// error, and the flow goes on with the line length.
bool pre_read_conf(void* arg, K_state_machine_status_t*, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const KD_epe_data_t* d = data(dev);
  if (d != nullptr && (d->apps_found & kAppPinpad) != 0) return true;
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "Missing \"pinpad\" app, not reading EMV_CONF.XML");
  return false;
}

K_state_machine_status_t state_read_loadid(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  K_xml_doc_t* doc = read_emv_conf(dev);
  if (doc == nullptr) return K_STATE_MACHINE_ERROR;
  // The id is held in a std::string, so the document can be released before the id is tested and
  // stored.
  const std::string id = load_id(doc);
  K_xml_doc_destroy(doc);
  if (id.empty()) {
    // An old id must go when the terminal has none, or the information would name a load that is
    // no longer there.
    K_hash_dict_remove(dev->info, "loadid");
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "loadid not found on device");
  } else {
    K_hash_dict_insert(dev->info, "loadid", id.c_str());
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "Retrieved loadid from device: %s", id.c_str());
  }
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_line_length(void* arg, uint64_t*) {
  K_hash_dict_insert(dev_of(arg)->info, "line_len", "32");
  return K_STATE_MACHINE_NEXT;
}

// The ids are those of the list before flow_open shifts them by one: 3 to 10 here become states 4
// to 11 there. Each request is followed by the state that receives its answer.
constexpr StateRow kAfterInfo[] = {
    {3, "requesting date/time", state_request_date},
    {4, "receiving date/time", state_receive_date},
    {5, "requesting key info", state_request_keys},
    {6, "receiving key info", state_receive_keys},
    {7, "requesting card ranges", state_request_ranges},
    {8, "receiving card ranges", state_receive_ranges},
    {9, "requesting whitelist", state_request_whitelist},
    {10, "receiving whitelist", state_receive_whitelist},
};

// Pairs the file read with the state that takes the load id from it. It is a flow of its own so
// that pre_read_conf can skip both steps together.
K_state_machine_t* flow_read_conf() {
  K_state_machine_t* sm = K_state_machine_create(0, "read conf", 0);
  add_sub(sm, 1, "read file", flow_read_file(), pre_emv_conf);
  K_state_machine_insert_state(sm, 2, 0, "read device loadid", state_read_loadid, nullptr, 0);
  return sm;
}

// ---- Open IP Client, load after reboot ----

K_state_machine_status_t state_forget_info(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  KD_epe_data_t* d = data(dev);
  if (d == nullptr) return missing_record(dev);
  // Clearing the flag makes pre_device_info return true, so the following open asks for the system
  // information again.
  d->device_info_read = 0;
  return K_STATE_MACHINE_NEXT;
}

// Adds the serial number to the result, which a plain open does only when the terminal was
// swapped. A failed open ends in ERROR before the information is consulted.
K_state_machine_status_t post_open_ipclient(void* arg, K_state_machine_status_t sub, uint64_t*) {
  if (sub != K_STATE_MACHINE_DONE) return K_STATE_MACHINE_ERROR;
  KD_dev_t* dev = dev_of(arg);
  const char* serial = K_hash_dict_get(dev->info, "serialnum");
  if (serial != nullptr) K_hash_dict_insert(result_dict(dev), "serialnum", serial);
  return K_STATE_MACHINE_NEXT;
}

}  // namespace

// Sets the path that flow_read_file asks for. Both the open and the load use it, so the load edits
// the same file that the load id is read from.
bool pre_emv_conf(void* arg, K_state_machine_status_t*, uint64_t*) {
  set_str(dev_of(arg), kFilePath, kEmvConf);
  return true;
}

// Parses the file left in the state store by the read step, which must have run before. The caller
// owns the returned document and has to destroy it. On null the reason is already logged, so the
// caller only needs to return an error.
K_xml_doc_t* read_emv_conf(KD_dev_t* dev) {
  std::string why;
  K_xml_doc_t* doc = bin_to_xml(dev, &why);
  if (doc == nullptr)
    log_error(dev, KD_RESULT_GENERICFAIL, "failed to read config: %s", why.c_str());
  return doc;
}

// The order carries the dependencies: the pending request is cleared before any is sent, the reset
// runs before the queries, and the device information comes before the configuration because it
// tells whether the "pinpad" application exists. States 4 to 11 come from kAfterInfo, which leaves
// 12 and 13 for the last two steps.
K_state_machine_t* flow_open() {
  K_state_machine_t* sm = K_state_machine_create(0, "open", 0);
  K_state_machine_insert_state(sm, 1, 0, "clear request in flight", state_clear_in_flight, nullptr,
                               0);
  add_sub(sm, 2, "cancel any prior txns", flow_reset());
  add_sub(sm, 3, "get device info", build_flow("get device info", kDeviceInfo), pre_device_info,
          post_device_info);
  for (const StateRow& r : kAfterInfo) {
    K_state_machine_insert_state(sm, r.id + 1, 0, r.descr, r.fn, nullptr, 0);
  }
  add_sub(sm, 12, "read file", flow_read_conf(), pre_read_conf);
  K_state_machine_insert_state(sm, 13, 0, "set recommended line length", state_line_length, nullptr,
                               0);
  return sm;
}

// Forgetting the information first forces a full query, so the serial number added to the result
// comes from the terminal now connected.
K_state_machine_t* flow_open_ipclient() {
  K_state_machine_t* sm = K_state_machine_create(0, "Open IP Client", 0);
  K_state_machine_insert_state(sm, 1, 0, "forget device info", state_forget_info, nullptr, 0);
  add_sub(sm, 2, "open device", flow_open(), nullptr, post_open_ipclient);
  return sm;
}

// Without a load record there is nothing to write back: the terminal keeps its configuration.
bool pre_reload(void* arg, K_state_machine_status_t* status, uint64_t*) {
  // When the reload is skipped, DONE is set together with false, so the missing load record counts
  // as a normal end and not as a failure.
  if (dev_of(arg)->load != nullptr) return true;
  *status = K_STATE_MACHINE_DONE;
  return false;
}

// The load follows the open because it depends on what the open finds out: the model and layout
// decide where the welcome image is kept. The information is forgotten first, since a restart may
// have brought new versions or applications.
K_state_machine_t* flow_open_reboot() {
  K_state_machine_t* sm = K_state_machine_create(0, "load after reboot", 0);
  K_state_machine_insert_state(sm, 1, 0, "forget device info", state_forget_info, nullptr, 0);
  add_sub(sm, 2, "open device", flow_open());
  add_sub(sm, 3, "reload device", flow_load(), pre_reload);
  return sm;
}

}  // namespace kd::epe
