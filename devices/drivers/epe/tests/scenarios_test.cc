// Scenario rows against the simulated terminal: each runs as the commands (epe-sim and kdevctl
// over TCP) and in-process on the virtual clock, with the same output and transcript; then the
// rows only the commands can run: a terminal that closes after every response, a terminal that
// connects in to the IP device server, and the log at every level.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "../../../../tests/support/files_ports.h"
#include "../../../../tests/support/process.h"
#include "common/scenario.h"
#include "drivers/epe/tests/epe_testing.h"
#include "drivers/testing/scenario_rows.h"
#include "tools/kdevctl/ops.h"

namespace {

// A row is one complete session: how the terminal is set up, which operations kdevctl performs,
// and what must come out on both sides. InProcess and OverTcp each run every row, so the expected
// output and host lines have to hold for the virtual clock and for real processes alike. The
// EpeCommands tests take some of the same rows again with extra simulator flags or with logging
// turned on. The constants and helpers ahead of the table build the long request lists from shared
// pieces, so a change to the open or reset sequence is made in one place.
struct Row {
  const char* name;
  std::vector<std::string> sim;    // epe-sim flags
  std::string scenario;            // scenario file text; empty: none
  std::vector<std::string> words;  // kdevctl operation words
  std::string out;                 // kdevctl's exact output
  std::vector<std::string> host;   // the transcript's host lines, in order; empty: not checked
  // The default lets a row leave this field out, which is why it stands last.
  std::string load = "";           // the device's EMV configuration as kdevctl's INI; empty: none
};

const std::vector<std::string> kFacts = {
    "--family",   "LUXE6000",   "--mode",
    "production", "--platform", "2.13.1",
    "--pinpad",   "1.20.0",     "--serial",
    "1234567",    "--apps",     "desktop=1.0.0,payment=2.0.0,pinpad=1.20.0",
    "--fw",       "1.2.3",      "--l2",
    "7.0",        "--date",     "2026-03-14 12:30:00",
    "--keys",     "1=DUKPT",    "--whitelist",
    "all",        "--loadid",   "L42"};

// The first list is taken by value and extended, so shared constants such as kFacts and kOpenLines
// stay unchanged however often calls are nested.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The values follow from kFacts: LUXE6000 in production mode becomes LUXE6000 (prod), and
// desktop=1.0.0 becomes desktop_1.0.0. The keys are printed in alphabetical order, which matters
// because the text is compared as a whole. The test of a terminal that connects in expects the
// same section, so a changed fact must be changed here too.
const std::string kInfo =
    "== info\nresult=SUCCESS\napps_installed=desktop_1.0.0,payment_2.0.0,pinpad_1.20.0\n"
    "device_app=Equinox Payment Engine\ndevice_appver=2.13.1\ndevice_fwver=1.2.3\n"
    "device_kernver=7.0\ndevice_manuf=Equinox\ndevice_mode=production\n"
    "device_model=LUXE6000 (prod)\ndevice_time=2026-03-14 12:30:00\nexpresspay4=YES\n"
    "key_slot_1=DUKPT\nline_len=32\nloadid=L42\np2pe_whitelist=all ranges\nserialnum=1234567\n";
// The LUXE8000 row expects 15725447 instead, which is lower by 1048576, a single bit (bit 20).
const std::string kInfoCapsOut = "== open\nresult=SUCCESS\n" + kInfo +
                                 "== capabilities\nresult=SUCCESS\ncapabilities=16774023\n"
                                 "== close\nresult=SUCCESS\n";

// Sent both by the open and by each reset, to clear what earlier screens set. The line is compared
// literally, so the order of the names counts.
const std::string kDelete =
    "> GET /cgi-bin/variable/delete?Message&BottomMessage&BottomMessageOn&dollarAmount&"
    "form.Title&PromptNum&NumberTemplate&LanguageCode";
// The first two requests clear away leftovers and the other six read the terminal. reopen_lines()
// cuts the list at that point, so a new request belongs on the proper side of it.
const std::vector<std::string> kOpenLines = {
    "> GET /cgi-bin/page/event?timeout=0",
    kDelete,
    "> GET /cgi-bin/platform/sysinfo",
    "> GET /cgi-bin/platform/date/get",
    "> GET /cgi-bin/platform/key",
    "> GET /cgi-bin/file/get?path=pinpad/files/CardRanges.xml",
    "> GET /cgi-bin/file/get?path=pinpad/files/WhiteList.xml",
    "> GET /cgi-bin/file/get?path=pinpad/files/EMV_CONF.XML",
};
// The welcome page is a parameter because it depends on the terminal's setup: the 2.7.9 row that
// has the Stock application shows Stock/Welcome.html, while the default facts lead to the page
// under pinpad.
std::vector<std::string> reset_lines(const std::string& welcome) {
  return {"> GET /cgi-bin/payment/clear", "> GET /cgi-bin/page/event?timeout=0", kDelete,
          "> GET /cgi-bin/page/show?path=" + welcome};
}
// Every row that opens the terminal and checks its host lines ends with a reset.
// InfoAndCapabilities expects two in a row.
const std::vector<std::string> kResetLines = reset_lines("pinpad/stock_Welcome.html");
// A restart: the notice on the wait page, then the request.
const std::vector<std::string> kRestartLines = {
    "> POST /cgi-bin/variable/set", "> GET /cgi-bin/page/show?path=pinpad/EMV_Wait.html",
    "> GET /cgi-bin/platform/restart?time=10"};
// The open after a restart: the terminal brought to its idle screen, then read again.
std::vector<std::string> reopen_lines(const std::string& welcome) {
  // The reset already drains the events and deletes the variables, so the first two open lines are
  // left out. That makes ten lines: four of the reset, then the six reads.
  return with(reset_lines(welcome),
              std::vector<std::string>(kOpenLines.begin() + 2, kOpenLines.end()));
}

// The path is part of a row's command word and of its echoed heading, so it has to be settled
// before the table is built. Only the name after the comma decides where the upload goes:
// welcome.PNG arrives at the terminal as Welcome.png, with its case made uniform.
const std::string kWelcomeBin = ::testing::TempDir() + "epe_welcome.bin";

// A reply of the terminal in the scenario notation: `body` as it goes, '<' and '>' escaped.
std::string reply_of(const char* ctype, const std::string& body) {
  // The scenario notation uses angle brackets around hex bytes, so a bracket in the body has to be
  // written as its own code or it would be read as the start of one.
  std::string escaped;
  for (char c : body) {
    if (c == '<') {
      escaped += "<3C>";
    } else if (c == '>') {
      escaped += "<3E>";
    } else {
      escaped += c;
    }
  }
  // The length counts the body before escaping, because each escaped bracket goes out as one byte.
  // A response element holding 1 is 22 bytes long although its escaped text takes 34 characters.
  return std::string("reply = HTTP/1.1 200 OK<0D><0A>Content-Type: ") + ctype +
         "<0D><0A>Content-Length: " + std::to_string(body.size()) + "<0D><0A><0D><0A>" + escaped +
         "\n";
}

// This is only the opening of a rule. A reply line, normally from reply_of(), has to follow
// directly to complete it.
const std::string kCredentialsRule =
    "[rule r]\non = GET /cgi-bin/file/get?path=pinpad/files/merchant_config.xml\n";

// The EMV load's requests up to its look at the welcome image.
const std::vector<std::string> kLoadLines = {
    "> GET /cgi-bin/package/clear",
    "> POST /cgi-bin/file/put?path=pinpad/files/EMV_CAPK.XML",
    "> GET /cgi-bin/file/get?path=pinpad/files/EMV_CONF.XML",
    "> POST /cgi-bin/file/put?path=pinpad/files/EMV_CONF.XML",
    "> POST /cgi-bin/file/put?path=pinpad/files/CardRanges.xml",
    "> GET /cgi-bin/file/get?path=pinpad/files/Welcome.png"};
// The loadid differs from the L42 in kFacts, so a later loadid operation that prints LOAD7 shows
// that the load reached the terminal. Two rows use this text. With a custom welcome image the load
// ends after kLoadLines. With the stock image it also sends a new image and restarts the terminal,
// and then kLoadLines appear a second time after the reopen.
const std::string kLoadIni =
    "[global]\nloadid = LOAD7\nloa_id = 1C\ncountrycode = 124\n"
    "[contact A0000000031010]\noffline_floor_limit = 25.00\n"
    "[cless A0000000041010]\nctls_floor_limit = 100.00\n"
    "[capk A000000003 92]\nmodulus = AAAA\nexponent = 03\nchecksum = ABCD\n";

// Other tests depend on this table: two take kRows[0], which therefore has to stay a row that
// opens and reads the terminal, and the log tests find rows by name, so a rename has to be carried
// over there. A row whose open fails must end its output without a close section, because
// run_commands() works out the expected exit code from that. An operation that fails after a good
// open still has its close section, as the payment and print failures show.
const Row kRows[] = {
    {"InfoAndCapabilities",
     kFacts,
     "",
     {"info", "capabilities"},
     kInfoCapsOut,
     with(with(kOpenLines, kResetLines), kResetLines)},
    {"OldPlatformWithoutItsStockApplication",
     with(kFacts, {"--platform", "2.7.9", "--apps", "desktop=1,payment=1,pinpad=1"}),
     "",
     {"info"},
     "== open\nresult=SUCCESS\n== info\nresult=SUCCESS\napps_installed=desktop_1,payment_1,"
     "pinpad_1\napps_missing=Stock62\ndevice_app=Equinox Payment Engine\ndevice_appver=2.7.9\n"
     "device_fwver=1.2.3\ndevice_kernver=7.0\ndevice_manuf=Equinox\ndevice_mode=production\n"
     "device_model=LUXE6000 (prod)\ndevice_time=2026-03-14 12:30:00\nkey_slot_1=DUKPT\n"
     "line_len=32\nloadid=L42\np2pe_whitelist=all ranges\nserialnum=1234567\n"
     "== close\nresult=SUCCESS\n",
     {}},
    {"UnknownModelFailsTheOpen",
     with(kFacts, {"--family", "LUXE9000"}),
     "",
     {"info"},
     "== open\nresult=DEVICE_ERROR\nerror=Unknown device model: LUXE9000\n",
     {}},
    {"MissingCardRangesFailTheOpen",
     kFacts,
     "[rule r]\non = GET /cgi-bin/file/get?path=pinpad/files/CardRanges.xml\n"
     "reply = HTTP/1.1 404 Not Found<0D><0A>Content-Length: 0<0D><0A><0D><0A>\n",
     {"info"},
     "== open\nresult=GENERICFAIL\n"
     "error=Failed to receive card ranges: http error: (404) Not Found\n",
     {}},
    {"MissingConfigFailsTheOpen",
     kFacts,
     "[rule r]\non = GET /cgi-bin/file/get?path=pinpad/files/EMV_CONF.XML\n"
     "reply = HTTP/1.1 404 Not Found<0D><0A>Content-Length: 0<0D><0A><0D><0A>\n",
     {"info"},
     "== open\nresult=GENERICFAIL\n"
     "error=failed to read config: file data missing (file: pinpad/files/EMV_CONF.XML)\n",
     {}},
    {"OldEventsAnswered404FailTheReset",
     kFacts,
     "[rule r]\non = GET /cgi-bin/page/event\n"
     "reply = HTTP/1.1 404 Not Found<0D><0A>Content-Length: 0<0D><0A><0D><0A>\n",
     {"info"},
     "== open\nresult=GENERICFAIL\n"
     "error=Failed to receive get old events response: http error: (404) Not Found\n",
     {"> GET /cgi-bin/page/event?timeout=0"}},
    {"Luxe8000HasNoPrintCapability",
     with(kFacts, {"--family", "LUXE8000", "--mode", "development"}),
     "",
     {"capabilities"},
     "== open\nresult=SUCCESS\n== capabilities\nresult=SUCCESS\ncapabilities=15725447\n"
     "== close\nresult=SUCCESS\n",
     {}},
    {"ContentTypeParametersMakeEveryBodyBinary",
     with(kFacts, {"--charset"}),
     "",
     {"info"},
     "== open\nresult=DEVICE_ERROR\nerror=Unknown device model: \n",
     {}},
    {"LoasAndLoadId",
     with(kFacts, {"--whitelist", "empty"}),
     "",
     {"loas", "loadid"},
     "== open\nresult=SUCCESS\n== loas\nresult=SUCCESS\n"
     "loa=id,termtype,termcaps,addltermcaps,pinbypass\n1C,22,E0F8C8,F000F0A001,yes\n"
     "3C,22,E008C8,6000F0A001,yes\n4C,22,E028C8,F000F0A001,yes\n\n"
     "== loadid\nresult=SUCCESS\nloadid=L42\n== close\nresult=SUCCESS\n",
     {}},
    {"AContactPaymentGoesOnlineAndCompletes",
     with(kFacts, {"--card", "contact", "--idle-polls", "1"}),
     "",
     {"payment:1234", "complete:8A023030"},
     "== open\nresult=SUCCESS\n== payment:1234\nresult=SUCCESS\ngoonline=yes\n"
     "icc=<88 bytes>\nneedcomplete=yes\n== complete:8A023030\nresult=SUCCESS\n"
     "icc=<30 bytes>\n== close\nresult=SUCCESS\n",
     // One poll answered 408, the event; the completion, its event and the removal (answered
     // "no card").
     with(with(kOpenLines,
               {"> GET /cgi-bin/payment/clear", "> POST /cgi-bin/payment/start",
                "> GET /cgi-bin/payment/event?timeout=400",
                "> GET /cgi-bin/payment/event?timeout=400", "> POST /cgi-bin/payment/complete",
                "> GET /cgi-bin/payment/event?timeout=400", "> GET /cgi-bin/payment/remove"}),
          kResetLines)},
    {"AnEncryptedSwipeCarriesItsKsn",
     with(kFacts, {"--card", "swipe-enc", "--enctype", "4"}),
     "",
     {"payment:100"},
     "== open\nresult=SUCCESS\n== payment:100\nresult=SUCCESS\n"
     "e_id=Veilstrand|FFFF9876543210E00002\ne_trackdata=<160 bytes>\n== close\nresult=SUCCESS\n",
     {}},
    {"AnUnsupportedEncryptionFailsThePayment",
     with(kFacts, {"--card", "swipe", "--enctype", "2"}),
     "",
     {"payment:100"},
     "== open\nresult=SUCCESS\n== payment:100\nresult=DEVICE_ERROR\n"
     "error=Unsupported data encryption type: TransArmor\n== close\nresult=SUCCESS\n",
     {}},
    {"AnOfflineDeclineCarriesTheChipData",
     with(kFacts, {"--card", "decline-offline"}),
     "",
     {"payment:100"},
     "== open\nresult=SUCCESS\n== payment:100\nresult=CARDDECLINE\nerror=DECLINED OFFLINE\n"
     "icc=<88 bytes>\n== close\nresult=SUCCESS\n",
     {}},
    {"ARefusedStartFailsAndIsCancelled",
     with(kFacts, {"--card", "swipe"}),
     "[rule r]\non = POST /cgi-bin/payment/start\n"
     "reply = HTTP/1.1 200 OK<0D><0A>Content-Type: text/xml<0D><0A>Content-Length: 22<0D><0A>"
     "<0D><0A><3C>response<3E>1<3C>/response<3E>\n",
     {"payment:100"},
     "== open\nresult=SUCCESS\n== payment:100\nresult=DEVICE_ERROR\n"
     "error=payment/start failed\n== close\nresult=SUCCESS\n",
     {}},
    {"KeyedEntryAsksForTheExpiryAndTheCvv",
     with(kFacts, {"--card", "keyed"}),
     "",
     {"keyed:1234,EXP|CVV"},
     "== open\nresult=SUCCESS\n== keyed:1234,EXP|CVV\nresult=SUCCESS\naccount=<16 bytes>\n"
     "cv=<3 bytes>\nexpdate=<4 bytes>\n== close\nresult=SUCCESS\n",
     with(with(kOpenLines,
               {"> GET /cgi-bin/payment/clear", "> POST /cgi-bin/payment/start",
                "> GET /cgi-bin/payment/event?timeout=400", "> GET /cgi-bin/payment/expd",
                "> GET /cgi-bin/payment/event?timeout=400", "> GET /cgi-bin/payment/cvv",
                "> GET /cgi-bin/payment/event?timeout=400"}),
          kResetLines)},
    {"AClearSwipeCarriesBothTracks",
     with(kFacts, {"--card", "swipe"}),
     "",
     {"payment:100"},
     "== open\nresult=SUCCESS\n== payment:100\nresult=SUCCESS\ntrackdata=<94 bytes>\n"
     "== close\nresult=SUCCESS\n",
     {}},
    {"ACardOutsideTheWhitelistFailsThePayment",
     with(kFacts, {"--card", "swipe", "--e2e", "TA16"}),
     "",
     {"payment:100"},
     "== open\nresult=SUCCESS\n== payment:100\nresult=DEVICE_ERROR\n"
     "error=Device encryption failed (not found in whitelist)\n== close\nresult=SUCCESS\n",
     {}},
    {"ATapWithoutItsPinBypassesIt",
     with(kFacts, {"--card", "cless", "--eq26", "02"}),
     "",
     {"payment:100"},
     "== open\nresult=SUCCESS\n== payment:100\nresult=SUCCESS\ngoonline=yes\nicc=<108 bytes>\n"
     "pinbypass=yes\nrfid=yes\n== close\nresult=SUCCESS\n",
     {}},
    {"ADukptPinComesWithItsKsn",
     kFacts,
     "",
     {"pin:dukpt,4761739001010010"},
     "== open\nresult=SUCCESS\n== pin:dukpt,4761739001010010\nresult=SUCCESS\n"
     "ksn=FFFF9876543210E00001\npin=<16 bytes>\n== close\nresult=SUCCESS\n",
     {}},
    {"APrintGoesToThePrinterService",
     kFacts,
     "",
     {"print:HELLO"},
     "== open\nresult=SUCCESS\n== print:HELLO\nresult=SUCCESS\n== close\nresult=SUCCESS\n",
     with(with(kOpenLines, {"> POST /cgi-bin/epos/service.cgi"}), kResetLines)},
    {"APrinterWithItsDoorOpen",
     with(kFacts, {"--print-code", "EPTR_COVER_OPEN"}),
     "",
     {"print:HELLO"},
     "== open\nresult=SUCCESS\n== print:HELLO\nresult=DEVICE_ERROR\n"
     "error=Failed to print: Printer door is open\n== close\nresult=SUCCESS\n",
     {}},
    {"AMessageOnTheWaitPage",
     kFacts,
     "",
     {"display:HELLO"},
     "== open\nresult=SUCCESS\n== display:HELLO\nresult=SUCCESS\n== close\nresult=SUCCESS\n",
     with(with(kOpenLines, {"> POST /cgi-bin/variable/set",
                            "> GET /cgi-bin/page/show?path=pinpad/EMV_Wait.html"}),
          kResetLines)},
    {"AMessageTheTerminalRefuses",
     kFacts,
     "[rule r]\non = GET /cgi-bin/page/show?path=pinpad/EMV_Wait.html\n" +
         reply_of("text/xml", "<response>1</response>"),
     {"display:HELLO"},
     "== open\nresult=SUCCESS\n== display:HELLO\nresult=DEVICE_ERROR\n"
     "error=display msg request failed\n== close\nresult=SUCCESS\n",
     {}},
    {"StoredCredentialsHideThePassword",
     kFacts,
     kCredentialsRule +
         reply_of(
             "application/octet-stream",
             "<?xml "
             "version=\"1.0\"?><cfg><host><username>shop7</username><password>Tr0ub4dor9</password>"
             "</host></cfg>"),
     {"credentials"},
     "== open\nresult=SUCCESS\n== credentials\nresult=SUCCESS\npassword=<10 bytes>\n"
     "username=shop7\n== close\nresult=SUCCESS\n",
     {}},
    {"NoCredentialsFile",
     kFacts,
     "",
     {"credentials"},
     "== open\nresult=SUCCESS\n== credentials\nresult=GENERICFAIL\n"
     "error=failed to read credentials: file data missing (file: "
     "pinpad/files/merchant_config.xml)\npassword=<0 bytes>\nusername=\n== close\nresult=SUCCESS\n",
     {}},
    {"CredentialsWithoutAPassword",
     kFacts,
     kCredentialsRule + reply_of("application/octet-stream",
                                 "<?xml version=\"1.0\"?><cfg><username>shop7</username></cfg>"),
     {"credentials"},
     "== open\nresult=SUCCESS\n== credentials\nresult=GENERICFAIL\n"
     "error=missing stored password\npassword=<0 bytes>\nusername=shop7\n"
     "== close\nresult=SUCCESS\n",
     {}},
    {"AnUploadNameThatLeavesItsFolderIsRefused",
     kFacts,
     "",
     {"upload:f,../merchant_config.xml"},
     "== open\nresult=SUCCESS\n== upload:f,../merchant_config.xml\nresult=INVALIDUSE\n"
     "error=Filename contains characters that are not allowed\n== close\nresult=SUCCESS\n",
     with(kOpenLines, kResetLines)},
    {"SetsTheClock",
     kFacts,
     "",
     {"set_datetime"},
     "== open\nresult=SUCCESS\n== set_datetime\nresult=SUCCESS\n== close\nresult=SUCCESS\n",
     {}},
    {"ARebootShowsItsNoticeAndTheTerminalIsReopened",
     with(kFacts, {"--reboot-ms", "15500"}),
     "",
     {"reboot", "loadid"},
     "== open\nresult=SUCCESS\n== reboot\nresult=SUCCESS\n== loadid\nresult=SUCCESS\n"
     "loadid=L42\n== close\nresult=SUCCESS\n",
     with(with(with(kOpenLines, kRestartLines), reopen_lines("pinpad/stock_Welcome.html")),
          kResetLines)},
    {"ALoadKeepsAMerchantsOwnWelcomeImage",
     with(kFacts, {"--welcome", "custom"}),
     "",
     {"load", "loadid"},
     "== open\nresult=SUCCESS\n== load\nresult=SUCCESS\n== loadid\nresult=SUCCESS\n"
     "loadid=LOAD7\n== close\nresult=SUCCESS\n",
     with(with(kOpenLines, kLoadLines), kResetLines),
     kLoadIni},
    {"ALoadReplacesTheStockWelcomeImageThenLoadsAgainAfterTheRestart",
     kFacts,
     "",
     {"load", "loadid"},
     "== open\nresult=SUCCESS\n== load\nresult=SUCCESS\n== loadid\nresult=SUCCESS\n"
     "loadid=LOAD7\n== close\nresult=SUCCESS\n",
     with(with(with(with(kOpenLines, kLoadLines),
                    {"> GET /cgi-bin/package/clear",
                     "> POST /cgi-bin/file/put?path=pinpad/files/Welcome.png"}),
               with(kRestartLines, reopen_lines("pinpad/stock_Welcome.html"))),
          with(kLoadLines, kResetLines)),
     kLoadIni},
    {"AWelcomeImageRestartsTheTerminal",
     with(kFacts, {"--platform", "2.7.9", "--family", "LUXE8000", "--apps",
                   "desktop=1,payment=1,pinpad=1,Stock=1"}),
     "",
     {"upload:" + kWelcomeBin + ",welcome.PNG"},
     "== open\nresult=SUCCESS\n== upload:" + kWelcomeBin +
         ",welcome.PNG\nresult=SUCCESS\n== close\nresult=SUCCESS\n",
     with(with(with(kOpenLines, {"> GET /cgi-bin/package/clear",
                                 "> POST /cgi-bin/file/put?path=Stock/files/Welcome.png"}),
               with(kRestartLines, reopen_lines("Stock/Welcome.html"))),
          reset_lines("Stock/Welcome.html"))},
};

// The file kdevctl uploads as the welcome image.
void write_welcome_image() { support::write_file(kWelcomeBin, "PNG welcome"); }

// The marker stays on each line, so the result can be compared directly with a row's host list.
// Everything else in the transcript is dropped, and a file that cannot be opened gives an empty
// list.
std::vector<std::string> host_lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (line.rfind("> ", 0) == 0) out.push_back(line);
  }
  return out;
}

