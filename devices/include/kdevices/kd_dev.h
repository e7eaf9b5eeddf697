#pragma once
// The device handle and the device library's exported calls: set-up, device life cycle,
// languages and the device operations.
//
// Threads: every call may come from any thread. Callbacks (completion, payment status, external
// selection) run on the device's event loop, never from inside the call that was given them,
// and never while the library holds one of its own locks.
//
// Asynchronous calls answer 1 when the callback will follow exactly once. A close or destroy
// during an operation still completes that operation's callback (CANCEL, "error" = "closing")
// before the close or destroy finishes; no callback of a device comes after its record is
// freed. Any other answer means no callback follows. The result dictionary handed to a
// KD_op_cb_t belongs to the library and is destroyed when the callback returns (it may be NULL):
// copy what you keep.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kdevices/kd_enums.h"
#include "kdevices/kd_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KD_dev_s KD_dev_t;  // opaque; defined in devices/core/dev/device.h
typedef struct KD_load_s KD_load_t;
typedef struct K_hash_dict_s K_hash_dict_t;
typedef struct K_event_loop_s K_event_loop_t;
typedef struct K_str_list_s K_str_list_t;

typedef void (*KD_op_cb_t)(KD_result_t result, K_hash_dict_t* kv, void* arg);
// Status 0 means the status is cleared.
typedef void (*KD_emvstatus_cb_t)(KD_emvstatus_t status, void* arg);
// The selection request as JSON {"title", "request": [{"id", "name"}...]}; NULL withdraws it.
// The text is the library's and lives until the callback returns.
typedef void (*KD_extselect_cb_t)(const char* json, void* arg);

// ---- Library ------------------------------------------------------------------------------

// Keeps `el` (every timer and connection goes on it unless KD_open_int names another), copies
// `product` (NULL: none), builds the translations and starts logging. Call once, first.
KD_EXPORT void KD_init(K_event_loop_t* el, const char* product) KD_NOEXCEPT;
KD_EXPORT void KD_init_jni(void) KD_NOEXCEPT;  // nothing to do on this platform
// Undoes KD_init. Every device must be destroyed (and freed) before.
KD_EXPORT void KD_deinit(void) KD_NOEXCEPT;
// The product description given to KD_init, or NULL. Valid until KD_deinit.
KD_EXPORT const char* KD_product_desc(void) KD_NOEXCEPT;
// How TLS device connections made after the call check the device's certificate: 3 full (the
// chain against the system's trust store and the host name exactly; the default), 2 fuzzy
// (wildcards may span labels), 1 the chain only, 0 no check at all (test equipment only: each
// such open logs a WARN line). False, and nothing changes, for any other level.
KD_EXPORT bool KD_set_tls_verify(int level) KD_NOEXCEPT;

// ---- Device types ----------------------------------------------------------------------------

// The connection type bits the type's driver announces; 0 for an unknown type.
KD_EXPORT KD_conn_type_t KD_supported_conns(KD_dev_type_t type) KD_NOEXCEPT;

// The supported types in display order (types 14 and 15 only with `all`). The caller frees the
// list with KD_enumerate_types_destroy (NULL allowed). Index getters answer 0 / "Unknown" past
// the end.
typedef struct KD_type_list_s KD_type_list_t;
KD_EXPORT KD_type_list_t* KD_enumerate_types_create(int all) KD_NOEXCEPT;
KD_EXPORT void KD_enumerate_types_destroy(KD_type_list_t* list) KD_NOEXCEPT;
KD_EXPORT size_t KD_enumerate_types_len(const KD_type_list_t* list) KD_NOEXCEPT;
KD_EXPORT KD_dev_type_t KD_enumerate_types_type(const KD_type_list_t* list, size_t i) KD_NOEXCEPT;
KD_EXPORT const char* KD_enumerate_types_model(const KD_type_list_t* list, size_t i) KD_NOEXCEPT;
KD_EXPORT const char* KD_enumerate_types_manuf(const KD_type_list_t* list, size_t i) KD_NOEXCEPT;
KD_EXPORT KD_dev_caps_t KD_enumerate_types_generic_caps(const KD_type_list_t* list,
                                                        size_t i) KD_NOEXCEPT;
