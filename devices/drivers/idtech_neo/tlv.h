#pragma once
// The NEO TLV lists, pure: BER-TLV with the reader's own tags kept apart from the card's, and
// a long-form length byte whose bits 6 and 5 mark a value encrypted or masked. The reader moves
// card data into result keys as it reads; it logs every tag with card data and every masked or
// encrypted value as its length only. Also the small writers and builders of request data.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drivers/idtech_neo/profile.h"
#include "kdevices/kd_enums.h"

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::neo {

using Bytes = std::span<const uint8_t>;

// Tags in the order read: names as the reader writes them (lower-case hex), values upper-case
// hex. Lookups ignore letter case.
class KD_INTERNAL Tags {
 public:
  void set(std::string name, std::string value);
  // The value of `name`; null when absent.
  const std::string* find(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// What the reader needs to know of the device.
struct TlvContext {
  Protocol protocol = Protocol::kNone;
  Model model = Model::kNone;
  bool swiped = false;      // the card was swiped (its state key card_interface is 1)
  KD_lang_t language = 0;   // the device's current language
  std::string e_trackdata;  // the result's "e_trackdata" before the read ("" when absent)
  bool has_e_trackdata = false;
};

struct TlvRead {
  Tags card;
  Tags reader;
  // Result keys and device facts that the read produced (absent: untouched).
  std::optional<std::string> trackdata, e_trackdata, e_id, loadid;
  std::optional<KD_lang_t> language;  // the new current language
  std::vector<std::string> log;       // DEBUG lines
  std::vector<std::string> info_log;  // INFO lines
  std::string error;                  // why the read failed
};

// Reads a whole list; false with `error` set (both tag sets emptied, the facts found before the
// failure kept). An empty list fails with "Missing parameters".
KD_INTERNAL bool read_tlvs(Bytes data, const TlvContext& ctx, TlvRead* out);
// The same on hex text.
KD_INTERNAL bool read_tlvs_hex(std::string_view hex, const TlvContext& ctx, TlvRead* out);

// Whether a tag's value is card data that logs show as its length only.
KD_INTERNAL bool is_card_data_tag(std::string_view name);

// BER length bytes of `length`.
KD_INTERNAL std::vector<uint8_t> ber_length(size_t length);
// Each entry as tag, BER length and value, in order, as hex text; `tag_list` ("9F02|9F03",
// null for all) keeps only the entries it names. False with the reason in `error`.
KD_INTERNAL bool write_tlvs_hex(const Tags& tags, const char* tag_list, std::string* out,
                                std::string* error);
KD_INTERNAL bool write_tlvs_bin(const Tags& tags, const char* tag_list, std::vector<uint8_t>* out,
                                std::string* error);
// One TLV from a hex tag name and a value.
KD_INTERNAL bool build_tlv_bin(std::string_view tag, Bytes value, std::vector<uint8_t>* out,
                               std::string* error);
KD_INTERNAL bool build_tlv_hex(std::string_view tag, std::string_view value_hex,
                               std::vector<uint8_t>* out, std::string* error);
// The number as packed BCD in `width` bytes.
KD_INTERNAL bool build_tlv_num(std::string_view tag, uint64_t number, size_t width,
                               std::vector<uint8_t>* out, std::string* error);
// A decimal amount text ("12.34") in cents, as build_tlv_num.
KD_INTERNAL bool build_tlv_money(std::string_view tag, std::string_view amount, size_t width,
                                 std::vector<uint8_t>* out, std::string* error);

}  // namespace kd::neo
