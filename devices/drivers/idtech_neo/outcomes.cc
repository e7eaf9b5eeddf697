/*
 * Decides from the reader's result tags whether a transaction may go on, and with which result
 * code, status, error text and log lines if not. `read_attribution` turns one byte into the card
 * interface; `check_result` takes an interface and judges contactless by the tap error tags and
 * everything else by the EMV result code. Both paths look their codes up in constant tables, where
 * the first match wins and a catch-all last row answers unknown codes. Nothing is logged or sent
 * here: the lines are collected in the returned Outcome, and no state is kept between calls.
 */
#include "drivers/idtech_neo/outcomes.h"

#include <cctype>
#include <cstdio>
#include <vector>

#include "kbase/codec.hpp"

namespace kd::neo {
namespace {

// Wider than the 16-bit and 8-bit codes that are looked up, so no real code can equal it. The
// searches stop at the first row holding it, which means that it must stay in the last row of a
// table; rows placed after it would not be found.
constexpr uint32_t kAnyCode = 0xFFFFFFFF;  // the row for every code the table lacks
// Compared with `trantype` in check_cless, in the one rule that turns a reported error code into a
// pass.
constexpr uint32_t kRefund = 2;            // KD_TRANTYPE_REFUND
constexpr uint8_t kMcAac = 0x42;           // the card's decline (its AAC)
// With this error code the cause lies in the card's status word, so check_cless replaces the table
// text with the meaning of the next two bytes.
constexpr uint8_t kCheckRfState = 0x20;

// These levels leave here as plain numbers in the Outcome's log, so each must stay equal to the
// log level it stands for.
constexpr int kInfo = 4;  // KD_LOGLEVEL_INFO
constexpr int kDetail = 16;

// clang-format off
constexpr EmvCode kEmvCodes[] = {
  {0x0000, "APPROVED (offline)", KD_RESULT_SUCCESS, 0, nullptr},
  {0x0001, "DECLINED (offline)", KD_RESULT_CARDDECLINE, 0, "Declined offline by card"},
  {0x0002, "APPROVED", KD_RESULT_SUCCESS, 0, nullptr},
  {0x0003, "DECLINED", KD_RESULT_DECLINE, 0, "Declined"},
  {0x0004, "GO ONLINE", KD_RESULT_SUCCESS, 0, nullptr},
  {0x0005, "CALL YOUR BANK", KD_RESULT_DECLINE, 0, "Call your bank"},
  {0x0006, "NOT ACCEPTED", KD_RESULT_UNSUPPORTEDCARD, 0, "Not accepted"},
  {0x0007, "MSR FALLBACK", KD_RESULT_SUCCESS, 0, nullptr},
  {0x0008, "TIME OUT", KD_RESULT_TIMEOUT, 0, "Timeout"},
  {0x0009, "GO ONLINE (Contactless)", KD_RESULT_SUCCESS, 0, nullptr},
  {0x0010, "(start transaction success)", KD_RESULT_SUCCESS, 0, nullptr},
  {0x0011, "MSR Success", KD_RESULT_SUCCESS, 0, nullptr},
  {0x0012, "TERMINATE (TRANSACTION_CANCELED)", KD_RESULT_GENERICFAIL, 0, "Transaction canceled"},
  {0x007A, "CTLS TWO CARDS", KD_RESULT_FAILURE_CLESS_2PCARD, 10, "Multiple cards tapped"},
  {0x007D, "CTLS TERMINATE TRY ANOTHER", KD_RESULT_FAILURE_CLESS, 10, "Tap another card"},
  {0x007E, "CTLS TERMINATE", KD_RESULT_FAILURE_CLESS, 10, "Tap failure     "},
  {0x00FF, "UNABLE TO REACH HOST", KD_RESULT_GENERICFAIL, 0, "Unable to reach host"},
  {0x1001, "TERMINATE (FILE_ARG_INVALID)", KD_RESULT_GENERICFAIL, 0, "Invalid file argument"},
  {0x1002, "TERMINATE (FILE_OPEN_FAILED)", KD_RESULT_DEVICE_ERROR, 0, "File open failed"},
  {0x1003, "TERMINATE (FILE_OPERATION_FAILED)", KD_RESULT_DEVICE_ERROR, 0, "File operation failed"},
  {0x2001, "TERMINATE (MEMORY_NOT_ENOUGH)", KD_RESULT_DEVICE_ERROR, 0, "Not enough memory"},
  {0x3001, "TERMINATE (SMARTCARD_OK)", KD_RESULT_GENERICFAIL, 0, "Smartcard OK"},
  {0x3002, "TERMINATE (SMARTCARD_FAIL)", KD_RESULT_FAILURE_ICC, 11, "Failure reading chip"},
  {0x3003, "TERMINATE (SMARTCARD_INIT_FAILED)", KD_RESULT_GENERICFAIL, 0, "Smartcard init failed"},
  {0x3004, "TERMINATE (FALLBACK_SITUATION)", KD_RESULT_UNSUPPORTEDCARD, 0, "Fallback situation"},
  {0x3005, "TERMINATE (SMARTCARD_ABSENT)", KD_RESULT_GENERICFAIL, 0, "Smartcard absent"},
  {0x3006, "TERMINATE (SMARTCARD_TIMEOUT)", KD_RESULT_TIMEOUT, 0, "Smartcard timeout"},
  {0x3007, "TERMINATE (MSR_CARD_ERROR)", KD_RESULT_BADREAD, 12, "Bad swipe"},
  {0x3010, "FALLBACK TO MSR (SSL2_ICCMSR_DATA_FALLBACK)", KD_RESULT_FAILURE_ICC, 8, "Fallback to swipe"},
  {0x3011, "FALLBACK TO MSR (SSL2_ICCMSR_DATA_SERVICE)", KD_RESULT_FAILURE_ICC, 8, "Fallback to swipe"},
  {0x3012, "CHIP ERROR (SSL2_ICCMSR_CARD_ERROR)", KD_RESULT_FAILURE_ICC, 8, "Chip error"},
  {0x3013, "TIMEOUT AFTER FALLBACK (SSL2_ICCMSR_TIMEOUT)", KD_RESULT_TIMEOUT, 0, "Timeout after fallback"},
  {0x5001, "TERMINATE (PARSING_TAGS_FAILED)", KD_RESULT_GENERICFAIL, 0, "Tags parse failed"},
  {0x5002, "TERMINATE (CARD_DATA_ELEMENT_DUPLICATE)", KD_RESULT_GENERICFAIL, 0, "Duplicate card"},
  {0x5003, "TERMINATE (DATA_FORMAT_INCORRECT)", KD_RESULT_GENERICFAIL, 0, "Data format incorrect"},
  {0x5004, "NOT_ACCEPTED (APP_NO_TERM)", KD_RESULT_UNSUPPORTEDCARD, 0, "No AID on terminal"},
  {0x5005, "NOT_ACCEPTED (APP_NO_MATCHING)", KD_RESULT_UNSUPPORTEDCARD, 0, "Unsupported card (No matching AID)"},
  {0x5006, "TERMINATE (MANDATORY_OBJECT_MISSING)", KD_RESULT_FAILURE_ICC, 0, "Missing manadatory object"},
  {0x5007, "TERMINATE (APP_SELECTION_RETRY)", KD_RESULT_FAILURE_ICC, 0, "AID selection retry"},
  {0x5008, "TERMINATE (AMOUNT_ERROR_GET)", KD_RESULT_DEVICE_ERROR, 0, "Error getting amount"},
  {0x5009, "TERMINATE (CARD_REJECTED)", KD_RESULT_UNSUPPORTEDCARD, 0, "Card rejected"},
  {0x5010, "TERMINATE (AIP_NOT_RECEIVED)", KD_RESULT_FAILURE_ICC, 0, "AIP not received"},
  {0x5011, "TERMINATE (AFL_NOT_RECEIVED)", KD_RESULT_FAILURE_ICC, 0, "AFL not received"},
  {0x5012, "TERMINATE (AFL_LEN_OUT_OF_RANGE)", KD_RESULT_FAILURE_ICC, 0, "AFL too long"},
  {0x5013, "TERMINATE (SFI_OUT_OF_RANGE)", KD_RESULT_FAILURE_ICC, 0, "SFI out of range"},
  {0x5014, "TERMINATE (AFL_INCORRECT)", KD_RESULT_FAILURE_ICC, 0, "AFL incorrect"},
  {0x5015, "TERMINATE (EXP_DATE_INCORRECT)", KD_RESULT_FAILURE_ICC, 0, "Incorrect expiration date"},
  {0x5016, "TERMINATE (EFF_DATE_INCORRECT)", KD_RESULT_FAILURE_ICC, 0, "Incorrect effective date"},
  {0x5017, "TERMINATE (ISS_COD_TBL_OUT_OF_RANGE)", KD_RESULT_FAILURE_ICC, 0, "ISS COD table out of range"},
  {0x5018, "TERMINATE (CRYPTOGRAM_TYPE_INCORRECT)", KD_RESULT_FAILURE_ICC, 0, "Incorrect cryptogram type"},
  {0x5019, "TERMINATE (PSE_BY_CARD_NOT_SUPPORTED)", KD_RESULT_UNSUPPORTEDCARD, 0, "Unsupported PSE"},
  {0x5020, "TERMINATE (USER_LANGUAGE_SELECTED)", KD_RESULT_GENERICFAIL, 0, "User language selected"},
  {0x5021, "NOT_ACCEPTED (SERVICE_NOT_ALLOWED)", KD_RESULT_GENERICFAIL, 0, "Service not allowed"},
  {0x5022, "TERMINATE (NO_TAG_FOUND)", KD_RESULT_FAILURE_ICC, 0, "No tag found"},
  {0x5023, "TERMINATE (CARD_BLOCKED)", KD_RESULT_CARDAPPBLOCKED, 11, "Card blocked"},
  {0x5024, "TERMINATE (LEN_INCORRECT)", KD_RESULT_GENERICFAIL, 0, "Length incorrect"},
  {0x5025, "TERMINATE (CARD_COM_ERROR)", KD_RESULT_CARDREMOVED, 0, "Card removed early"},
  {0x5026, "TERMINATE (TSC_NOT_INCREASED)", KD_RESULT_FAILURE_ICC, 0, "TSC not increased"},
  {0x5027, "TERMINATE (HASH_INCORRECT)", KD_RESULT_FAILURE_ICC, 0, "Hash incorrect"},
  {0x5028, "TERMINATE (ARC_NOT_PRESENCED)", KD_RESULT_FAILURE_ICC, 0, "No EMV ARC"},
  {0x5029, "TERMINATE (ARC_INVALID)", KD_RESULT_FAILURE_ICC, 0, "Invalid EMV ARC"},
  {0x5030, "TERMINATE (COMM_NO_ONLINE)", KD_RESULT_DEVICE_DISCONNECTED, 0, "No online communication"},
  {0x5031, "TERMINATE (TRAN_TYPE_INCORRECT)", KD_RESULT_GENERICFAIL, 0, "Incorrect transaction type"},
  {0x5032, "TERMINATE (APP_NO_SUPPORT)", KD_RESULT_UNSUPPORTEDCARD, 0, "AID is not supported"},
  {0x5033, "TERMINATE (APP_NOT_SELECT)", KD_RESULT_FAILURE_ICC, 0, "AID not selected"},
  {0x5034, "TERMINATE (LANG_NOT_SELECT)", KD_RESULT_GENERICFAIL, 0, "Language not selected"},
  {0x5035, "TERMINATE (TERM_DATA_NOT_PRESENCED)", KD_RESULT_DEVICE_ERROR, 0, "No terminal data"},
  {0x5036, "TERMINATE (CARD_BLOCKED)", KD_RESULT_CARDAPPBLOCKED, 11, "Card blocked"},
  {0x6001, "TERMINATE (CVM_TYPE_UNKNOWN)", KD_RESULT_GENERICFAIL, 0, "CVM type unknown"},
  {0x6002, "TERMINATE (CVM_AIP_NOT_SUPPORTED)", KD_RESULT_GENERICFAIL, 0, "CVM AIP not supported"},
  {0x6003, "TERMINATE (CVM_TAG_8E_MISSING)", KD_RESULT_FAILURE_ICC, 0, "Missing CVM tag 8E"},
  {0x6004, "TERMINATE (CVM_TAG_8E_FORMAT_ERROR)", KD_RESULT_FAILURE_ICC, 0, "CVM tag 8E malformatted"},
  {0x6005, "TERMINATE (CVM_CODE_IS_NOT_SUPPORTED)", KD_RESULT_GENERICFAIL, 0, "Unsupported CVM code"},
  {0x6006, "TERMINATE (CVM_COND_CODE_IS_NOT_SUPPORTED)", KD_RESULT_GENERICFAIL, 0, "Unsupported CVM condition code"},
  {0x6007, "TERMINATE (CVM_NO_MORE)", KD_RESULT_GENERICFAIL, 0, "No more CVMs available"},
  {0x6008, "TERMINATE (PIN_BYPASSED_BEFORE)", KD_RESULT_GENERICFAIL, 0, "PIN already bypassed"},
  {0x7001, "PK BUFFER SIZE TOO BIG", KD_RESULT_GENERICFAIL, 0, "PK buffer size too big"},
  {0x7002, "PK FILE WRITE ERROR", KD_RESULT_GENERICFAIL, 0, "PK file write error"},
  {0x7003, "PK HASH ERROR", KD_RESULT_GENERICFAIL, 0, "PK hash error"},
  {0x8002, "CARD HOLDER CONFIRMATION NOT PRESENCED", KD_RESULT_GENERICFAIL, 0, "Missing cardholder confirmation"},
  {0x8003, "GET ONLINE PIN", KD_RESULT_SUCCESS, 0, nullptr},
  {kAnyCode, "(unknown code)", KD_RESULT_GENERICFAIL, 0, "Generic failure"},
};
// Adding or removing a row means changing this count; the catch-all row is included and must
// remain last. Two more rules hold for the rows. A null error text appears only beside
// KD_RESULT_SUCCESS, where it is not used. The two low bits of each code's high byte are clear,
// because check_emv masks them off before the lookup: a row for 0x3101 could not be reached from
// there, as that code arrives as 0x3001.
static_assert(sizeof(kEmvCodes) / sizeof(kEmvCodes[0]) == 82);

// 0x2C is the reader's cancel and 0x42 the card's decline (its AAC, which the refund rule reads
// the same way).
constexpr ErrorCode kErrorCodes[] = {
  {0x01, "Commands received in incorrect order", KD_RESULT_INVALIDUSE, 0},
  {0x02, "Insert card", KD_RESULT_FAILURE_CLESS, 17},
  {0x03, "Must specify transaction amount", KD_RESULT_INVALIDUSE, 0},
  {0x04, "Contactless not supported with this card", KD_RESULT_UNSUPPORTEDCARD, 0},
  {0x05, "Needs insert", KD_RESULT_FAILURE_CLESS, 17},
  {0x06, "Needs swipe", KD_RESULT_FAILURE_ICC, 18},
  {0x08, "Transaction timed out", KD_RESULT_TIMEOUT, 0},
  {0x20, "Check RF State Code", KD_RESULT_FAILURE_CLESS, 0},
  {0x21, "Multiple cards detected", KD_RESULT_FAILURE_CLESS_2PCARD, 10},
  {0x22, "Amount exceeds contactless limit", KD_RESULT_CLESS_OVERLIMIT, 0},
  {0x24, "Communication error with card", KD_RESULT_FAILURE_CLESS, 10},
  {0x25, "Card unsupported", KD_RESULT_UNSUPPORTEDCARD, 0},
  {0x26, "Card expired", KD_RESULT_EXPIRED, 8},
  {0x27, "Card unsupported", KD_RESULT_UNSUPPORTEDCARD, 0},
  {0x2C, "Transaction canceled", KD_RESULT_CANCEL, 0},
  {0x2D, "Transaction canceled", KD_RESULT_CANCEL, 0},
  {0x30, "Communication error with card", KD_RESULT_FAILURE_CLESS, 10},
  {0x40, "Unknown data element", KD_RESULT_FAILURE_CLESS, 0},
  {0x41, "Card missing required data", KD_RESULT_FAILURE_CLESS, 0},
  {0x42, "Transaction declined by card", KD_RESULT_CARDDECLINE, 0},
  {0x44, "Could not authenticate card", KD_RESULT_FAILURE_CLESS, 0},
  {0x50, "Missing CAPK", KD_RESULT_FAILURE_CLESS, 0},
  {0x51, "Key matching failure", KD_RESULT_FAILURE_CLESS, 0},
  {0x52, "Data authentication failed", KD_RESULT_FAILURE_CLESS, 0},
  {0x53, "Missing ICC public key", KD_RESULT_FAILURE_CLESS, 0},
  {0x54, "Authentication failed on card", KD_RESULT_FAILURE_CLESS, 0},
  {0x55, "Device misconfigured (processing restriction failure)", KD_RESULT_FAILURE_CLESS, 0},
  {0x56, "Device misconfigured (TRM failure)", KD_RESULT_FAILURE_CLESS, 0},
  {0x57, "Device misconfigured (CVM failure)", KD_RESULT_FAILURE_CLESS, 0},
  {0x58, "Device misconfigured (TAA failure)", KD_RESULT_FAILURE_CLESS, 0},
  {0x59, "Card expired", KD_RESULT_EXPIRED, 8},
  {0x5A, "CVM failure (Interac)", KD_RESULT_FAILURE_CLESS, 0},
  {0x61, "Log not found", KD_RESULT_FAILURE_CLESS, 0},
  {0x62, "Generic device error", KD_RESULT_FAILURE_CLESS, 0},
  {0x63, "Data element error", KD_RESULT_FAILURE_CLESS, 0},
  {0x73, "Torn transaction log (possible system time error)", KD_RESULT_FAILURE_CLESS, 0},
  {0x80, "Missing merchant", KD_RESULT_FAILURE_CLESS, 0},
  {0x81, "TLV parse failure", KD_RESULT_FAILURE_CLESS, 0},
  {0x82, "Missing merchant data", KD_RESULT_FAILURE_CLESS, 0},
  {0x83, "System memory error", KD_RESULT_FAILURE_CLESS, 0},
  {0x84, "Application skip error", KD_RESULT_FAILURE_CLESS, 0},
  {0x85, "Application version error", KD_RESULT_FAILURE_CLESS, 0},
  {0x88, "Long-Term Private Key needs loading", KD_RESULT_FAILURE_CLESS, 0},
  {kAnyCode, "Unknown error", KD_RESULT_FAILURE_CLESS, 0},
};
// The count includes the catch-all row. 0x00, 0x23 and 0x43 have no row of their own; check_cless
// sets them aside before it looks anything up, and a direct call to `error_code` with one of them
// gives "Unknown error".
static_assert(sizeof(kErrorCodes) / sizeof(kErrorCodes[0]) == 44);

// One card status word, split into its two bytes, and its meaning as a static string that callers
// may keep.
struct Apdu {
  uint8_t sw1;
  uint8_t sw2;
  const char* text;
};
// Exact pairs only. Unlike the other tables this one has no catch-all row, so an unlisted pair is
// reported as null and the caller chooses the wording.
constexpr Apdu kApdu[] = {
  {0x62, 0x81, "Data may be corrupted"},
  {0x62, 0xA4, "Card locked"},
  {0x62, 0xF7, "Cardholder locked"},
  {0x63, 0x82, "Card key not supported"},
  {0x63, 0x83, "Reader key not supported"},
  {0x63, 0x84, "Plaintext transmission not supported"},
  {0x63, 0x85, "Secured transmission not supported"},
  {0x63, 0x88, "Key number not valid"},
  {0x63, 0x89, "Key length is not correct"},
  {0x63, 0xC0, "Verify fail, no tries left"},
  {0x63, 0xC1, "Verify fail, 1 try left"},
  {0x63, 0xC2, "Verify fail, 2 tries left"},
  {0x63, 0xC3, "Verify fail, 3 tries left"},
  {0x64, 0x01, "Command timeout"},
  {0x65, 0x01, "Write error, memory failure"},
  {0x66, 0x01, "Timeout while receiving"},
  {0x69, 0x82, "Security condition not satisfied"},
  {0x69, 0x83, "Authentication method blocked"},
  {0x69, 0x85, "Conditions of use not satisfied"},
  {0x69, 0x86, "Command not allowed"},
  {0x69, 0xF0, "Permission Denied"},
  {0x69, 0xF1, "Permission Denied – Missing Privilege"},
  {0x6A, 0x80, "The parameters in the data field are incorrect"},
  {0x6A, 0x81, "Function not supported"},
  {0x6A, 0x82, "File not found"},
  {0x6A, 0x88, "Referenced data not found"},
  {0x6A, 0x89, "File already exists"},
  {0x6E, 0x00, "Class not supported"},
  {0x6F, 0x00, "Command aborted"},
  {0x6F, 0xFF, "Card dead"},
  {0x90, 0x04, "PIN not succesfully verified, 3 or more PIN tries left"},
  {0x90, 0x80, "Unblock Try Counter has reached zero"},
  {0x91, 0x02, "Transaction number reached its limit"},
  {0x91, 0x0E, "NV-Memory to complete command"},
  {0x91, 0x40, "Invalid key number specified"},
  {0x91, 0x7E, "Length of command string invalid"},
  {0x91, 0x9E, "Value of the parameter invalid"},
  {0x91, 0xA0, "Requested AID not present on PICC"},
  {0x91, 0xAE, "Authentication status does not allow the requested command"},
  {0x91, 0xBE, "Out of boundary"},
  {0x91, 0xCA, "Previous Command was not fully completed"},
  {0x91, 0xCD, "PICC was disabled by an unrecoverable error"},
  {0x91, 0xCE, "Number of Applications limited to 28"},
  {0x91, 0xDE, "File or application already exists"},
  {0x91, 0xEE, "Could not complete NV-write operation due to loss of power"},
  {0x91, 0xF0, "Specified file number does not exist"},
  {0x91, 0xF1, "Unrecoverable error within file"},
  {0x92, 0x10, "Insufficient memory. No more storage available"},
  {0x93, 0x03, "Application is permanently locked"},
  {0x94, 0x01, "Candidate currency code does not match purse currency"},
  {0x94, 0x02, "Candidate amount too high"},
  {0x94, 0x03, "Candidate amount too low"},
  {0x94, 0x07, "Bad currency : purse engine has no slot with R3bc currency"},
  {0x94, 0x08, "R3bc currency not supported in purse engine"},
  {0x97, 0x00, "PIN blocked and Unblock Try Counter is 1 or 2"},
  {0x97, 0x02, "Main keys are blocked"},
  {0x97, 0x04, "PIN not succesfully verified, 3 or more PIN tries left"},
  {0x97, 0x85, "Limit exceeded – C-MAC key"},
  {0x97, 0x86, "SM error – Limit exceeded – R-MAC key"},
  {0x97, 0x87, "Limit exceeded – sequence counter"},
  {0x97, 0x88, "Limit exceeded – R-MAC length"},
  {0x98, 0x02, "No PIN defined"},
  {0x98, 0x04, "Access conditions not satisfied, authentication failed"},
  {0x98, 0x35, "ASK RANDOM or GIVE RANDOM not executed"},
  {0x98, 0x40, "PIN verification not successful"},
  {0x99, 0x00, "1 PIN try left"},
  {0x99, 0x04, "PIN not succesfully verified, 1 PIN try left"},
  {0x99, 0x87, "PIN is not installed"},
  {0x9A, 0x00, "2 PIN try left"},
  {0x9A, 0x04, "PIN not succesfully verified, 2 PIN try left"},
  {0x9A, 0x71, "Wrong parameter value – Double agent AID"},
  {0x9A, 0x72, "Wrong parameter value – Double agent Type"},
  {0x9D, 0x05, "Incorrect certificate type"},
  {0x9D, 0x10, "Insufficient memory to load application"},
  {0x9D, 0x11, "Invalid AID"},
  {0x9D, 0x12, "Duplicate AID"},
  {0x9D, 0x13, "Application previously loaded"},
  {0x9D, 0x14, "Application history list full"},
  {0x9D, 0x15, "Application not open"},
  {0x9D, 0x19, "Invalid certificate"},
  {0x9D, 0x1A, "Invalid signature"},
  {0x9D, 0x1E, "Application signature does not exist"},
  {0x9D, 0x20, "Application not loaded"},
  {0x9D, 0x60, "MAC verification failed"},
  {0x9D, 0x63, "Crypto functions not available"},
  {0x9D, 0x64, "No application loaded"},
  {0x9E, 0x00, "PIN not installed"},
  {0x9E, 0x04, "PIN not succesfully verified, PIN not installed"},
  {0x9F, 0x00, "PIN blocked and Unblock Try Counter is 3"},
  {0x9F, 0x04, "PIN not succesfully verified, PIN blocked and Unblock Try Counter is 3"},
};
// Counts exact pairs only. A catch-all row would change what `apdu_text` promises: check_cless
// relies on null to fall back to its general reason.
static_assert(sizeof(kApdu) / sizeof(kApdu[0]) == 90);

// `code` has 32 bits although the reader sends a single byte, so that kAnyCode can share the
// column with the real codes.
struct RfState {
  uint32_t code;
  const char* state;
  const char* description;
};
// The codes have gaps, such as 0x0D and 0x0F, which end at the "Unknown" row like any value above
// the listed ones.
constexpr RfState kRfStates[] = {
  {0x00, "None", "RF State Code not available"},
  {0x01, "PPSE", "Error occurred during PPSE command"},
  {0x02, "SELECT", "Error occurred during SELECT command"},
  {0x03, "GPO", "Error occurred during GET PROCESSING OPTIONS command"},
  {0x04, "READ RECORD", "Error occurred during READ RECORD command"},
  {0x05, "GEN AC", "Error occurred during GEN AC command"},
  {0x06, "CCC", "Error occurred during CCC command"},
  {0x07, "IA", "Error occurred during IA command"},
  {0x08, "SDA", "Error occurred during SDA processing"},
  {0x09, "DDA", "Error occurred during DDA processing"},
  {0x0A, "CDA", "Error occurred during CDA processing"},
  {0x0B, "TAA", "Error occurred during TAA processing"},
  {0x0C, "UPDATE RECORD", "Error occurred during UPDATE RECORD command"},
  {0x0E, "NEGOTIATE", "Error occurred during a Smart Tap transaction"},
  {0x10, "GET DATA (Ticket)", "Error occurred during GET DATA command to retrieve the ticket"},
  {0x11, "GET DATA (Ticketing Prof)", "Error occurred during GET DATA command to retrieve the ticketing profile"},
  {0x12, "GET DATA (Balance)", "Error occurred during GET DATA command to retrieve the balance"},
  {0x13, "GET DATA (All)", "Error occurred during GET DATA command to retrieve all data"},
  {0x20, "PUT DATA (Ticket)", "Error occurred during PUT DATA command to retrieve the ticket"},
  {0x21, "CARD READ COMPLETE", "Reader-card command response status"},
  {0x22, "PROCESSING RESTRICTION", "Reader-card command response status"},
  {0x23, "OFFLINE DATA AUTHENTICATE", "Reader-card command response status"},
  {0x24, "CARDHOLDER VERIFICATION", "Reader-card command response status"},
  {0x25, "ONLINE PROCESSING", "Reader-card command response status"},
  {0x26, "COMPLETION", "Reader-card command response status"},
  {0x30, "OSE", "Error occurred during OSE command"},
  {kAnyCode, "Unknown", "Unknown"},
};
// clang-format on
static_assert(sizeof(kRfStates) / sizeof(kRfStates[0]) == 27);

// Scans from the top and stops at the exact row or at the catch-all, whichever comes first: 0x05
// gives "GEN AC" and 0x0D gives "Unknown". The reference points into a constant table and stays
// valid for the life of the program.
const RfState& rf_state(uint8_t code) {
  for (const RfState& r : kRfStates) {
    if (r.code == code || r.code == kAnyCode) return r;
  }
  // Not reached while the last row holds kAnyCode; it gives the function a valid return on every
  // path.
  return kRfStates[sizeof(kRfStates) / sizeof(kRfStates[0]) - 1];
}

// Pairs whose status says nothing about the failure.
bool apdu_skipped(uint8_t sw1, uint8_t sw2) {
  // 61 xx and 90 00 are normal endings in ISO 7816, so naming them as the cause of a failed tap
  // would mislead. Where the first byte alone does not settle it, the second is tested too: 90 00
  // is skipped while 90 04 is looked up, and 92 09 is skipped while 92 10 is looked up.
  return sw1 == 0x00 || sw1 == 0x61 || sw1 == 0x9F || (sw1 == 0x90 && sw2 == 0x00) ||
         (sw1 == 0x91 && sw2 == 0x00) || (sw1 == 0x92 && sw2 <= 0x09);
}

// `fmt` must hold exactly one %s, which takes `a`. Results longer than 255 characters are cut to
// fit the buffer.
std::string format(const char* fmt, const char* a) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, a);
  return buf;
}

