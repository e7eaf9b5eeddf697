// The device path and device type lists, asked of Halvani with short requests.

#include <QMap>
#include <QRandomGenerator>

#include "engine/tester_engine.h"

namespace {

// An empty column name gives empty text without a call to the library. Callers use this for a
// column a list does not have: populateSerial() passes no `extra`, so nothing is joined to its
// port.
QString cell(K_CONN conn, unsigned id, const QString& name, size_t row) {
  if (name.isEmpty()) return QString();
  return QString::fromUtf8(K_GetCell(conn, id, name.toUtf8().constData(), row));
}

// Ties the data text of a connectivity entry to the member that fills the path and type boxes for
// it. populateInfo() walks the table and calls the first match through the member pointer.
struct ListKind {
  const char* prefix;
  void (TesterEngine::*fill)();
};

}  // namespace

// Refreshes for the connectivity now selected and keeps the path as typed. With no selection (a
// negative index) only the version text is cleared and no request goes out.
void TesterEngine::populateInfo() {
  versionLabel.clear();
  view_->setVersionText(QString());
  if (form_.deviceDeviceConnectivity.index >= 0)
    populateInfo(form_.deviceDeviceConnectivity.index, true);
}

void TesterEngine::populateInfo(int index, bool keep_path) {
  // The short requests process events while they wait: a refresh asked meanwhile runs once
  // after this one, never inside it.
  if (populating_) {
    // There is one slot, so a later request overwrites an earlier one: three refreshes asked
    // during one run cause a single further run, with the last index and keep_path.
    pendingPopulate_ = PendingPopulate{index, keep_path};
    return;
  }
  populating_ = true;
  getHalvaniVersion();
  static constexpr ListKind kKinds[] = {
      {"HID:", &TesterEngine::populateHID},       {"SER:", &TesterEngine::populateSerial},
      {"BT:", &TesterEngine::populateBluetooth},  {"BLE:", &TesterEngine::populateBLE},
      {"BLESRV:", &TesterEngine::populateBLESRV}, {"IP:", &TesterEngine::populateIP},
      {"TLS:", &TesterEngine::populateTLS},       {"IPCLIENT:", &TesterEngine::populateIPClient},
      {"None", &TesterEngine::populateNone}};
  // An index outside the list gives empty data here, which matches no kind, so no fill method
  // runs.
  const QString data = form_.deviceDeviceConnectivity.data.value(index);
  // Both texts are taken before the fill, because the fill methods replace the boxes with fresh
  // ones and the typed text would be gone.
  const QString savedPath = form_.deviceDevicePath.editText;
  const QString savedType = form_.deviceDeviceType.editText;
  for (const ListKind& k : kKinds) {
    // The whole text is compared, not its start, so "BLESRV:" is not taken for "BLE:" and the
    // order of the table does not matter.
    if (data.compare(QLatin1String(k.prefix), Qt::CaseInsensitive) == 0) {
      (this->*k.fill)();
      break;
    }
  }
  TesterCombo& path = form_.deviceDevicePath;
  // With keep_path the old text goes back even if the new list lacks it. Otherwise the first entry
  // is the fallback, the saved path is looked up without regard to case, and the edit text follows
  // whatever entry is then current.
  if (keep_path) {
    path.editText = savedPath;
  } else {
    path.index = path.texts.isEmpty() ? -1 : 0;
    path.select(savedPath, Qt::CaseInsensitive);
    path.editText = path.currentText();
  }
  // This turns a kept path that is missing from the new list into an entry of its own, so that the
  // index and the edit text agree.
  commitDevicePathData();
  TesterCombo& type = form_.deviceDeviceType;
  type.index = type.texts.isEmpty() ? -1 : 0;
  type.select(savedType, Qt::CaseInsensitive);
  type.editText = type.currentText();
  // The flag must drop before the pending run below, or that call would only queue itself again.
  populating_ = false;
  if (pendingPopulate_) {
    // The request is copied and the slot emptied first, since the nested run can be asked for a
    // refresh too and fill the slot anew.
    const PendingPopulate next = *pendingPopulate_;
    pendingPopulate_.reset();
    populateInfo(next.index, next.keep_path);
  }
}

QMap<QString, QString> TesterEngine::populateGetHIDData(bool& error) {
  return populateGetData(QStringLiteral("hidlist"), QString(), QString(), QString(), error);
}