// Both tests of this suite receive every row. The TCP variant takes only the parameter and leaves
// the fixture's simulator and loop alone.
class EpeScenarios : public epe_test::EpeFixture, public ::testing::WithParamInterface<Row> {};

TEST_P(EpeScenarios, InProcess) {
  const Row& row = GetParam();
  // The simulator gets a pointer to this object, so it has to live until the run is over. An empty
  // text must also read without error, since most rows have no rules.
  devsim::Scenario scenario;
  ASSERT_TRUE(devsim::read_scenario(row.scenario, &scenario).ok());
  write_welcome_image();
  // The device is created here only for rows with an EMV configuration, and it has to happen
  // before make(). The record belongs to this block and is destroyed once create() has returned.
  if (!row.load.empty()) {
    KD_load_t* load = KD_load_create();
    ASSERT_TRUE(kdevctl::read_load_ini(row.load, load).ok());
    create(KD_DEV_TYPE_EQUINOX_EPE, KD_CONN_IP, load, "127.0.0.1:1");
    KD_load_destroy(load);
  }
  KD_dev_t* dev = make(row.sim);
  // The rules must be in place before run_in_process() opens the device, because several rows
  // answer the open's own requests, such as the one for CardRanges.xml.
  sim_->set_scenario(&scenario);
  // The reboot, load and welcome image rows go on talking to the terminal after its restart
  // request, so it has to come back within the same run, under the same rules.
  come_back_after_restarts(&scenario);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(kdevctl::run_in_process(el_, release(), kd_drv_test::ops_of(row.words)), row.out);
  // Rows with a restart list the requests before and after it as one sequence, so the lines
  // compared have to span both connections.
  if (!row.host.empty()) EXPECT_EQ(all_host_lines(), row.host);
}

