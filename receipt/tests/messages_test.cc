// The message tables: texts by language, missing ids, the colon form and the table lifecycle.

#include "krcpt/messages.h"

#include <gtest/gtest.h>

#include <string>

#include "krcpt/rcpt.h"
#include "receipt_testing.h"

namespace {

using rcpt_test::Text;

// Pins down the message table: looking up a text by language and id, the variant with a colon, the
// parsing of language codes, and building and freeing the tables. Expected texts are written out
// here, so a change of wording has to be made in both places. The tables are state shared by the
// whole process and a lookup builds them when needed, so most tests need no set-up call. The
// lifecycle test frees and rebuilds them, and it ends with them in place.
struct Row {
  int id;
  // The index is the language number: 0 English, 1 French, 2 Spanish, 3 German, 4 Italian. The
  // texts of a row have to stay in this order.
  const char* text[5];
};

// The rows that every receipt shows, as the message table gives them.
const Row kRows[] = {
    {6, {"Flash Default", "Flash Defaut", "Flash Defecto", "Flash Standard", "Flash Predefinito"}},
    {8, {"Chequing", "Cheque", "Cheques", "Girokonto", "Cheque"}},
    {10,
     {"Issuer Standin", "Emetteur Vacataire", "Editor Suplente", "Emittent Ersatz",
      "Emittente Sostituto"}},
    {11, {"Issuer", "Emetteur", "Editor", "Emittent", "Emittente"}},
    {12, {"Card", "Carte", "Tarjeta", "Karte", "Carta"}},
    {13, {"Card Removed", "Carte Retiree", "Tarjeta Eliminada", "Karte entfernt", "Carta Rimossa"}},
    {14,
     {"Declined By Card", "Refuse Par Carte", "Rechazado Por Tarjeta", "Abgelehnt Mit Karte",
      "Rifiutato Dalla Carta"}},
    {15,
     {"Chip Card Swiped", "Carte A Puce Glissee", "Deslizar La Tarjeta De Chip", "Chipkarten-Swipe",
      "Scorri la Carta Chip"}},
    {17,
     {"Verified By Pin", " Verifiee par NIP", "Verificado por pin", "Bestatigt von Pin",
      "Verificato da pin"}},
    {18, {"Pin Bypassed", "NIP Contourne", "Vvitar PIN", "Umgehen por pin", "Eludere da pin"}},
    {19,
     {"Transaction Partially Approved", "Transaction Partiellement Approuve",
      "Transaccion Parcialmente Aprobado", "Transaktion Teilweise Genehmigt",
      "Transazione Parzialmente Approvato"}},
    {20, {"Approved", "Approuve", "Aprobado", "Genehmigt", "Approvato"}},
    {21, {"Approved - Thank You", "Approuve - Merci", "Aprobado - Gracias", "Danke", "Grazie"}},
    {22,
     {"Transaction Canceled", "Transaction Annule", "Transaccion Cancelado",
      "Transaktion Abgebrochen", "Transazione Annullato"}},
    {23,
     {"Declined - Call Issuer", "Diminue - Emetteur D'Appel", "Rechazado - Emisor de Llamadas",
      "Abgelehnt - Call-Aussteller", "Diminuito - Chiamare L'Emittente"}},
    {24,
     {"Transaction Not Approved", "Transaction non Approuve", "Transaccion no Aprovado",
      "Transaktion nicht bestatigt", "Transazione non approvato"}},
    {25,
     {"Transaction Not Completed", "Operation non Completee", "Transaccion sin Completar",
      "Transaktion nicht vollstandig", "Transazione non completato"}},
    {26, {"Declined", "Diminue", "Rechazado", "Abgelehnt", "Diminuito"}},
    {33,
     {"Important - Retain This Copy For Your Records",
      "Important - conserver cette copie pour vos dossiers",
      "Importante - conserve esta copia para sus registros",
      "Wichtig - Bewahren Sie diese Kopie fur Ihre Unterlagen auf",
      "Importante - conserva questa copia per i tuoi record"}},
    {34, {"Duplicate", "Dupliquer", "Duplicar", "Duplikat", "Duplicare"}},
    {35,
     {"Customer Copy", "Copie Du Client", "Copia del cliente", "Kundenkopie",
      "Copia per il cliente"}},
    {36,
     {"Merchant Copy", "Copie Du Detaillant", "Copia del Comerciante", "Handlerkopie",
      "Copia del commerciante"}},
};

// Each row is looked up in all five languages. The trace names the failing pair as id/language, so
// 20/3 means the German text of id 20.
TEST(Messages, TranslatedRowsMatchTheTable) {
  for (const Row& r : kRows) {
    for (K_rcpt_lang_t lang = 0; lang < 5; ++lang) {
      SCOPED_TRACE(std::to_string(r.id) + "/" + std::to_string(lang));
      const char* t = K_rcpt_msg_to_string(lang, r.id);
      ASSERT_NE(t, nullptr);
      // The match is byte for byte, so case, accents and even the leading space in the French text
      // of id 17 count.
      EXPECT_STREQ(t, r.text[lang]);
    }
  }
}

TEST(Messages, EnglishTextsOfEveryId) {
  // The position in this list is the message id, and slot 0 is null because ids start at 1. Adding
  // or removing a line in the middle shifts every later id. Too many entries would not compile,
  // and too few would leave null slots at the end, which fail the comparison.
  const char* kEnglish[100] = {
      nullptr,
      "Unknown",
      "Transaction Record",
      "Online Receipt",
      "Type",
      "Transaction type",
      "Flash Default",
      "Checking",
      "Chequing",
      "Savings",
      "Issuer Standin",
      "Issuer",
      "Card",
      "Card Removed",
      "Declined By Card",
      "Chip Card Swiped",
      "Chip Malfunction",
      "Verified By Pin",
      "Pin Bypassed",
      "Transaction Partially Approved",
      "Approved",
      "Approved - Thank You",
      "Transaction Canceled",
      "Declined - Call Issuer",
      "Transaction Not Approved",
      "Transaction Not Completed",
      "Declined",
      "Signature",
      "Cardholder Will Pay Card Issuer Above Amount Pursuant To Cardholder Agreement",
      "Payment",
      "Order",
      "Paid",
      "Signature Captured Electronically",
      "Important - Retain This Copy For Your Records",
      "Duplicate",
      "Customer Copy",
      "Merchant Copy",
      "Unknown Merchant Name",
      "Unknown Address",
      "Unknown Phone Number",
      "Unknown Phone",
      "Unknown URL",
      "MID",
      "Lane",
      "Account Type",
      "Account",
      "Customer",
      "Time",
      "Order Number",
      "Order #",
      "Invoice #",
      "PO Number",
      "PO #",
      "TTID",
      "Response Code",
      "RespCode",
      "Auth",
      "Approval code",
      "Batch",
      "Stan",
      "Amount",
      "Tip",
      "Discount",
      "Cash Discount",
      "Tax",
      "Cash back",
      "Cashback",
      "Amount Due",
      "Subtotal",
      "Total",
      "Partially Approved",
      "Authorized Amount",
      "Auth Amount",
      "Surcharge",
      "Fee",
      "Convenience Fee",
      "Supplemental Fee",
      "Balance",
      "Mode",
      "Name",
      "AID",
      "TVR",
      "TSI",
      "IAD",
      "Offline Decline Data",
      "AC Type",
      "AC",
      "Purchase",
      "Authorization",
      "Activate",
      "Refund",
      "Reload",
      "Voided",
      "Void",
      "Administrative",
      "Balance Inquiry",
      "Verification",
      "Cash Out",
      "Cash Price",
      "Non Cash Price"};
  // The loop starts at 1 to skip the null slot and ends at 99, the last id with a text.
  for (int id = 1; id < 100; ++id) {
    SCOPED_TRACE(id);
    EXPECT_STREQ(K_rcpt_msg_to_string(K_RCPT_LANG_EN, id), kEnglish[id]);
  }
}

// This covers the ids that have no row in kRows. It asks only that 5 x 99 = 495 texts exist and
// are not empty, so a new id without a translation is noticed even when nobody has listed its
// wording.
TEST(Messages, EveryIdHasATextInEveryLanguage) {
  for (K_rcpt_lang_t lang = 0; lang < 5; ++lang) {
    for (int id = 1; id < 100; ++id) {
      SCOPED_TRACE(std::to_string(id) + "/" + std::to_string(lang));
      const char* t = K_rcpt_msg_to_string(lang, id);
      // Fatal, because the next line reads the first character through the pointer.
      ASSERT_NE(t, nullptr);
      EXPECT_NE(*t, '\0');
    }
  }
  // Texts can hold UTF-8: the accented letter is the two bytes C3 B3. The n after it is not a hex
  // digit, so it ends the escape and is read as a letter.
  EXPECT_STREQ(K_rcpt_msg_to_string(K_RCPT_LANG_ES, 5), "Tipo de transacci\xC3\xB3n");
}

// The value 5 is the first one past Italian, and the largest 32-bit value would run far outside
// the table if the language were used as an index before its range is checked. The German lookup
// at the end shows that a valid language does not fall back as well.
TEST(Messages, LanguageOutsideTheFiveMeansEnglish) {
  const K_rcpt_lang_t langs[] = {5, 9, 0xFFFFFFFFu};
  for (K_rcpt_lang_t lang : langs) {
    SCOPED_TRACE(lang);
    EXPECT_STREQ(K_rcpt_msg_to_string(lang, 20), "Approved");
  }
  EXPECT_STREQ(K_rcpt_msg_to_string(K_RCPT_LANG_DE, 20), "Genehmigt");
}

TEST(Messages, IdsWithoutTextAndTheColonForm) {
  // The ids sit on both sides of the valid range 1 to 99, with a negative and a very large one
  // added. An id is not replaced by a default the way a language is.
  const int missing[] = {0, 100, 127, 128, -1, 1 << 30};
  for (int id : missing) {
    SCOPED_TRACE(id);
    EXPECT_EQ(K_rcpt_msg_to_string(K_RCPT_LANG_EN, id), nullptr);
    // For the same missing id the plain lookup gives null, but the colon form gives an empty
    // string without a colon. Callers can print the colon form directly, whereas the plain form
    // needs a null check. Its result goes into a Text holder, while the plain lookup is used as a
    // bare pointer.
    Text t(K_rcpt_msg_to_string_colon(K_RCPT_LANG_EN, id));
    ASSERT_TRUE(t);
    EXPECT_STREQ(t.get(), "");
  }
  // Id 47 is Time, so the colon form gives Time: in English and Zeit: in German. The colon follows
  // the translated text directly.
  Text time(K_rcpt_msg_to_string_colon(K_RCPT_LANG_EN, 47));
  EXPECT_STREQ(time.get(), "Time:");
  Text zeit(K_rcpt_msg_to_string_colon(K_RCPT_LANG_DE, 47));
  EXPECT_STREQ(zeit.get(), "Zeit:");
}

TEST(Messages, LookupBuildsTheTablesAndDeinitLetsThemBeBuiltAgain) {
  // Other tests in the same process may already have built the tables. Freeing them first makes
  // sure that the next lookup really has to build them.
  K_rcpt_deinit();
  EXPECT_STREQ(K_rcpt_msg_to_string(K_RCPT_LANG_IT, 20), "Approvato");  // built on demand
  K_rcpt_deinit();
  K_rcpt_deinit();  // twice is harmless
  K_rcpt_init();
  K_rcpt_init();  // nothing when they exist
  EXPECT_STREQ(K_rcpt_msg_to_string(K_RCPT_LANG_FR, 36), "Copie Du Detaillant");
  // The language functions are a second pair for the same cycle. The lookup that follows uses the
  // last id, 99, to show that the tables can be read again after it.
  K_rcpt_lang_deinit();
  K_rcpt_lang_init();
  EXPECT_STREQ(K_rcpt_msg_to_string(K_RCPT_LANG_EN, 99), "Non Cash Price");
}

// A code counts only when it is exactly two letters, in either case. A longer code such as fra, a
// leading space, an unknown language, an empty string and null all give 0, which is English. There
// is no error value, so a caller cannot tell en from a code that was not recognised.
TEST(Messages, LanguageCodes) {
  struct Case {
    const char* text;
    K_rcpt_lang_t lang;
  };
  const Case cases[] = {{"en", 0}, {"fr", 1}, {"FR", 1},  {"es", 2},  {"De", 3},   {"iT", 4},
                        {"pt", 0}, {"", 0},   {"fra", 0}, {" fr", 0}, {nullptr, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(K_rcpt_lang_from_str(c.text), c.lang);
  }
}

}  // namespace
