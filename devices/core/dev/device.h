#pragma once
// KD_dev_s, the device record behind the KD_dev_t handle, and the driver slot table.
// Internal to libkdevices (drivers, message layers, connections, tests); never in a public
// header.
//
// Locks: api_lock before io_lock, never the reverse; lang_lock is a leaf. Both api_lock and
// io_lock are recursive, so a slot running under api_lock may call the driver helpers (which
// take them again). Everything that is not guarded by one of them belongs to the device's event
// loop: connection events, timers, machines and completions run there, one at a time. The state
// flags that calls from other threads change (busy, is_open, closing ...) are atomic, so that
// drivers and the loop may read them without a lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "kbase/buf.h"
#include "kbase/event.h"
#include "kbase/hash_dict.h"
#include "kbase/io.h"
#include "kbase/list.h"
#include "kbase/state_machine.h"
#include "kbase/store.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_enums.h"
#include "kdevices/kd_export.h"
#include "kdevices/kd_load.h"

extern "C" {

// Message layer kinds (`messaging_type`).
typedef uint32_t KD_messaging_type_t;
enum {
  KD_MESSAGING_NONE = 0,         // the driver frames everything itself
  KD_MESSAGING_PASSTHROUGH = 1,  // bytes as they come
  KD_MESSAGING_TABLE = 2,        // a KD_messaging_table_t installed by the driver
  KD_MESSAGING_FAN = 3,          // the framed ACK/NAK layer (KD_messaging_fan_t)
};

// The per-device log record (devices/core/log/).
typedef struct KD_log_s KD_log_t;

// Kinds handed to the connection trace (slot 50 and the framework's own trace).
enum { KD_TRACE_READ = 0, KD_TRACE_WRITE = 1, KD_TRACE_OTHER = 2 };
typedef void (*KD_trace_cb_t)(KD_dev_t* dev, int kind, const void* data, size_t len);

// Reasons of slot 49 op_done.
enum {
  KD_OP_DONE_STEP = 0,
  KD_OP_DONE_REBOOT_CANCELED = 1,
  KD_OP_DONE_REBOOT_FAILED = 2,
  KD_OP_DONE_RECONNECT_TIMEOUT = 3,
};

// The argument keys of `args` (integers and flags as uint, signed as int, strings as str).
typedef uint64_t KD_op_arg_t;
enum {
  KD_ARG_TRANTYPE = 1,
  KD_ARG_AMOUNT = 2,
  KD_ARG_QUICK_REMOVE = 3,
  KD_ARG_INTERFACES = 4,
  KD_ARG_TIMEOUT_MS = 5,
  KD_ARG_ISDEBIT = 6,
  KD_ARG_KEYED_VERIFY = 7,
  KD_ARG_PIN_TYPE = 8,
  KD_ARG_ACCOUNT = 9,
  KD_ARG_INPUT_TYPE = 10,
  KD_ARG_CARDCLASS = 11,
  KD_ARG_AMOUNT_TYPE = 12,
  KD_ARG_LIST_ITEMS = 13,  // K_str_list_t*, owned by the store
  KD_ARG_KEY_PACKAGE = 14,
  KD_ARG_RELOAD = 15,
  KD_ARG_FULL_LOAD = 16,
  KD_ARG_PIN_KEY = 17,
  KD_ARG_MAC_KEY = 18,  // also the MAC to verify
  KD_ARG_DATA_KEY = 19,
  KD_ARG_KEY = 20,
  KD_ARG_MAC_DATA = 21,
  KD_ARG_ENHANCED = 22,
  KD_ARG_MESSAGE = 23,  // message, title, text or selection
  KD_ARG_LONG_MESSAGE = 24,
  KD_ARG_HOST_PATH = 25,
  KD_ARG_DEVICE_FILE = 26,
  KD_ARG_DATA = 27,  // K_buf_t*, owned by the store
  KD_ARG_ICC = 28,
  KD_ARG_DELAY_MS = 29,
  KD_ARG_LANGUAGE = 30,
  KD_ARG_CARDTYPE = 31,
  KD_ARG_TXN_LANGUAGE = 32,
  KD_ARG_MERGE = 33,
  KD_ARG_LOAD = 34,  // KD_load_t*, owned by the store unless taken
  KD_ARG_CB = 35,
  KD_ARG_STATUS_CB = 36,
  KD_ARG_EXTSELECT_CB = 37,
  KD_ARG_CB_ARG = 38,
};

// ---- Driver slots ----------------------------------------------------------------------------
// "Op" slots run on the loop under api_lock and answer a KD_result_t: 1 started (with `sm`, or
// finished at once without), anything else ends the operation with that code.
typedef KD_result_t (*KD_slot_fn)(KD_dev_t* dev);

struct KD_driver_slots_t {
  uint32_t (*caps)(KD_dev_t* dev);                                 // 0
  KD_slot_fn set_lang;                                             // 1
  void (*connected)(K_event_loop_t* el, KD_dev_t* dev);            // 2
  KD_slot_fn open;                                                 // 3
  KD_slot_fn open_ipclient;                                        // 4
  KD_slot_fn open_reboot;                                          // 5
  KD_slot_fn verify_reboot;                                        // 6
  void (*resume)(KD_dev_t* dev);                                   // 7
  KD_slot_fn heartbeat;                                            // 8
  KD_slot_fn close;                                                // 9
  void (*destroy)(KD_dev_t* dev);                                  // 10
  KD_slot_fn reboot;                                               // 11
  KD_result_t (*payment_begin)(KD_dev_t* dev, KD_trantype_t trantype, uint64_t amount,
                               KD_interface_t interfaces);         // 12
  KD_result_t (*payment_start)(KD_dev_t* dev, KD_trantype_t trantype, uint64_t amount,
                               bool quick_remove, KD_interface_t interfaces,
                               int64_t timeout_ms);                // 13
  KD_slot_fn payment_start_cancel;                                 // 14
  KD_result_t (*payment_continue)(KD_dev_t* dev, uint64_t amount, bool isdebit);  // 15
  KD_result_t (*payment_complete)(KD_dev_t* dev, const char* icc_hex,
                                  bool no_host_response);          // 16
  KD_slot_fn nonfinancial_swipe;                                   // 17
  KD_result_t (*keyed)(KD_dev_t* dev, KD_trantype_t trantype, uint64_t amount,
                       KD_keyedverify_t verify);                   // 18
  KD_result_t (*pin)(KD_dev_t* dev, const char* account, KD_pin_type_t type);  // 19
  KD_slot_fn signature;                                            // 20
  KD_result_t (*input)(KD_dev_t* dev, KD_inputtype_t type);        // 21
  KD_result_t (*cardclass)(KD_dev_t* dev, KD_cardclass_t classes); // 22
  KD_result_t (*select_amount)(KD_dev_t* dev, KD_amount_type_t type, KD_trantype_t trantype,
                               uint64_t amount, const K_u64_list_t* amounts,
                               bool allow_other);                  // 23
  KD_result_t (*select_list)(KD_dev_t* dev, const char* title,
                             const K_str_list_t* items);           // 24
  KD_result_t (*confirm)(KD_dev_t* dev, const char* message, const char* long_message,
                         KD_trantype_t trantype, uint64_t amount); // 25
  KD_result_t (*e2e_load)(KD_dev_t* dev, const char* package, bool reload);  // 26
  KD_result_t (*ms_key_load)(KD_dev_t* dev, const char* pin_key, const char* mac_key,
                             const char* data_key);                // 27
  KD_result_t (*mac_generate)(KD_dev_t* dev, const char* key, const char* macdata,
                              bool enhanced);                      // 28
  void* reserved29;                                                // 29: never called
  KD_result_t (*mac_verify)(KD_dev_t* dev, const char* key, const char* macdata,
                            const char* mac);                      // 30
  KD_result_t (*display_string)(KD_dev_t* dev, const char* text);  // 31
  KD_result_t (*display_approval)(KD_dev_t* dev, KD_cardtype_t cardtype);  // 32
  KD_result_t (*upload_file)(KD_dev_t* dev, const uint8_t* data, size_t len,
                             const char* device_name);             // 33
  KD_result_t (*print)(KD_dev_t* dev, const uint8_t* data, size_t len);  // 34
  KD_slot_fn info;                                                 // 35
  KD_slot_fn condition;                                            // 36
  KD_slot_fn loas;                                                 // 37
  KD_result_t (*set_datetime)(KD_dev_t* dev, int64_t host_time);   // 38
  KD_slot_fn get_loadid;                                           // 39
  KD_result_t (*load)(KD_dev_t* dev, bool full);                   // 40
  KD_slot_fn get_credentials;                                      // 41
  KD_slot_fn remove_card;                                          // 42
  KD_slot_fn reset_state;                                          // 43
  KD_result_t (*update_pole)(KD_dev_t* dev, const char* text);     // 44: beside an operation
  KD_slot_fn read_barcode;                                         // 45
  KD_slot_fn cashdrawer_open;                                      // 46
  void (*setup_io)(KD_dev_t* dev, K_io_t* io);                     // 47
  void (*setup_io_ipclient)(KD_dev_t* dev, K_io_t* io);            // 48
  void (*op_done)(KD_dev_t* dev, int reason);                      // 49
  KD_trace_cb_t trace;                                             // 50
};

// A write kept separate (queue_writes, or a write waiting behind the buffer).
struct KD_write_node_t {
  void* meta;
  std::vector<uint8_t> bytes;
};

// A callback stack entry: the caller's callback or a framework step above it. Entries pushed
// with KD_push_cbs are framework steps; a close or destroy drops those and completes the
// caller's entries with CANCEL.
enum { KD_CB_FRAMEWORK = 0, KD_CB_CALLER = 1 };
struct KD_cb_entry_t {
  KD_op_cb_t cb;
  void* arg;
  int kind;
};

}  // extern "C"

