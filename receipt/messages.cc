// The message table and its per-language lookup tables.

#include "krcpt/messages.h"

#include <array>
#include <atomic>
#include <mutex>
#include <new>

#include "msg.h"
#include "reader.h"

namespace {

// One message in all its languages. The rows are only the source form: build() spreads them into
// Tables, and lookups never scan kRows.
struct Row {
  // Used directly as the slot index in Tables, so it must lie in 0 to kSlots - 1. Rows need not be
  // sorted, because each one lands in its slot by id and not by its position.
  int id;
  // The column number is the language value that msg() receives, so a new language has to be added
  // at the end and kLangs raised with it. Reordering the columns would silently swap the
  // languages.
  const char* text[5];  // en, fr, es, de, it
};

// Texts are ASCII with accents left out (one exception, Spanish 5); the plain forms upper-case
// them later. Id 80 has two rows: the later one wins, and both are equal.
constexpr Row kRows[] = {
    {1, {"Unknown", "Inconnu", "Desconocido", "Unbekannt", "Sconosciuto"}},
    {2,
     {"Transaction Record", "Releve de Transaction", "Registro de Transaccion", "Transaktionsbeleg",
      "Registro della Transazione"}},
    {3, {"Online Receipt", "Recu en Ligne", "Recibo en Linea", "Online-Beleg", "Ricevuta Online"}},
    {4, {"Type", "Type", "Tipo", "Typ", "Tipo"}},
    {5,
     {"Transaction type", "Type de transaction", "Tipo de transacci\xC3\xB3n", "Transaktionsart",
      "Tipo di transazione"}},
    {6, {"Flash Default", "Flash Defaut", "Flash Defecto", "Flash Standard", "Flash Predefinito"}},
    {7, {"Checking", "Cheque", "Corriente", "Girokonto", "Conto Corrente"}},
    {8, {"Chequing", "Cheque", "Cheques", "Girokonto", "Cheque"}},
    {9, {"Savings", "Epargne", "Ahorros", "Sparkonto", "Risparmio"}},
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
    {16,
     {"Chip Malfunction", "Defaillance de la Puce", "Falla del Chip", "Chipfehler",
      "Malfunzionamento del Chip"}},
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
    {27, {"Signature", "Signature", "Firma", "Unterschrift", "Firma"}},
    {28,
     {"Cardholder Will Pay Card Issuer Above Amount Pursuant To Cardholder Agreement",
      "Le titulaire paiera a l'emetteur le montant ci-dessus selon l'entente du titulaire",
      "El titular pagara al emisor el importe anterior segun el contrato del titular",
      "Der Karteninhaber zahlt dem Aussteller den obigen Betrag gemass Karteninhabervertrag",
      "Il titolare paghera all'emittente l'importo sopra indicato secondo il contratto"}},
    {29, {"Payment", "Paiement", "Pago", "Zahlung", "Pagamento"}},
    {30, {"Order", "Commande", "Pedido", "Bestellung", "Ordine"}},
    {31, {"Paid", "Paye", "Pagado", "Bezahlt", "Pagato"}},
    {32,
     {"Signature Captured Electronically", "Signature Saisie Electroniquement",
      "Firma Capturada Electronicamente", "Unterschrift Elektronisch Erfasst",
      "Firma Acquisita Elettronicamente"}},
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
    {37,
     {"Unknown Merchant Name", "Nom du Marchand Inconnu", "Nombre de Comerciante Desconocido",
      "Unbekannter Handlername", "Nome Esercente Sconosciuto"}},
    {38,
     {"Unknown Address", "Adresse Inconnue", "Direccion Desconocida", "Unbekannte Adresse",
      "Indirizzo Sconosciuto"}},
    {39,
     {"Unknown Phone Number", "Numero de Telephone Inconnu", "Numero de Telefono Desconocido",
      "Unbekannte Telefonnummer", "Numero di Telefono Sconosciuto"}},
    {40,
     {"Unknown Phone", "Telephone Inconnu", "Telefono Desconocido", "Unbekanntes Telefon",
      "Telefono Sconosciuto"}},
    {41, {"Unknown URL", "URL Inconnue", "URL Desconocida", "Unbekannte URL", "URL Sconosciuto"}},
    {42, {"MID", "MID", "MID", "MID", "MID"}},
    {43, {"Lane", "Caisse", "Caja", "Kasse", "Cassa"}},
    {44, {"Account Type", "Type de Compte", "Tipo de Cuenta", "Kontotyp", "Tipo di Conto"}},
    {45, {"Account", "Compte", "Cuenta", "Konto", "Conto"}},
    {46, {"Customer", "Client", "Cliente", "Kunde", "Cliente"}},
    {47, {"Time", "Heure", "Hora", "Zeit", "Ora"}},
    {48,
     {"Order Number", "Numero de Commande", "Numero de Pedido", "Bestellnummer",
      "Numero d'Ordine"}},
    {49, {"Order #", "Commande #", "Pedido #", "Bestellung #", "Ordine #"}},
    {50, {"Invoice #", "Facture #", "Factura #", "Rechnung #", "Fattura #"}},
    {51,
     {"PO Number", "Numero de Bon de Commande", "Numero de Orden de Compra", "Auftragsnummer",
      "Numero Ordine di Acquisto"}},
    {52, {"PO #", "BC #", "OC #", "Auftrag #", "OdA #"}},
    {53, {"TTID", "TTID", "TTID", "TTID", "TTID"}},
    {54,
     {"Response Code", "Code de Reponse", "Codigo de Respuesta", "Antwortcode",
      "Codice di Risposta"}},
    {55, {"RespCode", "CodeRep", "CodResp", "AntwCode", "CodRisp"}},
    {56, {"Auth", "Autor", "Aut", "Genehm", "Aut"}},
    {57,
     {"Approval code", "Code d'approbation", "Codigo de aprobacion", "Genehmigungscode",
      "Codice di approvazione"}},
    {58, {"Batch", "Lot", "Lote", "Stapel", "Lotto"}},
    {59, {"Stan", "Stan", "Stan", "Stan", "Stan"}},
    {60, {"Amount", "Montant", "Importe", "Betrag", "Importo"}},
    {61, {"Tip", "Pourboire", "Propina", "Trinkgeld", "Mancia"}},
    {62, {"Discount", "Remise", "Descuento", "Rabatt", "Sconto"}},
    {63,
     {"Cash Discount", "Remise au Comptant", "Descuento en Efectivo", "Barzahlungsrabatt",
      "Sconto Contanti"}},
    {64, {"Tax", "Taxe", "Impuesto", "Steuer", "Imposta"}},
    {65,
     {"Cash back", "Remise en argent", "Retiro de efectivo", "Bargeldauszahlung",
      "Prelievo contanti"}},
    {66, {"Cashback", "Argent Remis", "Efectivo", "Bargeld", "Contanti"}},
    {67, {"Amount Due", "Montant Du", "Importe Adeudado", "Offener Betrag", "Importo Dovuto"}},
    {68, {"Subtotal", "Sous-total", "Subtotal", "Zwischensumme", "Subtotale"}},
    {69, {"Total", "Total", "Total", "Gesamt", "Totale"}},
    {70,
     {"Partially Approved", "Partiellement Approuve", "Parcialmente Aprobado",
      "Teilweise Genehmigt", "Parzialmente Approvato"}},
    {71,
     {"Authorized Amount", "Montant Autorise", "Importe Autorizado", "Genehmigter Betrag",
      "Importo Autorizzato"}},
    {72, {"Auth Amount", "Montant Autor", "Importe Aut", "Genehm Betrag", "Importo Aut"}},
    {73, {"Surcharge", "Supplement", "Recargo", "Zuschlag", "Supplemento"}},
    {74, {"Fee", "Frais", "Cargo", "Gebuhr", "Commissione"}},
    {75,
     {"Convenience Fee", "Frais de Service", "Cargo por Servicio", "Servicegebuhr",
      "Commissione di Servizio"}},
    {76,
     {"Supplemental Fee", "Frais Supplementaires", "Cargo Adicional", "Zusatzgebuhr",
      "Commissione Aggiuntiva"}},
    {77, {"Balance", "Solde", "Saldo", "Saldo", "Saldo"}},
    {78, {"Mode", "Mode", "Modo", "Modus", "Modalita"}},
    {79, {"Name", "Nom", "Nombre", "Name", "Nome"}},
    {80, {"AID", "AID", "AID", "AID", "AID"}},
    {81, {"TVR", "TVR", "TVR", "TVR", "TVR"}},
    {82, {"TSI", "TSI", "TSI", "TSI", "TSI"}},
    {83, {"IAD", "IAD", "IAD", "IAD", "IAD"}},
    {84,
     {"Offline Decline Data", "Donnees de Refus Hors Ligne", "Datos de Rechazo Fuera de Linea",
      "Offline-Ablehnungsdaten", "Dati di Rifiuto Offline"}},
    {85, {"AC Type", "Type AC", "Tipo AC", "AC-Typ", "Tipo AC"}},
    {86, {"AC", "AC", "AC", "AC", "AC"}},
    {87, {"Purchase", "Achat", "Compra", "Kauf", "Acquisto"}},
    {88, {"Authorization", "Autorisation", "Autorizacion", "Autorisierung", "Autorizzazione"}},
    {89, {"Activate", "Activer", "Activar", "Aktivieren", "Attivare"}},
    {90, {"Refund", "Remboursement", "Reembolso", "Erstattung", "Rimborso"}},
    {91, {"Reload", "Recharger", "Recargar", "Aufladen", "Ricaricare"}},
    {92, {"Voided", "Annule", "Anulado", "Storniert", "Annullato"}},
    {93, {"Void", "Annulation", "Anulacion", "Storno", "Annullamento"}},
    {94, {"Administrative", "Administratif", "Administrativo", "Verwaltung", "Amministrativo"}},
    {95,
     {"Balance Inquiry", "Demande de Solde", "Consulta de Saldo", "Saldoabfrage",
      "Richiesta Saldo"}},
    {96, {"Verification", "Verification", "Verificacion", "Verifizierung", "Verifica"}},
    {97, {"Cash Out", "Retrait", "Retiro", "Auszahlung", "Prelievo"}},
    {98, {"Cash Price", "Prix Comptant", "Precio en Efectivo", "Barpreis", "Prezzo in Contanti"}},
    {99,
     {"Non Cash Price", "Prix Non Comptant", "Precio sin Efectivo", "Kartenpreis",
      "Prezzo non in Contanti"}},
    {80, {"AID", "AID", "AID", "AID", "AID"}},
};

// Must equal the number of columns in Row::text, since build() reads that many from every row. It
// is also the bound msg() uses to decide that a language is unknown.
constexpr size_t kLangs = 5;
// Upper bound for ids, with room to spare: the highest id in kRows is 99. build() writes without a
// range check, so a row with id 128 or above would land outside the array; raise this first when
// adding such ids.
constexpr size_t kSlots = 128;

// The lookup form of kRows, indexed by language and then by id, so a lookup costs two index steps.
// It is filled once inside build(), then shared by all threads and not changed again until
// K_rcpt_lang_deinit frees it.
struct Tables {
  // The braces set every pointer to null. Ids without a row, such as 0 and 100 to 127, stay null,
  // and msg() hands that null on to its caller. The filled entries point at string literals, so
  // the table owns no text and deleting it frees only the pointers.
  std::array<std::array<const char*, kSlots>, kLangs> text{};
};

// Lookups read the pointer without a lock; building takes the mutex so that two first lookups
// on different threads cannot both build. Freeing still requires that nobody else is reading.
std::atomic<Tables*> g_tables{nullptr};
// Held by build() and by K_rcpt_lang_deinit, so a build and a free cannot overlap. Plain lookups
// do not take it once the table exists.
std::mutex g_mu;

// Slow path of tables(), entered when no table was seen. It returns the finished table, or null
// when memory runs out; in that case g_tables stays null and the next lookup tries again.
Tables* build() noexcept {
  std::lock_guard<std::mutex> lock(g_mu);
  // Second look, now under the lock: another thread may have finished the table between the check
  // in tables() and this point. Without it, the later thread would build a second table and the
  // first one would leak.
  Tables* t = g_tables.load(std::memory_order_acquire);
  if (t) return t;
  // The function is noexcept, so an ordinary new that threw here would end the program. The
  // nothrow form turns the failure into a null that msg() passes on.
  t = new (std::nothrow) Tables();
  if (!t) return nullptr;
  for (const Row& r : kRows) {
    // Rows are written in order, so a later row with the same id overwrites the earlier one in all
    // languages.
    for (size_t l = 0; l < kLangs; ++l) t->text[l][static_cast<size_t>(r.id)] = r.text[l];
  }
  // Publishing comes last. The release store pairs with the acquire load in tables(), so a thread
  // that sees the pointer also sees every entry filled. Storing it before the loop would let other
  // threads read nulls.
  g_tables.store(t, std::memory_order_release);
  return t;
}

// Fast path: a single atomic load when the table exists. The first lookup builds it on demand, so
// callers work without K_rcpt_lang_init, and also after K_rcpt_lang_deinit, when the table is
// simply built anew.
Tables* tables() noexcept {
  Tables* t = g_tables.load(std::memory_order_acquire);
  return t ? t : build();
}

}  // namespace