// Rejecting every character that is not a hex digit first means the outcome does not depend on how
// the decoder treats blanks or separators. Length is the callers' part: they insist on 4 or 8
// digits beforehand, and so can index two or four bytes after a success.
bool decode(const std::string& hex, std::vector<uint8_t>* out) {
  for (char c : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return k::hex_decode(hex, out).ok();
}

// For results that could not be read at all: only the code and the error text are set, and the
// other members keep their defaults, including an empty log.
Outcome fail(KD_result_t code, std::string error) {
  Outcome o;
  o.code = code;
  o.error = std::move(error);
  return o;
}

// Reads the two-byte result code from DFEE25 and lets its table row decide. A missing, wrongly
// sized or undecodable tag is a failure of its own, with no EMV code recorded. Once a code has
// been read, `has_emv_code`, `emv_code` and the log line are filled in whether the row passes or
// fails, so the caller can report the code in both cases.
Outcome check_emv(const Tags& tags) {
  const std::string* v = tags.find("DFEE25");
  if (v == nullptr)
    return fail(KD_RESULT_GENERICFAIL, "Transaction failed: Missing EMV result code");
  // Four hex digits make the two bytes indexed below; any other length is refused before decoding,
  // and the odd value is quoted in the error text.
  if (v->size() != 4) {
    return fail(KD_RESULT_GENERICFAIL,
                format("Transaction failed: Invalid EMV result code (%s)", v->c_str()));
  }
  std::vector<uint8_t> b;
  if (!decode(*v, &b)) {
    return fail(KD_RESULT_GENERICFAIL, "Transaction failed: Error decoding EMV result code");
  }
  // The two low bits of the first byte are not part of the looked-up code and are cleared: "3310"
  // has 0x33 & 0xFC = 0x30 and is handled as 0x3010. The masked value is also the one that is
  // logged and stored.
  const auto code = static_cast<uint16_t>((b[0] & 0xFC) << 8 | b[1]);
  const EmvCode& row = emv_code(code);
  Outcome o;
  o.has_emv_code = true;
  o.emv_code = code;
  // The row for 0x0007 counts as a success, so `pass` is set as well; this flag is what tells a
  // fallback to the magnetic stripe apart from an ordinary pass.
  o.emv_fallback = code == 0x0007;
  char line[160];
  std::snprintf(line, sizeof line, "Received DFEE25 response code %04X: %s", code, row.text);
  o.log.emplace_back(kDetail, line);
  // Copied before the success test, so a passing outcome carries its row's status too.
  o.status = row.status;
  if (row.result == KD_RESULT_SUCCESS) {
    o.pass = true;
    return o;
  }
  o.code = row.result;
  // The table's text is used as it stands, without the "Transaction failed: " that the read
  // failures above begin with. The null test matters because a std::string must not be assigned
  // from a null pointer.
  o.error = row.error != nullptr ? row.error : "";
  return o;
}

// A tap is judged by the error data the reader attached to it. Without such data it passes. With
// it the outcome is a failure, whatever the code, apart from the MasterCard refund rule near the
// end. The steps only collect a reason and log lines until that rule has been tried, and the error
// text is written last.
Outcome check_cless(const Tags& tags, bool mastercard, uint32_t trantype) {
  const std::string* v = tags.find("DFEE02");
  // An empty DFEE02 counts as absent and FFEE1F is tried instead. An empty FFEE1F gets no such
  // treatment: it is found, has the wrong length and is refused below.
  if (v == nullptr || v->empty()) v = tags.find("FFEE1F");
  Outcome o;
  if (v == nullptr) {
    o.pass = true;
    return o;
  }
  std::vector<uint8_t> b;
  // Eight hex digits give four bytes: the error code, the card's two status bytes and the RF
  // state. The size is tested first, so `decode` sees only text of that length.
  if (v->size() != 8 || !decode(*v, &b)) {
    return fail(KD_RESULT_GENERICFAIL,
                "Transaction failed: Invalid error code data, unknown error");
  }
  const uint8_t code = b[0];
  std::string reason;
  char line[200];
  // These three codes skip the table: the result code and status keep their defaults, and the
  // empty reason becomes "Tap failure" below. Even 0x00 therefore ends as a failure once the tag
  // is present.
  if (code != 0x00 && code != 0x23 && code != 0x43) {
    const ErrorCode& row = error_code(code);
    o.code = row.result;
    std::snprintf(line, sizeof line, "DFEE02 error code %02X: %s", code, row.text);
    o.log.emplace_back(kInfo, line);
    o.status = row.status;
    reason = row.text;
    if (code == kCheckRfState) {
      // Traced for "20698503": code 20 leads here, 69 85 reads "Conditions of use not satisfied"
      // and becomes the reason, and 03 is logged as the GPO state. Had the pair been 90 00, it
      // would be skipped and the reason left empty, which gives "Tap failure".
      const char* apdu = apdu_skipped(b[1], b[2]) ? nullptr : apdu_text(b[1], b[2]);
      reason = apdu != nullptr ? apdu : "";
    }
  }
  // The RF state is for the log only; it changes neither the result code nor the reason.
  const RfState& rf = rf_state(b[3]);
  std::snprintf(line, sizeof line, "RF State Code: %02X", b[3]);
  o.log.emplace_back(kInfo, line);
  o.log.emplace_back(kInfo, std::string("RF State: ") + rf.state);
  o.log.emplace_back(kInfo, std::string("RF State Desc: ") + rf.description);
  if (reason.empty()) reason = "Tap failure";
  // All three conditions are needed: the same decline on another card brand or another transaction
  // type stays a failure. By now the result code already holds the decline from the table row, so
  // a caller must look at `pass` before it looks at `code`.
  if (code == kMcAac && mastercard && trantype == kRefund) {
    o.log.emplace_back(kInfo, "MasterCard refund AAC scenario detected");
    o.mc_refund_aac = true;
    o.pass = true;
    return o;
  }
  std::snprintf(line, sizeof line, "Device returned error code %02X (%s)", code, reason.c_str());
  o.log.emplace_back(kInfo, line);
  o.error = "Transaction failed: " + reason;
  return o;
}

}  // namespace

