#pragma once
// Shared helpers of the core: the text form of dictionaries kept in the database, the shared
// random source, the TLS protocol settings, the one mapping of user ids, and small functions on
// a transaction (languages and display texts, progress status, cancelability, the merchant's
// receipt industry, standin and tab prohibit reasons, merging chip data).
//
// The transaction helpers run under the transaction's lock on the thread that runs its machine;
// h_status_update and h_status_update_external_select also take its dev_res_lock. The random
// draws may come from any thread. Texts returned as char* are malloc'd (free them with free()).

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "core/settings.h"
#include "core/txn.h"
#include "core/vocab.h"
#include "kbase/hash_dict.h"
#include "kdevices/kd_msg.h"

// --- dictionaries as text ---------------------------------------------------------------------

// The pairs of `dict` in insertion order as key=value separated by ';'. A key or value holding
// ';', '=', '"', '\' or blanks at either end is quoted with '"', with '"' and '\' escaped by '\'.
// NULL for a NULL dictionary.
char* h_dict_serialize(const K_hash_dict_t* dict);
// The reverse, into a new dictionary whose keys match without regard to case (a key given twice
// keeps the later value). Blanks around unquoted keys and values are dropped; empty pairs are
// skipped. NULL when the text does not parse (a pair without '=', an empty key, an unterminated
// quote, text after a closing quote). NULL or empty text gives an empty dictionary.
K_hash_dict_t* h_dict_deserialize(const char* text);

// --- random numbers ---------------------------------------------------------------------------

// Create and free the shared random source (core start-up and shutdown). A draw without a source
// creates one.
bool h_rand_init();
void h_rand_deinit();
// The next unsigned 64-bit random value.
uint64_t h_gen_rand_uint();
// Now (Unix seconds) plus a random number of seconds in [min_s, max_s) (min_s when max_s <=
// min_s), used to spread the expiry of cached data.
int64_t h_gen_rand_time(int64_t min_s, int64_t max_s);

// --- user ids ---------------------------------------------------------------------------------
// A user id is a random 32-bit value. The database keeps it in INT32 columns, so the one mapping
// between the two is two's complement: 0x80000000 and above are stored as negative numbers. Use
// these three everywhere (SQL binding, reading rows, cache keys, log and text comparisons).

// The INT32 column value of an id.
int32_t h_user_id_to_db(uint32_t id);
// The id of a column value as read (an INT32, possibly widened to 64 bits by the SQL layer):
// its low 32 bits.
uint32_t h_user_id_from_db(int64_t value);
// The id's text: the decimal of its column value, as a row's column reads back as text ("-1"
// for 0xFFFFFFFF). Used as the key of caches.
std::string h_user_id_to_str(uint32_t id);
// Reads that text back; also takes the unsigned decimal form (0 to 4294967295). False for
// anything else.
bool h_user_id_from_str(const char* text, uint32_t* id);

// --- TLS --------------------------------------------------------------------------------------

// The TLS protocol set (K_tls_protocol_e bits) of the value of a protocols setting: words
// separated by blanks or commas ("tlsv1", "tlsv1.1", "tlsv1.2", "tlsv1.3"), a word ending in '+'
// meaning that version and every later one. An empty value means "tlsv1.2 tlsv1.3" for
// halvani.ssl_protocols and "tlsv1.2+" for any other setting. -1 with "Unknown TLS protocols
// configured: '<value>'" in `errbuf` for a word it does not know or a value naming none.
int h_get_ssl_protocols(h_settings_key_t setting_id, char* errbuf, size_t errlen);

// --- merchant data ----------------------------------------------------------------------------
// What the core reads of a transaction's merchant record (h_merchinfo_t, owned by the merchant
// information module). That module installs the table at start-up; a NULL member, a NULL record
// or no table reads as the empty record: not loaded, industry 0, no flags, no processors or
// merchant ids, country and currency 840, language "en". Texts and dictionaries belong to the
// record.
typedef struct h_merch_access_s {
  bool (*loaded)(const h_merchinfo_t* m);  // merchant data has been loaded into the record
  uint32_t (*industry)(const h_merchinfo_t* m);
  uint32_t (*card_classes)(const h_merchinfo_t* m);   // 0x04/0x08 debit, 0x30 EBT, 0x80 Interac
  uint32_t (*standin_types)(const h_merchinfo_t* m);  // KC_cardtype_t bits
  uint32_t (*country_code)(const h_merchinfo_t* m);   // ISO 3166 numeric
  uint32_t (*currency_code)(const h_merchinfo_t* m);  // ISO 4217 numeric
  const char* (*language)(const h_merchinfo_t* m);    // merch_lang
  bool (*has_flag)(const h_merchinfo_t* m, const char* name);  // a merch_flags word
  const K_hash_dict_t* (*merch_ids)(const h_merchinfo_t* m);   // card type name -> id
  const char* (*merch_id)(const h_merchinfo_t* m);             // the default merchant id
  const K_hash_dict_t* (*processors)(const h_merchinfo_t* m);  // card type name -> processor
  const char* (*processor)(const h_merchinfo_t* m);            // the default processor
  const K_hash_dict_t* (*rcpt_fields)(const h_merchinfo_t* m);  // merch_name, merch_addr1 ...
} h_merch_access_t;
// Installs the table (copied); NULL removes it. Called while no transaction runs.
void h_set_merch_access(const h_merch_access_t* access);