// Runs the row as the commands; answers the log file's text when `log` is set.
std::string run_commands(const Row& row, const std::vector<std::string>& extra_sim = {},
                         bool log = false) {
  write_welcome_image();
  // The other temporary files take this path with a suffix added, which keeps the files of one run
  // together and lets the end of the function remove them by name.
  const std::string transcript = kd_drv_test::transcript_path();
  const std::string scenario = transcript + ".ini";
  const std::string log_file = transcript + ".log";
  std::vector<std::string> sim_args = {EPE_SIM_BIN, "--transcript", transcript};
  if (!row.scenario.empty()) {
    support::write_file(scenario, row.scenario);
    sim_args.insert(sim_args.end(), {"--scenario", scenario});
  }
  sim_args.insert(sim_args.end(), row.sim.begin(), row.sim.end());
  // The extra flags go after the row's own, so they win if both set the same option.
  sim_args.insert(sim_args.end(), extra_sim.begin(), extra_sim.end());
  support::Process sim;
  // The function returns a string, and GoogleTest's ASSERT macros work only in functions that
  // return void. The checks here are therefore EXPECTs, and the run goes on after a failure.
  EXPECT_TRUE(sim.start(sim_args));
  // The simulator announces its address on this line, so reading it also waits until the simulator
  // is ready. What follows the prefix is handed to kdevctl as the location.
  const std::string first = sim.first_line();
  const std::string prefix = "listening ";
  EXPECT_EQ(first.rfind(prefix, 0), 0u) << first << sim.err();
  std::vector<std::string> args = {KDEVCTL_BIN,
                                   "--type",
                                   "equinox_epe",
                                   "--conn",
                                   "IP",
                                   "--location",
                                   first.substr(prefix.size())};
  const std::string load_file = transcript + ".load.ini";
  if (!row.load.empty()) {
    support::write_file(load_file, row.load);
    args.insert(args.end(), {"--load", load_file});
  }
  if (log) args.insert(args.end(), {"--log-all", log_file});
  // The operation words come last, after every option.
  args.insert(args.end(), row.words.begin(), row.words.end());
  support::Process ctl;
  EXPECT_TRUE(ctl.start(args));
  // kdevctl exits with 0 once it has got as far as the close, even if an operation failed on the
  // way. UnknownModelFailsTheOpen stops after the open's error, has no close section, and so
  // expects 1.
  EXPECT_EQ(ctl.wait_exit(), row.out.find("== close") != std::string::npos ? 0 : 1);
  EXPECT_EQ(ctl.out(), row.out) << ctl.err();
  // The simulator is stopped before its transcript is read, so nothing is still being written to
  // the file.
  sim.stop();
  if (!row.host.empty()) EXPECT_EQ(host_lines_of(transcript), row.host);
  // The log has to be read before the files are removed. Some of those files may not exist for a
  // given row, in which case std::remove simply returns an error that is ignored.
  const std::string text = log ? support::read_file(log_file) : "";
  std::remove(transcript.c_str());
  std::remove(scenario.c_str());
  std::remove(log_file.c_str());
  std::remove(load_file.c_str());
  return text;
}