// The bits are tested in order of precedence: 0x08 means a swipe whatever else is set, then 0x01
// means contactless, and neither means the contact chip. So 0x09 is a swipe and 0x00 a chip
// transaction. Bit 0x10 matters only for contactless, and 0x02 is read independently of the
// interface: 0x13 is a contactless MSD transaction with `tdes_only` set.
Attribution read_attribution(uint8_t a) {
  Attribution r;
  r.tdes_only = (a & 0x02) != 0;
  if (a & 0x08) {
    r.card_interface = kSwipe;
    r.text = "Swipe MSR Transaction";
  } else if (a & 0x01) {
    r.card_interface = kContactless;
    r.msd = (a & 0x10) != 0;
    r.text = r.msd ? "Contactless MSD Transaction" : "Contactless EMV Transaction";
  } else {
    r.card_interface = kContact;
    r.text = "Contact Chip Transaction";
  }
  return r;
}

Outcome check_result(uint32_t card_interface, const Tags& reader_tags, bool card_is_mastercard,
                     uint32_t trantype) {
  // Any interface other than contactless, swipes included, needs a DFEE25 code to pass. The card
  // brand and transaction type have no effect there, because the refund rule belongs to taps.
  if (card_interface == kContactless) return check_cless(reader_tags, card_is_mastercard, trantype);
  return check_emv(reader_tags);
}

