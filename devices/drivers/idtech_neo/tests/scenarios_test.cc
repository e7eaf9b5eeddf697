// Scenario rows: simulator flags, kdevctl operation words, the exact output and the commands the
// reader got. Each row runs in-process on the virtual clock over the memory HID pair (64-byte
// reports, and a pair that names no report size) and the memory BLE pair.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "drivers/testing/driver_fixture.h"
#include "kbase/wall_clock.hpp"
#include "drivers/testing/scenario_rows.h"
#include "idtech_neo/device.h"
#include "tools/kdevctl/ops.h"

namespace {

// One table row, run once on each wire. Rows are positional initialisers, so a new field belongs
// at the end with a default value; in the middle it would shift the values of the rows that fill
// the fields behind it.
struct Row {
  const char* name;
  // Settings of the simulated reader in command-line form, which facts_of turns into device
  // entries.
  std::vector<std::string> flags;
  // The operations between open and close. The list may be empty: the device is still opened and
  // closed, which is enough for rows that only look at the open.
  std::vector<std::string> words;
  // Compared in full, with the blocks of the open and the close. When the open fails, its block is
  // the whole output: the operations do not run and there is no close.
  std::string out;
  std::vector<std::string> commands;  // command and sub-command of each frame the reader got
  // Scenario text whose rules replace the simulator's own reply to a command, such as a nak to 60
  // 17. It is read twice, by facts_of for the settings and by the test for the rules.
  const char* scenario = "";
  // The limit given to the run, in virtual milliseconds. It decides how a silent reader ends: with
  // 60000 the waiting payment is cancelled from outside and reports CANCEL, while with 200000 the
  // driver's own timeout comes first and the result is TIMEOUT.
  long timeout_ms = 60000;
  // Found as a substring, so a row can give just the start of a line or a stretch from its middle.
  // Null skips the check.
  const char* transcript_has = nullptr;  // a host line of the transcript
  // Null creates the device without a configuration. The payment limits come from here as well, so
  // even a row that does not load may need it.
  const char* load = nullptr;            // the EMV configuration as INI
  std::vector<std::string> more_has = {};  // more text the transcript holds
};

// A reader that opens without errors: its firmware is exactly the minimum that the open accepts.
const std::vector<std::string> kVp5300 = {
    "--model",  "VP5300", "--fw",     "FW v1.00.064.0338",
    "--serial", "ABC123", "--kernel", "EMV Common L2 V1.10.037"};

// The additions go to the end, so a flag that is already in the base list appears twice and the
// later value has to win. The row with too old a firmware relies on this: its second --fw replaces
// the first.
std::vector<std::string> vp5300_with(std::initializer_list<std::string> more) {
  std::vector<std::string> f = kVp5300;
  f.insert(f.end(), more);
  return f;
}

// These texts are macros so that the compiler can join them with the string literals next to them
// in a row. The kernel version is the part of the kernel text after the V.
#define VP5300_INFO                                                             \
  "== info\nresult=SUCCESS\ndevice_app=NEO2\ndevice_appver=1.00.064.0338\n"     \
  "device_fwver=1.00.064.0338\ndevice_kernver=1.10.037\ndevice_manuf=ID Tech\n" \
  "device_model=VP5300\nserialnum=ABC123\n"
// Holds the serial number ABC123; a row that sets another one has to write out its open block.
#define OPEN_OK "== open\nresult=SUCCESS\nserialnum=ABC123\n"
#define CLOSE_OK "== close\nresult=SUCCESS\n"

// A row whose list holds just this mark skips the comparison. An empty list is something else: it
// demands that the reader got no command at all.
constexpr const char* kAnyCommands = "*";  // the commands are not compared

// The configuration for a complete load. Its capabilities have 08 as the CVM byte, with no PIN and
// no signature, which 4C accepts. The modulus is 176 bytes, 0xB0, so the two key commands show the
// length as B0 00 and as 00 B0. The AID sections are out of order on purpose of no rule: the
// expected commands fix the order in which the driver sends them.
constexpr const char* kLoad4C =
    "[global]\nloa_id=4C\ntermcaps=6008C8\nloadid=EMV7\nctls_floor_limit=100.00\n"
    "[cless A0000000041010]\ntac_deny=0000000000\n"
    "[contact A000000003]\ntac_default=0000000000\n"
    "[cless A000000003]\ntac_default=0000000000\n"
    "[contact A0000000031010]\ntac_deny=0000000000\n"
    "[cless A0000000031010]\ntac_deny=0000000000\n"
    "[capk A000000003 92]\nmodulus=" "996AF56F569187D09293C14810450ED8EE3357397B18A2458EFAA92DA3B6DF65"
    "14EC060195318FD43BE9B8F0CC669E3F844057CBDDF8BDA191BB64473BC8DC9A730DB8F6B4EDE3924186FFD9B8C7"
    "735789C23A36BA0B8AF65372EB57EA5D89E7D14E9C7B6B557460F10885DA16AC923F15AF3758F0F03EBD3C5C2C94"
    "9CBA306DB44E6A2C076C5F67E281D7EF56785DC4D75945E491F01918800A9E2DC66F60080566CE0DAF8D17EAD46A"
    "D8E30A247C9F\nexponent=03\nchecksum=429C954A3859CEF91295F663C963E582ED6EB253\n";

// 50.00 equals a payment amount of 5000, as amounts are given in the smallest unit. The rows use
// 5000, which is still allowed to tap, and 5001, which is over the limit.
constexpr const char* kClessLimit50 = "[global]\nctls_floor_limit=50.00\n";

// The commands of an undisturbed VP5300 open, in order. The failing rows show where it can stop: a
// silent reader after 05 01, a refused product type after 09 01, and an old firmware after 29 00.
// A wrong kernel type puts 60 18 right after 60 17.
const std::vector<std::string> kVp5300Open = {"05 01", "09 01", "60 17", "29 00",
                                              "12 01", "29 07", "60 04", "81 0C"};

// Expects the normal open followed by the commands of the operations. The close sends nothing of
// its own, so these lists end with the last operation.
std::vector<std::string> open_then(std::initializer_list<std::string> more) {
  std::vector<std::string> c = kVp5300Open;
  c.insert(c.end(), more);
  return c;
}

// In the payment rows that use open_then, a start that fails ends with an extra 05 01 to cancel
// the reader, even when it is refused before the start command goes out; a successful start has
// none. Card removal polls once more than the card stays: three polls with the card in make four
// 60 14. On the reader's side 42000000 is the same reply for both Mastercard payments, and only
// the refund, type 2, passes.
const Row kRows[] = {
    {"Vp5300InfoCapabilitiesLoasLoadid",
     kVp5300,
     {"info", "capabilities", "loas", "loadid"},
     OPEN_OK VP5300_INFO
     "== capabilities\nresult=SUCCESS\ncapabilities=4718599\n"
     "== loas\nresult=SUCCESS\nloa=id,termtype,termcaps,addltermcaps,pinbypass\n"
     "2C,21,6028C8,F000F0A001,no\n4C,25,6008C8,6000F05001,no\n\n"
     "== loadid\nresult=SUCCESS\nloadid=\n" CLOSE_OK,
     kVp5300Open},
    {"FirmwareBelowTheMinimum",
     vp5300_with({"--fw", "FW v1.00.063.9999"}),
     {"info"},
     "== open\nresult=VERSIONNOTSUPPORTED\n"
     "error=Must use firmware 1.00.064.0338 or higher but 1.00.063.9999 installed\n",
     {"05 01", "09 01", "60 17", "29 00"}},
    {"Vp3300btBatteryAndKeySlots",
     {"--model", "VP3300BT", "--fw", "NEO v1.01.184.1", "--serial", "ABC123", "--battery", "C8"},
     {"info"},
     OPEN_OK
     "== info\nresult=SUCCESS\nbattery_level=50\ndevice_app=NEO1\ndevice_appver=1.01.184.1\n"
     "device_fwver=1.01.184.1\ndevice_kernver=1.10.037\ndevice_manuf=ID Tech\n"
     "device_model=VP3300BT\nksn_02=FFFF9876543210E00002 (PIN Key, TDES, Version 01)\n"
     "serialnum=ABC123\n" CLOSE_OK,
     {"05 01", "09 01", "29 00", "12 01", "29 07", "60 04", "81 02", "81 0A", "81 04", "F0 02"}},
    {"Neo1KeySlotsReadKsnAndKeyInfoEach",
     {"--model", "VP3300OEM", "--fw", "NEO v1.01.190", "--key-slots", "02,05"},
     {},
     OPEN_OK CLOSE_OK,
     {"05 01", "09 01", "29 00", "12 01", "29 07", "60 04", "81 02", "81 0A", "81 04", "81 0A",
      "81 04"}},
    {"RepliesWithTheirCrcMostSignificantFirst",
     vp5300_with({"--crc-order", "msb"}),
     {"info"},
     OPEN_OK VP5300_INFO CLOSE_OK,
     kVp5300Open},
    {"Neo2KeySlotsReadEachKsn",
     vp5300_with({"--key-slots", "020001,050002"}),
     {},
     OPEN_OK CLOSE_OK,
     open_then({"81 0B", "81 0B"})},
    {"UnsupportedProductType",
     vp5300_with({"--product-type", "563301"}),
     {},
     "== open\nresult=DEVICE_UNSUPPORTED\nerror=Unsupported device model\n",
     {"05 01", "09 01"}},
    {"UnknownProductType",
     vp5300_with({"--product-type", "565A00"}),
     {},
     "== open\nresult=DEVICE_UNSUPPORTED\nerror=Unknown model\n",
     {"05 01", "09 01"}},
    {"Vp6800HasNoLoas",
     vp5300_with({"--model", "VP6800", "--fw", "FW v1.2"}),
     {"loas"},
     OPEN_OK "== loas\nresult=INVALIDUSE\nerror=VP6800 not supported (no LOA config)\n" CLOSE_OK,
     kVp5300Open},
    {"Vp8800FailsAtTheLoadId",
     vp5300_with({"--model", "VP8800", "--fw", "AR 1.0.1"}),
     {},
     "== open\nresult=DEVICE_UNSUPPORTED\nerror=VP8800 not supported yet\nserialnum=ABC123\n",
     {"05 01", "09 01", "29 00", "12 01", "29 06"}},
    {"WrongKernelTypeIsSet",
     vp5300_with({"--kernel-type", "0"}),
     {},
     OPEN_OK CLOSE_OK,
     {"05 01", "09 01", "60 17", "60 18", "29 00", "12 01", "29 07", "60 04", "81 0C"},
     "",
     60000,
     "> 60 18 01 "},
    {"FailingKernelTypeIsForgiven",
     kVp5300,
     {"info"},
     OPEN_OK VP5300_INFO CLOSE_OK,
     kVp5300Open,
     "[rule kt]\non = <60><17>\nact = nak\nreply = <0A>\n"},
    {"SilentReaderTimesOutAtTheCancel",
     vp5300_with({"--silent"}),
     {},
     "== open\nresult=TIMEOUT\nerror=timeout\n",
     {"05 01"}},
    {"IncorrectPinMessageEndsTheOpen",
     vp5300_with({"--unsolicited", "0300000200454E0200800A"}),
     {},
     "== open\nresult=BADPIN\nerror=Incorrect PIN\n",
     {"05 01"}},
    {"LanguageMenuIsAnswered",
     vp5300_with({"--unsolicited", "0800000200454E07000146521C02454E"}),
     {},
     OPEN_OK CLOSE_OK,
     {"05 01", "61 01", "09 01", "60 17", "29 00", "12 01", "29 07", "60 04", "81 0C"},
     "",
     60000,
     "> 61 01 08 01 00 02 "},
    {"RepliesWithGarbageSplitOrJoined",
     vp5300_with({"--garbage", "--split", "--joined", "--crc-order", "msb"}),
     {"info"},
     OPEN_OK VP5300_INFO CLOSE_OK,
     kVp5300Open},
    {"RemoveCardEndsWhenTheCardLeaves",
     vp5300_with({"--card-in", "--remove-after-polls", "3"}),
     {"remove_card"},
     OPEN_OK "== remove_card\nresult=SUCCESS\n" CLOSE_OK,
     open_then({"60 14", "60 14", "60 14", "60 14"}),
     "",
     60000,
     "> 60 14 20 "},
    {"RemoveCardTimesOutWhenTheCardStays",
     vp5300_with({"--card-in"}),
     {"remove_card"},
     OPEN_OK "== remove_card\nresult=TIMEOUT\nerror=timeout\n" CLOSE_OK,
     {kAnyCommands},
     "",
     200000},
    {"ChipStartContinueComplete",
     vp5300_with({"--card", "chip", "--card-in", "--card-aid", "A0000000031010", "--start-dfee25",
                  "0010", "--continue-dfee25", "0004", "--complete-dfee25", "0002"}),
     {"payment:1234", "info", "continue:1234", "complete:8A023030"},
     OPEN_OK "== payment:1234\nresult=SUCCESS\nicc=<80 bytes>\nneedcontinue=yes\n"
     "trackdata=<24 bytes>\n" VP5300_INFO
     "== continue:1234\nresult=SUCCESS\ngoonline=yes\nicc=<80 bytes>\nneedcomplete=yes\n"
     "trackdata=<24 bytes>\n"
     "== complete:8A023030\nresult=SUCCESS\nicc=<68 bytes>\ntrackdata=<24 bytes>\n" CLOSE_OK,
     open_then({"60 14", "60 10", "60 11", "60 12"}),
     "",
     60000,
     "> 60 10 01 00 96 00 0A 9A 03 24 03 05 9F 21 03 14 07 09 9C 01 00 9F 02 06 00 00 00 00 12 "
     "34 9F 03 06 00 00 00 00 00 00 DF EE 1A 31 4F 57 82 84 95 9A 9B 9C 5F 24 5F 2A 9F 02 9F 03 "
     "9F 06 9F 09 9F 10 9F 1A 9F 1E 9F 40 9F 27 9F 33 9F 34 9F 35 9F 36 9F 37 9F 39 9F 41 9F 6E "
     "DF EE 23 DF EF 37 01 05 DF EF 3C 03 01 00 60 Start"},
    {"CompleteWithoutHostResponse",
     vp5300_with({"--card", "chip", "--card-in", "--start-dfee25", "0010", "--continue-dfee25",
                  "0004", "--complete-dfee25", "0002"}),
     {"payment:1234", "continue:1234", "complete:"},
     OPEN_OK "== payment:1234\nresult=SUCCESS\nicc=<80 bytes>\nneedcontinue=yes\n"
     "trackdata=<24 bytes>\n"
     "== continue:1234\nresult=SUCCESS\ngoonline=yes\nicc=<80 bytes>\nneedcomplete=yes\n"
     "trackdata=<24 bytes>\n"
     "== complete:\nresult=SUCCESS\nicc=<68 bytes>\ntrackdata=<24 bytes>\n" CLOSE_OK,
     open_then({"60 14", "60 10", "60 11", "60 12"}),
     "",
     60000,
     "> 60 12 00 Complete"},
    {"AmountOverTheContactlessLimit",
     vp5300_with({"--card", "tap"}),
     {"payment:5001"},
     OPEN_OK "== payment:5001\nresult=CLESS_OVERLIMIT\nerror=Amount exceeds contactless limit\n"
     "interface_disabled=4\n" CLOSE_OK,
     open_then({"60 14", "05 01"}),
     "",
     60000,
     nullptr,
     kClessLimit50},
    {"AmountAtTheContactlessLimitTaps",
     vp5300_with({"--card", "tap"}),
     {"payment:5000"},
     OPEN_OK "== payment:5000\nresult=SUCCESS\nicc=<80 bytes>\nrfid=yes\ntrackdata=<24 bytes>\n"
     CLOSE_OK,
     open_then({"60 14", "02 40"}),
     "",
     60000,
     "> 02 40 96 9A",
     kClessLimit50},
    {"ContactlessDeclineKeepsItsTags",
     vp5300_with({"--card", "tap", "--dfee02", "206A8200"}),
     {"payment:5000"},
     OPEN_OK "== payment:5000\nresult=FAILURE_CLESS\nerror=Transaction failed: File not found\n"
     "icc=<68 bytes>\nrfid=yes\ntrackdata=<24 bytes>\n" CLOSE_OK,
     open_then({"60 14", "02 40", "05 01"}),
     "",
     60000,
     "DF EF 37 01 07 DF EF 3C"},
    {"ContactlessMsdIsRefused",
     vp5300_with({"--card", "tap", "--attribution", "11"}),
     {"payment:5000"},
     OPEN_OK "== payment:5000\nresult=UNSUPPORTEDCARD\nerror=MSD Contactless cards not supported\n"
     "rfid=yes\ntrackdata=<24 bytes>\n" CLOSE_OK,
     open_then({"60 14", "02 40", "05 01"})},
    {"EncryptedSwipe",
     vp5300_with({"--card", "swipe", "--serial", "0123456789"}),
     {"payment:5000"},
     "== open\nresult=SUCCESS\nserialnum=0123456789\n"
     "== payment:5000\nresult=SUCCESS\ne_id=FFFF9876543210E00001\ne_trackdata=<91 bytes>\n"
     CLOSE_OK,
     open_then({"60 14", "02 40"})},
    {"CardInsertedDuringATapRestartsAsContact",
     vp5300_with({"--card", "chip", "--start-status", "A3", "--start-dfee25", "0010"}),
     {"payment:5000"},
     OPEN_OK "== payment:5000\nresult=SUCCESS\nicc=<80 bytes>\nneedcontinue=yes\n"
     "trackdata=<24 bytes>\n" CLOSE_OK,
     open_then({"60 14", "02 40", "60 10"}),
     "",
     60000,
     "> 60 10 01 00 96 00 0A"},
    {"OnlineRequestedIsTakenAsSuccess",
     vp5300_with({"--card", "tap", "--start-status", "23"}),
     {"payment:5000"},
     OPEN_OK "== payment:5000\nresult=SUCCESS\nicc=<80 bytes>\nrfid=yes\ntrackdata=<24 bytes>\n"
     CLOSE_OK,
     open_then({"60 14", "02 40"})},
    {"AcksKeepTheStartWaiting",
     vp5300_with({"--card", "tap", "--acks", "3"}),
     {"payment:5000"},
     OPEN_OK "== payment:5000\nresult=SUCCESS\nicc=<80 bytes>\nrfid=yes\ntrackdata=<24 bytes>\n"
     CLOSE_OK,
     open_then({"60 14", "02 40"})},
    {"UnreadableE1Wrapper",
     vp5300_with({"--card", "tap"}),
     {"payment:5000"},
     OPEN_OK "== payment:5000\nresult=GENERICFAIL\n"
     "error=Failed to start transaction: E1 read error: Error reading value of tag 9f02\n"
     CLOSE_OK,
     open_then({"60 14", "02 40", "05 01"}),
     "[rule e1]\non = <02><40>\nreply = <01><E1><03><9F><02><09>\n"},
    {"SilentReaderTimesOutTheStart",
     vp5300_with({"--card", "none"}),
     {"payment:5000"},
     OPEN_OK "== payment:5000\nresult=TIMEOUT\nerror=timeout\n" CLOSE_OK,
     open_then({"60 14", "02 40", "05 01"}),
     "",
     200000},
    {"UnsupportedTransactionType",
     vp5300_with({"--card", "tap"}),
     {"payment:1234,9"},
     OPEN_OK "== payment:1234,9\nresult=GENERICFAIL\n"
     "error=Failed to start transaction: Error building tag 9C: Unsupported transaction type\n"
     CLOSE_OK,
     open_then({"60 14", "05 01"})},
    {"IncorrectPinDuringTheStart",
     vp5300_with({"--card", "chip", "--display-codes", "0A"}),
     {"payment:5000"},
     OPEN_OK "== payment:5000\nresult=BADPIN\nerror=Incorrect PIN\n" CLOSE_OK,
     open_then({"60 14", "02 40", "05 01"})},
    {"MastercardRefundAacPasses",
     vp5300_with({"--card", "tap", "--card-aid", "A0000000041010", "--dfee02", "42000000"}),
     {"payment:1234,2,4", "payment:1234,1,4"},
     OPEN_OK "== payment:1234,2,4\nresult=SUCCESS\nicc=<88 bytes>\nrfid=yes\n"
     "trackdata=<24 bytes>\n"
     "== payment:1234,1,4\nresult=CARDDECLINE\nerror=Transaction failed: Transaction declined "
     "by card\nicc=<68 bytes>\nrfid=yes\ntrackdata=<24 bytes>\n" CLOSE_OK,
     open_then({"60 14", "02 40", "60 14", "02 40", "05 01"})},
    {"CancelDuringTheStartWait",
     vp5300_with({"--card", "none"}),
     {"payment:5000"},
     OPEN_OK "== payment:5000\nresult=CANCEL\nerror=Cancel\n" CLOSE_OK,
     open_then({"60 14", "02 40", "05 01"})},
    {"LoadWithoutLoaIdLoadsTheMagstripeConfiguration",
     kVp5300,
     {"load", "loadid"},
     OPEN_OK "== load\nresult=SUCCESS\n== loadid\nresult=SUCCESS\nloadid=MSR1\n" CLOSE_OK,
     open_then({"01 01", "04 09", "60 05", "D0 05", "60 09", "03 05", "04 04", "04 04", "60 02",
                "04 00", "60 06"}),
     "",
     60000,
     "> 04 04 9F 06 07 A0 00 00 00 03 10 10 ",
     "[global]\nloadid=MSR1\n"},
    {"LoaIdThatRefusesThePinCvm",
     kVp5300,
     {"load"},
     OPEN_OK "== load\nresult=GENERICFAIL\nerror=Device cannot support PIN CVM. Please disable "
     "Online/Offline PIN in merchant EMV settings\n" CLOSE_OK,
     open_then({"01 01", "04 09", "60 05", "D0 05", "60 09", "03 05", "04 04", "04 04", "60 02",
                "04 00"}),
     "",
     60000,
     nullptr,
     "[global]\nloa_id=2C\ntermcaps=E0B8C8\n"},
    {"LoaId4CLoadsTerminalDataCapksAndAids",
     vp5300_with({"--cless-aids", "A0000000041010,A0000000031010,A0000000651010"}),
     {"load", "loadid"},
     OPEN_OK "== load\nresult=SUCCESS\n== loadid\nresult=SUCCESS\nloadid=EMV7\n" CLOSE_OK,
     open_then({"01 01", "04 09", "60 05", "D0 05", "60 09", "03 05", "04 04", "04 04", "04 04",
                "60 02", "04 00", "60 16", "60 06", "60 0A", "D0 03", "60 03", "03 05", "04 03",
                "04 03", "04 03", "04 02", "04 02"}),
     "",
     60000,
     "> 60 16 04 ",
     kLoad4C,
     // Groups E0 (Mastercard table), E1 (default table), E2 (final Mastercard group, its TAC
     // denial changed), then the AIDs with E0 and E1; the CAPK's modulus length LSB first.
     {"> 04 03 DF EE 2D 01 E0 9F 1A", "> 04 03 DF EE 2D 01 E1 5F 2A",
      "> 04 03 DF EE 2D 01 E2 9F 1A", "DF 81 21 05 00 00 00 80 00",
      "> 04 02 DF EE 2D 01 E0 9F 06 07 A0 00 00 00 04 10 10",
      "> 04 02 DF EE 2D 01 E1 9F 06 07 A0 00 00 00 03 10 10",
      "> 60 0A A0 00 00 00 03 92 01 01 42 9C", "53 00 00 00 03 B0 00 99 6A",
      "> D0 03 A0 00 00 00 03 92 01 01", "53 00 00 00 03 00 B0 99 6A",
      "> 60 03 07 00 A0 00 00 00 03 10 10 06 00 "}},
    {"ContactCapkSlotsFull",
     kVp5300,
     {"load"},
     OPEN_OK "== load\nresult=GENERICFAIL\nerror=Slots are full for RID\n" CLOSE_OK,
     {kAnyCommands},
     "[rule capk]\non = <60><0A>\nact = nak\nreply = <61>\n",
     60000,
     nullptr,
     kLoad4C},
    {"ContactCapkHashError",
     kVp5300,
     {"load"},
     OPEN_OK "== load\nresult=DEVICE_ERROR\nerror=Contact CAPK hash data error\n" CLOSE_OK,
     {kAnyCommands},
     "[rule capk]\non = <60><0A>\nact = nak\nreply = <17>\n",
     60000,
     nullptr,
     kLoad4C},
    {"ClearsThatFindNothingGoOn",
     kVp5300,
     {"load"},
     OPEN_OK "== load\nresult=SUCCESS\n" CLOSE_OK,
     {kAnyCommands},
     "[rule a]\non = <60><05>\nact = nak\nreply = <60>\n"
     "[rule b]\non = <D0><05>\nact = nak\nreply = <4B>\n"
     "[rule c]\non = <60><09>\nact = nak\nreply = <60>\n"
     "[rule d]\non = <60><02>\nact = nak\nreply = <0A>\n",
     60000,
     nullptr,
     kLoad4C},
    {"CapkWithAThreeCharacterIndex",
     kVp5300,
     {"load"},
     OPEN_OK "== load\nresult=GENERICFAIL\n"
     "error=Failed to build CAPK: Invalid index length (RID 0, Index 0)\n" CLOSE_OK,
     {kAnyCommands},
     "",
     60000,
     nullptr,
     "[global]\nloa_id=4C\ntermcaps=6008C8\n[contact A000000003]\ntac_default=0000000000\n"
     "[capk A000000003 920]\nmodulus=AABB\nexponent=03\n"
     "checksum=429C954A3859CEF91295F663C963E582ED6EB253\n"},
};

// Starts from the scenario's own settings and appends the flags after them. For example --card-in
// followed by --card-aid becomes card_in with the value 1, while --card-aid and the text behind it
// become card_aid with that text.
devsim::neo::Facts facts_of(const std::vector<std::string>& flags, const char* scenario) {
  devsim::neo::Facts f;
  devsim::Scenario s;
  // A non-fatal check, because the fatal ones of gtest return without a value and cannot be used
  // in a function that returns one.
  EXPECT_TRUE(devsim::read_scenario(scenario, &s).ok());
  for (size_t i = 0; i < flags.size(); ++i) {
    // Removes the two leading dashes; a flag has to be written with them.
    std::string key = flags[i].substr(2);
    for (char& c : key) c = c == '-' ? '_' : c;
    // The next word is a value unless it starts with two dashes, so a value that starts that way
    // cannot be given.
    const bool valued = i + 1 < flags.size() && flags[i + 1].rfind("--", 0) != 0;
    // Taking the value advances the index, which keeps the loop from reading it as a flag. A flag
    // without a value is stored as 1.
    s.device.emplace_back(key, valued ? flags[++i] : "1");
  }
  std::string bad;
  EXPECT_TRUE(devsim::neo::apply_facts(s, &f, &bad)) << bad;
  return f;
}

// The simulator's wire, the endpoint options and the connection type describe the same link from
// three sides and have to agree within one entry.
struct Wire {
  // Becomes the last part of the test name, so it has to be unique and made of letters, digits or
  // underscores.
  const char* name;
  devsim::neo::Wire wire;
  K_io_memory_opts_t opts;
  KD_conn_type_t conn;
};

// A function, so that the nested fields can be set by name and the result still used in the table
// below. The braces zero the fields that are not set here.
K_io_memory_opts_t ble_opts() {
  K_io_memory_opts_t o{};
  o.flavour = K_IO_MEMORY_BLE;
  o.ble_mtu = 20;
  // The three identifiers differ only in their last digit: 7 is the service, A the characteristic
  // and 8 the notifications.
  o.ble.service = "0783B03E-8535-B5A0-7140-A304D2495CB7";
  o.ble.characteristic = "0783B03E-8535-B5A0-7140-A304D2495CBA";
  o.ble.notify = "0783B03E-8535-B5A0-7140-A304D2495CB8";
  return o;
}

// The unsized pair gives 0 for both report sizes. The driver must still send 64-byte reports on
// it, as the check of the first report shows.
const Wire kWires[] = {
    {"Hid64", devsim::neo::Wire::kHid, {K_IO_MEMORY_HID, 64, 64, 0, {}}, KD_CONN_HID},
    {"HidUnsized", devsim::neo::Wire::kHid, {K_IO_MEMORY_HID, 0, 0, 0, {}}, KD_CONN_HID},
    {"Ble", devsim::neo::Wire::kBle, ble_opts(), KD_CONN_BLE},
};

// Payments read the local date and time: 2024-03-05 14:07:09 in UTC.
class FixedClock : public k::WallClock {
 public:
  // Seconds since the epoch. The value appears in the start command as 9A 03 24 03 05 and 9F 21 03
  // 14 07 09, so changing it means changing the expected transcript.
  int64_t now() const override { return 1709647629; }
};

// Pins the time zone and the wall clock for the length of a test and puts both back afterwards.
// Both are process-wide, so a value left behind would reach the tests that run later.
class NeoScenarios : public kd_drv_test::DriverFixture,
                     public ::testing::WithParamInterface<Wire> {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    const char* tz = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (tz != nullptr) saved_tz_ = tz;
    // Kept apart from the text, because a TZ that is set but empty has to be restored differently
    // from one that was not set.
    had_tz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    // Makes the C library take over the changed TZ for its local time functions.
    tzset();
    // Only a pointer to the member is handed over, so it has to be withdrawn before the fixture
    // goes away.
    k::set_wall_clock(&clock_);
  }
  // Undoes SetUp in the opposite order. The clock goes first, since clock_ dies with this object,
  // and the base class comes last.
  void TearDown() override {
    k::set_wall_clock(nullptr);
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Needed again after the restore; without it the C library could keep using UTC.
    tzset();
    DriverFixture::TearDown();
  }