// Runs one request on a connection of its own and returns the rows as a map from column `key` to
// column `value`, with a non-empty `extra` joined by a comma. The map sorts by key, and of rows
// with the same key the last one stays. When `error` is set the map is empty.
QMap<QString, QString> TesterEngine::populateGetData(const QString& action, const QString& key,
                                                     const QString& value,
                                                     const QString& extra, bool& error) {
  error = false;
  QMap<QString, QString> map;
  K_CONN conn = nullptr;
  unsigned id = 0;
  QString message;
  if (!setupSingleTrans(conn, id, message, true, true)) {
    error = true;
    return map;
  }
  const bool hid = action == QLatin1String("hidlist");
  const bool blesrv = action.compare(QLatin1String("blesrvlist"), Qt::CaseInsensitive) == 0;
  // "blesrvlist" is a name used only on this side: it goes out as "blelist", but without the two
  // scan pairs that a plain "blelist" gets below.
  const QString sent = blesrv ? QStringLiteral("blelist") : action;
  K_TransKeyVal(conn, id, "h_action", sent.toUtf8().constData());
  if (sent.compare(QLatin1String("blelist"), Qt::CaseInsensitive) == 0 && !blesrv) {
    K_TransKeyVal(conn, id, "timeout", "8");
    K_TransKeyVal(conn, id, "h_blelist", "scan");
  }
  // The action passed here is the one sent, not the one asked for, so it agrees with the h_action
  // pair above.
  addSharedSecret_conn(conn, id, sent, QString::number(QRandomGenerator::global()->generate()));
  if (runSingleTrans(conn, id, message, true)) {
    const size_t rows = K_NumRows(conn, id);
    for (size_t row = 0; row < rows; ++row) {
      if (hid) {
        // Maker "M", product "P" and serial "77" give "M - P (77)" with the value "77". Without a
        // serial the entry is "M - P" with the value "None", and two such devices of one name
        // share a single entry.
        QString text = QStringLiteral("%1 - %2").arg(
            cell(conn, id, QStringLiteral("manufacturer"), row),
            cell(conn, id, QStringLiteral("product"), row));
        const QString serial = cell(conn, id, QStringLiteral("serialnum"), row);
        if (!serial.isEmpty()) text = QStringLiteral("%1 (%2)").arg(text, serial);
        map.insert(text, serial.isEmpty() ? QStringLiteral("None") : serial);
        continue;
      }
      QString v = cell(conn, id, value, row);
      const QString x = cell(conn, id, extra, row);
      if (!x.isEmpty()) v += QLatin1Char(',') + x;
      map.insert(cell(conn, id, key, row), v);
    }
  }
  // The transaction goes before the connection it belongs to, and both are released whether or not
  // the run succeeded.
  if (id != 0) K_DeleteTrans(conn, id);
  if (conn) K_DestroyConn(conn);
  // The message decides on failure, not the result of the run. Rows already read are dropped, so a
  // caller never gets part of a list.
  if (!message.isEmpty()) {
    view_->setResultText(TesterView::kResultPage, message);
    setResultPage(false);
    clearGlobals();
    map.clear();
    error = true;
  }
  return map;
}

// Fills the path box from one request, then the type box from a second. The input page returns
// only when both worked; after a failure the page that was put up for it stays.
void TesterEngine::populateList(const QString& action, const QString& key, const QString& value,
                                const QString& extra, const QString& kind) {
  setProgressPage(StringMap());
  TesterCombo& path = form_.deviceDevicePath;
  path = TesterCombo{};
  bool error = false;
  const QMap<QString, QString> map = action == QLatin1String("hidlist")
                                         ? populateGetHIDData(error)
                                         : populateGetData(action, key, value, extra, error);
  // The path box has already been emptied, while the type box still holds its former entries.
  if (error) return;
  for (auto it = map.cbegin(); it != map.cend(); ++it) {
    path.texts.append(it.key());
    path.data.append(it.value());
  }
  // "None" comes after the sorted devices, so index 0 is the first device found, or "None" when
  // there are none.
  path.texts.append(QStringLiteral("None"));
  path.data.append(QStringLiteral("None"));
  path.index = 0;
  populateDeviceTypes(kind, error);
  if (!error) setInputPage();
}

