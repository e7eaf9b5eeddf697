// The REST route table, grouped by method and segment count, and the route lookup.

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/rest/rest.h"
#include "core/rest/rest_internal.h"
#include "kbase/ascii.hpp"
#include "kbase/http.h"
#include "kbase/status.h"

namespace {

// Maps an HTTP method and endpoint to an API id through a fixed table of path templates. The table
// is parsed once into lists keyed by method and segment count, along with a flag per API id for
// whether it needs credentials, and lookups then only read the result. A lookup cuts the endpoint
// into segments, picks the list for their count and takes the first template that fits, so table
// order decides if two could match. The `{name}` segments of that template become request
// parameters. Result codes are translated to HTTP statuses separately.
struct RouteRow {
  int method;
  const char* path;
  h_api_id_t api;
};

// clang-format off
constexpr RouteRow kRoutes[] = {
    {K_HTTP_GET, "/tab", H_API_Tab_List_v1},
    {K_HTTP_GET, "/tab/totals", H_API_Tab_Totals_v1},
    {K_HTTP_GET, "/device/condition", H_API_Device_Condition_v1},
    {K_HTTP_GET, "/device", H_API_Device_Information_v1},
    {K_HTTP_GET, "/device/barcode", H_API_Read_a_Barcode_v1},
    {K_HTTP_GET, "/device/list/ble", H_API_BLE_List_v1},
    {K_HTTP_GET, "/device/list/bluetooth", H_API_Bluetooth_List_v1},
    {K_HTTP_GET, "/device/list", H_API_Device_Types_v1},
    {K_HTTP_GET, "/device/list/hid", H_API_HID_List_v1},
    {K_HTTP_GET, "/device/list/ipclient", H_API_IP_Client_List_v1},
    {K_HTTP_GET, "/device/list/mfi", H_API_Made_for_iOS_List_v1},
    {K_HTTP_GET, "/device/list/serial", H_API_Serial_List_v1},
    {K_HTTP_GET, "/prompt/confirm", H_API_Request_Confirm_v1},
    {K_HTTP_GET, "/prompt/input", H_API_Request_Input_v1},
    {K_HTTP_GET, "/prompt/signature", H_API_Request_Signature_v1},
    {K_HTTP_GET, "/stored/activity", H_API_Stored_Activity_v1},
    {K_HTTP_GET, "/stored", H_API_Stored_List_v1},
    {K_HTTP_GET, "/stored/totals", H_API_Stored_Totals_v1},
    {K_HTTP_GET, "/stored/response", H_API_Stored_Response_List_v1},
    {K_HTTP_GET, "/stored/response/{ttid}", H_API_Stored_Response_Response_v1},
    {K_HTTP_GET, "/system/access", H_API_Access_v1},
    {K_HTTP_GET, "/system/banned/history", H_API_Banned_History_v1},
    {K_HTTP_GET, "/system/blacklisted", H_API_Banned_Listed_v1},
    {K_HTTP_GET, "/system/connection/failures", H_API_Connection_Failures_v1},
    {K_HTTP_GET, "/system/connection/ipclients", H_API_IP_Client_History_v1},
    {K_HTTP_GET, "/system/stats", H_API_Stats_v1},
    {K_HTTP_GET, "/system", H_API_Up_v1},
    {K_HTTP_GET, "/system/version", H_API_Version_v1},
    {K_HTTP_GET, "/transaction/{h_id}/status", H_API_Status_v1},
    {K_HTTP_POST, "/tab/{ttid}/close", H_API_Tab_Close_v1},
    {K_HTTP_POST, "/tab/{ttid}/close/force", H_API_Tab_Force_Close_v1},
    {K_HTTP_POST, "/tab", H_API_Tab_Open_v1},
    {K_HTTP_POST, "/device/close", H_API_Close_Persistent_Device_Connection_v1},
    {K_HTTP_POST, "/device/load", H_API_Device_Load_v1},
    {K_HTTP_POST, "/device/print", H_API_Device_Print_v1},
    {K_HTTP_POST, "/device/reboot", H_API_Device_Reboot_v1},
    {K_HTTP_POST, "/device/cashdrawer/open", H_API_Open_Cash_Drawer_v1},
    {K_HTTP_POST, "/prompt/confirm", H_API_Request_Confirm_v1},
    {K_HTTP_POST, "/payment_server", H_API_Data_Passthrough_v1},
    {K_HTTP_POST, "/stored/send", H_API_Stored_Send_v1},
    {K_HTTP_POST, "/system/shutdown", H_API_Shutdown_v1},
    {K_HTTP_POST, "/transaction/{h_id}/cancel", H_API_Cancel_v1},
    {K_HTTP_POST, "/transaction/cardrequest", H_API_Card_Request_v1},
    {K_HTTP_POST, "/transaction/{h_id}/finish", H_API_Transaction_Finish_v1},
    {K_HTTP_POST, "/transaction/quick", H_API_Transaction_Quick_v1},
    {K_HTTP_POST, "/transaction/request", H_API_Transaction_Request_v1},
    {K_HTTP_POST, "/transaction/start", H_API_Transaction_Start_v1},
    {K_HTTP_PUT, "/device/pole/{h_id}/write", H_API_Device_Pole_Message_v1},
    {K_HTTP_PUT, "/device/upload", H_API_Device_Upload_v1},
    {K_HTTP_PUT, "/transaction/{h_id}/selection", H_API_External_Select_v1},
    {K_HTTP_DELETE, "/tab/{ttid}", H_API_Tab_Void_v1},
    {K_HTTP_DELETE, "/stored/{ttid}", H_API_Stored_Void_v1},
    {K_HTTP_DELETE, "/stored/response/{ttid}", H_API_Stored_Response_Delete_v1},
    {K_HTTP_DELETE, "/merchant/cache/clear", H_API_Expire_Cached_v1},
    {K_HTTP_DELETE, "/transaction/{h_id}", H_API_Cancel_v1},
    {K_HTTP_PATCH, "/tab/{ttid}", H_API_Tab_Update_v1},
    {K_HTTP_PATCH, "/stored/{ttid}", H_API_Stored_Update_v1},
};

// The routes that answer without credentials; every other API id needs them.
constexpr h_api_id_t kOpenApis[] = {
    H_API_BLE_List_v1, H_API_Bluetooth_List_v1, H_API_Device_Types_v1, H_API_HID_List_v1,
    H_API_IP_Client_List_v1, H_API_Made_for_iOS_List_v1, H_API_Serial_List_v1, H_API_Access_v1,
    H_API_Banned_History_v1, H_API_Banned_Listed_v1, H_API_Connection_Failures_v1,
    H_API_IP_Client_History_v1, H_API_Stats_v1, H_API_Up_v1, H_API_Version_v1,
};
// clang-format on

constexpr size_t kMaxParamName = 511;
// More segments than any template of the table has.
constexpr size_t kMaxSegments = 8;

// When matching, a parameter accepts any segment, while a literal is compared without regard to
// case.
struct Segment {
  std::string text;  // the literal, or the parameter name without braces
  bool param;
};

// A parsed table row. It is stored under its own segment count, and rg_rest_match relies on that
// when it indexes `segments` up to the count of the endpoint.
struct Route {
  std::vector<Segment> segments;
  h_api_id_t api;
};

// Method id -> segment count -> routes in table order. Methods 1 to 9 all have an entry, empty
// for those without routes.
struct Maps {
  std::map<int, std::map<size_t, std::vector<Route>>> by_method;
  // Indexed directly by API id, so an id has to be range-checked before it is used here.
  std::array<bool, H_API_COUNT> authenticated{};
};

// Splits a template into literals and parameters: "/tab/{ttid}/close" gives literal tab, parameter
// ttid, literal close. A brace at either end of a segment demands a complete `{name}` with at
// least one character, so "{}" or "{ttid" fails the whole template.
bool parse_template(std::string_view path, std::vector<Segment>* out) {
  for (std::string_view seg : h::rest::split_path(path)) {
    if (!seg.empty() && (seg.front() == '{' || seg.back() == '}')) {
      // The size test has to come first: seg.size() - 2 is unsigned and would wrap around for a
      // segment of one character.
      if (seg.size() < 3 || seg.front() != '{' || seg.back() != '}' ||
          seg.size() - 2 > kMaxParamName)
        return false;
      out->push_back({std::string(seg.substr(1, seg.size() - 2)), true});
    } else {
      out->push_back({std::string(seg), false});
    }
  }
  return true;
}

Maps build_maps() {
  Maps m;
  // Indexing alone creates the empty entry. With it, a known method without a fitting route ends
  // as "not found", and only a method outside this range is reported as not supported.
  for (int method = K_HTTP_OPTIONS; method <= K_HTTP_PATCH; ++method) m.by_method[method];
  for (const RouteRow& row : kRoutes) {
    Route r{{}, row.api};
    // A row with a malformed or overlong template is left out of the maps, and its endpoint then
    // simply does not match.
    if (!parse_template(row.path, &r.segments) || r.segments.size() > kMaxSegments) continue;
    // std::move is only a cast here; the segments move inside push_back, after their size has been
    // read as the key.
    m.by_method[row.method][r.segments.size()].push_back(std::move(r));
  }
  // Credentials are the default, so a newly added API id requires them until it is listed in
  // kOpenApis.
  m.authenticated.fill(true);
  for (h_api_id_t api : kOpenApis) m.authenticated[api] = false;
  return m;
}

// The static is built once, by the first caller, even if several threads arrive together. It is
// const afterwards, so lookups need no lock.
const Maps& maps() {
  static const Maps m = build_maps();
  return m;
}

}  // namespace