KD_EXPORT KD_conn_type_t KD_enumerate_types_conns(const KD_type_list_t* list,
                                                  size_t i) KD_NOEXCEPT;

// ---- Device life cycle ---------------------------------------------------------------------------

// A new closed device of `type` reached over `conn` at `location` (see the connection types);
// `load` (NULL allowed) is copied. NULL for an unknown type or when the driver refuses.
KD_EXPORT KD_dev_t* KD_create(KD_conn_type_t conn, KD_dev_type_t type, const char* location,
                              const KD_load_t* load, uint32_t serial_flags) KD_NOEXCEPT;
// Opens the device on the library's loop (KD_open_int with that loop).
KD_EXPORT KD_result_t KD_open(KD_dev_t* dev, KD_op_cb_t cb, void* arg, char* errbuf,
                              size_t errlen) KD_NOEXCEPT;
// 1: the open started, cb follows with the outcome. Else 5 (NULL handle or cb), 8 (another open
// runs), 10 (already open or connected) or 13 (connection type not supported), with the text in
// `errbuf`, and no callback.
KD_EXPORT KD_result_t KD_open_int(KD_dev_t* dev, K_event_loop_t* el, KD_op_cb_t cb, void* arg,
                                  char* errbuf, size_t errlen) KD_NOEXCEPT;
// 1: closing, cb follows with SUCCESS once disconnected. 0 and no callback: NULL handle or cb,
// a close already under way, or the device was not open (its connection is released at once;
// an open still under way ends with CANCEL).
KD_EXPORT int KD_close(KD_dev_t* dev, KD_op_cb_t cb, void* arg) KD_NOEXCEPT;
// Without cb: the record is freed on its loop after the events already pending (its running
// operation's callback still comes first); answers 1 (0 for NULL). With cb: closes, then cb gets
// SUCCESS and the record is freed after cb returns; answers 1, or 0 when the device was not open
// or its close had begun already (freed on its loop, no callback). The loop must keep running
// until then. The handle must not be used after this call.
KD_EXPORT int KD_destroy(KD_dev_t* dev, KD_op_cb_t cb, void* arg) KD_NOEXCEPT;

// ---- Languages (synchronous) -------------------------------------------------------------------
// Getters answer 0 (EN) for NULL; setters 1, or 5 for NULL.
KD_EXPORT KD_lang_t KD_dev_get_default_language(KD_dev_t* dev) KD_NOEXCEPT;
KD_EXPORT KD_lang_t KD_dev_get_current_language(KD_dev_t* dev) KD_NOEXCEPT;
KD_EXPORT KD_result_t KD_dev_set_default_language(KD_dev_t* dev, KD_lang_t lang) KD_NOEXCEPT;
KD_EXPORT KD_result_t KD_dev_set_current_language(KD_dev_t* dev, KD_lang_t lang) KD_NOEXCEPT;

// ---- Device operations ---------------------------------------------------------------------------
// Each answers 1 (queued: cb follows exactly once), 5 (NULL handle or cb, or a failed argument
// check), 8 (another operation's start is still pending) or 9 (not open); no callback follows
// an answer other than 1. A start that fails reaches cb with the code and "error".

KD_EXPORT KD_result_t KD_dev_capabilities(KD_dev_t* dev, KD_op_cb_t cb, void* arg) KD_NOEXCEPT;
KD_EXPORT KD_result_t KD_dev_needs_reboot(KD_dev_t* dev, KD_op_cb_t cb, void* arg) KD_NOEXCEPT;
KD_EXPORT KD_result_t KD_dev_payment_begin(KD_dev_t* dev, KD_trantype_t trantype, uint64_t amount,
                                           KD_interface_t interfaces, KD_op_cb_t cb,
                                           KD_emvstatus_cb_t status_cb,
                                           KD_extselect_cb_t extselect_cb,
                                           void* arg) KD_NOEXCEPT;
