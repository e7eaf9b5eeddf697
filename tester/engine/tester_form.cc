/*
 * Supplies the form's starting values and the lookup by text that command line options use to pick
 * an item. The engine reads selections through index, so the lists and index have to stay
 * consistent.
 */
#include "engine/tester_form.h"

#include <QSysInfo>

// When nothing matches, index and editText are untouched. Ignoring letter case, "CardRequest"
// selects index 4 of the action list.
bool TesterCombo::select(const QString& text, Qt::CaseSensitivity cs) {
  for (int i = 0; i < texts.size(); ++i)
    if (texts[i].compare(text, cs) == 0) {
      index = i;
      return true;
    }
  return false;
}

TesterForm::TesterForm()
    : kelvaraUsername(QStringLiteral(HALVANI_TESTER_DEFAULT_USERNAME)),
      kelvaraPassword(QStringLiteral(HALVANI_TESTER_DEFAULT_PASSWORD)),
      halvaniLocation(QSysInfo::machineHostName() + QStringLiteral(":8123")) {
  halvaniAction.texts = {
      "txnquick",     "txnrequest",   "txnstart",     "txnfinish",    "cardrequest",
      "passthrough",  "passthroughmac", "deviceload", "deviceinfo",   "devicecondition",
      "deviceupload", "deviceprint",  "devicereboot", "devicepolemsg", "reqsignature",
      "reqconfirm",   "reqinput",     "readbarcode",  "opencashdrawer", "expirecached",
      "tab",          "standin",      "status",       "cancel",       "ping",
      "version",      "modifyconfig", "shutdown",     "seriallist",   "hidlist",
      "bluetoothlist", "blelist",     "mfilist",      "ipclientlist", "devicetypes"};
  halvaniAction.index = 0;
  deviceDeviceConnectivity.texts = {"HID", "Serial", "Bluetooth", "BLE", "BLESRV",
                                    "IP",  "TLS",    "IP Client", "None"};
  // Matched to the texts by position, so both lists must change together: index 5 is "IP" with
  // data "IP:".
  deviceDeviceConnectivity.data = {"HID:", "SER:", "BT:",       "BLE:", "BLESRV:",
                                   "IP:",  "TLS:", "IPCLIENT:", "None"};
  deviceDeviceConnectivity.index = 0;
}
