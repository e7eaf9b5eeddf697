/*
 * Holds one constant row per API id and finds rows by id, by exact name, or by action and
 * sub-action word.
 */
#include "core/vocab/api_id.h"

#include <string_view>

namespace {

#define H_X_API_ROW(id, action, sub) \
  {H_API_##id, #id, H_ACTION_##action, h_action_sub_key(H_ACTION_##action), sub},

constexpr h_api_t kApis[] = {H_API_LIST(H_X_API_ROW)};
#undef H_X_API_ROW

// H_API_NONE takes 0, so the count is one more than the rows.
static_assert(std::size(kApis) == H_API_COUNT - 1);

}  // namespace

std::span<const h_api_t> h_api_table() { return kApis; }

const h_api_t* h_api_get(h_api_id_t id) {
  if (id == H_API_NONE || id >= H_API_COUNT) return nullptr;
  // Ids start at 1, so Tab_Close_v1 sits at index 0.
  return &kApis[id - 1];
}

const h_api_t* h_api_find(const char* name) {
  if (!name) return nullptr;
  for (const h_api_t& api : kApis)
    if (std::string_view(name) == api.name) return &api;
  return nullptr;
}

const h_api_t* h_api_match(h_action_t action, const char* sub_value) {
  if (action == H_ACTION_NONE) return nullptr;
  std::string_view sub = sub_value ? sub_value : "";
  for (const h_api_t& api : kApis) {
    if (api.action != action) continue;
    // A row without a sub-action word accepts whatever the request carries.
    if (!api.sub_value || h::iequals(sub, api.sub_value)) return &api;
  }
  return nullptr;
}
