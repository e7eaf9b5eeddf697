// Application list candidates.

#include "drivers/cros/app_select.h"

#include "kbase/codec.hpp"
#include "kdevices/kd_emv.h"

namespace kd::cros {
namespace {


// Turns the reader's TLV application list into candidates, narrows them by the debit rule and
// picks one without asking. A candidate is identified by its position among the "61" templates
// rather than its place in the vector, so the number still fits after others were skipped or
// dropped.
std::string trimmed(std::span<const uint8_t> v) {
  std::string s(v.begin(), v.end());
  // The explicit length keeps the zero byte in the set; without it the literal would end after the
  // space.
  const size_t b = s.find_first_not_of(std::string(" \0", 2));
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(std::string(" \0", 2));
  return s.substr(b, e - b + 1);
}

}  // namespace

bool app_candidates(std::span<const uint8_t> data, std::vector<AppCandidate>* out,
                    std::string* bad) {
  out->clear();
  std::vector<Tlv> top;
  read_tlvs(data, &top);
  const Tlv* list = find_tlv(top, "BF0C");
  // No list is not an error: the result is true with no candidates.
  if (list == nullptr) return true;
  std::vector<Tlv> entries;
  read_tlvs(list->value, &entries);
  uint8_t index = 0;
  for (const Tlv& e : entries) {
    if (e.tag != "61") continue;
    // Counted before the AID check, so if the second of three templates has no AID, the candidates
    // get 0 and 2.
    const uint8_t at = index++;
    std::vector<Tlv> tags;
    if (!read_tlvs(e.value, &tags)) {
      *bad = k::hex_encode(e.value, true);
      return false;
    }
    const Tlv* aid = find_tlv(tags, "4F");
    if (aid == nullptr) aid = find_tlv(tags, "84");
    if (aid == nullptr) continue;
    AppCandidate c;
    c.index = at;
    c.aid = k::hex_encode(aid->value, true);
    if (const Tlv* iin = find_tlv(tags, "42")) c.iin = k::hex_encode(iin->value, true);
    const Tlv* prio = find_tlv(tags, "87");
    c.confirm_read = prio != nullptr && prio->value.size() == 1;
    if (prio != nullptr) c.prio = k::hex_encode(prio->value, true);
    // confirm_read guards the access to the first byte. A value of 81 asks for confirmation, 01
    // does not.
    c.confirm = c.confirm_read && (prio->value[0] & 0x80) != 0;
    const Tlv* name = find_tlv(tags, "9F12");
    if (name == nullptr) name = find_tlv(tags, "50");
    if (name != nullptr) c.name = trimmed(name->value);
    out->push_back(std::move(c));
  }
  return true;
}

void drop_global_beside_debit(std::vector<AppCandidate>* c) {
  if (c->size() < 2) return;
  std::vector<AppCandidate> kept;
  for (const AppCandidate& a : *c) {
    bool drop = false;
    if (!KD_icc_is_us_common_debit_aid(a.aid.c_str()) && !a.iin.empty()) {
      // Searches the full input, not the kept ones, so the order of the candidates doesn't matter.
      for (const AppCandidate& b : *c) {
        if (b.iin == a.iin && KD_icc_is_us_common_debit_aid(b.aid.c_str())) drop = true;
      }
    }
    if (!drop) kept.push_back(a);
  }
  c->swap(kept);
}

uint8_t default_candidate(const std::vector<AppCandidate>& c) {
  for (const AppCandidate& a : c) {
    if (!a.confirm) return a.index;
  }
  return 0;
}

}  // namespace kd::cros
