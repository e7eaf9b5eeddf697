// The E2E key package load, MAC generate and verify, and the credentials read.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/ingenico_rba/card_data.h"
#include "drivers/ingenico_rba/driver.h"
#include "drivers/ingenico_rba/flow_reset.h"
#include "drivers/ingenico_rba/flow_util.h"
#include "drivers/ingenico_rba/flows.h"
#include "drivers/ingenico_rba/flows_security.h"
#include "drivers/ingenico_rba/message_io.h"
#include "drivers/ingenico_rba/messages.h"
#include "drivers/ingenico_rba/replies.h"
#include "drivers/ingenico_rba/security_replies.h"
#include "kbase/ascii.hpp"
#include "kbase/buf.h"
#include "kbase/codec.h"
#include "kbase/hash_dict.h"
#include "kbase/store.h"
#include "kdevices/kd_msg.h"

namespace kd::rba {
namespace {

// Both the longest TERMID that state_verify accepts and the width to which termid_text pads it.
constexpr size_t kTermidChars = 8;

// ---- E2E key package ----

K_hash_dict_t* package(KD_dev_t* dev) {
  void* p = nullptr;
  return K_store_get_ptr(dev->state, kE2eKeys, &p) ? static_cast<K_hash_dict_t*>(p) : nullptr;
}

// Null stands for a missing package as well as for a missing name. The text belongs to the
// dictionary, so it must not be used after the package is freed.
const char* entry(KD_dev_t* dev, const char* name) {
  K_hash_dict_t* keys = package(dev);
  return keys != nullptr ? K_hash_dict_get(keys, name) : nullptr;
}

// A TERMID of "12345" becomes "00012345". The check and the write both use this text, so a stored
// id matches at the next load. A missing TERMID would come out as all zeros, but state_verify has
// refused such a package by then.
std::string termid_text(KD_dev_t* dev) {
  const char* id = entry(dev, "TERMID");
  return justify(client_text(id != nullptr ? id : ""), kTermidChars, '0', false);
}

// Chooses nothing yet, as there is one supported type: it only lets "IngenicoRSA", in any letter
// case, through to the load in state 2. A missing package is reported as invalid use, a missing or
// different type as an unsupported parameter.
Status type_start(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  if (package(dev) == nullptr) {
    KD_dev_rba_set_result(dev, KD_RESULT_INVALIDUSE, "E2E package is empty");
    return K_STATE_MACHINE_ERROR;
  }
  const char* type = entry(dev, "keytype");
  if (type == nullptr) {
    KD_dev_rba_set_result(dev, KD_RESULT_PARAMNOTSUPPORTED, "E2E key type is empty");
    return K_STATE_MACHINE_ERROR;
  }
  if (!k::iequals(type, "IngenicoRSA")) {
    KD_dev_rba_set_result(dev, KD_RESULT_PARAMNOTSUPPORTED, "E2E key type (%s) not supported",
                          type);
    return K_STATE_MACHINE_ERROR;
  }
  return K_STATE_MACHINE_NEXT;
}

// DONE from the sub-flow would end the outer flow too, so it is turned into NEXT and the wait
// message of state 3 is still shown. Other outcomes are passed on unchanged.
Status load_post(void*, Status sub, uint64_t*) {
  return sub == K_STATE_MACHINE_DONE ? K_STATE_MACHINE_NEXT : sub;
}

Status state_verify(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  if (package(dev) == nullptr) {
    KD_dev_rba_set_result(dev, KD_RESULT_INVALIDUSE, "E2E package is empty");
    return K_STATE_MACHINE_ERROR;
  }
  // The package names the application and its major version ("RBA23", "UPP07").
  const KD_rba_data_t* d = data(dev);
  char want[16];
  // The major version is what is left after dividing by 10000, with at least two digits: 230015
  // gives 23 and "RBA23", 70012 gives 7 and "UPP07".
  std::snprintf(want, sizeof want, "%s%02u", d->profile->app, d->version / 10000);
  const char* ver = entry(dev, "ver");
  if (ver == nullptr || !k::iequals(ver, want)) {
    KD_dev_rba_set_result(dev, KD_RESULT_PARAMNOTSUPPORTED, "E2E Incorrect %s version (%s)",
                          d->profile->app, ver != nullptr ? ver : "");
    return K_STATE_MACHINE_ERROR;
  }
  const char* names[] = {"KEYID", "SECURITY", "SECBINID", "SECBIN", "TERMID"};
  const char* found[5];
  bool all = true;
  // The loop does not stop at the first gap, so that the error text can give the state of all five
  // entries at once. The order of names must match the order of the labels in that text.
  for (size_t i = 0; i < 5; ++i) {
    const bool there = entry(dev, names[i]) != nullptr;
    found[i] = there ? "found" : "missing";
    all = all && there;
  }
  if (!all) {
    KD_dev_rba_set_result(dev, KD_RESULT_PARAMNOTSUPPORTED,
                          "E2E Package missing pieces: KEYID=%s, SECURITY=%s, SECBINID=%s, "
                          "SECBIN=%s, TERMID=%s",
                          found[0], found[1], found[2], found[3], found[4]);
    return K_STATE_MACHINE_ERROR;
  }
  // strlen needs a non-null entry, which the check for missing pieces above has just ensured.
  if (std::strlen(entry(dev, "TERMID")) > kTermidChars) {
    KD_dev_rba_set_result(dev, KD_RESULT_PARAMNOTSUPPORTED, "TERMID cannot exceed 8 characters");
    return K_STATE_MACHINE_ERROR;
  }
  return K_STATE_MACHINE_NEXT;
}

// A read of variable "group" GS "index" (four digits each), unless `skip`, which goes on to
// `write_state` at once.
Status check_variable(KD_dev_t* dev, const char* group, const char* index, bool skip,
                      uint64_t write_state, uint64_t* next) {
  // Skipping also bypasses the state that processes the reply, which would otherwise wait for an
  // answer to a read that was never sent.
  if (skip) {
    *next = write_state;
    return K_STATE_MACHINE_NEXT;
  }
  request(dev, variable_read({{group, index}}));
  return K_STATE_MACHINE_NEXT;
}

// The reply of that read: on to `write_state` when the terminal does not hold `value`, else to
// `skip_state`.
Status check_variable_process(KD_dev_t* dev, uint64_t group, uint64_t index,
                              const std::string& value, bool exact, uint64_t write_state,
                              uint64_t skip_state, uint64_t* next) {
  std::string body;
  if (!take_reply(dev, 61, &body)) return K_STATE_MACHINE_WAIT;
  *next = variable_holds(body, group, index, value, exact) ? skip_state : write_state;
  return K_STATE_MACHINE_NEXT;
}

std::string entry_text(KD_dev_t* dev, const char* name) {
  const char* v = entry(dev, name);
  return v != nullptr ? v : "";
}

Status state_check_key(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  // The key id is compared only if the device is already marked as TransArmor and no full load is
  // asked for. In the other cases SECURITY is uploaded without a read.
  const bool skip = get_bool(dev, kFull) || data(dev)->encryption != kEncTransArmor;
  return check_variable(dev, "0091", "0015", skip, 4, next);
}

Status state_check_key_process(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  // A terminal that does not hold this KEYID goes to the upload in state 4; one that does goes on
  // to SECBIN in state 6.
  return check_variable_process(dev, 91, 15, entry_text(dev, "KEYID"), false, 4, 6, next);
}

// Decodes one package entry and prepares it under the given file name; the upload sub-flow in the
// following state does the transfer. A missing entry and bad base64 give the same error.
Status upload_start(KD_dev_t* dev, const char* name, const char* file) {
  const char* text = entry(dev, name);
  K_buf_t* bytes = K_buf_create(0);
  const bool ok = text != nullptr && K_base64_decode(text, std::strlen(text), bytes);
  if (ok) prepare_file_upload_data(dev, std::span(K_buf_data(bytes), K_buf_len(bytes)), file);
  // The buffer is released before the result is tested, so the failure path releases it too.
  K_buf_destroy(bytes);  // wiped
  if (!ok) {
    KD_dev_rba_set_result(dev, KD_RESULT_GENERICFAIL, "Could not decode E2E %s", name);
    return K_STATE_MACHINE_ERROR;
  }
  // Marked before the transfer starts rather than after it succeeds, since a partial upload may
  // already have reached the terminal.
  dev->needs_reboot = 1;
  return K_STATE_MACHINE_NEXT;
}

Status state_upload_key_start(void* arg, uint64_t*) {
  return upload_start(dev_of(arg), "SECURITY", "SECURITY.PGZ");
}

Status state_upload_post(void* arg, Status sub, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  if (sub == K_STATE_MACHINE_DONE) {
    dev->needs_reboot = 1;
    return K_STATE_MACHINE_NEXT;
  }
  const char* error = dev->result != nullptr ? K_hash_dict_get(dev->result, "error") : nullptr;
  // The text is copied first because error points into dev->result, which the call below sets anew
  // with a message that contains it.
  const std::string why = error != nullptr ? error : "";
  KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Failed to upload configuration data: %s",
                        why.c_str());
  // Whatever kept the upload from finishing is reported as an error here, whereas load_post hands
  // the sub-flow's outcome on.
  return K_STATE_MACHINE_ERROR;
}

Status state_check_secbin(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  // Unlike the KEYID check, this one does not depend on the encryption type; only a full load
  // skips the comparison.
  return check_variable(dev, "0092", "0002", get_bool(dev, kFull), 8, next);
}

Status state_check_secbin_process(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  // State 8 uploads SECBIN when the id differs, and state 10 moves on to the terminal id when it
  // matches.
  return check_variable_process(dev, 92, 2, entry_text(dev, "SECBINID"), false, 8, 10, next);
}

Status state_upload_secbin_start(void* arg, uint64_t*) {
  return upload_start(dev_of(arg), "SECBIN", "SECBIN.PGZ");
}

Status state_check_termid(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  return check_variable(dev, "0004", "0013", get_bool(dev, kFull), 12, next);
}

// The terminal id is compared as it is stored: eight characters, '0' on the left.
Status state_check_termid_process(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  // The comparison is exact, unlike those of KEYID and SECBINID. A match jumps to state 14, past
  // the write and its reply.
  return check_variable_process(dev, 4, 13, termid_text(dev), true, 12, 14, next);
}

Status state_set_termid(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  request(dev, variable_write(kTermidVariable, termid_text(dev)));
  return K_STATE_MACHINE_NEXT;
}

Status state_process_config_write(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::string body;
  if (!take_reply(dev, 60, &body)) return K_STATE_MACHINE_WAIT;
  uint64_t status = 0;
  const bool read = read_status_digit(body, &status);
  // Status 2 is the only one accepted as a successful write. A digit of 3 gives "failure: 3", and
  // a reply with no readable digit gives -1.
  if (read && status == 2) return K_STATE_MACHINE_NEXT;
  KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Device settings write failure: %lld",
                        read ? static_cast<long long>(status) : -1LL);
  return K_STATE_MACHINE_ERROR;
}

