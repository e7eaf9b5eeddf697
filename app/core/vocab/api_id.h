#pragma once
// The API ids of the client interface: one per operation, each naming the action and sub-action
// it stands for. They key the request validators and the REST routes. The table is constant.

#include <stdint.h>

#include <span>

#include "core/vocab/vocab.h"

// X(API id, action, sub-action word under the action's sub-action key, or NULL)
// clang-format off
#define H_API_LIST(X) \
  X(Tab_Close_v1,                          TAB,             "close")            \
  X(Tab_Force_Close_v1,                    TAB,             "force_close")      \
  X(Tab_List_v1,                           TAB,             "list")             \
  X(Tab_Open_v1,                           TAB,             "open")             \
  X(Tab_Totals_v1,                         TAB,             "totals")           \
  X(Tab_Update_v1,                         TAB,             "update")           \
  X(Tab_Void_v1,                           TAB,             "void")             \
  X(Stored_Activity_v1,                    STANDIN,         "activity")         \
  X(Stored_List_v1,                        STANDIN,         "list")             \
  X(Stored_Send_v1,                        STANDIN,         "send")             \
  X(Stored_Totals_v1,                      STANDIN,         "totals")           \
  X(Stored_Update_v1,                      STANDIN,         "update")           \
  X(Stored_Void_v1,                        STANDIN,         "void")             \
  X(Stored_Response_Delete_v1,             STANDIN,         "delresp")          \
  X(Stored_Response_List_v1,               STANDIN,         "listresp")         \
  X(Stored_Response_Response_v1,           STANDIN,         "getresp")          \
  X(Access_v1,                             SYSINFO,         "access")           \
  X(Banned_History_v1,                     SYSINFO,         "banned_history")   \
  X(Banned_Listed_v1,                      SYSINFO,         "banned")           \
  X(Connection_Failures_v1,                SYSINFO,         "connection_fails") \
  X(IP_Client_History_v1,                  SYSINFO,         "ipclient_history") \
  X(Stats_v1,                              SYSINFO,         "stats")            \
  X(Version_v1,                            SYSINFO,         "version")          \
  X(Close_Persistent_Device_Connection_v1, DEVICEUNPERSIST, nullptr)            \
  X(Device_Condition_v1,                   DEVICECONDITION, nullptr)            \
  X(Device_Information_v1,                 DEVICEINFO,      nullptr)            \
  X(Device_Load_v1,                        DEVICELOAD,      nullptr)            \
  X(Device_Pole_Message_v1,                DEVICEPOLEMSG,   nullptr)            \
  X(Device_Print_v1,                       DEVICEPRINT,     nullptr)            \
  X(Device_Reboot_v1,                      DEVICEREBOOT,    nullptr)            \
  X(Device_Upload_v1,                      DEVICEUPLOAD,    nullptr)            \
  X(Open_Cash_Drawer_v1,                   OPENCASHDRAWER,  nullptr)            \
  X(Read_a_Barcode_v1,                     READBARCODE,     nullptr)            \
  X(BLE_List_v1,                           BLELIST,         nullptr)            \
  X(Bluetooth_List_v1,                     BLUETOOTHLIST,   nullptr)            \
  X(Device_Types_v1,                       DEVICETYPES,     nullptr)            \
  X(HID_List_v1,                           HIDLIST,         nullptr)            \
  X(IP_Client_List_v1,                     IPCLIENTLIST,    nullptr)            \
  X(Made_for_iOS_List_v1,                  MFILIST,         nullptr)            \
  X(Serial_List_v1,                        SERIALLIST,      nullptr)            \
  X(Request_Confirm_v1,                    REQCONFIRM,      nullptr)            \
  X(Request_Input_v1,                      REQINPUT,        nullptr)            \
  X(Request_Signature_v1,                  REQSIGNATURE,    nullptr)            \
  X(Data_Passthrough_v1,                   PASSTHROUGH,     nullptr)            \
  X(Expire_Cached_v1,                      EXPIRECACHED,    nullptr)            \
  X(Shutdown_v1,                           SHUTDOWN,        nullptr)            \
  X(Up_v1,                                 PING,            nullptr)            \
  X(Cancel_v1,                             CANCEL,          nullptr)            \
  X(Card_Request_v1,                       CARDREQUEST,     nullptr)            \
  X(External_Select_v1,                    EXTERNALSELECT,  nullptr)            \
  X(Status_v1,                             STATUS,          nullptr)            \
  X(Transaction_Finish_v1,                 TXNFINISH,       nullptr)            \
  X(Transaction_Quick_v1,                  TXNQUICK,        nullptr)            \
  X(Transaction_Request_v1,                TXNREQUEST,      nullptr)            \
  X(Transaction_Start_v1,                  TXNSTART,        nullptr)
// clang-format on

#define H_X_API_ENUM(id, action, sub) H_API_##id,
typedef enum h_api_id_e : uint8_t {
  H_API_NONE = 0,
  H_API_LIST(H_X_API_ENUM) H_API_COUNT
} h_api_id_t;
#undef H_X_API_ENUM

typedef struct h_api_s {
  h_api_id_t id;
  const char* name;       // the API id as text, "Transaction_Request_v1"
  h_action_t action;      // its "h_action"
  const char* sub_key;    // "h_tab", "h_standin", "h_sysinfo" or NULL
  const char* sub_value;  // the sub-action word under sub_key, or NULL
} h_api_t;

// Every API id, in the order above (H_API_NONE not included).
std::span<const h_api_t> h_api_table();
// The row of an id; NULL for H_API_NONE and values out of range.
const h_api_t* h_api_get(h_api_id_t id);
// The row of an API id text (exact), or NULL.
const h_api_t* h_api_find(const char* name);
// The API id of a request's action and the word under its sub-action key (without regard to
// case), or NULL when no API id stands for it: actions without one, unknown or absent
// sub-actions, the sysinfo words blacklisted and blacklist_history.
const h_api_t* h_api_match(h_action_t action, const char* sub_value);