// `timeout_ms` -1: none.
KD_EXPORT KD_result_t KD_dev_payment_start(KD_dev_t* dev, KD_trantype_t trantype, uint64_t amount,
                                           bool quick_remove, KD_interface_t interfaces,
                                           int64_t timeout_ms, KD_op_cb_t cb,
                                           KD_emvstatus_cb_t status_cb,
                                           KD_extselect_cb_t extselect_cb,
                                           void* arg) KD_NOEXCEPT;
KD_EXPORT KD_result_t KD_dev_payment_start_cancel(KD_dev_t* dev, KD_op_cb_t cb,
                                                  void* arg) KD_NOEXCEPT;
KD_EXPORT KD_result_t KD_dev_payment_continue(KD_dev_t* dev, uint64_t amount, bool isdebit,
                                              KD_op_cb_t cb, KD_emvstatus_cb_t status_cb,
                                              KD_extselect_cb_t extselect_cb,
                                              void* arg) KD_NOEXCEPT;
KD_EXPORT KD_result_t KD_dev_payment_complete(KD_dev_t* dev, const char* icc_hex, KD_op_cb_t cb,
                                              KD_emvstatus_cb_t status_cb, void* arg) KD_NOEXCEPT;
KD_EXPORT KD_result_t KD_dev_nonfinancial_swipe(KD_dev_t* dev, KD_op_cb_t cb,
                                                void* arg) KD_NOEXCEPT;
KD_EXPORT KD_result_t KD_dev_keyed(KD_dev_t* dev, KD_trantype_t trantype, uint64_t amount,
                                   KD_keyedverify_t verify, KD_op_cb_t cb, void* arg) KD_NOEXCEPT;
// `account` NULL asks for a security code.
KD_EXPORT KD_result_t KD_dev_pin(KD_dev_t* dev, const char* account, KD_pin_type_t type,
                                 KD_op_cb_t cb, void* arg) KD_NOEXCEPT;
KD_EXPORT KD_result_t KD_dev_signature(KD_dev_t* dev, KD_op_cb_t cb, void* arg) KD_NOEXCEPT;
KD_EXPORT KD_result_t KD_dev_input(KD_dev_t* dev, KD_inputtype_t type, KD_op_cb_t cb,
                                   void* arg) KD_NOEXCEPT;
KD_EXPORT KD_result_t KD_dev_cardclass(KD_dev_t* dev, KD_cardclass_t classes, KD_op_cb_t cb,
                                       void* arg) KD_NOEXCEPT;
KD_EXPORT KD_result_t KD_dev_select_amount(KD_dev_t* dev, KD_amount_type_t type,
                                           KD_trantype_t trantype, uint64_t amount, KD_op_cb_t cb,
                                           void* arg) KD_NOEXCEPT;
// `items` is copied at the call; `title` NULL shows the "select item" message.
KD_EXPORT KD_result_t KD_dev_select_from_list(KD_dev_t* dev, const char* title,
                                              const K_str_list_t* items, KD_op_cb_t cb,
                                              void* arg) KD_NOEXCEPT;
KD_EXPORT KD_result_t KD_dev_confirm(KD_dev_t* dev, const char* message, const char* long_message,
                                     KD_trantype_t trantype, uint64_t amount, KD_op_cb_t cb,
                                     void* arg) KD_NOEXCEPT;
KD_EXPORT KD_result_t KD_dev_confirm_msg(KD_dev_t* dev, uint32_t msg, KD_trantype_t trantype,
                                         uint64_t amount, KD_op_cb_t cb, void* arg) KD_NOEXCEPT;
KD_EXPORT KD_result_t KD_dev_load_e2e_keys(KD_dev_t* dev, const char* package, bool reload,
                                           KD_op_cb_t cb, void* arg) KD_NOEXCEPT;
KD_EXPORT KD_result_t KD_dev_load_ms_keys(KD_dev_t* dev, const char* pin_key, const char* mac_key,
                                          const char* data_key, KD_op_cb_t cb,
                                          void* arg) KD_NOEXCEPT;
KD_EXPORT KD_result_t KD_dev_macgen(KD_dev_t* dev, const char* key, const char* macdata,
                                    bool enhanced, KD_op_cb_t cb, void* arg) KD_NOEXCEPT;
