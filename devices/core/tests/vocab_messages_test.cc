// Device prompt messages in five languages and the converters that show them.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "kdevices/kd_enums.h"
#include "kdevices/kd_msg.h"

namespace {

// The languages swept for each message id by the translation test. A language left out here is not
// covered by that sweep.
constexpr uint32_t kLangs[] = {KD_LANG_EN, KD_LANG_FR, KD_LANG_ES, KD_LANG_DE, KD_LANG_IT};

// Label for failure traces. It is also called with the unknown languages 7 and 0xFFFFFFFF, so
// KD_lang_to_string must give text for those too: a std::string cannot be built from null.
std::string where(uint32_t lang, uint32_t id) {
  return std::string(KD_lang_to_string(lang)) + " message " + std::to_string(id);
}

TEST(Messages, FrenchTitleOfApplicationSelection) {
  EXPECT_STREQ(KD_msg_to_string(KD_LANG_FR, 141), "Selectionner une application");
}

// The English column as the device texts are fixed.
TEST(Messages, EnglishTextsExactly) {
  // Holds each id from 1 to 141 once. The comparison is exact, so letter case matters between near
  // twins such as 50 "PLEASE WAIT" and 127 "Please wait", or 73 and 141. A reworded device text
  // has to be changed here as well.
  const struct {
    uint32_t id;
    const char* text;
  } english[] = {
      {1, "UNKNOWN"},
      {2, "TRANSACTION CANCELED"},
      {3, "CANCELED"},
      {4, "CANCEL"},
      {5, "CARD NOT SUPPORTED"},
      {6, "SWIPE OR USE OTHER CARD"},
      {7, "USE CHIP READER"},
      {8, "Tap one card"},
      {9, "FALLBACK NOT SUPPORTED"},
      {10, "TRANSACTION NOT COMPLETED"},
      {11, "TRANSACTION NOT APPROVED"},
      {12, "APPROVED"},
      {13, "PARTIALLY APPROVED"},
      {14, "THANK YOU"},
      {15, "YES"},
      {16, "NO"},
      {17, "ADD A TIP"},
      {18, "TIP PERCENT"},
      {19, "TIP AMOUNT"},
      {20, "CASHBACK AMOUNT"},
      {21, "CASHBACK MAX EXCEEDED"},
      {22, "LAST RESULT"},
      {23, "REPRINT RECEIPT"},
      {24, "OTHER"},
      {25, "PURCHASE"},
      {26, "PURCHASE - KEYED"},
      {27, "RETURN"},
      {28, "REFUND"},
      {29, "CREDIT"},
      {30, "DEBIT"},
      {31, "GIFT"},
      {32, "EBTFS"},
      {33, "EBT FOOD"},
      {34, "EBTCB"},
      {35, "EBT CASH"},
      {36, "BALANCE INQUIRY"},
      {37, "VERIFICATION"},
      {38, "ACTIVATION"},
      {39, "RELOAD"},
      {40, "CASHOUT"},
      {41, "ADMINISTRATIVE"},
      {42, "NON FINANCIAL"},
      {43, "OPEN TAB"},
      {44, "PLEASE REMOVE CARD"},
      {45, "SELECT PAYMENT TYPE"},
      {46, "PAYMENT TYPE"},
      {47, "BAD READ"},
      {48, "CHIP READ FAILED"},
      {49, "TAP FAILED"},
      {50, "PLEASE WAIT"},
      {51, "CHEQUING"},
      {52, "SAVINGS"},
      {53, "SELECT ACCOUNT"},
      {54, "RETRY"},
      {55, "FOOD AMOUNT"},
      {56, "PIN ERROR"},
      {57, "ACCOUNT ERROR"},
      {58, "ERROR"},
      {59, "NOT ACCEPTED"},
      {60, "PLEASE RETRY"},
      {61, "DECLINED BY CARD"},
      {62, "NOT LOADED"},
      {63, "DECLINED"},
      {64, "LOADING..."},
      {65, "CONFIGURING"},
      {66, "REBOOTING"},
      {67, "DATA SENT TO POS"},
      {68, "PERCENT"},
      {69, "AMOUNT"},
      {70, "AMOUNT OK?"},
      {71, "ENTER AMOUNT"},
      {72, "SELECT LANGUAGE"},
      {73, "SELECT APPLICATION"},
      {74, "SELECT APP."},
      {75, "APPLICATION OK?"},
      {76, "ACCEPT PARTIAL AMOUNT?"},
      {77, "BAD USER/PASS"},
      {78, "PERMISSION ERROR"},
      {79, "PIN"},
      {80, "ENTER PIN AND OK"},
      {81, "PIN ERROR - RETRY"},
      {82, "LAST PIN TRY"},
      {83, "PRESS OK TO SKIP"},
      {84, "ZIP CODE"},
      {85, "ENTER ZIP CODE"},
      {86, "PHONE NUMBER"},
      {87, "ENTER PHONE NUMBER"},
      {88, "EMAIL"},
      {89, "ENTER EMAIL"},
      {90, "ENTER INVOICE NUMBER"},
      {91, "ENTER ACCOUNT NUMBER"},
      {92, "ENTER EXPIRATION DATE"},
      {93, "ENTER SECURITY CODE"},
      {94, "SELECT ITEM"},
      {95, "SELECT ACTION"},
      {96, "PLEASE SIGN"},
      {97, "PRINT RECEIPT"},
      {98, "MERCHANT/CUSTOMER"},
      {99, "MERCHANT"},
      {100, "CUSTOMER"},
      {101, "NONE"},
      {102, "PRINTING"},
      {103, "TEAR"},
      {104, "OR"},
      {105, "AND"},
      {106, "INSERT"},
      {107, "SWIPE"},
      {108, "TAP"},
      {109, "INSERT SWIPE OR TAP"},
      {110, "INSERT OR TAP CARD"},
      {111, "INSERT OR SWIPE CARD"},
      {112, "SWIPE OR TAP CARD"},
      {113, "INSERT CARD"},
      {114, "SWIPE CARD"},
      {115, "TAP CARD"},
      {116, "UP"},
      {117, "DOWN"},
      {118, "SELECT"},
      {119, "PLEASE SEE PHONE"},
      {120, "WELCOME / BONJOUR"},
      {121, "NO PAPER"},
      {122, "Requesting PIN"},
      {123, "Waiting for card removal"},
      {124, "Requesting account type"},
      {125, "Requesting language"},
      {126, "Requesting application"},
      {127, "Please wait"},
      {128, "Working..."},
      {129, "Bad presentation"},
      {130, "Represent card"},
      {131, "Bad tap"},
      {132, "Bad insert, waiting for card removal"},
      {133, "Bad swipe"},
      {134, "Requesting insert swipe or tap"},
      {135, "Requesting insert or tap"},
      {136, "Requesting insert or swipe"},
      {137, "Requesting swipe or tap"},
      {138, "Requesting insert"},
      {139, "Requesting swipe"},
      {140, "Requesting tap"},
      {141, "Select application"},
  };
  for (const auto& row : english) {
    // Names the row in a failure. The check is an EXPECT, so the loop goes on and one run shows
    // all the wrong rows.
    SCOPED_TRACE(where(KD_LANG_EN, row.id));
    EXPECT_STREQ(KD_msg_to_string(KD_LANG_EN, row.id), row.text);
  }
}

TEST(Messages, GivenTranslationsExactly) {
  // A sample with fixed wording in the four other languages. The translations are plain ASCII
  // without accents, as in "Anwendung auswahlen". The last three rows pin texts that must stay the
  // same everywhere.
  const struct {
    uint32_t id;
    const char* fr;
    const char* es;
    const char* de;
    const char* it;
  } rows[] = {
      {1, "INCONNU", "DESCONOCIDO", "UNBEKANNTE", "SCONOSCIUTO"},
      {4, "ANNULER", "CANCELAR", "STORNIEREN", "ANNULLA"},
      {12, "APPROUVEE", "APROBADO", "GENEHMIGT", "APPROVATO"},
      {128, "Travail...", "Trabajando...", "Arbeiten...", "Lavoro..."},
      {141, "Selectionner une application", "Seleccionar aplicacion", "Anwendung auswahlen",
       "Seleziona l'applicazione"},
      {32, "EBTFS", "EBTFS", "EBTFS", "EBTFS"},
      {34, "EBTCB", "EBTCB", "EBTCB", "EBTCB"},
      {120, "WELCOME / BONJOUR", "WELCOME / BONJOUR", "WELCOME / BONJOUR", "WELCOME / BONJOUR"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_STREQ(KD_msg_to_string(KD_LANG_FR, row.id), row.fr);
    EXPECT_STREQ(KD_msg_to_string(KD_LANG_ES, row.id), row.es);
    EXPECT_STREQ(KD_msg_to_string(KD_LANG_DE, row.id), row.de);
    EXPECT_STREQ(KD_msg_to_string(KD_LANG_IT, row.id), row.it);
  }
  // French says NIP for PIN. Message 56 keeps the English word ERROR, but still differs from "PIN
  // ERROR" and so passes the check against copies below.
  EXPECT_STREQ(KD_msg_to_string(KD_LANG_FR, 79), "NIP");
  EXPECT_STREQ(KD_msg_to_string(KD_LANG_FR, 56), "NIP ERROR");
}

// Id 8 and the 20 ids from 122 on are written as sentences; the other 120 are in capitals. This
// must agree with the English table above, since translations are held to the case of their row.
bool sentence_case_row(uint32_t id) { return id == 8 || (id >= 122 && id <= 141); }

// Only a lower-case letter fails, so digits, spaces and punctuation are fine: "SELECT APP."
// passes. An empty string passes too, which is why the sweep tests for emptiness separately. The
// loop uses unsigned char because std::islower is undefined for negative values.
bool all_caps(const std::string& s) {
  for (unsigned char ch : s) {
    if (std::islower(ch)) return false;
  }
  return true;
}

// Every row is really translated: present in each language, in the case of its English row,
// and not a copy of the English text.
TEST(Messages, EveryMessageTranslatedInEveryLanguage) {
  // Read the same in all five languages.
  const std::set<uint32_t> same_everywhere = {32, 34, 120};
  // The word of that language is spelled as the English one.
  const std::set<std::pair<uint32_t, uint32_t>> same_word = {
      {KD_LANG_ES, 16},  // "NO"
      {KD_LANG_IT, 16},  // "NO"
      {KD_LANG_ES, 58},  // "ERROR"
  };
  // The upper end has to move when a message is added. The fallback test below expects id 142 to
  // be unknown and would change with it.
  for (uint32_t id = 1; id <= 141; ++id) {
    const char* english = KD_msg_to_string(KD_LANG_EN, id);
    // Stops the whole test, because the later comparisons need an English text to compare with.
    ASSERT_NE(english, nullptr) << id;
    for (uint32_t lang : kLangs) {
      SCOPED_TRACE(where(lang, id));
      const char* text = KD_msg_to_string(lang, id);
      // Must precede the copy into a std::string, which is undefined for null.
      ASSERT_NE(text, nullptr);
      const std::string s = text;
      EXPECT_FALSE(s.empty());
      if (sentence_case_row(id)) {
        EXPECT_TRUE(std::isupper(static_cast<unsigned char>(s[0]))) << s;
        // Together with the check above this asks for a capital first letter and at least one
        // small letter: "Working..." passes, "WORKING..." does not.
        EXPECT_FALSE(all_caps(s)) << s;
      } else {
        EXPECT_TRUE(all_caps(s)) << s;
      }
      // Comes after the case checks, so exempted rows are still held to them. English is skipped
      // because it would be compared with itself.
      if (lang == KD_LANG_EN || same_everywhere.count(id) || same_word.count({lang, id})) continue;
      EXPECT_STRNE(text, english);
    }
  }
}

TEST(Messages, LanguageFallbackAndUnknownIds) {
  // The two kinds of bad input differ: an unknown language still gets a text, while an unknown id
  // gives null in whatever language is asked. Ids start at 1, so 0 is unknown too. The largest
  // 32-bit value is tried for both.
  const struct {
    uint32_t lang;
    uint32_t id;
    const char* text;  // NULL: no such message
  } cases[] = {
      {7, 12, "APPROVED"},  // an unknown language reads English
      {0xFFFFFFFF, 1, "UNKNOWN"}, {KD_LANG_DE, 4, "STORNIEREN"}, {0, 0, nullptr},
      {0, 142, nullptr},          {KD_LANG_IT, 142, nullptr},    {KD_LANG_FR, 0xFFFFFFFF, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(where(c.lang, c.id));
    if (c.text == nullptr) {
      EXPECT_EQ(KD_msg_to_string(c.lang, c.id), nullptr);
    } else {
      EXPECT_STREQ(KD_msg_to_string(c.lang, c.id), c.text);
    }
  }
}

// The lookup builds the translations on demand, so neither init nor deinit has a required order or
// count. Each text is compared before the next deinit and no pointer is kept across one. Other
// tests in this program can therefore run before or after this one without calling init.
TEST(Translations, LookupRebuildsAfterDeinit) {
  KD_init_translations();
  KD_init_translations();  // a second build changes nothing
  EXPECT_STREQ(KD_msg_to_string(KD_LANG_IT, 4), "ANNULLA");
  KD_deinit_translations();
  EXPECT_STREQ(KD_msg_to_string(KD_LANG_FR, 4), "ANNULER");  // the lookup builds them again
  KD_deinit_translations();
  KD_deinit_translations();  // nothing left to destroy
  KD_init_translations();
  EXPECT_STREQ(KD_msg_to_string(KD_LANG_ES, 12), "APROBADO");
}

TEST(StatusTexts, CodesMapToTheirMessages) {
  // Status s shows message 121 + s for 1 to 19, so status 11 gives message 132. Values outside
  // that range, tried here as 0 and 20, show message 1 in the chosen language and not null.
  const struct {
    uint32_t lang;
    uint32_t status;
    const char* text;
  } cases[] = {
      {0, 1, "Requesting PIN"},
      {0, 7, "Working..."},
      {0, 11, "Bad insert, waiting for card removal"},
      {0, 19, "Requesting tap"},
      {0, 0, "UNKNOWN"},
      {0, 20, "UNKNOWN"},
      {KD_LANG_FR, 7, "Travail..."},
      {KD_LANG_DE, 0, "UNBEKANNTE"},
      {KD_LANG_IT, 20, "SCONOSCIUTO"},
  };
  for (const auto& c : cases) {
    // The number in this trace is the status, although the label calls it a message.
    SCOPED_TRACE(where(c.lang, c.status));
    EXPECT_STREQ(KD_status_to_str(c.lang, c.status), c.text);
  }
  // Ties all the valid statuses to the message table by the offset, so a shifted or missing entry
  // between the samples above is noticed. Message 141 lies beyond the range and has no status.
  for (uint32_t status = 1; status <= 19; ++status) {
    SCOPED_TRACE(status);
    EXPECT_STREQ(KD_status_to_str(KD_LANG_ES, status), KD_msg_to_string(KD_LANG_ES, 121 + status));
  }
}

TEST(TrantypeTexts, TypesShowTheirMessages) {
  // There is no single offset to the message ids: type 1 shows message 25, type 2 message 28, and
  // types 3 and 4 show 37 and 36, in swapped order. From type 5 to 10 the id is the type plus 33.
  // Types 0 and 11 fall back to "UNKNOWN".
  const struct {
    uint32_t type;
    const char* english;
  } cases[] = {
      {1, "PURCHASE"},      {2, "REFUND"},    {3, "VERIFICATION"}, {4, "BALANCE INQUIRY"},
      {5, "ACTIVATION"},    {6, "RELOAD"},    {7, "CASHOUT"},      {8, "ADMINISTRATIVE"},
      {9, "NON FINANCIAL"}, {10, "OPEN TAB"}, {0, "UNKNOWN"},      {11, "UNKNOWN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_STREQ(KD_trantype_to_str(KD_LANG_EN, c.type), c.english);
  }
  // Checks that the language is passed on, for a known type and for the fallback.
  EXPECT_STREQ(KD_trantype_to_str(KD_LANG_FR, 1), KD_msg_to_string(KD_LANG_FR, 25));
  EXPECT_STREQ(KD_trantype_to_str(KD_LANG_FR, 11), "INCONNU");
}

TEST(InterfacePrompts, OneToSevenElseNull) {
  // The value is a set of bits: 1 swipe, 2 insert, 4 tap. So 5 is swipe or tap, and 7 is all
  // three. A higher bit makes the whole value invalid instead of being ignored: 9 contains swipe
  // and still gives null.
  const struct {
    uint32_t interfaces;
    const char* text;
  } cases[] = {
      {1, "SWIPE CARD"},
      {2, "INSERT CARD"},
      {3, "INSERT OR SWIPE CARD"},
      {4, "TAP CARD"},
      {5, "SWIPE OR TAP CARD"},
      {6, "INSERT OR TAP CARD"},
      {7, "INSERT SWIPE OR TAP"},
      {0, nullptr},
      {8, nullptr},
      {9, nullptr},
      {15, nullptr},
  };
  // Without a device the prompt is English.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interfaces);
    if (c.text == nullptr) {
      EXPECT_EQ(KD_interface_to_display_string(nullptr, c.interfaces), nullptr);
    } else {
      EXPECT_STREQ(KD_interface_to_display_string(nullptr, c.interfaces), c.text);
    }
  }
  // The lookup by device likewise reads English without a device, and an unknown id remains null.
  EXPECT_STREQ(KD_msg_to_string_dev(nullptr, 12), "APPROVED");
  EXPECT_EQ(KD_msg_to_string_dev(nullptr, 142), nullptr);
}

TEST(ExtselectTitles, AidTakesItsTitleOthersUnknown) {
  // The application title is the text of message 141. Unlike the interface prompts, a selection
  // without its own title answers the word for unknown in the given language, so the caller gets a
  // text to show.
  EXPECT_STREQ(KD_extselect_title_str(KD_LANG_FR, KD_EXTSELECT_AID),
               "Selectionner une application");
  EXPECT_STREQ(KD_extselect_title_str(KD_LANG_EN, KD_EXTSELECT_AID), "Select application");
  EXPECT_STREQ(KD_extselect_title_str(KD_LANG_EN, KD_EXTSELECT_NONE), "UNKNOWN");
  EXPECT_STREQ(KD_extselect_title_str(KD_LANG_ES, 5), "DESCONOCIDO");
}

}  // namespace
