/*
 * Checks the REST route table from both ends: which API, action and parameters a method and path
 * lead to, and what happens when nothing matches. The kRoutes table drives two tests, one sending
 * each row with credentials and one without, so a single auth column settles both outcomes. Rows
 * go through rg_rest_match, which takes the path without "/api/v1", and through
 * rg_rest_parse_request, which takes the whole request. The last two tests cover failed matches
 * and the HTTP status given for each result code.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/rest/rest.h"
#include "encode_testing.h"

namespace {

using enc_test::Dict;
using enc_test::Msg;

// One route and everything it should put into a request. For example, POST /tab/p1/close belongs
// to Tab_Close_v1 and yields h_action=tab, h_tab=close and ttid=p1. Sub key and sub value go
// together: both are set or both are null. A new route needs its row here, with "p1" in place of a
// path parameter, because the tests look for that value.
struct RouteCase {
  const char* method;
  const char* path;  // after "/api/v1"; parameters filled with "p1"
  const char* api;
  const char* action;
  const char* sub_key;  // nullptr when the route sets none
  const char* sub_value;
  const char* param;  // path parameter key, or nullptr
  bool auth;
};

// clang-format off
constexpr RouteCase kRoutes[] = {
    {"GET", "/tab", "Tab_List_v1", "tab", "h_tab", "list", nullptr, true},
    {"GET", "/tab/totals", "Tab_Totals_v1", "tab", "h_tab", "totals", nullptr, true},
    {"GET", "/device/condition", "Device_Condition_v1", "devicecondition", nullptr, nullptr, nullptr, true},
    {"GET", "/device", "Device_Information_v1", "deviceinfo", nullptr, nullptr, nullptr, true},
    {"GET", "/device/barcode", "Read_a_Barcode_v1", "readbarcode", nullptr, nullptr, nullptr, true},
    {"GET", "/device/list/ble", "BLE_List_v1", "blelist", nullptr, nullptr, nullptr, false},
    {"GET", "/device/list/bluetooth", "Bluetooth_List_v1", "bluetoothlist", nullptr, nullptr, nullptr, false},
    {"GET", "/device/list", "Device_Types_v1", "devicetypes", nullptr, nullptr, nullptr, false},
    {"GET", "/device/list/hid", "HID_List_v1", "hidlist", nullptr, nullptr, nullptr, false},
    {"GET", "/device/list/ipclient", "IP_Client_List_v1", "ipclientlist", nullptr, nullptr, nullptr, false},
    {"GET", "/device/list/mfi", "Made_for_iOS_List_v1", "mfilist", nullptr, nullptr, nullptr, false},
    {"GET", "/device/list/serial", "Serial_List_v1", "seriallist", nullptr, nullptr, nullptr, false},
    {"GET", "/prompt/confirm", "Request_Confirm_v1", "reqconfirm", nullptr, nullptr, nullptr, true},
    {"GET", "/prompt/input", "Request_Input_v1", "reqinput", nullptr, nullptr, nullptr, true},
    {"GET", "/prompt/signature", "Request_Signature_v1", "reqsignature", nullptr, nullptr, nullptr, true},
    {"GET", "/stored/activity", "Stored_Activity_v1", "standin", "h_standin", "activity", nullptr, true},
    {"GET", "/stored", "Stored_List_v1", "standin", "h_standin", "list", nullptr, true},
    {"GET", "/stored/totals", "Stored_Totals_v1", "standin", "h_standin", "totals", nullptr, true},
    {"GET", "/stored/response", "Stored_Response_List_v1", "standin", "h_standin", "listresp", nullptr, true},
    {"GET", "/stored/response/p1", "Stored_Response_Response_v1", "standin", "h_standin", "getresp", "ttid", true},
    {"GET", "/system/access", "Access_v1", "sysinfo", "h_sysinfo", "access", nullptr, false},
    {"GET", "/system/banned/history", "Banned_History_v1", "sysinfo", "h_sysinfo", "banned_history", nullptr, false},
    {"GET", "/system/blacklisted", "Banned_Listed_v1", "sysinfo", "h_sysinfo", "banned", nullptr, false},
    {"GET", "/system/connection/failures", "Connection_Failures_v1", "sysinfo", "h_sysinfo", "connection_fails", nullptr, false},
    {"GET", "/system/connection/ipclients", "IP_Client_History_v1", "sysinfo", "h_sysinfo", "ipclient_history", nullptr, false},
    {"GET", "/system/stats", "Stats_v1", "sysinfo", "h_sysinfo", "stats", nullptr, false},
    {"GET", "/system", "Up_v1", "ping", nullptr, nullptr, nullptr, false},
    {"GET", "/system/version", "Version_v1", "sysinfo", "h_sysinfo", "version", nullptr, false},
    {"GET", "/transaction/p1/status", "Status_v1", "status", nullptr, nullptr, "h_id", true},
    {"POST", "/tab/p1/close", "Tab_Close_v1", "tab", "h_tab", "close", "ttid", true},
    {"POST", "/tab/p1/close/force", "Tab_Force_Close_v1", "tab", "h_tab", "force_close", "ttid", true},
    {"POST", "/tab", "Tab_Open_v1", "tab", "h_tab", "open", nullptr, true},
    {"POST", "/device/close", "Close_Persistent_Device_Connection_v1", "deviceunpersist", nullptr, nullptr, nullptr, true},
    {"POST", "/device/load", "Device_Load_v1", "deviceload", nullptr, nullptr, nullptr, true},
    {"POST", "/device/print", "Device_Print_v1", "deviceprint", nullptr, nullptr, nullptr, true},
    {"POST", "/device/reboot", "Device_Reboot_v1", "devicereboot", nullptr, nullptr, nullptr, true},
    {"POST", "/device/cashdrawer/open", "Open_Cash_Drawer_v1", "opencashdrawer", nullptr, nullptr, nullptr, true},
    {"POST", "/prompt/confirm", "Request_Confirm_v1", "reqconfirm", nullptr, nullptr, nullptr, true},
    {"POST", "/payment_server", "Data_Passthrough_v1", "passthrough", nullptr, nullptr, nullptr, true},
    {"POST", "/stored/send", "Stored_Send_v1", "standin", "h_standin", "send", nullptr, true},
    {"POST", "/system/shutdown", "Shutdown_v1", "shutdown", nullptr, nullptr, nullptr, true},
    {"POST", "/transaction/p1/cancel", "Cancel_v1", "cancel", nullptr, nullptr, "h_id", true},
    {"POST", "/transaction/cardrequest", "Card_Request_v1", "cardrequest", nullptr, nullptr, nullptr, true},
    {"POST", "/transaction/p1/finish", "Transaction_Finish_v1", "txnfinish", nullptr, nullptr, "h_id", true},
    {"POST", "/transaction/quick", "Transaction_Quick_v1", "txnquick", nullptr, nullptr, nullptr, true},
    {"POST", "/transaction/request", "Transaction_Request_v1", "txnrequest", nullptr, nullptr, nullptr, true},
    {"POST", "/transaction/start", "Transaction_Start_v1", "txnstart", nullptr, nullptr, nullptr, true},
    {"PUT", "/device/pole/p1/write", "Device_Pole_Message_v1", "devicepolemsg", nullptr, nullptr, "h_id", true},
    {"PUT", "/device/upload", "Device_Upload_v1", "deviceupload", nullptr, nullptr, nullptr, true},
    {"PUT", "/transaction/p1/selection", "External_Select_v1", "externalselect", nullptr, nullptr, "h_id", true},
    {"DELETE", "/tab/p1", "Tab_Void_v1", "tab", "h_tab", "void", "ttid", true},
    {"DELETE", "/stored/p1", "Stored_Void_v1", "standin", "h_standin", "void", "ttid", true},
    {"DELETE", "/stored/response/p1", "Stored_Response_Delete_v1", "standin", "h_standin", "delresp", "ttid", true},
    {"DELETE", "/merchant/cache/clear", "Expire_Cached_v1", "expirecached", nullptr, nullptr, nullptr, true},
    {"DELETE", "/transaction/p1", "Cancel_v1", "cancel", nullptr, nullptr, "h_id", true},
    {"PATCH", "/tab/p1", "Tab_Update_v1", "tab", "h_tab", "update", "ttid", true},
    {"PATCH", "/stored/p1", "Stored_Update_v1", "standin", "h_standin", "update", "ttid", true},
};
// clang-format on

Msg http_request(const RouteCase& c, const std::string& headers) {
  // The headers are either empty or whole lines ending in CRLF, since only the blank line is added
  // after them. No body or Content-Length is sent, not even for POST, PUT and PATCH, so the pairs
  // of the parsed request come from path, route and credentials alone.
  return enc_test::request_of(std::string(c.method) + " /api/v1" + c.path + " HTTP/1.1\r\n" +
                              headers + "\r\n");
}

std::string get(const K_hash_dict_t* d, const char* key) {
  const char* v = K_hash_dict_get(d, key);
  return v ? v : "<none>";
}

// Takes each row twice: first through the matcher alone, for the API id, then through the full
// parser, for the dictionary a handler would get.
TEST(RestRoutes, EveryRouteGivesItsApiIdActionAndParameters) {
  rg_rest_init();
  for (const RouteCase& c : kRoutes) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    h_api_id_t api = H_API_NONE;
    Dict params = enc_test::request_dict();
    // The matcher is given the bare endpoint and accepts a null error buffer of size 0. The
    // dictionary passed here only receives path parameters; their values are checked further down,
    // on the parsed request.
    ASSERT_EQ(
        rg_rest_match(K_http_method_from_name(c.method), c.path, params.get(), &api, nullptr, 0),
        RG_REST_OK);
    // Ends the test on an unknown id, because the next line reads the entry's name through this
    // pointer.
    ASSERT_NE(h_api_get(api), nullptr);
    EXPECT_STREQ(h_api_get(api)->name, c.api);
    // The question is asked by API id and not by route, so routes that share an API must agree.
    // Cancel_v1 is reached by both POST and DELETE, and Request_Confirm_v1 by both GET and POST.
    EXPECT_EQ(rg_rest_api_authenticated(api), c.auth);

    // Open routes are sent credentials as well. They are stored there too, which is why the count
    // below starts at 3 for every row.
    Msg http = http_request(c, "Authorization: Basic dTpw\r\n");
    ASSERT_TRUE(http);
    K_hash_dict_t* raw = nullptr;
    char err[200] = "";
    ASSERT_EQ(rg_rest_parse_request(&raw, nullptr, http.get(), err, sizeof err), RG_REST_OK) << err;
    Dict req(raw);
    EXPECT_EQ(get(req.get(), "h_action"), c.action);
    size_t expected = 3;  // username, password, h_action
    if (c.sub_key) {
      EXPECT_EQ(get(req.get(), c.sub_key), c.sub_value);
      ++expected;
    }
    if (c.param) {
      EXPECT_EQ(get(req.get(), c.param), "p1");
      ++expected;
    }
    // An exact count also catches pairs that nobody asked for. GET /system gives 3, GET /tab gives
    // 4 with h_tab, and GET /stored/response/p1 gives 5 with h_standin and ttid.
    EXPECT_EQ(K_hash_dict_count(req.get()), expected);
  }
}

// The same rows without any header. Protected routes must refuse before giving out a dictionary,
// and open routes must work without inventing a user name.
TEST(RestRoutes, RoutesNeedingCredentialsRefuseWithoutThem) {
  for (const RouteCase& c : kRoutes) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Msg http = http_request(c, "");
    ASSERT_TRUE(http);
    K_hash_dict_t* raw = nullptr;
    char err[200] = "";
    rg_rest_result_t rc = rg_rest_parse_request(&raw, nullptr, http.get(), err, sizeof err);
    // Takes ownership before the branches, so the dictionary is released on either path; after a
    // refusal it holds null.
    Dict req(raw);
    if (c.auth) {
      EXPECT_EQ(rc, RG_REST_AUTH_MISSING);
      // Missing credentials must reach the client as 401, not as the 400 used for malformed
      // requests.
      EXPECT_EQ(rg_rest_result_to_http_code(rc), 401);
      EXPECT_STREQ(err, "Authentication data not present");
      EXPECT_EQ(req, nullptr);
    } else {
      // Must hold before the lookups below, which read the dictionary that only a successful parse
      // returns.
      ASSERT_EQ(rc, RG_REST_OK) << err;
      EXPECT_EQ(get(req.get(), "h_action"), c.action);
      EXPECT_EQ(get(req.get(), "username"), "<none>");
    }
  }
}

// One lookup by method and endpoint. In spite of the name some rows do match; those expect
// RG_REST_OK and an empty error.
struct MissCase {
  const char* name;
  const char* method;
  const char* endpoint;
  rg_rest_result_t rc;
  const char* error;
};

// Two messages share RG_REST_NOT_FOUND. "Endpoint not supported" is given when the method has no
// route with that number of segments, and "Endpoint not found" when it has some but their literal
// text differs, as with /device/download beside /device/upload. "//system//version/" counts as two
// segments. DELETE /stored/response matches the route for a single stored item, with "response"
// taken as the parameter.
TEST(RestRoutes, UnknownEndpointsAndMethods) {
  const MissCase cases[] = {
      {"no PUT route of one segment", "PUT", "/tab", RG_REST_NOT_FOUND, "Endpoint not supported"},
      {"other two-segment device path", "PUT", "/device/download", RG_REST_NOT_FOUND,
       "Endpoint not found"},
      {"TRACE has no routes", "TRACE", "/system", RG_REST_NOT_FOUND, "Endpoint not supported"},
      {"OPTIONS has no routes", "OPTIONS", "/system", RG_REST_NOT_FOUND, "Endpoint not supported"},
      {"empty endpoint", "GET", "", RG_REST_NOT_FOUND, "Endpoint not supported"},
      {"literal segments match in any case", "GET", "/SYSTEM/Version", RG_REST_OK, ""},
      {"empty segments do not count", "GET", "//system//version/", RG_REST_OK, ""},
      {"a parameter segment takes any text", "DELETE", "/stored/response", RG_REST_OK, ""},
  };
  for (const MissCase& c : cases) {
    SCOPED_TRACE(c.name);
    h_api_id_t api = H_API_NONE;
    char err[100] = "";
    // A null dictionary is allowed even where the route has a parameter, as in the last case; the
    // match then reports just the API.
    EXPECT_EQ(rg_rest_match(K_http_method_from_name(c.method), c.endpoint, nullptr, &api, err,
                            sizeof err),
              c.rc);
    EXPECT_STREQ(err, c.error);
    EXPECT_EQ(api != H_API_NONE, c.rc == RG_REST_OK);
  }
  h_api_id_t api = H_API_NONE;
  char err[100] = "";
  // Method 0 is no known HTTP method and gets its own result code, unlike TRACE and OPTIONS, which
  // are known but have no routes.
  EXPECT_EQ(rg_rest_match(0, "/system", nullptr, &api, err, sizeof err), RG_REST_BAD_METHOD);
  EXPECT_STREQ(err, "HTTP method UNKNOWN not supported for this endpoint");
}

// The position in the list is the numeric result code: 0 gives 200, 7 gives 405, 9 to 11 give 401
// and 12 gives 415. Renumbering the codes therefore breaks this test, and a new code is covered
// only once its status is added at the matching position.
TEST(RestRoutes, ResultCodesToHttpStatus) {
  const int want[] = {200, 400, 400, 400, 404, 404, 400, 405, 400, 401, 401, 401, 415, 400, 400};
  for (uint32_t code = 0; code < std::size(want); ++code) {
    SCOPED_TRACE(code);
    EXPECT_EQ(rg_rest_result_to_http_code(code), want[code]);
  }
}

}  // namespace