KD_EXPORT KD_result_t KD_dev_macverify(KD_dev_t* dev, const char* key, const char* macdata,
                                       const char* mac, KD_op_cb_t cb, void* arg) KD_NOEXCEPT;
KD_EXPORT KD_result_t KD_dev_display_message(KD_dev_t* dev, uint32_t msg, KD_op_cb_t cb,
                                             void* arg) KD_NOEXCEPT;
KD_EXPORT KD_result_t KD_dev_display_string(KD_dev_t* dev, const char* text, KD_op_cb_t cb,
                                            void* arg) KD_NOEXCEPT;
KD_EXPORT KD_result_t KD_dev_display_approval(KD_dev_t* dev, KD_cardtype_t cardtype,
                                              KD_op_cb_t cb, void* arg) KD_NOEXCEPT;
// A device name holding '/', '\\' or ".." ends the upload INVALIDUSE before anything is sent.
KD_EXPORT KD_result_t KD_dev_upload_file(KD_dev_t* dev, const char* host_path,
                                         const char* device_name, KD_op_cb_t cb,
                                         void* arg) KD_NOEXCEPT;
KD_EXPORT KD_result_t KD_dev_upload_file_data(KD_dev_t* dev, const void* data, size_t len,
                                              const char* device_name, KD_op_cb_t cb,
                                              void* arg) KD_NOEXCEPT;
KD_EXPORT KD_result_t KD_dev_print(KD_dev_t* dev, const void* data, size_t len, KD_op_cb_t cb,
                                   void* arg) KD_NOEXCEPT;
KD_EXPORT KD_result_t KD_dev_info(KD_dev_t* dev, KD_op_cb_t cb, void* arg) KD_NOEXCEPT;
KD_EXPORT KD_result_t KD_dev_condition(KD_dev_t* dev, KD_op_cb_t cb, void* arg) KD_NOEXCEPT;
KD_EXPORT KD_result_t KD_dev_loas(KD_dev_t* dev, KD_op_cb_t cb, void* arg) KD_NOEXCEPT;
KD_EXPORT KD_result_t KD_dev_set_datetime(KD_dev_t* dev, KD_op_cb_t cb, void* arg) KD_NOEXCEPT;
KD_EXPORT KD_result_t KD_dev_get_loadidentifier(KD_dev_t* dev, KD_op_cb_t cb,
                                                void* arg) KD_NOEXCEPT;
KD_EXPORT KD_result_t KD_dev_load(KD_dev_t* dev, bool full, KD_op_cb_t cb, void* arg) KD_NOEXCEPT;
KD_EXPORT KD_result_t KD_dev_get_credentials(KD_dev_t* dev, KD_op_cb_t cb, void* arg) KD_NOEXCEPT;
KD_EXPORT KD_result_t KD_dev_remove_card(KD_dev_t* dev, KD_op_cb_t cb, void* arg) KD_NOEXCEPT;
KD_EXPORT KD_result_t KD_dev_reset_state(KD_dev_t* dev, KD_op_cb_t cb, void* arg) KD_NOEXCEPT;
KD_EXPORT KD_result_t KD_dev_read_barcode(KD_dev_t* dev, KD_op_cb_t cb, void* arg) KD_NOEXCEPT;
KD_EXPORT KD_result_t KD_dev_cashdrawer_open(KD_dev_t* dev, KD_op_cb_t cb, void* arg) KD_NOEXCEPT;
KD_EXPORT KD_result_t KD_dev_heartbeat(KD_dev_t* dev, KD_op_cb_t cb, void* arg) KD_NOEXCEPT;
// Without `transaction` the default language is set too; the current one always.
KD_EXPORT KD_result_t KD_dev_set_language(KD_dev_t* dev, KD_lang_t lang, bool transaction,
                                          KD_op_cb_t cb, void* arg) KD_NOEXCEPT;