namespace h::rest {

// Empty segments (from "//" or a trailing '/') do not count: no template has one.
std::vector<std::string_view> split_path(std::string_view path) {
  // The views point into the text behind `path`, so the result must not outlive that text.
  std::vector<std::string_view> out;
  while (!path.empty()) {
    // "/a//b/" yields a and b: a cut at position 0 gives an empty segment, which is dropped, and
    // without a further '/' the rest of the path is the last segment.
    size_t cut = path.find('/');
    std::string_view seg = path.substr(0, cut);
    if (!seg.empty()) out.push_back(seg);
    if (cut == std::string_view::npos) break;
    path.remove_prefix(cut + 1);
  }
  return out;
}

}  // namespace h::rest

// Builds the maps ahead of the first request. Without this call the first lookup would build them.
void rg_rest_init() { (void)maps(); }

// The maps are a function-local static that lives until the process ends, so there is nothing to
// release.
void rg_rest_deinit() {}

rg_rest_result_t rg_rest_match(int method, const char* endpoint, K_hash_dict_t* params,
                               h_api_id_t* api, char* errbuf, size_t errlen) {
  // Set before any check, so that a failed lookup leaves H_API_NONE and not an older id.
  if (api) *api = H_API_NONE;
  if (!endpoint || !api) {
    k::copy_text("Invalid use", errbuf, errlen);
    return RG_REST_INVALID_USE;
  }
  const Maps& m = maps();
  auto by_count = m.by_method.find(method);
  if (by_count == m.by_method.end()) {
    char msg[96];
    const char* name = K_http_method_name(method);
    std::snprintf(msg, sizeof msg, "HTTP method %s not supported for this endpoint",
                  name ? name : "UNKNOWN");
    k::copy_text(msg, errbuf, errlen);
    return RG_REST_BAD_METHOD;
  }
  // The segments as split_path cuts them, into room for the longest template: a path with
  // more has no route of its count.
  std::array<std::string_view, kMaxSegments + 1> segs;
  size_t count = 0;
  // "/tab/7/close" fills three slots. The array has nine, one more than a template may have, so a
  // longer path stops at count 9 and is refused below without being cut to its end.
  for (std::string_view path(endpoint); !path.empty() && count < segs.size();) {
    const size_t cut = path.find('/');
    if (cut != 0) segs[count++] = path.substr(0, cut);
    if (cut == std::string_view::npos) break;
    path.remove_prefix(cut + 1);
  }
  auto routes = by_count->second.find(count);
  // "Endpoint not supported" means that no template of this method has that many segments;
  // "Endpoint not found" further down means that some have, but none fits. Both carry the same
  // code.
  if (count > kMaxSegments || routes == by_count->second.end()) {
    k::copy_text("Endpoint not supported", errbuf, errlen);
    return RG_REST_NOT_FOUND;
  }
  for (const Route& r : routes->second) {
    // All segments are compared before a parameter is stored, so a template that fails halfway
    // leaves nothing in `params`. The values go in exactly as they stand in the endpoint.
    bool match = true;
    for (size_t i = 0; i < count && match; ++i)
      match = r.segments[i].param || k::iequals(r.segments[i].text, segs[i]);
    if (!match) continue;
    if (params)
      for (size_t i = 0; i < count; ++i)
        if (r.segments[i].param)
          K_hash_dict_insert_len(params, r.segments[i].text.data(), r.segments[i].text.size(),
                                 segs[i].data(), segs[i].size());
    *api = r.api;
    return RG_REST_OK;
  }
  k::copy_text("Endpoint not found", errbuf, errlen);
  return RG_REST_NOT_FOUND;
}

// The range check guards the array index. An id outside the range answers false, the same as an
// open route, so ask only with an id that rg_rest_match returned.
bool rg_rest_api_authenticated(h_api_id_t api) {
  return api > H_API_NONE && api < H_API_COUNT && maps().authenticated[api];
}

int rg_rest_result_to_http_code(uint32_t code) {
  switch (code) {
    case RG_REST_OK:
      return 200;
    case RG_REST_BAD_VERSION:
    case RG_REST_NOT_FOUND:
      return 404;
    case RG_REST_BAD_METHOD:
      return 405;
    case RG_REST_AUTH_MISSING:
    case RG_REST_AUTH_TYPE:
    case RG_REST_AUTH_INVALID:
      return 401;
    case RG_REST_CONTENT_TYPE:
      return 415;
    // Malformed bodies, invalid use, broken HTTP and unknown codes all end up as 400.
    default:
      return 400;
  }
}