Status state_done(void* arg, uint64_t*) {
  // Set only once every earlier step has passed. If a first load fails before this, the type stays
  // as it was and the next load uploads SECURITY again without comparing KEYID.
  data(dev_of(arg))->encryption = kEncTransArmor;
  return K_STATE_MACHINE_DONE;
}

// ---- MAC ----

std::string_view mac_key(KD_dev_t* dev) {
  // The view points into the device's store and stays valid only until mac_forget removes the key.
  // Without a stored key it is empty, and the profile's mac_no_key_zeros goes to the request
  // builder along with it.
  const char* key = get_str(dev, kMacKey);
  return key != nullptr ? key : "";
}

Status mac_generate_send(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // The data is passed to the builder as it was stored; mac_verify_send encodes it as base64
  // first.
  const char* macdata = get_str(dev, kMacData);
  request(dev, mac_generate_request(mac_key(dev), data(dev)->profile->mac_no_key_zeros,
                                    macdata != nullptr ? macdata : ""));
  return K_STATE_MACHINE_NEXT;
}

Status mac_generate_process(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::string body;
  if (!take_reply(dev, 80, &body)) return K_STATE_MACHINE_WAIT;
  const MacReply r = read_mac_generate(body);
  if (r.fail.code != KD_RESULT_SUCCESS) {
    KD_dev_rba_set_result(dev, r.fail.code, "%s", r.fail.text.c_str());
    return K_STATE_MACHINE_ERROR;
  }
  // The MAC goes into the operation's result, and the KSN is added only if the reply carried one,
  // so a caller must expect mac_ksn to be absent.
  K_hash_dict_insert(dev->result, "mac", r.mac.c_str());
  if (!r.ksn.empty()) K_hash_dict_insert(dev->result, "mac_ksn", r.ksn.c_str());
  return K_STATE_MACHINE_DONE;
}

