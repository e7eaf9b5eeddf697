// Printed names of the device library's enumerations.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "kdevices/kd_enums.h"

namespace {

// One input and the text expected for it. The value is a plain uint32_t, so rows can also hold
// numbers outside an enumeration, such as 1000.
struct NameCase {
  uint32_t value;
  const char* name;
};

// Labels a failure with the value in decimal: a failing 0x1C0 row shows as "value 448".
std::string trace(uint32_t value) { return "value " + std::to_string(value); }

// Codes 0 to 38 are listed without a gap and 39 is the first number past them, so a new code 39
// must replace that UNKNOWN row.
TEST(ResultNames, EveryCodeHasItsNameAndOthersAreUnknown) {
  const NameCase cases[] = {
      {0, "NONE"},
      {1, "SUCCESS"},
      {2, "FUNCNOTSUPPORTED"},
      {3, "CANNOTRUN"},
      {4, "VERSIONNOTSUPPORTED"},
      {5, "INVALIDUSE"},
      {6, "PARAMNOTSUPPORTED"},
      {7, "NOTFOUND"},
      {8, "OPRUNNING"},
      {9, "NOTOPEN"},
      {10, "ALREADYOPEN"},
      {11, "MUSTREBOOT"},
      {12, "GENERICFAIL"},
      {13, "DEVICECONNUNSUPPORTED"},
      {14, "DEVICE_SWAPPED"},
      {15, "DEVICE_UNSUPPORTED"},
      {16, "DEVICE_ERROR"},
      {17, "DEVICE_DISCONNECTED"},
      {18, "DECLINE"},
      {19, "CANCEL"},
      {20, "CORRECTION"},
      {21, "TIMEOUT"},
      {22, "BADREAD"},
      {23, "MACFAILURE"},
      {24, "BADPIN"},
      {25, "CARDDECLINE"},
      {26, "CARDREMOVED"},
      {27, "EXPIRED"},
      {28, "CARDAPPBLOCKED"},
      {29, "UNSUPPORTEDCARD"},
      {30, "CHIPCARDSWIPED"},
      {31, "CHIPINACCESSIBLE"},
      {32, "FAILURE_ICC"},
      {33, "FAILURE_CLESS"},
      {34, "FAILURE_CLESS_2PCARD"},
      {35, "CLESS_OVERLIMIT"},
      {36, "DEVICENOTLOADED"},
      {37, "NOPAPER"},
      {38, "PAPERJAM"},
      {39, "UNKNOWN"},
      {1000, "UNKNOWN"},
      {static_cast<uint32_t>(-1), "UNKNOWN"},  // a negative code, taken as unsigned
  };
  for (const NameCase& c : cases) {
    // Every row fails at the same source line, so the label is what tells which row it was.
    SCOPED_TRACE(trace(c.value));
    EXPECT_STREQ(KD_result_to_str(c.value), c.name);
  }
  // The rows use bare numbers; this ties the last constant to its number as well.
  EXPECT_EQ(KD_RESULT_PAPERJAM, 38);
}

// Each row is checked three ways: value to name, name to value, and the name in capitals to the
// same value.
TEST(DevTypeNames, PrintAndReadBackInAnyCase) {
  const NameCase cases[] = {
      {1, "ingenico_rba"},   {2, "ingenico_upp"}, {3, "ingenico_tcpx"}, {4, "idtech_spectrum_pro"},
      {5, "idtech_augusta"}, {6, "bbpos_cros"},   {7, "equinox_epe"},   {8, "idtech_neo"},
      {9, "epson_esc"},      {10, "star_line"},   {11, "seiko"},        {12, "generic_barcode"},
      {13, "inateck"},       {14, "pax"},         {15, "xpi"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(KD_dev_type_to_str(c.value), c.name);
    EXPECT_EQ(KD_dev_type_from_string(c.name), c.value);
    std::string upper = c.name;
    // toupper is defined only for unsigned char values and EOF, hence the cast before the call.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(KD_dev_type_from_string(upper.c_str()), c.value);
  }
}

// Names run from 1 to 15, so 0 and 16 are the numbers just outside. Reading gives 0 for a text it
// does not know, and 0 itself prints as UNKNOWN.
TEST(DevTypeNames, UnknownValuesAndTexts) {
  for (uint32_t v : {0u, 16u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(trace(v));
    EXPECT_STREQ(KD_dev_type_to_str(v), "UNKNOWN");
  }
  // Near misses: the whole text must match, so a name with one letter or a trailing space too
  // many, the bare prefix "ingenico" and the number written as text all give 0.
  for (const char* text : {"", "paxx", "ingenico", "pax ", "UNKNOWN", "14"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(KD_dev_type_from_string(text), 0u);
  }
  // Null gives the same answer as an unknown text.
  EXPECT_EQ(KD_dev_type_from_string(nullptr), 0u);
  EXPECT_EQ(KD_dev_type_from_string("PAX"), 14u);
}

// The lookup compares the whole value, not its bits. 0x3 is HID and SERIAL together and 0x1C0 is
// IP, TLS and IPCLIENT, so neither has a name here; sets are printed by KD_conns_to_string.
TEST(ConnNames, ExactlyOneValueHasAName) {
  const NameCase cases[] = {
      {0, "NONE"},        {0x1, "HID"},        {0x2, "SERIAL"}, {0x4, "BLUETOOTH"},
      {0x8, "BLE"},       {0x10, "BLESRV"},    {0x20, "MFI"},   {0x40, "IP"},
      {0x80, "TLS"},      {0x100, "IPCLIENT"}, {0x200, "SDK"},  {0x3, "UNKNOWN"},
      {0x400, "UNKNOWN"}, {0x1C0, "UNKNOWN"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(trace(c.value));
    EXPECT_STREQ(KD_conn_to_string(c.value), c.name);
  }
}

// Names come out from the lowest bit up: 0x201 is 0x200 + 0x1 and prints as "HID|SDK". In 0x480
// the bit 0x400 has no name, which leaves only TLS.
TEST(ConnSets, PrintKnownBitsInFixedOrder) {
  const NameCase cases[] = {
      {0x1C0, "IP|TLS|IPCLIENT"},
      {0x400, "NONE"},  // no known bit
      {0, "NONE"},
      {0x201, "HID|SDK"},
      {0x480, "TLS"},  // unknown bits are left out
      {0x3FF, "HID|SERIAL|BLUETOOTH|BLE|BLESRV|MFI|IP|TLS|IPCLIENT|SDK"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(trace(c.value));
    // The text is allocated with strdup and belongs to the caller, so the pointer releases it with
    // free and not with delete.
    std::unique_ptr<char, decltype(&free)> text(KD_conns_to_string(c.value), &free);
    // A null result ends the test here, before the text is used.
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text.get(), c.name);
  }
}

// Parts are matched one by one and their bits are joined: "hid|foo|TLS" is 0x1 + 0x80 = 0x81, as
// foo adds nothing. A repeated name sets the same bit again, empty parts around a bar count for
// nothing, and "HIDSERIAL" without a bar is one unknown name.
TEST(ConnSets, ReadNamesJoinedByBar) {
  const struct {
    const char* text;
    uint32_t bits;
  } cases[] = {
      {"hid|foo|TLS", 0x81},
      {"", 0},
      {"IP", 0x40},
      {"ip|IP", 0x40},
      {"|BLE|", 0x8},
      {"NONE", 0},
      {"HID|SERIAL|BLUETOOTH|BLE|BLESRV|MFI|IP|TLS|IPCLIENT|SDK", 0x3FF},
      {"ipclient|Sdk|mfi", 0x320},
      {"HIDSERIAL", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(KD_conn_from_string(c.text), c.bits);
  }
  EXPECT_EQ(KD_conn_from_string(nullptr), 0u);
}

// The round trip holds for sets made of known bits: 0x2A5 is SDK, TLS, MFI, BLUETOOTH and HID. A
// set with 0x400 would lose that bit in printing, so such values do not belong in this list.
TEST(ConnSets, PrintedSetReadsBack) {
  for (uint32_t bits : {0x1u, 0x1C0u, 0x2A5u, 0x3FFu}) {
    SCOPED_TRACE(trace(bits));
    std::unique_ptr<char, decltype(&free)> text(KD_conns_to_string(bits), &free);
    EXPECT_EQ(KD_conn_from_string(text.get()), bits);
  }
}

// Languages are 0 to 4, so 5 is the first unknown one. The lower-case converter also gives its
// fallback in lower case.
TEST(LangNames, ThreeFormsAndUnknown) {
  const struct {
    uint32_t lang;
    const char *short_form, *lower, *long_form;
  } cases[] = {
      {0, "EN", "en", "ENGLISH"},
      {1, "FR", "fr", "FRANCAIS"},
      {2, "ES", "es", "ESPANOL"},
      {3, "DE", "de", "DEUTSCHE"},
      {4, "IT", "it", "ITALIANO"},
      {5, "UNKNOWN", "unknown", "UNKNOWN"},
      {0xFFFFFFFF, "UNKNOWN", "unknown", "UNKNOWN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(trace(c.lang));
    EXPECT_STREQ(KD_lang_to_string(c.lang), c.short_form);
    EXPECT_STREQ(KD_lang_to_string_lower(c.lang), c.lower);
    EXPECT_STREQ(KD_lang_to_string_long(c.lang), c.long_form);
  }
}

// Only the two-letter codes are read, in any case; "fra", "f" and the long name "FRANCAIS" fall
// back to English. A result of 0 therefore does not tell whether the text was "en" or unknown.
TEST(LangNames, ReadTwoLetterCodesElseEnglish) {
  const struct {
    const char* text;
    uint32_t lang;
  } cases[] = {
      {"FR", 1},  {"fr", 1},  {"Es", 2}, {"de", 3}, {"IT", 4},       {"en", 0},
      {"fra", 0}, {"deu", 0}, {"", 0},   {"f", 0},  {"FRANCAIS", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(KD_lang_from_string(c.text), c.lang);
  }
  EXPECT_EQ(KD_lang_from_string(nullptr), 0u);
}

// 8 has none of the three low bits and is UNKNOWN, while 9 is 8 + 1 and prints as MSR. 0 is the
// empty set and has its own name.
TEST(InterfaceNames, LowThreeBitsDecideHigherBitsIgnored) {
  const NameCase cases[] = {
      {0, "NONE"},
      {1, "MSR"},
      {2, "CONTACT"},
      {3, "CONTACT|MSR"},
      {4, "CONTACTLESS"},
      {5, "CONTACTLESS|MSR"},
      {6, "CONTACT|CONTACTLESS"},
      {7, "CONTACT|CONTACTLESS|MSR"},
      {8, "UNKNOWN"},
      {9, "MSR"},
      {15, "CONTACT|CONTACTLESS|MSR"},
      {0xF0, "UNKNOWN"},
      {0x80000006, "CONTACT|CONTACTLESS"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(trace(c.value));
    EXPECT_STREQ(KD_interface_to_string(c.value), c.name);
  }
}

// Names follow the bits from the lowest up. 13 is 8 + 4 + 1: the 8 is ignored and 4 + 1 gives
// "EXP|ZIP".
TEST(KeyedVerifyNames, OrderExpCvvZip) {
  const NameCase cases[] = {
      {0, "NONE"},    {1, "EXP"},      {2, "CVV"},         {3, "EXP|CVV"},
      {4, "ZIP"},     {5, "EXP|ZIP"},  {6, "CVV|ZIP"},     {7, "EXP|CVV|ZIP"},
      {8, "UNKNOWN"}, {13, "EXP|ZIP"}, {0x100, "UNKNOWN"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(trace(c.value));
    EXPECT_STREQ(KD_keyedverify_to_string(c.value), c.name);
  }
}

// Four converters share one loop through a function pointer in each row.
TEST(SmallTables, NamesAndUnknowns) {
  const struct {
    // A converter fits this pointer only if its parameter type is uint32_t itself, so changing one
    // of those enumeration types stops this table from compiling.
    const char* (*convert)(uint32_t);
    // Goes into the failure label, because the same value occurs for several converters.
    const char* what;
    NameCase c;
  } cases[] = {
      {KD_pin_type_to_string, "pin", {0, "UNKNOWN"}},
      {KD_pin_type_to_string, "pin", {1, "DUKPT"}},
      {KD_pin_type_to_string, "pin", {2, "MASTERSESSION"}},
      {KD_pin_type_to_string, "pin", {3, "SECCODE"}},
      {KD_pin_type_to_string, "pin", {4, "UNKNOWN"}},
      {KD_inputtype_to_str, "input", {0, "none"}},
      {KD_inputtype_to_str, "input", {1, "phonenum"}},
      {KD_inputtype_to_str, "input", {2, "invoicenum"}},
      {KD_inputtype_to_str, "input", {3, "zip"}},
      {KD_inputtype_to_str, "input", {4, "amount"}},
      {KD_inputtype_to_str, "input", {5, "cashback amount"}},
      {KD_inputtype_to_str, "input", {6, "tip amount"}},
      {KD_inputtype_to_str, "input", {7, "email"}},
      {KD_inputtype_to_str, "input", {8, "unknown"}},
      {KD_extselect_to_str, "extselect", {0, "NONE"}},
      {KD_extselect_to_str, "extselect", {1, "AID"}},
      {KD_extselect_to_str, "extselect", {2, "UNKNOWN"}},
      {KD_loglevel_to_str, "log", {0, "NONE"}},
      {KD_loglevel_to_str, "log", {0x1, "ERROR"}},
      {KD_loglevel_to_str, "log", {0x2, "WARN"}},
      {KD_loglevel_to_str, "log", {0x4, "INFO"}},
      {KD_loglevel_to_str, "log", {0x8, "PARAMS"}},
      {KD_loglevel_to_str, "log", {0x10, "DETAIL"}},
      {KD_loglevel_to_str, "log", {0x20, "TRACE"}},
      {KD_loglevel_to_str, "log", {0x40, "IO"}},
      {KD_loglevel_to_str, "log", {0x80, "DEBUG"}},
      {KD_loglevel_to_str, "log", {0x3, "UNKNOWN"}},  // a combination has no name
      {KD_loglevel_to_str, "log", {0x100, "UNKNOWN"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + trace(c.c.value));
    EXPECT_STREQ(c.convert(c.c.value), c.c.name);
  }
}

// A combination has no name: 3 is VISA and MC together and gives UNKNOWN. "VISA DEBIT" is a bit of
// its own, 0x40, and not VISA joined with DEBIT (0x101).
TEST(CardTypeNames, OnlySingleBitsHaveNames) {
  const NameCase cases[] = {
      {0x1, "VISA"},    {0x2, "MC"},        {0x4, "AMEX"},        {0x8, "DISC"},
      {0x10, "JCB"},    {0x20, "CUP"},      {0x40, "VISA DEBIT"}, {0x80, "MC DEBIT"},
      {0x100, "DEBIT"}, {0x200, "INTERAC"}, {0x400, "GIFT"},      {0x800, "EBT"},
      {0, "UNKNOWN"},   {3, "UNKNOWN"},     {0x1000, "UNKNOWN"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(trace(c.value));
    EXPECT_STREQ(KD_cardtype_to_str(c.value), c.name);
  }
}

}  // namespace