// The checks are all inside run_commands(), and the text it returns is empty because no log was
// asked for.
TEST_P(EpeScenarios, OverTcp) { run_commands(GetParam()); }

std::string row_name(const ::testing::TestParamInfo<Row>& i) { return i.param.name; }
INSTANTIATE_TEST_SUITE_P(Rows, EpeScenarios, ::testing::ValuesIn(kRows), row_name);

// Quietly means that the row's output and host lines must be the same as with a lasting
// connection, which run_commands() checks. Only the log may tell of the reconnects, and the two
// messages prove that the simulator really did close the connection.
TEST(EpeCommands, ATerminalThatClosesAfterEveryResponseIsReconnectedQuietly) {
  const std::string log = run_commands(kRows[0], {"--close-after-response"}, true);
  EXPECT_NE(log.find("Persistent layer blocked a write, starting reconnect."), std::string::npos);
  EXPECT_NE(log.find("Persistent layer reconnection successful."), std::string::npos);
}

TEST(EpeCommands, TheLogShowsOnlyTheSizesOfTheBytes) {
  const std::string log = run_commands(kRows[0], {}, true);
  // The whole line has to match, and the pattern ends at the colon after the byte count. A single
  // character of the data behind it would therefore fail the test.
  const std::regex io_line(R"(.* IO +\[Dev [^\]]*\]: (WRITE|READ) \(\d+ bytes\):)");
  int io = 0;
  size_t at = 0;
  // Goes through the log line by line and copes with a last line that has no newline. For a text
  // of a, newline, b, the position moves from 0 to 2 and then to the end at 3.
  while (at < log.size()) {
    const size_t nl = log.find('\n', at);
    const std::string line = log.substr(at, nl == std::string::npos ? nl : nl - at);
    at = nl == std::string::npos ? log.size() : nl + 1;
    if (line.find(" IO ") == std::string::npos) continue;
    ++io;
    EXPECT_TRUE(std::regex_match(line, io_line)) << line;
  }
  // Without this the test would also pass on a log that contains no I/O lines at all.
  EXPECT_GT(io, 0);
  // These two searches cover the complete log, so protocol text is also caught on lines that are
  // not marked IO.
  EXPECT_EQ(log.find("HTTP/1.1"), std::string::npos);
  EXPECT_EQ(log.find("<injected-keys>"), std::string::npos);
}