// For kinds without a list of devices: the path box offers just "None", to be typed over, and only
// the types are requested.
void TesterEngine::populateTyped(const QString& kind) {
  setProgressPage(StringMap());
  TesterCombo& path = form_.deviceDevicePath;
  path = TesterCombo{};
  bool error = false;
  populateDeviceTypes(kind, error);
  path.texts.append(QStringLiteral("None"));
  path.data.append(QStringLiteral("None"));
  path.index = 0;
  if (!error) setInputPage();
}

void TesterEngine::populateHID() {
  populateList(QStringLiteral("hidlist"), {}, {}, {}, QStringLiteral("HID"));
}
void TesterEngine::populateSerial() {
  populateList(QStringLiteral("seriallist"), QStringLiteral("desc"), QStringLiteral("port"), {},
               QStringLiteral("SERIAL"));
}
void TesterEngine::populateBluetooth() {
  populateList(QStringLiteral("bluetoothlist"), QStringLiteral("name"), QStringLiteral("mac"),
               QStringLiteral("uuid"), QStringLiteral("BLUETOOTH"));
}
void TesterEngine::populateBLE() {
  populateList(QStringLiteral("blelist"), QStringLiteral("name"), QStringLiteral("identifier"),
               {}, QStringLiteral("BLE"));
}
void TesterEngine::populateBLESRV() {
  populateList(QStringLiteral("blesrvlist"), QStringLiteral("devicetype"),
               QStringLiteral("service"), {}, QStringLiteral("BLESRV"));
}
void TesterEngine::populateIP() { populateTyped(QStringLiteral("IP")); }
void TesterEngine::populateTLS() { populateTyped(QStringLiteral("TLS")); }
void TesterEngine::populateIPClient() { populateTyped(QStringLiteral("IPCLIENT")); }

// Sends no request and leaves both boxes with "None" as their single entry.
void TesterEngine::populateNone() {
  for (TesterCombo* box : {&form_.deviceDevicePath, &form_.deviceDeviceType}) {
    *box = TesterCombo{};
    box->texts.append(QStringLiteral("None"));
    box->data.append(QStringLiteral("None"));
    box->index = 0;
  }
}

// Keeps the models whose connectivity column names `kind`. On failure the type box stays empty,
// without even "None", and the caller sees `error`.
void TesterEngine::populateDeviceTypes(const QString& kind, bool& error) {
  TesterCombo& type = form_.deviceDeviceType;
  type = TesterCombo{};
  const QMap<QString, QString> map =
      populateGetData(QStringLiteral("devicetypes"), QStringLiteral("model"),
                      QStringLiteral("devicetype"), QStringLiteral("connectivity"), error);
  if (error) return;
  for (auto it = map.cbegin(); it != map.cend(); ++it) {
    // The value is the device type with the connectivity joined last. "reader_a,HID|IP" splits
    // into "reader_a" and the list HID, IP, so kind "HID" keeps the row with the data "reader_a".
    // Splitting gives at least one part even for empty text, so takeLast() has something to take.
    QStringList parts = it.value().split(QLatin1Char(','));
    const QStringList connectivity = parts.takeLast().split(QLatin1Char('|'));
    if (!connectivity.contains(kind, Qt::CaseInsensitive)) continue;
    type.texts.append(it.key());
    type.data.append(parts.join(QLatin1Char(',')));
  }
  type.texts.append(QStringLiteral("None"));
  type.data.append(QStringLiteral("None"));
  type.index = 0;
}

namespace {

// Makes the edit text the current entry. The match is exact, case included; a text not found is
// appended with empty data. With "A" and "None" listed, typing "X" gives index 2.
void commit(TesterCombo& box) {
  const QString text = box.editText;
  if (text.isEmpty()) return;  // nothing typed is no entry
  const qsizetype at = box.texts.indexOf(text);
  if (at >= 0) {
    box.index = static_cast<int>(at);
    return;
  }
  // The data list is first brought to the length of the texts, so that the new empty datum lands
  // at the same index as the new text.
  box.data.resize(box.texts.size());
  box.texts.append(text);
  box.data.append(QString());
  box.index = static_cast<int>(box.texts.size() - 1);
}

}  // namespace

void TesterEngine::commitDevicePathData() { commit(form_.deviceDevicePath); }
void TesterEngine::commitDeviceTypeData() { commit(form_.deviceDeviceType); }