 private:
  FixedClock clock_;
  std::string saved_tz_;
  bool had_tz_ = false;
};

// Runs the whole table on one wire and expects the same output and commands on each, so the wire
// must not show in the results. A failed fatal check ends the test, and the rows after it do not
// run for that wire.
TEST_P(NeoScenarios, RowsInProcess) {
  const Wire& w = GetParam();
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // A new endpoint and simulator per row, so that no commands or transcript lines carry over
    // from the row before.
    devsim::MemoryEndpoint& ep = make_endpoint(&w.opts);
    devsim::neo::NeoSim sim(&ep, facts_of(row.flags, row.scenario), w.wire);
    devsim::Scenario s;
    ASSERT_TRUE(devsim::read_scenario(row.scenario, &s).ok());
    // The rules have to be in place before the device is created and opened, as some of them
    // answer commands of the open.
    sim.set_scenario(std::move(s));
    KD_load_t* load = nullptr;
    if (row.load != nullptr) {
      load = KD_load_create();
      ASSERT_TRUE(kdevctl::read_load_ini(row.load, load).ok());
    }
    ASSERT_NE(create(KD_DEV_TYPE_IDTECH_NEO, w.conn, load), nullptr);
    // Released before the operations run, so none of them can read the configuration through this
    // handle. Rows without a configuration pass null here.
    KD_load_destroy(load);
    EXPECT_EQ(
        kdevctl::run_in_process(el_, release(), kd_drv_test::ops_of(row.words), row.timeout_ms),
        row.out);
    // Compares the complete list, so a missing, extra or reordered command fails the row.
    if (row.commands != std::vector<std::string>{kAnyCommands}) {
      EXPECT_EQ(sim.commands(), row.commands);
    }
    if (row.transcript_has != nullptr) {
      EXPECT_NE(sim.transcript().text().find(row.transcript_has), std::string::npos)
          << sim.transcript().text();
    }
    // Each text is searched from the beginning, so these checks say nothing about the order of the
    // texts among themselves.
    for (const std::string& text : row.more_has) {
      EXPECT_NE(sim.transcript().text().find(text), std::string::npos) << text;
    }
    // The two wires need different checks: BLE has no reports, so there the simulator is asked
    // about the subscription instead.
    if (w.wire == devsim::neo::Wire::kBle) {
      EXPECT_TRUE(sim.subscribed_first());
    } else {
      // The type byte for a single report, the ten-byte name, command 05 01, a zero length and the
      // CRC, 17 bytes in all. They are written out and not built with the driver's own code, so an
      // error in the framing cannot hide. Each row has to begin with this command, even one that
      // does not compare its commands.
      std::vector<uint8_t> first = {0x01, 0x56, 0x69, 0x56, 0x4F, 0x74, 0x65, 0x63, 0x68,
                                    0x32, 0x00, 0x05, 0x01, 0x00, 0x00, 0x92, 0xEF};
      // A short message is filled with zeros up to the report size.
      first.resize(64, 0);
      EXPECT_EQ(sim.first_report(), first);
    }
  }
}

// Makes one test per wire, named after it, such as Wires/NeoScenarios.RowsInProcess/Ble, so a
// single wire can be chosen with a filter.
INSTANTIATE_TEST_SUITE_P(Wires, NeoScenarios, ::testing::ValuesIn(kWires),
                         [](const ::testing::TestParamInfo<Wire>& i) { return i.param.name; });

}  // namespace