Status mac_verify_send(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* macdata = get_str(dev, kMacData);
  const std::string plain = macdata != nullptr ? macdata : "";
  char* encoded = K_base64_encode(plain.data(), plain.size());
  request(dev, mac_verify_request(mac_key(dev), data(dev)->profile->mac_no_key_zeros,
                                  encoded != nullptr ? encoded : ""));
  // K_base64_encode hands over the buffer, so it is freed here, after the request has been built
  // from it. A null from a failed encoding is sent as empty text, and freeing null does nothing.
  std::free(encoded);
  return K_STATE_MACHINE_NEXT;
}

Status mac_verify_process(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::string body;
  if (!take_reply(dev, 81, &body)) return K_STATE_MACHINE_WAIT;
  const char* mac = get_str(dev, kMacValue);
  // The MAC to compare with comes from the store. If none was stored, the reply is checked against
  // empty text.
  const Failure f = read_mac_verify(body, mac != nullptr ? mac : "");
  if (f.code == KD_RESULT_SUCCESS) return K_STATE_MACHINE_DONE;
  // The result is set for a mismatch too, so a caller has to look at the result code and not only
  // at whether the flow ended with DONE.
  KD_dev_rba_set_result(dev, f.code, "%s", f.text.c_str());
  // A mismatch is the operation's answer, not a failure of the flow.
  return f.code == KD_RESULT_MACFAILURE ? K_STATE_MACHINE_DONE : K_STATE_MACHINE_ERROR;
}

