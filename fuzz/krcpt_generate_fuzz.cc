// Receipt generators over random transaction data. Input: five bytes of attributes (customer
// and merchant language, country and currency choice, industry bits, line length), then records
// separated by '\n', each a key byte (an index into the keys the receipts read, or 0xFF for a
// key spelled out up to the first '=') and the value. No generator may crash, and each must
// return a result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kbase/hash_dict.h"
#include "krcpt/rcpt.h"

namespace {

// A record's first byte selects an entry modulo the table's 83 keys, so several bytes reach the
// same key: 'a' is 97, and 97 % 83 = 14 gives "order_tip". A newline byte (10) ends a record and
// so can't serve as a key byte, but 93 also selects index 10. Adding, removing or reordering
// entries changes what saved inputs mean.
const char* const kKeys[] = {"amount",
                             "authamount",
                             "examount",
                             "h_tip",
                             "h_cashback",
                             "tax",
                             "cashbackamount",
                             "surchargeamount",
                             "fee",
                             "convenience_fee",
                             "supplemental_fee",
                             "discountamount",
                             "balance",
                             "order_total",
                             "order_tip",
                             "order_tax",
                             "order_discount",
                             "order_cash_discount",
                             "order_cash_price",
                             "order_noncash_price",
                             "order_notes",
                             "rcpt_user_notes",
                             "cardtype",
                             "rcpt_entry_mode",
                             "rcpt_acct_type",
                             "rcpt_emv_name",
                             "rcpt_emv_aid",
                             "rcpt_emv_tvr",
                             "rcpt_emv_tsi",
                             "rcpt_emv_iad",
                             "rcpt_emv_actype",
                             "rcpt_emv_ac",
                             "rcpt_emv_cvm",
                             "rcpt_emv_pinbypass",
                             "rcpt_emv_card_decline",
                             "rcpt_emv_form_factor",
                             "rcpt_issuer_resp_code",
                             "rcpt_resp_code",
                             "code",
                             "orig_code",
                             "vorex_code",
                             "orig_vorex_code",
                             "phard_code",
                             "orig_phard_code",
                             "h_errorcode",
                             "h_action",
                             "h_standin",
                             "reversal_reason",
                             "offline_decline",
                             "txnstatus",
                             "issuer_decline",
                             "h_need_signature",
                             "h_flowflags",
                             "rcpt_duplicate",
                             "h_rcpt_duplicate",
                             "h_duplicate",
                             "h_emv_chip_malfunction",
                             "action_trans",
                             "action",
                             "laneid",
                             "account",
                             "cardholdername",
                             "ordernum",
                             "ptrannum",
                             "custref",
                             "ttid",
                             "auth",
                             "batch",
                             "stan",
                             "rcpt_custom",
                             "rcpt_host_ts",
                             "timestamp",
                             "printdata",
                             "line_items",
                             "merch_name",
                             "merch_addr1",
                             "merch_addr2",
                             "merch_addr3",
                             "merch_phone",
                             "merch_email",
                             "merch_url",
                             "moneris_rcpt_data",
                             "recurring"};
constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

// Both tables are indexed with a two-bit mask, so each needs at least four entries; entries past
// the fourth would not be reached without a wider mask.
const uint32_t kCountries[] = {840, 124, 826, 978};
const uint32_t kCurrencies[] = {840, 124, 826, 978};

// Takes ownership of a generator's result: null aborts, anything else is destroyed here, so the
// caller must not use it afterwards. The contents are not examined.
void check(K_hash_dict_t* r) {
  if (!r) std::abort();
  K_hash_dict_destroy(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  // The five attribute bytes are read without further checks. An input of exactly five bytes is
  // still useful: it runs the generators with no records inserted.
  if (size < 5) return 0;
  K_rcpt_attrs_t a{};
  a.cust_lang = bytes[0] % 6;
  a.merch_lang = bytes[1] % 6;
  // Byte 2 is shared by four choices: bits 0-1 country, bits 2-3 currency, bit 4 time zone, bit 5
  // the plain receipt's last argument. For example, 0x36 gives country 826, currency 124, "UTC"
  // and "\n". Country and currency are picked independently, so mismatched pairs occur too.
  a.country = kCountries[bytes[2] & 3];
  a.currency = kCurrencies[(bytes[2] >> 2) & 3];
  a.industry = bytes[3];
  a.tz = (bytes[2] & 0x10) ? "UTC" : nullptr;
  // Ranges from 0 to 255, zero included, and reaches only the first plain generator.
  size_t line_len = bytes[4];

  K_hash_dict_t* d = K_hash_dict_create_request();
  std::string_view rest(reinterpret_cast<const char*>(bytes) + 5, size - 5);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view rec = rest.substr(0, end);
    // Without a further newline, the record is all that remains and the view becomes empty, which
    // ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Adjacent newlines give an empty record, which has no key byte to read.
    if (rec.empty()) continue;
    unsigned char k = static_cast<unsigned char>(rec[0]);
    std::string_view value = rec.substr(1);
    if (k == 0xFF) {
      // The first '=' splits the record, so "a=b=c" after the 0xFF gives key "a" and value "b=c".
      // With no '=' the whole text is the key and the value is empty; a leading '=' gives an empty
      // key.
      size_t eq = value.find('=');
      std::string key(value.substr(0, eq));
      value = eq == std::string_view::npos ? std::string_view() : value.substr(eq + 1);
      K_hash_dict_insert_len(d, key.data(), key.size(), value.data(), value.size());
    } else {
      const char* key = kKeys[k % kKeyCount];
      // The value is a view into the input with no terminator of its own, so its length must be
      // passed along.
      K_hash_dict_insert_len(d, key, std::char_traits<char>::length(key), value.data(),
                             value.size());
    }
  }

  // All six generators get the same dictionary and attributes, so the dictionary has to live until
  // the last one returns.
  check(K_rcpt_generate_plain(d, &a, line_len, (bytes[2] & 0x20) ? "\n" : nullptr));
  check(K_rcpt_generate_html(d, &a));
  check(K_rcpt_generate_json(d, &a));
  check(K_rcpt_generate_xml(d, &a));
  check(K_rcpt_generate_plain_moneris(d, &a));
  check(K_rcpt_generate_plain_moneris_ecomm(d, &a));
  K_hash_dict_destroy(d);
  return 0;
}