namespace h::merch {
// The members of the installed table for `txn`'s record, with the empty record's defaults.
bool loaded(const h_txn_t* txn);
uint32_t industry(const h_txn_t* txn);
uint32_t card_classes(const h_txn_t* txn);
uint32_t standin_types(const h_txn_t* txn);
uint32_t country_code(const h_txn_t* txn);
uint32_t currency_code(const h_txn_t* txn);
const char* language(const h_txn_t* txn);  // never NULL
bool has_flag(const h_txn_t* txn, const char* name);
const K_hash_dict_t* merch_ids(const h_txn_t* txn);
const char* merch_id(const h_txn_t* txn);
const K_hash_dict_t* processors(const h_txn_t* txn);
const char* processor(const h_txn_t* txn);
const K_hash_dict_t* rcpt_fields(const h_txn_t* txn);
// The processor of a card type (KC_cardtype_t), from the processors dictionary; NULL when none.
const char* processor_for(const h_txn_t* txn, uint32_t card_type);
}  // namespace h::merch

// --- languages and display texts --------------------------------------------------------------

// The first language text found in the card entry's "language", the response's "language" or
// the request's "h_language" (English when none); in country 124 only English and French.
h_language_t h_get_customer_language(const h_txn_t* txn);
// The merchant's language text, with the same country rule.
h_language_t h_get_merchant_language(const h_txn_t* txn);
// The same limited to 0 to 4.
h_language_t h_get_display_language(const h_txn_t* txn);
h_language_t h_get_display_language_merch(const h_txn_t* txn);
// The device library's message `message_id` in the customer's (customer true) or merchant's
// display language; static text, NULL for an id that is not a message.
const char* h_get_display_message_int(const h_txn_t* txn, KD_msg_t message_id, bool customer);
const char* h_get_display_message(const h_txn_t* txn, KD_msg_t message_id);
const char* h_get_display_message_merch(const h_txn_t* txn, KD_msg_t message_id);

// --- status of a running request --------------------------------------------------------------

// Sets dev_status and dev_status_text ("Working..." for a NULL or empty text) under
// dev_res_lock. The text is kept by reference: pass static texts.
void h_status_update(h_txn_t* txn, int status, const char* text);
// A non-empty JSON text becomes the pending external selection and counts in ext_select_rec; an
// empty one clears the pending selection. Under dev_res_lock.
void h_status_update_external_select(h_txn_t* txn, const char* json);
// The request carries the delayresponse flag.
bool h_delayed_response(const h_txn_t* txn);
// Whether a cancel request may still stop this request: not once canceled or finished, and only
// for the actions that run a device or a payment.
bool h_is_cancelable(const h_txn_t* txn);

// --- merchant and card ------------------------------------------------------------------------

// The receipt library's industry of the merchant's industry: 1, 2, 4, 16, 32, 64 and 128 as they
// are, 8 as 1, anything else 0.
uint32_t h_industry_to_rcpt_industry(const h_txn_t* txn);
// Computes standin_prohibit and tab_prohibit from `card`, the card type and the merchant's
// allowances; logs each step at DEBUG.
void h_validate_standin_tab(h_txn_t* txn);
// Merges the tags of BER-TLV hex text `tlv_hex` over the card entry's "icc" (a tag in both takes
// the new value). Empty text changes nothing; without a stored "icc" the text becomes it. A
// stored or new text that does not parse leaves "icc" as it was, with a WARN line.
void h_merge_icc(h_txn_t* txn, const char* tlv_hex);

namespace h {
// The standin allow mask of steps 1 to 5 of h_validate_standin_tab: KC_store_result_t bits that
// the merchant's allowances excuse for this card.
uint32_t standin_allow_mask(const h_txn_t* txn);
}  // namespace h
