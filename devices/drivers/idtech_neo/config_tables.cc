// The NEO readers' EMV configuration tables, their walker and their value builders.

#include "drivers/idtech_neo/config_tables.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "drivers/idtech_neo/driver.h"
#include "kbase/buf.h"
#include "kbase/codec.hpp"
#include "kbase/hash_dict.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_emv.h"
#include "kdevices/kd_load.h"
#include "kdevices/kd_log.h"

namespace kd::neo {
namespace {

// How load_table() turns a row's value text into record bytes: kText sends the characters
// themselves, kHex reads hex digits, kNumber a decimal integer and kMoney an amount such as
// "50.00". The last two also take the row's width.
enum class Enc : uint8_t { kText = 1, kHex = 2, kNumber = 3, kMoney = 4 };

// Selects the branch of build_value() that computes a row's value. With kNone nothing is computed
// and the value comes from the load field or the default.
enum class B : uint8_t {
  kNone,
  k9F06,
  k9F1D,
  k9F1E,
  k9F4E,
  k9F66,
  k9F6D,
  k9F6E,
  kDF10,
  kDF11,
  kDF8117,
  kDF8118,
  kDF8119,
  kDF811B,
  kDF811E,
  kDF811F,
  kDF8124,
  kDFED7F,
  kDFEE17,
  kDFEE1B,
  kDFEE1D,
  kDFEE1E,
  kDFEE28,
  kDFEE29,
  kGroupNum,
  kClessLimit,
  kDFEE35,
  kDFEE4D,
  kDFEE53,
  kDFEE54,
  kDFEE54Aid,
  kDFEE59,
  kDFEF4B,
  kDFEF52,
  kDFEF53,
  kDFEF62,
  kDFEF7D,
  kFF69,
};

// One record of a configuration table. load_table() tries the builder, then the load field, then
// the default, and the first non-empty text wins; with none of them the record is left out. For
// r9F1A there is no builder, so the loaded country code is used, or "840" without one.
struct Row {
  const char* tag;
  const char* neo1_tag;  // null: the same
  B builder;
  KD_load_field_t field;  // 0: none
  const char* dflt;       // null: none
  Enc enc;
  // Passed on for kNumber and kMoney rows; kText and kHex rows leave it 0, as their length follows
  // from the value.
  size_t width = 0;
};

// clang-format off
constexpr Row r5F2A   {"5F2A",   nullptr,  B::kNone,       KD_LOAD_FIELD_CURRENCYCODE,  "840",     Enc::kNumber, 2};
constexpr Row r5F36   {"5F36",   nullptr,  B::kNone,       KD_LOAD_FIELD_CURRENCYEXP,   "02",      Enc::kNumber, 1};
constexpr Row r9C     {"9C",     nullptr,  B::kNone,       0,                           "00",      Enc::kHex};
constexpr Row r9F06   {"9F06",   nullptr,  B::k9F06,       0,                           nullptr,   Enc::kHex};
constexpr Row r9F09   {"9F09",   nullptr,  B::kNone,       KD_LOAD_FIELD_AID_VERSION,   nullptr,   Enc::kHex};
constexpr Row r9F1A   {"9F1A",   nullptr,  B::kNone,       KD_LOAD_FIELD_COUNTRYCODE,   "840",     Enc::kNumber, 2};
// The same load field also feeds rDF8123, there with width 6 and no default, so a missing floor
// limit sends "0.00" here and nothing there.
constexpr Row r9F1B   {"9F1B",   nullptr,  B::kNone,       KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, "0.00", Enc::kMoney, 4};
constexpr Row r9F1D   {"9F1D",   nullptr,  B::k9F1D,       0,                           nullptr,   Enc::kHex};
constexpr Row r9F1E   {"9F1E",   nullptr,  B::k9F1E,       0,                           nullptr,   Enc::kText};
constexpr Row r9F33   {"9F33",   nullptr,  B::kNone,       KD_LOAD_FIELD_TERMCAPS,      nullptr,   Enc::kHex};
constexpr Row r9F35   {"9F35",   nullptr,  B::kNone,       KD_LOAD_FIELD_TERMTYPE,      nullptr,   Enc::kHex};
constexpr Row r9F40   {"9F40",   nullptr,  B::kNone,       KD_LOAD_FIELD_ADDLTERMCAPS,  nullptr,   Enc::kHex};
constexpr Row r9F4E   {"9F4E",   nullptr,  B::k9F4E,       KD_LOAD_FIELD_LOADID,        nullptr,   Enc::kText};
constexpr Row r9F66   {"9F66",   nullptr,  B::k9F66,       0,                           nullptr,   Enc::kHex};
constexpr Row r9F6D   {"9F6D",   nullptr,  B::kNone,       KD_LOAD_FIELD_CTLS_MSR_AID_VERSION, nullptr, Enc::kHex};
// Shares its tag with r9F6D but not its source: this one is generated for the Amex tables, the
// other reads a load field for the Mastercard tables. A table must hold one of them, not both.
constexpr Row r9F6Db  {"9F6D",   nullptr,  B::k9F6D,       0,                           nullptr,   Enc::kHex};
constexpr Row r9F6E   {"9F6E",   nullptr,  B::k9F6E,       0,                           nullptr,   Enc::kHex};
constexpr Row rDF10   {"DF10",   nullptr,  B::kDF10,       0,                           nullptr,   Enc::kText};
constexpr Row rDF11   {"DF11",   nullptr,  B::kDF11,       0,                           nullptr,   Enc::kHex};
constexpr Row rDF13   {"DF13",   nullptr,  B::kNone,       KD_LOAD_FIELD_TAC_DEFAULT,   nullptr,   Enc::kHex};
constexpr Row rDF14   {"DF14",   nullptr,  B::kNone,       KD_LOAD_FIELD_TAC_DENY,      nullptr,   Enc::kHex};
constexpr Row rDF15   {"DF15",   nullptr,  B::kNone,       KD_LOAD_FIELD_TAC_ONLINE,    nullptr,   Enc::kHex};
constexpr Row rDF17   {"DF17",   nullptr,  B::kNone,       KD_LOAD_FIELD_THRESHOLD_VALUE_BIASED, nullptr, Enc::kNumber, 4};
constexpr Row rDF18   {"DF18",   nullptr,  B::kNone,       KD_LOAD_FIELD_TARGET_PERCENT_RANDOM, nullptr, Enc::kNumber, 1};
constexpr Row rDF19   {"DF19",   nullptr,  B::kNone,       KD_LOAD_FIELD_MAX_PERCENT_BIASED, nullptr, Enc::kNumber, 1};
constexpr Row rDF25   {"DF25",   nullptr,  B::kNone,       KD_LOAD_FIELD_DEFAULT_DDOL,  nullptr,   Enc::kHex};
constexpr Row rDF26   {"DF26",   nullptr,  B::kNone,       0,                           "01",      Enc::kHex};
constexpr Row rDF27   {"DF27",   nullptr,  B::kNone,       0,                           "00",      Enc::kHex};
constexpr Row rDF28   {"DF28",   nullptr,  B::kNone,       KD_LOAD_FIELD_DEFAULT_TDOL,  nullptr,   Enc::kHex};
constexpr Row rDF8117 {"DF8117", nullptr,  B::kDF8117,     0,                           nullptr,   Enc::kHex};
constexpr Row rDF8118 {"DF8118", nullptr,  B::kDF8118,     0,                           nullptr,   Enc::kHex};
constexpr Row rDF8119 {"DF8119", nullptr,  B::kDF8119,     0,                           nullptr,   Enc::kHex};
constexpr Row rDF811A {"DF811A", nullptr,  B::kNone,       KD_LOAD_FIELD_CTLS_DEFAULT_UDOL, nullptr, Enc::kHex};
constexpr Row rDF811B {"DF811B", nullptr,  B::kDF811B,     0,                           nullptr,   Enc::kHex};
constexpr Row rDF811C {"DF811C", nullptr,  B::kNone,       0,                           "012C",    Enc::kHex};
constexpr Row rDF811D {"DF811D", nullptr,  B::kNone,       0,                           "00",      Enc::kHex};
constexpr Row rDF811E {"DF811E", nullptr,  B::kDF811E,     0,                           nullptr,   Enc::kHex};
constexpr Row rDF811F {"DF811F", nullptr,  B::kDF811F,     0,                           nullptr,   Enc::kHex};
// With the kNeo1 protocol the second tag replaces the first, so this row goes out as FFFE instead
// of DF8120; its value is found the same way for both.
constexpr Row rDF8120 {"DF8120", "FFFE",   B::kNone,       KD_LOAD_FIELD_TAC_DEFAULT,   nullptr,   Enc::kHex};
constexpr Row rDF8121 {"DF8121", "FFFF",   B::kNone,       KD_LOAD_FIELD_TAC_DENY,      nullptr,   Enc::kHex};
constexpr Row rDF8122 {"DF8122", "FFFD",   B::kNone,       KD_LOAD_FIELD_TAC_ONLINE,    nullptr,   Enc::kHex};
constexpr Row rDF8123 {"DF8123", nullptr,  B::kNone,       KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, nullptr, Enc::kMoney, 6};
// The builder returns an amount as text, such as "9999.99", and the encoding step converts it
// afterwards.
constexpr Row rDF8124 {"DF8124", nullptr,  B::kDF8124,     0,                           nullptr,   Enc::kMoney, 6};
constexpr Row rDF8125 {"DF8125", nullptr,  B::kNone,       0,                           "9999.99", Enc::kMoney, 6};
constexpr Row rDF8126 {"DF8126", "FFF5",   B::kNone,       KD_LOAD_FIELD_NOCVM_LIMIT,   "50.00",   Enc::kMoney, 6};
constexpr Row rDF812C {"DF812C", nullptr,  B::kNone,       0,                           "00",      Enc::kHex};
constexpr Row rDF8132 {"DF8132", nullptr,  B::kNone,       0,                           "0000",    Enc::kHex};
constexpr Row rDF8133 {"DF8133", nullptr,  B::kNone,       0,                           "0960",    Enc::kHex};
constexpr Row rDF8134 {"DF8134", nullptr,  B::kNone,       0,                           "0FA0",    Enc::kHex};
constexpr Row rDF8135 {"DF8135", nullptr,  B::kNone,       0,                           "0FA0",    Enc::kHex};
constexpr Row rDF8136 {"DF8136", nullptr,  B::kNone,       0,                           "0FA0",    Enc::kHex};
constexpr Row rDFED11 {"DFED11", nullptr,  B::kNone,       0,                           "00",      Enc::kHex};
constexpr Row rDFED7F {"DFED7F", nullptr,  B::kDFED7F,     0,                           nullptr,   Enc::kHex};
constexpr Row rDFEE0F {"DFEE0F", nullptr,  B::kNone,       0,                           "01",      Enc::kHex};
constexpr Row rDFEE15 {"DFEE15", nullptr,  B::kNone,       0,                           "01",      Enc::kHex};
constexpr Row rDFEE16 {"DFEE16", nullptr,  B::kNone,       0,                           "00",      Enc::kHex};
constexpr Row rDFEE17 {"DFEE17", nullptr,  B::kDFEE17,     0,                           "07",      Enc::kHex};
constexpr Row rDFEE18 {"DFEE18", nullptr,  B::kNone,       0,                           "80",      Enc::kHex};
constexpr Row rDFEE1B {"DFEE1B", nullptr,  B::kDFEE1B,     0,                           nullptr,   Enc::kText};
constexpr Row rDFEE1D {"DFEE1D", "FFEE1D", B::kDFEE1D,     0,                           nullptr,   Enc::kHex};
constexpr Row rDFEE1E {"DFEE1E", nullptr,  B::kDFEE1E,     0,                           nullptr,   Enc::kHex};
constexpr Row rDFEE1F {"DFEE1F", nullptr,  B::kNone,       0,                           "80",      Enc::kHex};
constexpr Row rDFEE22 {"DFEE22", nullptr,  B::kNone,       0,                           "323C3C",  Enc::kHex};
constexpr Row rDFEE28 {"DFEE28", nullptr,  B::kDFEE28,     0,                           nullptr,   Enc::kHex};
constexpr Row rDFEE29 {"DFEE29", nullptr,  B::kDFEE29,     0,                           nullptr,   Enc::kHex};
constexpr Row rDFEE2D {"DFEE2D", "FFE4",   B::kGroupNum,   0,                           nullptr,   Enc::kHex};
constexpr Row rDFEE2E {"DFEE2E", "FFE5",   B::kNone,       0,                           "10",      Enc::kHex};
constexpr Row rDFEE34 {"DFEE34", "FFF1",   B::kClessLimit, 0,                           "9999.99", Enc::kMoney, 6};
constexpr Row rDFEE35 {"DFEE35", "FFF4",   B::kDFEE35,     0,                           nullptr,   Enc::kHex};
constexpr Row rDFEE36 {"DFEE36", nullptr,  B::kNone,       KD_LOAD_FIELD_NOCVM_LIMIT,   "50.00",   Enc::kMoney, 6};
constexpr Row rDFEE44 {"DFEE44", "FFF3",   B::kNone,       0,                           "9BFF",    Enc::kHex};
constexpr Row rDFEE4B {"DFEE4B", "FFE1",   B::kNone,       0,                           "01",      Enc::kHex};
constexpr Row rDFEE4D {"DFEE4D", "FFE3",   B::kDFEE4D,     0,                           nullptr,   Enc::kHex};
constexpr Row rDFEE53 {"DFEE53", "FFE8",   B::kDFEE53,     0,                           nullptr,   Enc::kHex};
constexpr Row rDFEE54 {"DFEE54", "FFE9",   B::kDFEE54,     0,                           nullptr,   Enc::kHex};
// Differs from rDFEE54 in its builder alone, which lets a Mastercard AID refer to the extra group;
// see brand_group().
constexpr Row rDFEE54a{"DFEE54", "FFE9",   B::kDFEE54Aid,  0,                           nullptr,   Enc::kHex};
constexpr Row rDFEE59 {"DFEE59", "FFEA",   B::kDFEE59,     0,                           nullptr,   Enc::kHex};
constexpr Row rDFEE7F {"DFEE7F", nullptr,  B::kNone,       0,                           "01",      Enc::kHex};
constexpr Row rDFEF4B {"DFEF4B", nullptr,  B::kDFEF4B,     0,                           nullptr,   Enc::kHex};
constexpr Row rDFEF52 {"DFEF52", nullptr,  B::kDFEF52,     0,                           nullptr,   Enc::kHex};
constexpr Row rDFEF53 {"DFEF53", nullptr,  B::kDFEF53,     0,                           nullptr,   Enc::kHex};
constexpr Row rDFEF62 {"DFEF62", nullptr,  B::kDFEF62,     0,                           nullptr,   Enc::kHex};
constexpr Row rDFEF7D {"DFEF7D", nullptr,  B::kDFEF7D,     0,                           nullptr,   Enc::kHex};
constexpr Row rFF69   {"FF69",   nullptr,  B::kFF69,       0,                           nullptr,   Enc::kHex};

// A table's order is the order in which its records are sent, and the rows are copied in, so they
// must be defined above.
constexpr Row kMsrContact[] = {r5F2A, r5F36, r9F1A, r9F1E, r9F33, r9F35, r9F40, r9F4E, rDF10,
                               rDFEE18, rDFEE22, rDFEF4B, rDFEF52, rDFEF62, rDFEF7D};
constexpr Row kMsrCless[] = {rDFEE2D, r5F2A, r5F36, r9F1A, r9F33, r9F35, r9F40, rDFEE1D, rDFED11,
                             rDFEF4B};
constexpr Row kContactDefault[] = {r5F2A, r5F36, r9F1A, r9F1E, r9F33, r9F35, r9F40, r9F4E,
                                   rDF10, rDF11, rDF26, rDF27, rDFEE15, rDFEE16, rDFEE17, rDFEE18,
                                   rDFEE1B, rDFEE1E, rDFEE1F, rDFEE22, rDFEF4B, rDFEF52, rDFEF62,
                                   rDFEF7D};
constexpr Row kContactAid[] = {r5F2A, r5F36, r9F09, r9F1B, rDF13, rDF14, rDF15, rDF17, rDF18,
                               rDF19, rDF25, rDF28, rDFEE15};
// The VP3350BT list is the general one below with rDF8126 added at the end. A row meant for all
// models has to go into both.
constexpr Row kClessDefaultVp3350[] = {rDFEE2D, r5F2A, r5F36, r9F09, r9F1A, r9F1B, r9F33, r9F35,
                                       r9F40, r9F66, rDFEE7F, rDF8120, rDF8121, rDF8122, rDFEE1D,
                                       rDFEE28, rDFEE29, rDFEE34, rDFEE35, rDFEE36, rDFEE44,
                                       rDFEE54, rDFEE59, rDFED11, rDFEF4B, rDF8126};
constexpr Row kClessDefault[] = {rDFEE2D, r5F2A, r5F36, r9F09, r9F1A, r9F1B, r9F33, r9F35, r9F40,
                                 r9F66, rDFEE7F, rDF8120, rDF8121, rDF8122, rDFEE1D, rDFEE28,
                                 rDFEE29, rDFEE34, rDFEE35, rDFEE36, rDFEE44, rDFEE54, rDFEE59,
                                 rDFED11, rDFEF4B};
// Differs from kClessMc by the currency code and exponent rows, r5F2A and r5F36, which the other
// models' table leaves out.
constexpr Row kClessMcVp3350[] = {rDFEE2D, r5F2A, r5F36, r9F09, r9F1A, r9F1D, r9F1E, r9F33, r9F35,
                                  r9F40, r9F6D, rDF8117, rDF8118, rDF8119, rDF811A, rDF811B,
                                  rDF811C, rDF811D, rDF811E, rDF811F, rDF8120, rDF8121, rDF8122,
                                  rDF8123, rDF8124, rDF8125, rDF8126, rDF812C, rDFEE0F, rDFEE54,
                                  rDFEE59, rDF8132, rDF8133, rDF8134, rDF8135, rDF8136, rFF69};
constexpr Row kClessMc[] = {rDFEE2D, r9F09, r9F1A, r9F1D, r9F1E, r9F33, r9F35, r9F40, r9F6D,
                            rDF8117, rDF8118, rDF8119, rDF811A, rDF811B, rDF811C, rDF811D,
                            rDF811E, rDF811F, rDF8120, rDF8121, rDF8122, rDF8123, rDF8124,
                            rDF8125, rDF8126, rDF812C, rDFEE0F, rDFEE54, rDFEE59, rDF8132,
                            rDF8133, rDF8134, rDF8135, rDF8136, rFF69};
// Here r9C is added, while rDFED7F and rDFEF53 appear in the other models' table alone.
constexpr Row kClessAmexVp3350[] = {rDFEE2D, r5F2A, r5F36, r9C, r9F09, r9F1A, r9F33, r9F35, r9F40,
                                    r9F6Db, r9F6E, rDF8120, rDF8121, rDF8122, rDF8123, rDF8126,
                                    rDFEE34, rDFEE36, rDFEE54, rDFEE59};
constexpr Row kClessAmex[] = {rDFEE2D, r5F2A, r5F36, r9F09, r9F1A, r9F33, r9F35, r9F40, r9F6Db,
                              r9F6E, rDF8120, rDF8121, rDF8122, rDF8123, rDF8126, rDFED7F,
                              rDFEE34, rDFEE36, rDFEE54, rDFEE59, rDFEF53};
constexpr Row kClessDisc[] = {rDFEE2D, r5F2A, r5F36, r9F09, r9F1A, r9F33, r9F35, r9F40, r9F66,
                              rDF8120, rDF8121, rDF8122, rDF8123, rDF8124, rDF8126, rDFEE34,
                              rDFEE35, rDFEE36, rDFEE54, rDFEE59};
// The last two rows, rDFEE54a and rDFEE59, are what sets this table apart from kClessAid.
constexpr Row kClessAidVp3350[] = {rDFEE2D, r9F06, rDFEE2E, rDFEE4B, rDFEE4D, rDFEE53, rDFEE54a,
                                   rDFEE59};
constexpr Row kClessAid[] = {rDFEE2D, r9F06, rDFEE2E, rDFEE4B, rDFEE4D, rDFEE53};
// clang-format on

struct Table {
  // Refers to one of the arrays above, which live as long as the program, so a Table can be copied
  // freely.
  std::span<const Row> rows;
  // Handed to the builders through Args, and selects the contactless side when load_table() looks
  // up a field that is not terminal-wide.
  bool cless;
};

// DFEE1E by the LOA id's first character.
struct TermConfig {
  char loa;
  // The base pattern; build_value() changes single bytes of a copy for certain models.
  uint8_t bytes[8];
};
// The first characters '1' to '4' are covered; any other one makes the DFEE1E row, and with it the
// whole table, fail.
constexpr TermConfig kTermConfigs[] = {
    {'1', {0x70, 0xC4, 0x3C, 0xF0, 0xC2, 0x9E, 0x96, 0x00}},
    {'2', {0x50, 0xC4, 0x20, 0xD0, 0xC4, 0x1E, 0x16, 0x00}},
    {'3', {0x70, 0xC4, 0x24, 0xF0, 0xC2, 0x0E, 0x16, 0x00}},
    {'4', {0x50, 0x84, 0x20, 0xF0, 0xC2, 0x0E, 0x04, 0x00}},
};

struct Brand {
  KD_icc_brand_t brand;
  const char* code;
};
// The codes are two hex digits, ready to be joined into the DFEE54 and DFEE59 values. A brand that
// is not listed has no code, and those records are then left out.
constexpr Brand kBrandCodes[] = {
    {KD_ICC_BRAND_VISA, "03"},     {KD_ICC_BRAND_MASTERCARD, "02"}, {KD_ICC_BRAND_AMEX, "04"},
    {KD_ICC_BRAND_DISCOVER, "06"}, {KD_ICC_BRAND_UNIONPAY, "07"},   {KD_ICC_BRAND_JCB, "05"},
};

// What the builders need about one load_table() call. It borrows its pointers and the reference,
// so it must not outlive that call.
struct Args {
  KD_dev_t* dev;
  const KD_neo_data_t& d;
  // load_table() replaces a null AID with "", so builders may read aid[0] without a check.
  const char* aid;  // "" for none
  uint32_t group;
  bool cless;
};

// One byte as two upper-case digits. Higher bits are dropped: 300 is 0x12C and gives "2C".
std::string hex2(unsigned v) {
  char t[8];
  std::snprintf(t, sizeof t, "%02X", v & 0xFF);
  return t;
}

// Runs a generator that fills a buffer and returns its bytes as hex text. A refused generation and
// a failed allocation both give "", which callers treat as no value rather than as an error.
std::string buf_hex(KD_dev_t* dev, const char* aid, bool (*gen)(KD_dev_t*, const char*, K_buf_t*)) {
  K_buf_t* b = K_buf_create(16);
  std::string out;
  if (b != nullptr && gen(dev, aid, b)) {
    out = k::hex_encode(std::span(K_buf_data(b), K_buf_len(b)), true);
  }
  K_buf_destroy(b);
  return out;
}

// The empty AID asks for the terminal-wide value, on the contact side unless `cless` is set.
const char* global_field(const Args& a, KD_load_field_t f, bool cless = false) {
  return KD_load_get_emvfield(a.dev->load, "", f, cless);
}

// Read from the contactless side. "true" and "yes" count in any case, as does "1"; a missing field
// or any other text means off.
bool testmode(const Args& a) {
  const char* v = global_field(a, KD_LOAD_FIELD_EMV_TESTMODE, true);
  return v != nullptr &&
         (strcasecmp(v, "true") == 0 || strcasecmp(v, "yes") == 0 || std::strcmp(v, "1") == 0);
}

bool is_brand(const Args& a, KD_icc_brand_t b) { return KD_icc_brand(a.aid) == b; }

// The terminal capabilities' bytes for the AID (contact and terminal-wide values when it has
// none of its own).
bool termcaps(const Args& a, uint8_t out[3]) {
  const char* v = KD_load_get_emvfield(a.dev->load, a.aid, KD_LOAD_FIELD_TERMCAPS, true);
  // Three bytes are six hex digits. On any failure `out` is left untouched.
  if (v == nullptr || std::strlen(v) != 6) return false;
  std::vector<uint8_t> b;
  if (!k::hex_decode(v, &b).ok() || b.size() != 3) return false;
  std::memcpy(out, b.data(), 3);
  return true;
}

// Masks one byte of the capabilities. With "E0F8C8", index 1 is F8, so mask 0x20 gives "20", mask
// 0x08 gives "08" and mask 0xF0 gives "F0".
bool termcaps_byte(const Args& a, unsigned index, uint8_t mask, std::string* v, std::string* e) {
  const char* t = KD_load_get_emvfield(a.dev->load, a.aid, KD_LOAD_FIELD_TERMCAPS, true);
  // Looks at the field before termcaps() does, so that a missing or wrongly sized value is
  // reported differently from undecodable digits. The comma operator stores the message and then
  // returns false.
  if (t == nullptr || std::strlen(t) != 6) return *e = "Failed to retrieve data", false;
  uint8_t b[3];
  if (!termcaps(a, b)) return *e = "Failed to decode", false;
  *v = hex2(b[index] & mask);
  return true;
}

// AIDs take the groups from kFirstGroup up in list order, so this is the first group after them:
// with three AIDs, kFirstGroup + 3. It moves when the list's length changes.
uint32_t extra_mc_group(const KD_neo_data_t& d) {
  return kFirstGroup + static_cast<uint32_t>(d.aid_list.size());
}

// DF8118 and DF8119 off a VP3350BT: the CVM byte of the Mastercard capabilities, or termcaps'.
bool mc_cvm_byte(const Args& a, bool above, uint8_t mask, bool clear, std::string* v,
                 std::string* e) {
  // Each buffer holds up to seven characters and a terminator, enough for the six digits of three
  // bytes.
  char hi[8] = {}, lo[8] = {};
  uint8_t byte = 0;
  if (KD_icc_gen_mc_termcaps_above_below(a.dev, a.aid, hi, sizeof hi, lo, sizeof lo)) {
    std::vector<uint8_t> b;
    // `above` picks which of the two capability strings is decoded; the second byte is the one
    // used, so two bytes are the minimum.
    if (!k::hex_decode(above ? hi : lo, &b).ok() || b.size() < 2)
      return *e = "Failed to decode", false;
    byte = b[1];
  } else {
    const char* t = KD_load_get_emvfield(a.dev->load, a.aid, KD_LOAD_FIELD_TERMCAPS, true);
    // Longer values are accepted here, unlike in termcaps(), and their first six digits are used.
    // Six decoded digits make three bytes, so b[1] exists. A missing or shorter value leaves the
    // byte 0 and gives "00".
    if (t != nullptr && std::strlen(t) >= 6) {
      std::vector<uint8_t> b;
      if (!k::hex_decode(std::string_view(t, 6), &b).ok()) return *e = "Failed to decode", false;
      byte = b[1];
    }
  }
  *v = hex2(clear ? (byte & ~mask) : (byte & mask));
  return true;
}

// One entry of the DFEE54 value: brand code, type and group, two digits each. Code "02", type "20"
// and group 5 give "022005". The group is usually the caller's own, apart from the two Mastercard
// cases below.
std::string brand_group(const Args& a, bool aid_table, const char* type, const char* code) {
  const bool vp3350 = a.d.model == Model::kVP3350BT;
  const uint32_t extra = extra_mc_group(a.d);
  uint32_t g = a.group;
  // The extra group's entries point back to the group of the first Mastercard AID in the list;
  // without one they keep the extra group itself.
  if (a.group == extra) {
    g = extra;
    for (size_t i = 0; i < a.d.aid_list.size(); ++i) {
      if (KD_icc_brand(a.d.aid_list[i].c_str()) == KD_ICC_BRAND_MASTERCARD) {
        g = kFirstGroup + static_cast<uint32_t>(i);
        break;
      }
    }
  } else if (vp3350 && aid_table && std::strcmp(type, "20") == 0 &&
             is_brand(a, KD_ICC_BRAND_MASTERCARD) && a.group < extra) {
    // The opposite direction: on the VP3350BT, type 20 of a listed Mastercard AID points to the
    // extra group. The other types keep the AID's own group.
    g = extra;
  }
  return std::string(code) + type + hex2(g);
}

// Joins an entry per type into one hex string. For Visa in group 5, most models give "030005" and
// "032005" in a row, while the VP3350BT gives four entries.
bool type_map(const Args& a, bool aid_table, std::string* v) {
  const char* code = brand_code(a.aid);
  // With no AID, no group or no brand code the value stays empty, which leaves the record out
  // without failing the table.
  if (a.aid[0] == '\0' || a.group == 0 || code == nullptr) return true;
  static constexpr const char* kTypes[] = {"00", "20"};
  static constexpr const char* kTypesVp3350[] = {"00", "01", "09", "20"};
  const bool vp3350 = a.d.model == Model::kVP3350BT;
  // The two arrays differ in length and so in type; the spans give both sides of the conditional a
  // common one.
  for (const char* t :
       vp3350 ? std::span<const char* const>(kTypesVp3350) : std::span<const char* const>(kTypes)) {
    *v += brand_group(a, aid_table, t, code);
  }
  return true;
}

// Takes the id from the terminal-wide values. False means it is missing or empty; whether the
// character is a known one is up to the caller.
bool loa_first(const Args& a, char* c) {
  const char* loa = global_field(a, KD_LOAD_FIELD_LOA_ID);
  if (loa == nullptr || loa[0] == '\0') return false;
  *c = loa[0];
  return true;
}

// The row's value by its builder; false with the reason in `e`. An empty value: none.
bool build_value(const Row& row, const Args& a, std::string* v, std::string* e) {
  const Protocol p = a.d.protocol;
  // Returning true with `v` still empty lets load_table() go on to the field and the default.
  // Returning false ends the whole table, so it is kept for values the table cannot do without.
  switch (row.builder) {
    case B::kNone:
      return true;
    case B::k9F06:
      *v = a.aid;
      return true;
    case B::k9F1D: {
      // The buffer starts zeroed, so if the generator writes nothing the value is empty and the
      // record is left out.
      char t[64] = {};
      KD_icc_gen_mc_9F1D(a.dev, a.aid, t, sizeof t);
      *v = t;
      return true;
    }
    case B::k9F1E: {
      const char* s = a.dev->info != nullptr ? K_hash_dict_get(a.dev->info, "serialnum") : nullptr;
      std::string t = s != nullptr ? s : "";
      // Exactly eight characters: "12345" becomes "12345000", a longer serial number keeps its
      // first eight, and a missing one becomes "00000000".
      t.resize(8, '0');
      *v = t;
      return true;
    }
    case B::k9F4E: {
      // The load id is sent; the device's "loadid" changes only when the load has succeeded.
      const char* id = global_field(a, KD_LOAD_FIELD_LOADID);
      if (id != nullptr) *v = id;
      return true;
    }
    case B::k9F66: {
      std::vector<uint8_t> b;
      // A failed generation, which decodes to too few bytes, counts as no value here rather than
      // as an error.
      if (!k::hex_decode(buf_hex(a.dev, a.aid, KD_icc_gen_9F66), &b).ok() || b.size() < 4) {
        return true;
      }
      // The top bit of the first byte is cleared for every model and brand, so B6 becomes 36. On
      // the VP3350BT, Discover also loses bit 0x40 of the second byte.
      b[0] &= 0x7F;
      if (a.d.model == Model::kVP3350BT && is_brand(a, KD_ICC_BRAND_DISCOVER)) b[1] &= ~0x40;
      *v = k::hex_encode(std::span(b.data(), 4), true);
      return true;
    }
    case B::k9F6D:
      *v = buf_hex(a.dev, a.aid, KD_icc_gen_amex_9F6D);
      return true;
    case B::k9F6E:
      // A lasting change to the device's information, made before the generator runs on the same
      // device. Keep this order.
      if (a.d.model == Model::kVP3350BT && a.dev->info != nullptr) {
        K_hash_dict_insert(a.dev->info, "expresspay4", "YES");
      }
      *v = buf_hex(a.dev, a.aid, KD_icc_gen_amex_9F6E);
      return true;
    // Three two-letter language codes in order of preference, with the default language first.
    // Anything but French or Spanish starts with English.
    case B::kDF10: {
      const KD_lang_t l = KD_dev_get_default_language(a.dev);
      *v = l == KD_LANG_FR ? "frenes" : l == KD_LANG_ES ? "esenfr" : "enfres";
      return true;
    }
    case B::kDF11: {
      char c = 0;
      // Without an LOA id the table fails, since this row has neither a load field nor a default
      // to fall back on.
      if (!loa_first(a, &c)) {
        *e = "Missing LOA ID, cannot set Support Transaction Log (DF11)";
        return false;
      }
      if (c == '1' || c == '3' || c == '4') {
        *v = "01";
      } else if (c == '2') {
        *v = "00";
      } else {
        KD_dev_log(a.dev, KD_LOGLEVEL_DETAIL,
                   "invalid loa id (%cC), cannot set Support Transaction Log (DF11)", c);
        // The message puts a C behind the character, so an id starting with '7' is reported as
        // "7C".
        char t[32];
        std::snprintf(t, sizeof t, "Invalid LOA ID: %cC", c);
        *e = t;
        return false;
      }
      return true;
    }
    case B::kDF8117:
    case B::kDF811F: {
      // Both tags copy a digit pair straight from the capabilities: "E0F8C8" gives "E0" for DF8117
      // and "C8" for DF811F. The middle byte is handled by termcaps_byte() for other tags.
      const char* t = KD_load_get_emvfield(a.dev->load, a.aid, KD_LOAD_FIELD_TERMCAPS, true);
      if (t == nullptr || std::strlen(t) != 6) return *e = "Failed to retrieve term caps", false;
      *v = std::string(t + (row.builder == B::kDF8117 ? 0 : 4), 2);
      return true;
    }
    case B::kDF8118:
      // On the VP3350BT the value depends on the group alone: the extra Mastercard group gets "08"
      // and the others "20". This is where the groups that brand_group() links together differ.
      if (a.d.model == Model::kVP3350BT) {
        *v = a.group == extra_mc_group(a.d) ? "08" : "20";
        return true;
      }
      // Uses the "above" capabilities with bit 0x08 removed, so a byte of 28 gives "20".
      return mc_cvm_byte(a, true, 0x08, true, v, e);
    case B::kDF8119:
      if (a.d.model == Model::kVP3350BT) {
        *v = "08";
        return true;
      }
      // The counterpart of DF8118: the "below" capabilities with nothing but bit 0x08 kept, so a
      // byte of 28 gives "08".
      return mc_cvm_byte(a, false, 0x08, false, v, e);
    // "F0" needs both a contactless table and an AID for which the load reports no contactless
    // support; otherwise the value is "B0".
    case B::kDF811B:
      *v = a.cless && !KD_load_has_cless(a.dev->load, a.aid) ? "F0" : "B0";
      return true;
    case B::kDF811E:
      return termcaps_byte(a, 1, 0x20, v, e);
    case B::kDF8124: {
      const char* ind = KD_load_get_emvfield(a.dev->load, a.aid, KD_LOAD_FIELD_INDUSTRY, true);
      // The industry "rs", in any case, gets the top amount whatever limit has been loaded.
      if (ind != nullptr && strcasecmp(ind, "rs") == 0) {
        *v = "9999.99";
        return true;
      }
      const char* dflt = nullptr;
      // The call names the load field that holds the limit and may supply a default text. A loaded
      // value comes first, then that default; with neither, the record is left out.
      const uint32_t f = KD_icc_get_nodcvm_cless_limit(a.dev, a.aid, &dflt);
      const char* val = KD_load_get_emvfield(a.dev->load, a.aid, f, true);
      *v = val != nullptr && val[0] != '\0' ? val : (dflt != nullptr ? dflt : "");
      return true;
    }
    case B::kDFED7F:
      // Sent in test mode for Amex alone; otherwise the value stays empty and the record is left
      // out.
      if (testmode(a) && is_brand(a, KD_ICC_BRAND_AMEX))
        *v = "000000000000000000000000000000001000";
      return true;
    case B::kDFEE17:
      *v = "05";
      return true;
    case B::kDFEE1B:
      *v = "0005Z300";
      return true;
    case B::kDFEE1D:
      *v = "06032A0C31";
      return true;
    case B::kDFEE1E: {
      char c = 0;
      if (!loa_first(a, &c))
        return *e = "Missing LOA ID, cannot set terminal config (DFEE1E)", false;
      for (const TermConfig& t : kTermConfigs) {
        if (t.loa != c) continue;
        uint8_t b[8];
        // A copy is changed, as the table is constant and shared by all models.
        std::memcpy(b, t.bytes, 8);
        // Adds one bit on the VP5300, turning 96 into D6 for id '1'. The VP3600 and VP8800 have
        // their first byte replaced, whatever the id.
        if (a.d.model == Model::kVP5300) b[6] |= 0x40;
        if (a.d.model == Model::kVP3600 || a.d.model == Model::kVP8800) b[0] = 0xF0;
        *v = k::hex_encode(b, true);
        return true;
      }
      *e = "LOA ID must be between 1C and 4C";
      return false;
    }
    // DFEE28 and DFEE29 read the same second capability byte as DF811E: this one keeps bit 0x08,
    // the next one the upper four bits.
    case B::kDFEE28:
      return termcaps_byte(a, 1, 0x08, v, e);
    case B::kDFEE29:
      return termcaps_byte(a, 1, 0xF0, v, e);
    case B::kGroupNum:
      // Group 0 means no group, so no number is sent for it, nor for a table that is not marked
      // contactless.
      if (a.cless && a.group != 0) *v = hex2(a.group);
      return true;
    case B::kClessLimit: {
      // An empty loaded limit is treated like a missing one; both give the top amount.
      const char* l =
          KD_load_get_emvfield(a.dev->load, a.aid, KD_LOAD_FIELD_CTLS_FLOOR_LIMIT, true);
      *v = l != nullptr && l[0] != '\0' ? l : "9999.99";
      return true;
    }
    case B::kDFEE35:
      *v = testmode(a) && is_brand(a, KD_ICC_BRAND_AMEX) ? "012701" : "010701";
      return true;
    case B::kDFEE4D:
      *v = "14";
      return true;
    case B::kDFEE53:
      *v = a.cless ? "02" : "00";
      return true;
    case B::kDFEE54:
      return type_map(a, false, v);
    case B::kDFEE54Aid:
      return type_map(a, true, v);
    case B::kDFEE59: {
      const char* code = brand_code(a.aid);
      // Has the same three conditions as type_map(), so a table with both records sends them
      // together or not at all.
      if (a.aid[0] != '\0' && a.group != 0 && code != nullptr) *v = code;
      return true;
    }
    case B::kDFEF4B:
      // Left out of the tables not marked contactless for the kNeo1 and kAr3 protocols; in every
      // other case the value is fixed.
      if (!a.cless && (p == Protocol::kNeo1 || p == Protocol::kAr3)) return true;
      *v = "100000";
      return true;
    case B::kDFEF52:
    case B::kDFEF62:
      // Both tags are sent with the kNeo1 protocol alone.
      if (p == Protocol::kNeo1) *v = "00";
      return true;
    case B::kDFEF53:
      if (testmode(a) && is_brand(a, KD_ICC_BRAND_AMEX)) {
        // A block of 288 bytes, all zero except the four set here. The offsets count from 0, and
        // the size must stay above the highest of them, 214.
        std::vector<uint8_t> b(288, 0);
        b[118] = 0x07;
        b[124] = 0x02;
        b[208] = 0x03;
        b[214] = 0x02;
        *v = k::hex_encode(b, true);
      }
      return true;
    case B::kDFEF7D:
      *v = "01";
      return true;
    case B::kFF69: {
      char t[64] = {};
      KD_icc_gen_mc_9F1D(a.dev, a.aid, t, sizeof t);
      std::vector<uint8_t> tlv;
      // The value is itself a record: the 9F1D data is wrapped with its tag and length here, and
      // load_table() then puts FF69 around the result. An error from the inner step is passed on
      // and fails the table.
      if (!build_tlv_hex("9F1D", t, &tlv, e)) return false;
      *v = k::hex_encode(tlv, true);
      return true;
    }
  }
  return true;
}

// Fields read terminal-wide, whatever the AID and the table.
bool terminal_wide(KD_load_field_t f) {
  // load_table() reads these with an empty AID from the contact side, so a value set for a single
  // AID or for contactless use is not picked up. Other fields follow the AID and the table's
  // interface.
  switch (f) {
    case KD_LOAD_FIELD_COUNTRYCODE:
    case KD_LOAD_FIELD_CURRENCYCODE:
    case KD_LOAD_FIELD_CURRENCYEXP:
    case KD_LOAD_FIELD_TERMTYPE:
    case KD_LOAD_FIELD_TERMCAPS:
    case KD_LOAD_FIELD_ADDLTERMCAPS:
    case KD_LOAD_FIELD_LOADID:
      return true;
    default:
      return false;
  }
}

// Maps a load type and model to a table. An unknown number matches no case and returns false with
// `t` unchanged.
bool table_of(uint32_t type, Model m, Table* t) {
  const bool vp3350 = m == Model::kVP3350BT;
  switch (static_cast<LoadType>(type)) {
    case LoadType::kMsrContact:
      *t = {kMsrContact, false};
      return true;
    case LoadType::kMsrCless:
      *t = {kMsrCless, false};
      return true;
    case LoadType::kContactDefault:
      *t = {kContactDefault, false};
      return true;
    case LoadType::kContactAid:
      *t = {kContactAid, false};
      return true;
    case LoadType::kClessDefault:
      *t = vp3350 ? Table{kClessDefaultVp3350, true} : Table{kClessDefault, true};
      return true;
    case LoadType::kClessMc:
      *t = vp3350 ? Table{kClessMcVp3350, true} : Table{kClessMc, true};
      return true;
    case LoadType::kClessAmex:
      *t = vp3350 ? Table{kClessAmexVp3350, true} : Table{kClessAmex, true};
      return true;
    case LoadType::kClessDisc:
      *t = {kClessDisc, true};
      return true;
    case LoadType::kClessAid:
      *t = vp3350 ? Table{kClessAidVp3350, true} : Table{kClessAid, true};
      return true;
  }
  return false;
}

}  // namespace

// Null when the AID's brand is not in the list. Otherwise the result is a string constant that the
// caller must not free.
const char* brand_code(const char* aid) noexcept {
  const KD_icc_brand_t b = KD_icc_brand(aid);
  for (const Brand& r : kBrandCodes) {
    if (r.brand == b) return r.code;
  }
  return nullptr;
}

// Builds the records of one table into `out`, and the number of records into `count` unless that
// is null. On failure `error` holds the reason, `count` is 0 and `out` may hold the records built
// so far, so it must not be sent.
bool load_table(KD_dev_t* dev, const char* aid, uint32_t group, uint32_t type,
                std::vector<uint8_t>* out, size_t* count, std::string* error) {
  out->clear();
  if (count != nullptr) *count = 0;
  const KD_neo_data_t* d = data(dev);
  Table t;
  // The null test comes first, as both the model here and the reference in Args need the driver's
  // data.
  if (d == nullptr || !table_of(type, d->model, &t)) {
    *error = "Invalid/Unknown load type requested";
    return false;
  }
  const Args a{dev, *d, aid != nullptr ? aid : "", group, t.cless};
  size_t n = 0;
  for (const Row& row : t.rows) {
    // The tag is chosen once and then used for the record, the log and the error text alike.
    const char* name =
        d->protocol == Protocol::kNeo1 && row.neo1_tag != nullptr ? row.neo1_tag : row.tag;
    // Both strings are new for each row; a value carried over from the row before would hide an
    // empty result.
    std::string value, why;
    // The tag is put in front of the reason, as in "DF11: Missing LOA ID, ...".
    if (!build_value(row, a, &value, &why)) {
      *error = std::string(name) + ": " + why;
      return false;
    }
    if (value.empty() && row.field != 0) {
      const bool wide = terminal_wide(row.field);
      // Asks for the value of exactly this interface, unlike the builders' own lookups, so a
      // per-AID contactless row goes on to its default when there is none.
      const char* v = KD_load_get_emvfield_exact_iface(dev->load, wide ? "" : a.aid, row.field,
                                                       wide ? false : t.cless);
      if (v != nullptr) value = v;
    }
    // The default comes last, so it also covers a loaded value that is present but empty.
    if (value.empty() && row.dflt != nullptr) value = row.dflt;
    // Leaving a record out is not an error, and it is not counted.
    if (value.empty()) {
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "    %s: Skipping", name);
      continue;
    }
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "    %s: %s", name, value.c_str());
    std::vector<uint8_t> tlv;
    bool ok = false;
    switch (row.enc) {
      case Enc::kText:
        ok = build_tlv_bin(
            name, Bytes(reinterpret_cast<const uint8_t*>(value.data()), value.size()), &tlv, &why);
        break;
      case Enc::kHex:
        ok = build_tlv_hex(name, value, &tlv, &why);
        break;
      case Enc::kNumber: {
        char* end = nullptr;
        // Base 10 is fixed, so "0840" is 840 and not an octal number. The test of `end` refuses
        // trailing characters such as those in "84x".
        const unsigned long long num = std::strtoull(value.c_str(), &end, 10);
        if (*end != '\0') {
          why = "Invalid number";
        } else {
          ok = build_tlv_num(name, num, row.width, &tlv, &why);
        }
        break;
      }
      case Enc::kMoney:
        ok = build_tlv_money(name, value, row.width, &tlv, &why);
        break;
    }
    if (!ok) {
      *error = std::string(name) + ": " + why;
      return false;
    }
    // Appended after the record has been built in full, so a failed row leaves no partial bytes
    // behind.
    out->insert(out->end(), tlv.begin(), tlv.end());
    ++n;
  }
  // A table in which every row was left out is reported as a failure instead of as an empty
  // success.
  if (out->empty()) {
    *error = "No data to load";
    return false;
  }
  if (count != nullptr) *count = n;
  return true;
}

}  // namespace kd::neo