// Reboots the device: the driver's reboot slot runs at once on the caller's thread, then the
// device is disconnected and reconnected by its driver's reboot timing. 1: cb follows with
// SUCCESS once reopened, TIMEOUT ("Reconnect timeout..."), GENERICFAIL ("Open failure") or
// CANCEL ("Reboot canceled", "Reboot failed"). Else the refusal and no callback: 5 (NULL handle
// or cb), 2 (no reboot slot), 8 (busy), 9 (not open), or the reboot slot's own answer.
KD_EXPORT KD_result_t KD_dev_reboot(KD_dev_t* dev, KD_op_cb_t cb, void* arg) KD_NOEXCEPT;
// Completes with SUCCESS after `ms`; a failed start calls cb(code, NULL, arg).
KD_EXPORT KD_result_t KD_dev_delay(KD_dev_t* dev, uint64_t ms, KD_op_cb_t cb,
                                   void* arg) KD_NOEXCEPT;

// ---- Calls beside a running operation ----------------------------------------------------------

// 1, 5, 3 (an operation start is pending) or 9. On the loop cb(answer of the driver, NULL, arg).
KD_EXPORT KD_result_t KD_dev_update_pole(KD_dev_t* dev, const char* text, KD_op_cb_t cb,
                                         void* arg) KD_NOEXCEPT;
// Hands the customer's selection to the waiting payment; answers as update_pole.
KD_EXPORT KD_result_t KD_dev_update_extselect(KD_dev_t* dev, const char* selection_id,
                                              KD_op_cb_t cb, void* arg) KD_NOEXCEPT;
// 1: a pending start is cancelled (its callback reports CANCEL), or a cancel step is queued:
// the running operation's callback reports CANCEL and cb does not come; with nothing running
// cb(5, NULL, arg), while closing cb(3, NULL, arg). 5 for NULL handle or cb, 9 when not open.
KD_EXPORT KD_result_t KD_cancel(KD_dev_t* dev, KD_op_cb_t cb, void* arg) KD_NOEXCEPT;

// ---- EMV record ------------------------------------------------------------------------------------

// Replaces (or with `merge`, merges into) the device's record with a copy of `load`;
// cb(1, NULL, arg) on the loop. 5, 8, 9 as the operations.
KD_EXPORT KD_result_t KD_dev_set_ld(KD_dev_t* dev, const KD_load_t* load, bool merge,
                                    KD_op_cb_t cb, void* arg) KD_NOEXCEPT;
// cb(answer, a copy of the device's record or NULL, arg) on the loop: 1, or 8 (busy) or 9 (not
// open) found at the step. The copy belongs to the library and is destroyed when cb returns.
typedef void (*KD_ld_cb_t)(KD_result_t result, const KD_load_t* load, void* arg);
KD_EXPORT KD_result_t KD_dev_get_ld(KD_dev_t* dev, KD_ld_cb_t cb, void* arg) KD_NOEXCEPT;
// A copy of the device's record into *out (the caller frees it with KD_load_destroy; NULL when
// the device has none); 1, or 5 (NULL handle or out, or connected), 8 (a start is pending).
KD_EXPORT KD_result_t KD_dev_get_ld_direct(KD_dev_t* dev, KD_load_t** out) KD_NOEXCEPT;
// The transaction type parked for the operation whose start is pending; 0 when none.
KD_EXPORT KD_trantype_t KD_dev_get_trantype(KD_dev_t* dev) KD_NOEXCEPT;

// ---- Helpers ---------------------------------------------------------------------------------------

// The basic MAC data (the "data" members concatenated, base64) of enhanced MAC data (a JSON
// array of {"data", "encrypted"}); NULL for bad JSON or an encrypted member. Free with free().
KD_EXPORT char* KD_macdata_enhance_to_basic(const char* json) KD_NOEXCEPT;
// A bilevel TIFF of a packed bit string of width x height bits ((width*height+7)/8 bytes);
// NULL on bad input. Free with free().
KD_EXPORT uint8_t* KD_helper_bitstring_to_tiffimage(const uint8_t* bits, size_t len,
                                                    uint32_t width, uint32_t height,
                                                    size_t* out_len) KD_NOEXCEPT;
// The packed bit string of a 1-bit image file of any readable format; NULL on failure.
KD_EXPORT uint8_t* KD_helper_tiffimage_to_bitstring(const uint8_t* file, size_t len,
                                                    uint32_t* width, uint32_t* height,
                                                    size_t* out_len) KD_NOEXCEPT;

#ifdef __cplusplus
}
#endif