// The key, the data and the MAC leave the store (wiped) however the operation ends.
Status mac_forget(void* arg, int, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  remove(dev, kMacKey);
  remove(dev, kMacData);
  remove(dev, kMacValue);
  return K_STATE_MACHINE_DONE;
}

K_state_machine_cleanup_t* mac_cleanup() {
  K_state_machine_cleanup_t* c = K_state_machine_cleanup_create(0, "Forget MAC key", 0);
  // A cleanup whose single state could not be inserted would run and forget nothing, so it is
  // destroyed and null is answered instead.
  if (c != nullptr && !K_state_machine_cleanup_insert_state(c, 1, 0, "Forgetting MAC key",
                                                            mac_forget, nullptr, 0)) {
    K_state_machine_cleanup_destroy(c);
    return nullptr;
  }
  return c;
}

// ---- Credentials ----

Status credentials_send(void* arg, uint64_t*) {
  request(dev_of(arg), credentials_request());
  return K_STATE_MACHINE_NEXT;
}

Status state_end(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::string body;
  // The credentials come back under id 61, the same id as the variable reads of the key load.
  if (!take_reply(dev, 61, &body)) return K_STATE_MACHINE_WAIT;
  std::string username;
  std::string password;
  read_credentials(body, &username, &password);
  K_hash_dict_insert(dev->result, "username", username.c_str());
  K_hash_dict_insert(dev->result, "password", password.c_str());
  // Overwritten only after the insert, as zeros written earlier would have made the inserted
  // password an empty string.
  std::fill(password.begin(), password.end(), '\0');
  return K_STATE_MACHINE_DONE;
}

}  // namespace