TEST(EpeCommands, PaymentLogsHoldNoCardData) {
  for (const char* name : {"AContactPaymentGoesOnlineAndCompletes", "AnEncryptedSwipeCarriesItsKsn",
                           "KeyedEntryAsksForTheExpiryAndTheCvv"}) {
    SCOPED_TRACE(name);
    for (const Row& row : kRows) {
      if (std::string(row.name) != name) continue;
      const std::string log = run_commands(row, {}, true);
      EXPECT_FALSE(log.empty());
      // The six leading digits are searched for on their own, so that a number which is cut short
      // or masked after them is still found.
      for (const char* secret : {"4761739001010010", "476173", "2512201", "=2512", "CARDHOLDER"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
      }
    }
  }
}

// Every card-bearing run, logged at every level: no account number, track, expiry, security
// code, PIN block or stored password of the terminal's reaches the log.
TEST(EpeCommands, LogsAtEveryLevelHoldNoSecretOfTheTerminal) {
  // The PIN row gives the account number in its own command word, so the log must leave out what
  // the caller passes in as well as what the terminal sends back.
  const char* const kNames[] = {"AContactPaymentGoesOnlineAndCompletes",
                                "AnEncryptedSwipeCarriesItsKsn",
                                "AClearSwipeCarriesBothTracks",
                                "ATapWithoutItsPinBypassesIt",
                                "AnOfflineDeclineCarriesTheChipData",
                                "KeyedEntryAsksForTheExpiryAndTheCvv",
                                "ADukptPinComesWithItsKsn",
                                "StoredCredentialsHideThePassword"};
  // Three digits alone would turn up by chance in sizes and times, so they count only right after
  // the field's name. The text cv=123 matches, while cv=<3 bytes> and cv=1234 do not.
  const std::regex cvv(R"((cv|CVV)\W+123\b)");
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    const Row* row = nullptr;
    for (const Row& r : kRows) {
      if (std::string(r.name) == name) row = &r;
    }
    // Stops the test when a listed name is no longer in the table, so that a renamed row cannot
    // drop out of the check unnoticed.
    ASSERT_NE(row, nullptr);
    const std::string log = run_commands(*row, {}, true);
    ASSERT_FALSE(log.empty());
    // The search distinguishes upper and lower case, so the value in hex is looked for in both
    // spellings. The last entry is the password that the stored credentials row puts in the
    // terminal's reply.
    for (const char* secret :
         {"4761739001010010", "476173", "2512201", "=2512", "D2512", "CARDHOLDER",
          "1A2B3C4D5E6F7081", "1a2b3c4d5e6f7081", "Tr0ub4dor9"}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
    EXPECT_FALSE(std::regex_search(log, cvv));
  }
}

// kdevctl prints the signature's image as the base64 text of a TIFF.
TEST(EpeCommands, ASignatureIsPrintedAsABase64Tiff) {
  // The image is too long and too variable for a fixed text in the table, so this test runs the
  // programs itself and judges the image by reading it.
  support::Process sim;
  ASSERT_TRUE(sim.start(with({EPE_SIM_BIN}, kFacts)));
  const std::string first = sim.first_line();
  ASSERT_EQ(first.rfind("listening ", 0), 0u) << sim.err();
  support::Process ctl;
  ASSERT_TRUE(ctl.start({KDEVCTL_BIN, "--type", "equinox_epe", "--conn", "IP", "--location",
                         first.substr(10), "signature"}));
  EXPECT_EQ(ctl.wait_exit(), 0) << ctl.err();
  sim.stop();
  const std::string out = ctl.out();
  const std::string head = "== open\nresult=SUCCESS\n== signature\nresult=SUCCESS\nimage=";
  ASSERT_EQ(out.rfind(head, 0), 0u) << out;
  // The image's text is taken to be a single line: everything from the end of the heading to the
  // next newline. The remainder must then be exactly the close section, so nothing else may be
  // printed after the image.
  const size_t end = out.find('\n', head.size());
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(out.substr(end), "\n== close\nresult=SUCCESS\n");
  std::string why;
  // The reader puts its reason for refusing the image in why, which is shown if the check fails.
  EXPECT_TRUE(epe_test::reads_as_fax_tiff(out.substr(head.size(), end - head.size()), &why)) << why;
}

TEST(EpeCommands, ATerminalThatConnectsInIsOpenedByItsSerialNumber) {
  // The port is chosen first because both sides have to be told it: kdevctl listens there and the
  // simulator connects to it.
  const int port = support::free_port();
  support::Process ctl;
  // With this connection type the location is not an address but the serial number, the same
  // 1234567 that kFacts gives the simulator. If the two differ, the terminal that connects is not
  // the one asked for.
  ASSERT_TRUE(
      ctl.start({KDEVCTL_BIN, "--type", "equinox_epe", "--conn", "IPCLIENT", "--location",
                 "1234567", "--ipserver", std::to_string(port), "--timeout", "20000", "info"}));
  // The simulator may be started only once kdevctl reports on its error output that it is
  // listening. Otherwise it could try to connect to a port that nobody has opened yet.
  ASSERT_TRUE(ctl.wait_output([](const std::string&, const std::string& err) {
    return err.find("listens on port") != std::string::npos;
  })) << ctl.err();
  std::vector<std::string> sim_args = {EPE_SIM_BIN, "--connect",
                                       "127.0.0.1:" + std::to_string(port), "--mux-max", "4096"};
  sim_args.insert(sim_args.end(), kFacts.begin(), kFacts.end());
  support::Process sim;
  ASSERT_TRUE(sim.start(sim_args));
  EXPECT_EQ(ctl.wait_exit(), 0) << ctl.err();
  EXPECT_EQ(ctl.out(), "== open\nresult=SUCCESS\n" + kInfo + "== close\nresult=SUCCESS\n");
  sim.stop();
}

}  // namespace