// Never fails: a code without a row, such as 0x0013, gets the "(unknown code)" row and with it
// KD_RESULT_GENERICFAIL. The code is matched as given, so a caller with a raw value has to clear
// the bits that check_emv masks. The reference stays valid for the life of the program.
const EmvCode& emv_code(uint16_t code) {
  for (const EmvCode& r : kEmvCodes) {
    if (r.code == code || r.code == kAnyCode) return r;
  }
  return kEmvCodes[sizeof(kEmvCodes) / sizeof(kEmvCodes[0]) - 1];
}

// Works like `emv_code` on the one-byte contactless codes: 0x07 is not listed and so gives
// "Unknown error" with KD_RESULT_FAILURE_CLESS.
const ErrorCode& error_code(uint8_t code) {
  for (const ErrorCode& r : kErrorCodes) {
    if (r.code == code || r.code == kAnyCode) return r;
  }
  return kErrorCodes[sizeof(kErrorCodes) / sizeof(kErrorCodes[0]) - 1];
}

// Both bytes must match, with no fallback on the first alone: 63 C3 has a text and 63 C4 does not.
const char* apdu_text(uint8_t sw1, uint8_t sw2) {
  for (const Apdu& a : kApdu) {
    if (a.sw1 == sw1 && a.sw2 == sw2) return a.text;
  }
  // Null is an ordinary answer here, so callers must test for it before they build a string from
  // it.
  return nullptr;
}

}  // namespace kd::neo