bool loading_message_pre(void* arg, Status*, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // The text is left in the store under kMessage for the display sub-flow that follows. A missing
  // translation is stored as empty text, which replaces a message from an earlier step. Answering
  // true lets the step run.
  const char* text = KD_msg_to_string_dev(dev, KD_MSG_LOADING);
  set_str(dev, kMessage, text != nullptr ? text : "");
  return true;
}

void free_key_package(void* p) {
  auto* dict = static_cast<K_hash_dict_t*>(p);
  size_t pos = 0;
  const char* key;
  const char* value;
  // The values are the dictionary's own copies, so they may be overwritten before the free.
  while (K_hash_dict_next(dict, &pos, &key, &value)) {
    // strlen is evaluated before memset writes, so the full length of each value is covered; the
    // names are not overwritten.
    std::memset(const_cast<char*>(value), 0, std::strlen(value));
  }
  K_hash_dict_destroy(dict);
}

}  // namespace kd::rba

extern "C" {

using namespace kd::rba;

// State 1 has to come first, since state 2 loads the package without looking at its key type
// again. The wait message is shown only after a successful load.
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_e2e_load(void) noexcept {
  return build("Load E2E keys", 0,
               {{1, "Determining E2E package type", type_start},
                {2, "Loading IngenicRSA E2E package", nullptr,
                 KD_dev_rba_flow_e2e_load_ingenico_rsa, nullptr, load_post},
                {3, "Display wait message", nullptr, KD_dev_rba_flow_display_string,
                 loading_message_pre}});
}

// After the package check come three rounds for SECURITY, SECBIN and TERMID. Each one reads what
// the terminal holds, and then either writes or jumps to the next round. The state functions name
// their targets by these ids, so a row cannot be renumbered alone.
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_e2e_load_ingenico_rsa(void) noexcept {
  // The resets of "Verifying package data" and "Storing TERMID" run however the flow ends, so
  // that even a half-done load leaves the terminal reset.
  return build("IngenicoRSA E2E package load", 0x80 | K_STATE_MACHINE_FLAG_CLEANUP_ON_DONE,
               {{1, "Verifying package data", state_verify, nullptr, nullptr, nullptr,
                 KD_dev_rba_cleanup_reset_always},
                {2, "Checking if SECURITY needs to be uploaded", state_check_key},
                {3, "Processing Response", state_check_key_process},
                {4, "Uploading SECURITY", state_upload_key_start},
                {5, "Uploading", nullptr, KD_dev_rba_flow_upload, nullptr, state_upload_post},
                {6, "Checking if SECBIN needs to be uploaded", state_check_secbin},
                {7, "Processing Response", state_check_secbin_process},
                {8, "Uploading SECBIN", state_upload_secbin_start},
                {9, "Uploading", nullptr, KD_dev_rba_flow_upload, nullptr, state_upload_post},
                {10, "Checking if TERMID needs to be stored", state_check_termid},
                {11, "Processing Response", state_check_termid_process},
                {12, "Storing TERMID", state_set_termid, nullptr, nullptr, nullptr,
                 KD_dev_rba_cleanup_reset_always},
                {13, "Processing Response", state_process_config_write},
                {14, "Setting encryption type", state_done}});
}

// The cleanup hangs on state 1 but covers the reply as well, and the flag makes it run after
// success, not only after an error or a cancel.
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_mac_generate(void) noexcept {
  return build("MAC Generate", K_STATE_MACHINE_FLAG_CLEANUP_ON_DONE,
               {{1, "Sending request", mac_generate_send, nullptr, nullptr, nullptr, mac_cleanup},
                {2, "Processing response", mac_generate_process}});
}

// Expects the key, the data and the MAC to be in the store when it starts. They are gone when it
// ends, so a repeat has to store them again.
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_mac_verify(void) noexcept {
  return build("MAC Verify", K_STATE_MACHINE_FLAG_CLEANUP_ON_DONE,
               {{1, "Sending request", mac_verify_send, nullptr, nullptr, nullptr, mac_cleanup},
                {2, "Processing response", mac_verify_process}});
}

KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_get_credentials(void) noexcept {
  return build("Get credentials", 0,
               {{1, "Sending request", credentials_send}, {2, "Processing response", state_end}});
}

}  // extern "C"
