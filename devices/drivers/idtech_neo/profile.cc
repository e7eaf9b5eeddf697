// The NEO family's tables.

#include "drivers/idtech_neo/profile.h"

#include <cstring>

namespace kd::neo {
namespace {

// The three masks share the bits 0x80007 and two of them add one more. 0x480007 less 0x80007
// leaves 0x400000, and 0x280007 less 0x80007 leaves 0x200000, the REBOOT bit that only the VP8800
// row gets.
constexpr uint32_t kCapsNeo = 0x480007;   // EMV, TAP, MSR, UPLOAD and 0x400000
// Besides the Kiosk IV row, this is the answer of model_caps for a model without a row, so a bit
// added here is also claimed for every unlisted model.
constexpr uint32_t kCapsPlain = 0x80007;  // EMV, TAP, MSR, UPLOAD
constexpr uint32_t kCapsAr3 = 0x280007;   // EMV, TAP, MSR, UPLOAD, REBOOT

// Each of these strings has five comma-separated fields without spaces, the last one yes or no. A
// model row holds up to two of them and their order differs: most rows have kLoa1 then kLoa2, the
// VP8800 has kLoa3 then kLoa1. The VP6800 and VP3600 rows hold null in both places, so code that
// reads loa must test for null first.
constexpr const char* kLoa1 = "2C,21,6028C8,F000F0A001,no";
constexpr const char* kLoa2 = "4C,25,6008C8,6000F05001,no";
constexpr const char* kLoa3 = "1C,22,60F8C8,F000F0A001,yes";

// The prefix can't be derived from the protocol alone: Kiosk IV is a kNeo1 model but its row
// carries "Kiosk IV V" instead of kFwNeo1. That is why each model row names its own prefix.
constexpr const char* kFwNeo2 = "FW v";
constexpr const char* kFwNeo1 = "NEO v";
constexpr const char* kFwAr3 = "AR ";

// clang-format off
constexpr ModelRow kModels[] = {
  {.model = Model::kVP5300, .name = "VP5300", .protocol = Protocol::kNeo2, .caps = kCapsNeo,
   .fw_prefix = kFwNeo2, .min_fw = "1.00.064.0338", .loa = {kLoa1, kLoa2},
   .traits = kSetsKernelType | kMagstripeRemoval},
  {.model = Model::kVP6300, .name = "VP6300", .protocol = Protocol::kNeo2, .caps = kCapsNeo,
   .fw_prefix = kFwNeo2, .min_fw = nullptr, .loa = {kLoa1, kLoa2}, .traits = kSetsKernelType},
  {.model = Model::kVP6800, .name = "VP6800", .protocol = Protocol::kNeo2, .caps = kCapsNeo,
   .fw_prefix = kFwNeo2, .min_fw = nullptr, .loa = {nullptr, nullptr}, .traits = kSetsKernelType},
  {.model = Model::kKioskIV, .name = "Kiosk IV", .protocol = Protocol::kNeo1, .caps = kCapsPlain,
   .fw_prefix = "Kiosk IV V", .min_fw = "1.20.139", .loa = {kLoa1, kLoa2}, .traits = kClessOnly},
  {.model = Model::kVP3300, .name = "VP3300", .protocol = Protocol::kNeo1, .caps = kCapsNeo,
   .fw_prefix = kFwNeo1, .min_fw = "1.01.184", .loa = {kLoa1, kLoa2}, .traits = 0},
  {.model = Model::kVP3300BT, .name = "VP3300BT", .protocol = Protocol::kNeo1, .caps = kCapsNeo,
   .fw_prefix = kFwNeo1, .min_fw = "1.01.184", .loa = {kLoa1, kLoa2}, .traits = kBattery},
  {.model = Model::kVP3300OEM, .name = "VP3300OEM", .protocol = Protocol::kNeo1, .caps = kCapsNeo,
   .fw_prefix = kFwNeo1, .min_fw = "1.01.184", .loa = {kLoa1, kLoa2}, .traits = 0},
  {.model = Model::kVP3350BT, .name = "VP3350BT", .protocol = Protocol::kNeo2, .caps = kCapsNeo,
   .fw_prefix = kFwNeo2, .min_fw = "1.00.591.2409", .loa = {kLoa1, kLoa2},
   .traits = kOwnClessTables},
  {.model = Model::kVP3600, .name = "VP3600", .protocol = Protocol::kNeo2, .caps = kCapsNeo,
   .fw_prefix = kFwNeo2, .min_fw = nullptr, .loa = {nullptr, nullptr},
   .traits = kSetsKernelType | kBattery},
  {.model = Model::kVP8300, .name = "VP8300", .protocol = Protocol::kNeo1, .caps = kCapsNeo,
   .fw_prefix = kFwNeo1, .min_fw = "1.01.184", .loa = {kLoa1, kLoa2}, .traits = 0},
  {.model = Model::kVP8800, .name = "VP8800", .protocol = Protocol::kAr3, .caps = kCapsAr3,
   .fw_prefix = kFwAr3, .min_fw = nullptr, .loa = {kLoa3, kLoa1}, .traits = kLoadIdRefused},
};
// Stops the build when a row is added or dropped without this count being changed too. It checks
// the number only; a model listed twice would still compile, and model_row would return the first
// of the two.
static_assert(sizeof(kModels) / sizeof(kModels[0]) == 11);

// The kNone row has to stay first, because protocol_row returns kProtocols[0] for a value it
// doesn't find. key_slots, ksn and kernel_version are command words as in kCommandWords: 0x8102
// and 0x810C are both "Get Key Slots", 0x810A and 0x810B both read the KSN, so the same request
// goes out under a different word by protocol. The kNone row has 0 for key_slots and ksn. AR3 has
// the smallest max_data, 1008 against 1484 elsewhere.
constexpr ProtocolRow kProtocols[] = {
  {.protocol = Protocol::kNone, .name = "Unknown", .max_data = 1484, .key_slots = 0, .ksn = 0,
   .kernel_version = 0x2907, .loads = false},
  {.protocol = Protocol::kNeo1, .name = "NEO1", .max_data = 1484, .key_slots = 0x8102,
   .ksn = 0x810A, .kernel_version = 0x2907, .loads = true},
  {.protocol = Protocol::kNeo2, .name = "NEO2", .max_data = 1484, .key_slots = 0x810C,
   .ksn = 0x810B, .kernel_version = 0x2907, .loads = true},
  {.protocol = Protocol::kAr3, .name = "AR3", .max_data = 1008, .key_slots = 0, .ksn = 0x810B,
   .kernel_version = 0x2906, .loads = false},
  {.protocol = Protocol::kNga, .name = "NGA", .max_data = 1484, .key_slots = 0, .ksn = 0x810B,
   .kernel_version = 0x2907, .loads = false},
};

// The three bytes are the key and the third one matters: 55 33 00 is "UniPay III" while 55 33 31
// is "VP3300 OEM". No key occurs twice, so the order of rows has no effect on the lookup. Where
// the last number isn't 0, it equals the place of the matching row in kModels counted from 1:
// "VP3300 BT" has 6 and VP3300BT is the sixth row there. Keep the two in step when kModels
// changes.
constexpr ProductType kProductTypes[] = {
  {{0x42, 0x37, 0x00}, "ViVOpay 5000", 0},
  {{0x43, 0x33, 0x00}, "ViVOpay 4500", 0},
  {{0x43, 0x35, 0x00}, "ViVOpay Vend", 0},
  {{0x43, 0x36, 0x00}, "Vendi", 0},
  {{0x43, 0x37, 0x00}, "ViVOpay Kiosk1", 0},
  {{0x43, 0x38, 0x00}, "Kiosk2", 0},
  {{0x43, 0x39, 0x00}, "Kiosk3", 0},
  {{0x45, 0x31, 0x00}, "Kiosk(1.2)", 0},
  {{0x55, 0x31, 0x00}, "UniPay 1.5", 0},
  {{0x55, 0x33, 0x00}, "UniPay III", 0},
  {{0x55, 0x33, 0x31}, "VP3300 OEM", 7},
  {{0x55, 0x33, 0x32}, "VP3300E", 0},
  {{0x55, 0x33, 0x33}, "VP3300C", 0},
  {{0x55, 0x33, 0x34}, "VP3300 BT", 6},
  {{0x56, 0x41, 0x00}, "VP3320", 0},
  {{0x56, 0x31, 0x00}, "VP3600", 0},
  {{0x56, 0x31, 0x01}, "VP3600 CPR", 0},
  {{0x56, 0x32, 0x00}, "VP5200", 0},
  {{0x56, 0x33, 0x00}, "VP5300", 1},
  {{0x56, 0x33, 0x01}, "VP5300M", 0},
  {{0x56, 0x34, 0x00}, "VP6300", 2},
  {{0x56, 0x34, 0x01}, "VP6300 USAT", 0},
  {{0x56, 0x34, 0x02}, "VP6300 USAT-S", 0},
  {{0x56, 0x35, 0x00}, "VP6800", 3},
  {{0x56, 0x36, 0x00}, "VP8300", 10},
  {{0x56, 0x37, 0x00}, "VP8310", 0},
  {{0x56, 0x38, 0x00}, "VP8800", 11},
  {{0x56, 0x39, 0x00}, "VP8810", 0},
  {{0x56, 0x40, 0x00}, "VP9000", 0},
  {{0x56, 0x53, 0x00}, "VP3350BT", 8},
  {{0x44, 0x30, 0x00}, "QX120", 0},
  {{0x44, 0x31, 0x00}, "Mx8Series", 0},
  {{0x44, 0x32, 0x00}, "NETs", 0},
  {{0x44, 0x33, 0x00}, "Magtek", 0},
  {{0x44, 0x35, 0x00}, "ICP", 0},
};
static_assert(sizeof(kProductTypes) / sizeof(kProductTypes[0]) == 35);

// Shared by both command tables, so value is either a lone command byte or a command byte and
// sub-command joined into one word. Which of the two it is follows from the table, not from the
// entry.
struct Name {
  uint32_t value;
  const char* text;
};

// Texts for a command byte without its sub-command. Not every command in kCommandWords has an
// entry here: 0x7705 is "Reboot Device", but 0x77 alone gives "<unknown>".
constexpr Name kCommandBytes[] = {
  {0x01, "Set Hardware Config"},
  {0x02, "Activate Transaction"},
  {0x03, "Get Contactless Config"},
  {0x04, "Set Contactless Config"},
  {0x05, "Cancel Transaction"},
  {0x09, "Module Versioning"},
  {0x12, "Get Serial Number"},
  {0x18, "Ping"},
  {0x29, "Firmware Version"},
  {0x60, "Contact EMV"},
  {0x61, "Device Command (Host -> Reader)"},
  {0x62, "Keypad"},
  {0x63, "VP5300"},
  {0x81, "Key Info"},
  {0x91, "VP3300 Whitelist"},
  {0xD0, "Key Manager"},
  {0xF0, "Battery Level"},
};

// The high byte is the command and the low byte the sub-command, so 0x6010 is command 0x60 with
// sub-command 0x10. The rows aren't sorted by value (0x1201 and 0x1801 come before 0x0101), which
// the linear search in command_name allows and a binary search would not.
constexpr Name kCommandWords[] = {
  {0x1201, "Get Serial Number"},
  {0x1801, "Ping"},
  {0x0101, "Set Poll Mode"},
  {0x0102, "Control User Interface"},
  {0x0105, "Set/Get Source for RTC/LCD/Buzzer/LED"},
  {0x0240, "Start Transaction"},
  {0x0302, "Get Configuration"},
  {0x0304, "Get Configurable AID"},
  {0x0305, "Get All AIDs"},
  {0x0306, "Get Configurable Group"},
  {0x0307, "Get All Groups"},
  {0x0400, "Set Configuration"},
  {0x0402, "Set Configurable AID"},
  {0x0403, "Set Configurable Group"},
  {0x0404, "Delete Configurable AID"},
  {0x0405, "Delete Configurable Group"},
  {0x0409, "Set Configuration Defaults"},
  {0x040A, "Set Configuration Defaults and Keep Encryption Key"},
  {0x0501, "Cancel Transaction/Reset Transaction Status"},
  {0x0901, "Get Product Type"},
  {0x0902, "Get Processor Type"},
  {0x0903, "Get Main Firmware Version"},
  {0x0914, "Get Hardware Information"},
  {0x0920, "Get Module Version Information"},
  {0x2506, "Get Date/Time"},
  {0x2900, "Get Version Protocol 2"},
  {0x2907, "Get Contact EMV L2 Kernel Version Detail"},
  {0x2917, "Get UID of MCU"},
  {0x6001, "Contact Retrieve Application Data"},
  {0x6002, "Contact Remove Application Data"},
  {0x6003, "Contact Set Application Data"},
  {0x6004, "Contact Retrieve Terminal Data"},
  {0x6005, "Contact Remove Terminal Data"},
  {0x6006, "Contact Set Terminal Data"},
  {0x6009, "Contact Remove CA Public Key"},
  {0x600A, "Contact Set CA Public Key"},
  {0x6010, "Contact Start Transaction"},
  {0x6011, "Contact Authenticate Transaction"},
  {0x6012, "Contact Complete Transaction"},
  {0x6014, "Contact Get Reader Status"},
  {0x6016, "Contact Set ICS Identification"},
  {0x6017, "Contact Get EMV L2 Kernel Link Type"},
  {0x6018, "Contact Set EMV L2 Kernel Link Type"},
  {0x6101, "Contact LCD Display Control (Reader -> Host)"},
  {0x6102, "Contact Get PIN Control (Reader -> Host)"},
  {0x6103, "Contact Get MSR Data Control (Reader -> Host)"},
  {0x6200, "Cancel PIN or Key Entry"},
  {0x6201, "Display Message and Get Encrypted PIN"},
  {0x6202, "Get Function Key"},
  {0x6203, "Display Message and Get Numeric"},
  {0x6204, "Display Message and Get Amount"},
  {0x6301, "Initiate Pinpad Symmetric Key Loading (VP5300 only)"},
  {0x6302, "Pinpad Passthrough Mode (VP5300 only)"},
  {0x6303, "Set Session Key"},
  {0x6306, "Generate MAC"},
  {0x7705, "Reboot Device"},
  {0x8102, "Get Key Slots"},
  {0x810C, "Get Key Slots"},
  {0x8104, "Get Key Info"},
  {0x810A, "Get Key Serial Number (KSN)"},
  {0x810B, "Get Key Serial Number (KSN)"},
  {0x9111, "Clear MSR White List"},
  {0xD003, "Set CA Public Key"},
  {0xD023, "Set CA Public Key"},
  {0xD005, "Delete All CA Public Keys"},
  {0xD025, "Delete All CA Public Keys"},
  {0xF002, "Get Battery Level"},
};

struct StatusName {
  uint8_t status;
  const char* text;
  // When true, the row counts for Protocol::kAr3 alone and status_name passes over it for other
  // protocols. When false, it counts for every protocol, AR3 included.
  bool ar3_only;
};

// Order matters where a status occurs twice. 0x16 has an AR3 row and then a general one: AR3 stops
// at "Busy", while the other protocols skip that row and get the SAM text. With the two swapped,
// AR3 would get the SAM text as well, since a general row matches it too. The texts of 0x16 (AR3),
// 0x24 and 0x25 contain a dash outside ASCII, so output that expects plain ASCII has to allow for
// it.
constexpr StatusName kStatuses[] = {
  {0x00, "Success", false},
  {0x01, "Incorrect header tag", false},
  {0x02, "Unknown command", false},
  {0x03, "Unknown sub-command", false},
  {0x04, "CRC error in frame", false},
  {0x05, "Incorrect parameter (invalid format)", false},
  {0x06, "Parameter not supported", false},
  {0x07, "Incorrect data format", false},
  {0x08, "Timeout", false},
  {0x0A, "Failed / NAK", false},
  {0x0B, "Command not allowed", false},
  {0x0C, "Sub-command not allowed", false},
  {0x0D, "Command too large for device buffer", false},
  {0x0E, "User interface event", false},
  {0x0F, "Decryption Error", true},
  {0x10, "(Bootloader) Need to clear firmware", false},
  {0x11, "Communication type not supported (burst, etc)", false},
  {0x12, "Secure interface is not functional or is in intermediate state", false},
  {0x13, "Data field is not mod 8", false},
  {0x14, "Pad 0x80 not found where expected", false},
  {0x15, "Specified key type is invalid", false},
  {0x16, "Busy – device, resource or system is busy", true},
  {0x16, "Could not retreive key from the SAM (InitSecureComm)", false},
  {0x17, "Hash code problem", false},
  {0x18, "Could not store the key into the SAM (InstallKey)", false},
  {0x19, "Frame is too large", false},
  {0x1A, "Unit powered up in authentication state but POS must resend the InitSecureComm command", false},
  {0x1B, "EEPROM may not be initialized because SecCommInterface does not make sense", false},
  {0x1C, "Problem encodingg APDU", false},
  {0x1D, "Tamper occurred", false},
  {0x1E, "Card not removed", false},
  {0x20, "Directory specified not found", true},
  {0x21, "Length error in data returned from the SAM", false},
  {0x22, "Transaction Declined", true},
  {0x23, "Request online authorization", false},
  {0x24, "OK – DesFire Raw Data being returned", true},
  {0x25, "OK – ViVOComm Raw Data being returned", true},
  {0x26, "Version Information Mismatch (ILM)", false},
  {0x27, "File too big", true},
  {0x28, "No space", true},
  {0x29, "ILM languages not available for viewing (ILM)", false},
  {0x2A, "Other language not supported (ILM)", false},
  {0x2B, "Device is not ready state", false},
  {0x2C, "Command Cancel Operation", false},
  {0x2D, "Press Key Cancel Operation", false},
  {0x2E, "Removal Detection is disabled", false},
  {0x30, "Request Online Authorization", true},
  {0x31, "Request online pin", false},
  {0x32, "Request Signature", true},
  {0x33, "Advice Required", true},
  {0x34, "Reversal Required", true},
  {0x35, "Advice and Reversal Required", true},
  {0x36, "No Advice or Reversal Required (Declined)", true},
  {0x37, "CVMApp RSA Key Sign Data Error Or Verify Signature Error", true},
  {0x38, "CVMApp RSA Key Encrypt Data Error", true},
  {0x39, "Reserved", true},
  {0x3A, "Fallback from Contact (ICC) to Magstripe", true},
  {0x3B, "Fallback from Contactless to Contact", true},
  {0x3C, "Fallback from Contactless to Magstripe", true},
  {0x3D, "Fallback from Contactless to Other Interface", true},
  {0x41, "Unknown error from SAM", false},
  {0x42, "Invalid data detected by SAM", false},
  {0x43, "Incomplete data detected by SAM", false},
  {0x45, "Invalid key hash algorithm", false},
  {0x46, "Invalid key encryption algorithm", false},
  {0x47, "Invalid modulus length", false},
  {0x48, "Invalid exponent", false},
  {0x49, "Key already exists", false},
  {0x4A, "No space for new RID", false},
  {0x4B, "Key not found", false},
  {0x4C, "Crypto not responding", false},
  {0x4D, "Crypto communications error", false},
  {0x4E, "Key slots full for this RID (maximum number of keys for a RID has been installed)", false},
  {0x4F, "All key slots are full (maximum number of keys have been installed)", false},
  {0x50, "Key data is bad or corrupt", true},
  {0x51, "Keys out of sync between contactless and contact interfaces", true},
  {0x55, "Illegal duplicate data set", true},
  {0x56, "Indication to fail the transaction to Pass Through Mode", true},
  {0x57, "No payment transaction occurred. The response is loyalty only.", true},
  {0x58, "Contactless Data Exchange", true},
  {0x59, "Request Authentication", true},
  {0x60, "Data does not exist", false},
  {0x61, "Out of storage space", false},
  {0x62, "Write flash error", false},
  {0x63, "OK and have next command", false},
  {0x80, "Use another card", false},
  {0x81, "Insert or swipe card", false},
  {0x90, "Data encryption key does not exist", false},
  {0x91, "Data encryption key KSN exhausted", false},
  {0xA1, "No PAN data avaiable", true},
  {0xA2, "Possible MSR track data issue", true},
  {0xA3, "Card inserted on contactless transaction", false},
  {0xA4, "Error code for card insertion before sending a transaction command", false},
  {0xA5, "LCD control is rejected, due to LCD is not in working state", false},
};
// The 94 rows cover 93 different status bytes, as 0x16 takes two rows.
static_assert(sizeof(kStatuses) / sizeof(kStatuses[0]) == 94);

// A row whose result isn't KD_RESULT_NONE also carries an error text, and a row with
// KD_RESULT_NONE has null there; keep the pair together in new rows. The codes have a gap: 0x01 to
// 0x27 make 39 rows and 0x40 to 0x85 another 70, together 109. The code therefore can't serve as
// an index: 0x40 sits at index 39. Five rows, such as "WELCOME" and "CORRECT PIN", have -1 as
// their first number, so that number must be treated as signed.
constexpr MessageCode kMessageCodes[] = {
  {0x01, "AMOUNT:", 69, 0, KD_RESULT_NONE, nullptr},
  {0x02, "AMOUNT OK?", 70, 0, KD_RESULT_NONE, nullptr},
  {0x03, "APPROVED", 12, 0, KD_RESULT_NONE, nullptr},
  {0x04, "CALL YOUR BANK", 5, 0, KD_RESULT_NONE, nullptr},
  {0x05, "CANCEL OR ENTER", 95, 0, KD_RESULT_NONE, nullptr},
  {0x06, "CARD ERROR", 47, 8, KD_RESULT_NONE, nullptr},
  {0x07, "DECLINED", 63, 0, KD_RESULT_NONE, nullptr},
  {0x08, "ENTER AMOUNT", 69, 0, KD_RESULT_NONE, nullptr},
  {0x09, "PLEASE ENTER PIN", 80, 1, KD_RESULT_NONE, nullptr},
  {0x0A, "INCORRECT PIN", 56, 0, KD_RESULT_BADPIN, "Incorrect PIN"},
  {0x0B, "INSERT/SWIPE CARD", 136, 15, KD_RESULT_NONE, nullptr},
  {0x0C, "CARD", -1, 0, KD_RESULT_NONE, nullptr},
  {0x0D, "INSERT CARD", 138, 17, KD_RESULT_NONE, nullptr},
  {0x0E, "USE CHIP READER", 135, 14, KD_RESULT_CHIPCARDSWIPED, "Chip card swiped"},
  {0x0F, "NOT ACCEPTED", 59, 8, KD_RESULT_NONE, nullptr},
  {0x10, "GET PIN OK", -1, 0, KD_RESULT_NONE, nullptr},
  {0x11, "PLEASE WAIT...", 50, 6, KD_RESULT_NONE, nullptr},
  {0x12, "PROCESSING ERROR", 58, 0, KD_RESULT_NONE, nullptr},
  {0x13, "USE MAGSTRIPE", 139, 18, KD_RESULT_NONE, nullptr},
  {0x14, "TRY AGAIN", 60, 9, KD_RESULT_NONE, nullptr},
  {0x15, "AUTHORIZING...", 128, 7, KD_RESULT_NONE, nullptr},
  {0x16, "TRANSACTION ERROR", 58, 0, KD_RESULT_NONE, nullptr},
  {0x17, "TERMINATED", 3, 0, KD_RESULT_NONE, nullptr},
  {0x18, "ADVICE", -1, 0, KD_RESULT_NONE, nullptr},
  {0x19, "TIMEOUT", 58, 0, KD_RESULT_NONE, nullptr},
  {0x1A, "PROCESSING...", 128, 7, KD_RESULT_NONE, nullptr},
  {0x1B, "PIN TRY LIMIT EX", 56, 0, KD_RESULT_BADPIN, "Too many incorrect PINs"},
  {0x1C, "ISSUER AUTH FAIL", 63, 0, KD_RESULT_NONE, nullptr},
  {0x1D, "CONTINUE PROCESS", 128, 7, KD_RESULT_NONE, nullptr},
  {0x1E, "GET PIN ERROR", 56, 0, KD_RESULT_BADPIN, "PIN error"},
  {0x1F, "GET PIN FAIL", 56, 0, KD_RESULT_BADPIN, "PIN failure"},
  {0x20, "NO KEY GET PIN", 79, 1, KD_RESULT_NONE, nullptr},
  {0x21, "CANCELED", 3, 0, KD_RESULT_NONE, nullptr},
  {0x22, "LAST PIN TRY", 82, 1, KD_RESULT_NONE, nullptr},
  {0x23, "WELCOME", -1, 0, KD_RESULT_NONE, nullptr},
  {0x24, "AMOUNT OTHER", 19, 0, KD_RESULT_NONE, nullptr},
  {0x25, "ENTER AMOUNT OTHER", 19, 0, KD_RESULT_NONE, nullptr},
  {0x26, "CAPK HASH VALUE FAIL", 58, 0, KD_RESULT_DEVICE_ERROR, "Certificate error"},
  {0x27, "REMOVE CARD", 123, 2, KD_RESULT_NONE, nullptr},
  {0x40, "TRY MSR AGAIN", 60, 9, KD_RESULT_NONE, nullptr},
  {0x41, "LAST MSR TRY", 60, 18, KD_RESULT_NONE, nullptr},
  {0x42, "TRY ICC AGAIN", 132, 11, KD_RESULT_FAILURE_ICC, "Bad insert"},
  {0x43, "PLEASE REMOVE CARD", 123, 2, KD_RESULT_NONE, nullptr},
  {0x44, "THANK YOU", 14, 0, KD_RESULT_NONE, nullptr},
  {0x45, "NOT AUTHORIZED", 63, 0, KD_RESULT_NONE, nullptr},
  {0x46, "TRANSACTION COMPLETED", 12, 0, KD_RESULT_NONE, nullptr},
  {0x47, "FAIL", 63, 0, KD_RESULT_NONE, nullptr},
  {0x48, "ERROR", 58, 0, KD_RESULT_DEVICE_ERROR, "Error"},
  {0x49, "STOP", 58, 0, KD_RESULT_DEVICE_ERROR, "Stop"},
  {0x4A, "SEE MOBILE PHONE", 119, 19, KD_RESULT_NONE, nullptr},
  {0x4B, "PLEASE SIGN RECEIPT", 96, 0, KD_RESULT_NONE, nullptr},
  {0x4C, "SIGNATURE REQUIRED", 96, 0, KD_RESULT_NONE, nullptr},
  {0x4D, "NOT CONNECTED", 58, 0, KD_RESULT_NONE, nullptr},
  {0x4E, "TOO MANY TAPS", 131, 10, KD_RESULT_FAILURE_CLESS_2PCARD, "Tap one card"},
  {0x4F, "FORM ERROR", 58, 0, KD_RESULT_DEVICE_ERROR, "Device error (bad forms)"},
  {0x50, "OFFLINE AMOUNT", 69, 0, KD_RESULT_NONE, nullptr},
  {0x51, "BALANCE:", 69, 0, KD_RESULT_NONE, nullptr},
  {0x52, "REFUND", 28, 0, KD_RESULT_NONE, nullptr},
  {0x53, "SWIPE CARD", 139, 18, KD_RESULT_NONE, nullptr},
  {0x54, "PRESENT CARD", 134, 13, KD_RESULT_NONE, nullptr},
  {0x55, "PLEASE TAP OR SWIPE CARD", 137, 16, KD_RESULT_NONE, nullptr},
  {0x56, "INSERT/PRESENT CARD", 135, 14, KD_RESULT_NONE, nullptr},
  {0x57, "INSERT/PRESENT/SWIPE CARD", 134, 13, KD_RESULT_NONE, nullptr},
  {0x58, "USE CHIP & PIN", 138, 17, KD_RESULT_NONE, nullptr},
  {0x59, "TRY OTHER INTERFACE", 129, 8, KD_RESULT_NONE, nullptr},
  {0x5A, "USE OTHER CARD", 5, 8, KD_RESULT_NONE, nullptr},
  {0x5B, "PLEASE USE OTHER VISA CARD", 5, 0, KD_RESULT_NONE, nullptr},
  {0x5C, "USE ALTERNATIVE PAYMENT METHOD", 5, 0, KD_RESULT_NONE, nullptr},
  {0x5D, "NO CARD", 47, 9, KD_RESULT_NONE, nullptr},
  {0x5E, "PRESENT ONE CARD ONLY", 8, 10, KD_RESULT_FAILURE_CLESS_2PCARD, "Tap one card"},
  {0x5F, "INTERNATIONAL CARD ONLY", 5, 8, KD_RESULT_NONE, nullptr},
  {0x60, "SWIPE CARD AGAIN", 133, 18, KD_RESULT_NONE, nullptr},
  {0x61, "LAST SWIPE CARD", 6, 18, KD_RESULT_NONE, nullptr},
  {0x62, "INSERT CARD AGAIN", 132, 17, KD_RESULT_NONE, nullptr},
  {0x63, "CARD BLOCKED", 5, 0, KD_RESULT_NONE, nullptr},
  {0x64, "CORRECT PIN", -1, 0, KD_RESULT_NONE, nullptr},
  {0x65, "ENTER PIN AGAIN", 81, 1, KD_RESULT_NONE, nullptr},
  {0x66, "UNABLE TO ENTER PIN", 58, 0, KD_RESULT_DEVICE_ERROR, "Unable to enter PIN"},
  {0x67, "SELECT NEXT CANDIDATE", 94, 0, KD_RESULT_NONE, nullptr},
  {0x68, "CARD READ OK REMOVE CARD", 123, 2, KD_RESULT_NONE, nullptr},
  {0x69, "AVAILABLE:", 69, 0, KD_RESULT_NONE, nullptr},
  {0x6A, "PLEASE WAIT", 50, 6, KD_RESULT_NONE, nullptr},
  {0x6B, "INITIALIZING PLEASE WAIT...", 50, 6, KD_RESULT_NONE, nullptr},
  {0x6C, "APPROVED, BAL:", 12, 0, KD_RESULT_NONE, nullptr},
  {0x6D, "DECLINED, BAL:", 63, 0, KD_RESULT_NONE, nullptr},
  {0x6E, "PIN REQUIRED", 80, 1, KD_RESULT_NONE, nullptr},
  {0x6F, "PAYMENT TYPE NOT ACCEPTED", 5, 8, KD_RESULT_NONE, nullptr},
  {0x70, "ONLINE APPROVED", 12, 0, KD_RESULT_NONE, nullptr},
  {0x71, "ONLINE DECLINED", 63, 0, KD_RESULT_NONE, nullptr},
  {0x72, "ONLINE FAIL OFFLINE DECLINED", 61, 0, KD_RESULT_NONE, nullptr},
  {0x73, "BLACKLIST", 5, 8, KD_RESULT_NONE, nullptr},
  {0x74, "CARD EXPIRED", 5, 8, KD_RESULT_NONE, nullptr},
  {0x75, "ONLINE APPROVED BAL:", 12, 0, KD_RESULT_NONE, nullptr},
  {0x76, "ONLINE DECLINED BAL:", 63, 0, KD_RESULT_NONE, nullptr},
  {0x77, "ODA PERFORMED SDA SUCCESS", 12, 0, KD_RESULT_NONE, nullptr},
  {0x78, "ODA PERFORMED FDDA SUCCESS", 12, 0, KD_RESULT_NONE, nullptr},
  {0x79, "ODA PERFORMED SDA FAIL", 61, 0, KD_RESULT_NONE, nullptr},
  {0x7A, "ODA PERFORMED FDDA FAIL", 61, 0, KD_RESULT_NONE, nullptr},
  {0x7B, "ODA FAIL", 61, 0, KD_RESULT_NONE, nullptr},
  {0x7C, "SEE PINPAD", 118, 0, KD_RESULT_NONE, nullptr},
  {0x7D, "OFFLINE APPROVED", 12, 0, KD_RESULT_NONE, nullptr},
  {0x7E, "OFFLINE DECLINED", 61, 0, KD_RESULT_NONE, nullptr},
  {0x7F, "OFFLINE APPROVED BAL:", 12, 0, KD_RESULT_NONE, nullptr},
  {0x80, "OFFLINE DECLINED BAL:", 61, 0, KD_RESULT_NONE, nullptr},
  {0x81, "PRESENT CARD AGAIN", 130, 13, KD_RESULT_NONE, nullptr},
  {0x82, "INSERT, SWIPE OR USE ANOTHER CARD", 131, 13, KD_RESULT_NONE, nullptr},
  {0x83, "APPROVED, PLEASE SIGN", 96, 0, KD_RESULT_NONE, nullptr},
  {0x84, "DO NOT REMOVE CARD", 50, 6, KD_RESULT_NONE, nullptr},
  {0x85, "TRANS_MSG_NEW_TBL_LIMIT", 1, 0, KD_RESULT_NONE, nullptr},
};
// clang-format on
static_assert(sizeof(kMessageCodes) / sizeof(kMessageCodes[0]) == 109);

}  // namespace

// The base of model_name, model_protocol, has_trait and model_caps, each of which turns a null
// from here into its own default. The pointer refers to a constant table that lives as long as the
// program, so callers may keep it and must not free it.
const ModelRow* model_row(Model m) noexcept {
  for (const ModelRow& row : kModels) {
    if (row.model == m) return &row;
  }
  // Reached for any Model value without a row. A model newly added to the enum ends here until
  // kModels gets its row.
  return nullptr;
}

// Never returns null, so the result can go straight into a log line or message.
const char* model_name(Model m) noexcept {
  const ModelRow* row = model_row(m);
  return row != nullptr ? row->name : "Unknown";
}

// An unlisted model yields kNone, which protocol_row maps to the "Unknown" row. Chaining the two
// calls therefore works for any model and ends in a row with loads false and key_slots 0.
Protocol model_protocol(Model m) noexcept {
  const ModelRow* row = model_row(m);
  return row != nullptr ? row->protocol : Protocol::kNone;
}

// True when at least one bit of trait is set in the row, not only when all are. Asking for
// kSetsKernelType | kMagstripeRemoval is true for the VP6300, whose row has just the first. Test
// the traits one by one when both are needed; a trait of 0 gives false for every model.
bool has_trait(Model m, uint32_t trait) noexcept {
  const ModelRow* row = model_row(m);
  return row != nullptr && (row->traits & trait) != 0;
}

// Returns a reference, so callers need no null test, but they can't tell a missing protocol from
// kNone by the result alone: both give the first row.
const ProtocolRow& protocol_row(Protocol p) noexcept {
  for (const ProtocolRow& row : kProtocols) {
    if (row.protocol == p) return row;
  }
  return kProtocols[0];
}

const char* protocol_name(Protocol p) noexcept { return protocol_row(p).name; }

// The fallback is a set of capabilities, not 0: an unlisted model still reports EMV, TAP, MSR and
// UPLOAD, but neither REBOOT nor 0x400000. Callers that must know whether the model is listed
// should ask model_row.
uint32_t model_caps(Model m) noexcept {
  const ModelRow* row = model_row(m);
  return row != nullptr ? row->caps : kCapsPlain;
}

// The parameter is a plain pointer despite the [3], so the compiler doesn't check the length: the
// caller must pass at least three readable bytes, and not null.
const ProductType* product_type(const uint8_t bytes[3]) noexcept {
  for (const ProductType& row : kProductTypes) {
    // All three bytes have to match. An unknown variant doesn't fall back to its base type: 56 33
    // 00 and 56 33 01 are found, 56 33 02 gives null.
    if (std::memcmp(row.bytes, bytes, 3) == 0) return &row;
  }
  return nullptr;
}

// Takes either form of a command and picks the table by size: 0x60 gives "Contact EMV" and 0x6010
// "Contact Start Transaction". The result is never null.
const char* command_name(uint32_t value) noexcept {
  // A word whose command byte is 0 would count as a lone byte here, so no entry of kCommandWords
  // may be 0xFF or less; it would never be found.
  if (value <= 0xFF) {
    for (const Name& n : kCommandBytes) {
      if (n.value == value) return n.text;
    }
  } else {
    for (const Name& n : kCommandWords) {
      if (n.value == value) return n.text;
    }
  }
  return "<unknown>";
}

// Gives the text only; status_result judges the same reply on its own, and the two share no table.
// A status added to kStatuses therefore still ends as KD_RESULT_GENERICFAIL until it gets a case
// there.
const char* status_name(Protocol p, uint8_t command, uint8_t status) noexcept {
  // Command 0x61 runs from reader to host in this case, so its status byte isn't looked up at all:
  // 0x08 is not reported as "Timeout" here. status_result makes the same exception, and the two
  // should change together.
  if (command == 0x61) return "Reader -> Host display control";
  for (const StatusName& s : kStatuses) {
    // The first row that passes both tests wins. Status 0x20 is in an AR3 row alone, so on NEO2
    // the loop runs to its end and the caller gets "Unrecognized error code".
    if (s.status == status && (!s.ar3_only || p == Protocol::kAr3)) return s.text;
  }
  return "Unrecognized error code";
}

// Takes no protocol, so a status with two meanings has one result: 0x16 is KD_RESULT_DEVICE_ERROR
// whether it stands for "Busy" or for the SAM failure.
KD_result_t status_result(uint8_t command, uint8_t status) noexcept {
  if (command == 0x61) return KD_RESULT_SUCCESS;
  // Has to come before the switch, which has no case for 0x20 and would give
  // KD_RESULT_GENERICFAIL. That stays the result of 0x20 for commands other than 0xD0.
  if (command == 0xD0 && status == 0x20) return KD_RESULT_DEVICE_ERROR;
  switch (status) {
    case 0x00:
    // These three aren't failures although they differ from 0x00: by kStatuses the reader asks for
    // online authorization (0x23) or an online PIN (0x31), or has a next command (0x63). A caller
    // that needs to know which must look at the status byte itself, since all come back as
    // KD_RESULT_SUCCESS.
    case 0x23:
    case 0x31:
    case 0x63:
      return KD_RESULT_SUCCESS;
    case 0x08:
      return KD_RESULT_TIMEOUT;
    // Failures that kStatuses words as trouble with the device, its link, the SAM or the
    // encryption key, rather than with the card.
    case 0x0A:
    case 0x0D:
    case 0x11:
    case 0x12:
    case 0x16:
    case 0x17:
    case 0x18:
    case 0x19:
    case 0x1A:
    case 0x1B:
    case 0x90:
    case 0x91:
      return KD_RESULT_DEVICE_ERROR;
    case 0x80:
      return KD_RESULT_UNSUPPORTEDCARD;
    case 0x81:
      // The text for 0x81 is "Insert or swipe card": the contactless read has failed and another
      // interface is called for, so it gets a result apart from the unsupported card of 0x80.
      return KD_RESULT_FAILURE_CLESS;
    // Takes in every status without a case, including ones that kStatuses can name, such as 0x05
    // or 0x4B, and ones it can't. An unknown status is thus never taken for success.
    default:
      return KD_RESULT_GENERICFAIL;
  }
}

// Null for 0x00, for the gap from 0x28 to 0x3F and for codes above 0x85, so callers must test the
// result before they use the row.
const MessageCode* message_code(uint8_t code) noexcept {
  for (const MessageCode& m : kMessageCodes) {
    if (m.code == code) return &m;
  }
  return nullptr;
}

// The table is local to its source file, so other code gets its size from here. It is the number
// of rows, 109, not the highest code, which is 0x85 or 133: a loop over codes that stops at the
// count would miss the last ones.
size_t message_code_count() noexcept { return sizeof(kMessageCodes) / sizeof(kMessageCodes[0]); }

}  // namespace kd::neo
