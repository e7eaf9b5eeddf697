// The credentials read of a UPP terminal: it holds a user name and password, or an API key's id
// (in 14/4) and secret (14/6); only what it holds is reported.

#include <algorithm>
#include <string>
#include <utility>

#include "drivers/ingenico_rba/driver.h"
#include "drivers/ingenico_rba/flow_util.h"
#include "drivers/ingenico_rba/messages.h"
#include "drivers/ingenico_rba/security_replies.h"
#include "drivers/ingenico_upp/flows.h"
#include "kbase/hash_dict.h"

namespace kd::rba {
namespace {

Status credentials_send(void* arg, uint64_t*) {
  request(dev_of(arg), api_key_credentials_request());
  return K_STATE_MACHINE_NEXT;
}

Status credentials_end(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::string body;
  if (!take_reply(dev, 61, &body)) return K_STATE_MACHINE_WAIT;
  std::string username;
  std::string password;
  std::string secret;
  if (!read_credentials(body, &username, &password, &secret)) return K_STATE_MACHINE_DONE;
  const bool api_key = !secret.empty();
  const std::pair<const char*, std::string*> keys[] = {
      {api_key ? "auth_apikey_id" : "username", &username},
      {"password", &password},
      {"auth_apikey_secret", &secret}};
  for (const auto& [key, value] : keys) {
    if (!value->empty()) K_hash_dict_insert(dev->result, key, value->c_str());
    std::fill(value->begin(), value->end(), '\0');
  }
  return K_STATE_MACHINE_DONE;
}

}  // namespace
}  // namespace kd::rba

using namespace kd::rba;

KD_INTERNAL K_state_machine_t* KD_dev_upp_flow_get_credentials(void) noexcept {
  return build("Get credentials", 0,
               {{1, "Sending request", credentials_send},
                {2, "Processing response", credentials_end}});
}