namespace kd {
struct OpDef;  // an operation's start step (devices/core/ops/op.h)
}

// The record's fields, in the order drivers know them; every field starts at zero unless said
// otherwise.
struct KD_dev_s {
  std::recursive_mutex api_lock;
  K_store_t* args = nullptr;  // operation arguments; replaced by each call
  K_io_t* io = nullptr;       // NULL while closed; guarded by io_lock
  std::recursive_mutex io_lock;
  K_event_timer_t* op_timer = nullptr;  // drivers start and stop it per step
  K_event_timer_t* delay_timer = nullptr;
  K_event_timer_t* reboot_timer = nullptr;
  int delay_active = 0;
  int delay_interrupted = 0;
  int delay_fired = 0;
  std::atomic<int> is_open{0};  // guarded by io_lock
  std::atomic<int> rebooting{0};
  int auto_reboot = 0;
  std::atomic<int> closing{0};
  std::atomic<int> destroying{0};
  std::atomic<int> disconnect_expected{0};
  int needs_reboot = 0;  // set by drivers
  std::mutex lang_lock;
  KD_lang_t default_lang = 0;
  KD_lang_t current_lang = 0;
  KD_conn_type_t conn_type = 0;
  KD_dev_type_t dev_type = 0;
  std::string location;  // a driver may replace it
  int server_side = 0;
  KD_log_t* log = nullptr;
  std::vector<KD_cb_entry_t> cbs;  // the callback stack, newest last
  std::atomic<int> busy{0};
  KD_result_t result_code = 0;
  K_hash_dict_t* result = nullptr;  // owned
  KD_emvstatus_cb_t emvstatus_cb = nullptr;
  void* emvstatus_arg = nullptr;
  KD_extselect_cb_t extselect_cb = nullptr;
  void* extselect_arg = nullptr;
  std::string extselect_answer;  // empty: none
  KD_messaging_type_t messaging_type = 0;
  void* messaging = nullptr;  // KD_messaging_fan_t* or KD_messaging_table_t* by type
  K_buf_t* read_parser = nullptr;  // bytes read and not yet consumed
  K_buf_t* write_buf = nullptr;
  void* write_meta = nullptr;
  std::deque<KD_write_node_t> write_queue;
  int queue_writes = 0;
  int write_hold = 0;  // open kd::WriteHold scopes that keep this record's writes (io_lock)
  uint64_t reboot_first_delay_ms = 0;
  uint64_t reboot_retry_ms = 100;
  uint64_t reboot_retry_max = 1;
  uint64_t reboot_count = 0;
  int reboot_keep_retrying = 0;
  uint32_t serial_baud = 0;
  uint32_t serial_flowcontrol = 0;
  uint32_t serial_mode = 0;
  uint32_t serial_flags = 0;
  KD_load_t* load = nullptr;  // owned
  void* drv = nullptr;        // the driver's; freed by its destroy slot
  K_store_t* state = nullptr;
  K_hash_dict_t* info = nullptr;
  K_state_machine_t* sm = nullptr;
  K_event_timer_t* done_timer = nullptr;
  K_event_timer_t* run_sm_timer = nullptr;
  K_event_timer_t* run_sm_cancel_timer = nullptr;
  K_event_timer_t* connect_timer = nullptr;
  K_event_timer_t* close_timer = nullptr;
  K_event_timer_t* close_cancel_timer = nullptr;
  K_event_timer_t* server_timer = nullptr;
  K_event_timer_t* op_start_timer = nullptr;  // scheduled while a start is pending
  K_event_timer_t* open_timer = nullptr;

  // The framework's own bookkeeping.
  K_event_loop_t* el = nullptr;  // the device's loop while it has no connection
  const kd::OpDef* op_start_def = nullptr;  // the pending start step (api_lock)
  int start_cancelled = 0;  // KD_cancel hit the pending start (api_lock)
  int open_pending = 0;     // open_timer is scheduled (io_lock)
  uint64_t open_seq = 0;    // counts opens and their aborts: a stale open step ends (io_lock)
  int sm_running = 0;       // inside K_state_machine_run of `sm`
  int sm_cancelled = 0;     // `sm` was reset by a cancel: only its cleanups run
  K_state_machine_t* sm_doomed = nullptr;  // destroyed when its run returns
  std::vector<KD_cb_entry_t> aborted;  // caller entries a close or destroy took (io_lock)
  // A close goes on the stack only when its step runs on the loop, so that a completion
  // already under way cannot take it (io_lock).
  std::vector<KD_cb_entry_t> close_entries;
  int close_pending = 0;
  std::atomic<int> refs{1};  // the owner's reference and one per queued loop task
  int torn_down = 0;         // the record's resources are gone; only the struct is left

  KD_driver_slots_t slots{};
};