namespace rcpt {

// Returns the text for an id, or null for an id out of range, an id without a row, or a table that
// could not be allocated. With language 3 and id 60 the result is "Betrag". The pointer refers to
// a string literal, so it must not be freed and stays valid even after the table is gone.
const char* msg(K_rcpt_lang_t lang, int id) noexcept {
  // The negative test comes before the cast, which would otherwise turn -1 into a huge unsigned
  // value.
  if (id < 0 || static_cast<size_t>(id) >= kSlots) return nullptr;
  Tables* t = tables();
  if (!t) return nullptr;
  // An unknown language falls back to column 0 and does not fail, so a value such as 9 still
  // yields readable text.
  size_t l = lang < kLangs ? lang : size_t{0};  // English
  return t->text[l][static_cast<size_t>(id)];
}

// Builds a label such as "Amount:" from id 60. A missing or empty message gives an empty string,
// so that no lone colon is printed. Unlike msg() it allocates and can therefore throw.
std::string msg_colon(K_rcpt_lang_t lang, int id) {
  const char* m = msg(lang, id);
  if (!m || !*m) return std::string();
  std::string out(m);
  out += ':';
  return out;
}

}  // namespace rcpt

extern "C" {

// Optional warm-up that moves the build from the first lookup to a moment the caller chooses. It
// reports nothing: if the allocation fails, a later lookup tries again.
K_RCPT_EXPORT void K_rcpt_lang_init(void) noexcept { tables(); }

// Swaps in null before the delete, so a second call deletes a null pointer and does nothing, and a
// later lookup starts a new build. The lock keeps a running build from publishing in the middle.
K_RCPT_EXPORT void K_rcpt_lang_deinit(void) noexcept {
  std::lock_guard<std::mutex> lock(g_mu);
  delete g_tables.exchange(nullptr, std::memory_order_acq_rel);
}

// The message table is all that this sets up, so calling it more than once is harmless: tables()
// returns the existing table.
K_RCPT_EXPORT void K_rcpt_init(void) noexcept { K_rcpt_lang_init(); }

// Counterpart of K_rcpt_init, bound by the same condition as K_rcpt_lang_deinit: no other thread
// may be looking up messages at the time.
K_RCPT_EXPORT void K_rcpt_deinit(void) noexcept { K_rcpt_lang_deinit(); }

// Returns the shared literal itself, in contrast to the colon variant below, which has to build a
// new string for each call.
K_RCPT_EXPORT const char* K_rcpt_msg_to_string(K_rcpt_lang_t lang, int id) noexcept {
  return rcpt::msg(lang, id);
}

// Building the string can throw and an exception must not cross the C interface, so the work runs
// inside guarded with null as the fallback result.
K_RCPT_EXPORT char* K_rcpt_msg_to_string_colon(K_rcpt_lang_t lang, int id) noexcept {
  return rcpt::guarded<char*>(nullptr, [&] { return rcpt::to_c(rcpt::msg_colon(lang, id)); });
}

}  // extern "C"
