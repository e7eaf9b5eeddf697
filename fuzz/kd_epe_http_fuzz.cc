// Fuzzes the EPE HTTP layer's readers: the bytes are a terminal's response stream. Each
// response read is taken apart as the driver does (pairs of XML, JSON or text bodies, page
// events, the open's key, whitelist and load id rules, a file read back as XML, the payment
// events of a start, a keyed start and a completion); a complete response never claims more
// bytes than it was given, and a failed event always says why.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "drivers/epe/payment_events.h"
#include "drivers/epe/profile.h"
#include "drivers/epe/replies.h"
#include "kbase/hash_dict.h"
#include "kbase/json.h"
#include "kbase/xml.h"
#include "ktlv/tlv.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void take_apart(const kd::epe::Response& r) {
  K_hash_dict_t* kvs = K_hash_dict_create(8, 0);
  K_hash_dict_t* tags = K_tlv_create_empty();
  std::vector<std::string> skipped;
  K_xml_doc_t* doc = K_xml_parse(r.body.data(), r.body.size(), nullptr, 0);
  if (r.content_type == kd::epe::kJson) {
    K_json_node_t* root = K_json_parse(r.body.data(), r.body.size(), nullptr, 0, nullptr, nullptr);
    kd::epe::json_pairs(root, kvs, tags, &skipped);
    K_json_node_destroy(root);
  } else if (r.content_type == kd::epe::kXml) {
    kd::epe::xml_pairs(doc, kvs, tags, &skipped);
  } else {
    kd::epe::text_pairs(r.body, kvs, tags, &skipped);
  }
  K_hash_dict_t* events = K_hash_dict_create(4, K_HASH_DICT_MULTI);
  (void)kd::epe::page_events(doc, events);
  (void)kd::epe::whitelist_state(doc);
  K_hash_dict_t* info = K_hash_dict_create(4, 0);
  (void)kd::epe::key_slots(doc, info);
  (void)kd::epe::load_id(doc);
  std::string why;
  K_xml_doc_destroy(kd::epe::file_to_xml("f", reinterpret_cast<const uint8_t*>(r.body.data()),
                                         r.body.size(), true, kd::epe::kBinary, &why));
  for (const std::string& line : skipped) check(line.rfind("emv skip: ", 0) == 0);
  kd::epe::EventContext keyed;
  keyed.keyed = true;
  keyed.keyed_verify = 7;
  for (const kd::epe::EventContext& ctx : {kd::epe::EventContext{}, keyed}) {
    const kd::epe::EventOutcome o = kd::epe::start_event(kvs, tags, ctx);
    if (o.next == kd::epe::EventNext::kFail) check(!o.error.empty());
  }
  const kd::epe::EventOutcome c = kd::epe::complete_event(kvs, tags, true);
  if (c.next == kd::epe::EventNext::kFail) check(!c.error.empty());
  kd::epe::Pairs completion;
  std::vector<std::string> logs;
  (void)kd::epe::complete_tags(r.body.substr(0, 512), r.body.size() % 2 == 0, &completion, &why,
                               &logs);
  K_xml_doc_destroy(doc);
  K_hash_dict_destroy(info);
  K_hash_dict_destroy(events);
  K_hash_dict_destroy(tags);
  K_hash_dict_destroy(kvs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> rest(data, size);
  for (int i = 0; i < 8 && !rest.empty(); ++i) {
    const kd::epe::Response r = kd::epe::read_response(rest);
    if (r.state != kd::epe::Response::State::kComplete) break;
    check(r.used > 0 && r.used <= rest.size());
    take_apart(r);
    rest = rest.subspan(r.used);
  }
  return 0;
}
