#include "gui_qt/gui_qt.h"

#include <QApplication>
#include <QDir>
#include <QStyleFactory>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "core/txn/gui.h"
#include "gui_qt/entry_dialog.h"

namespace {

// The application (when this window created it) and the dialog; set and cleared on the main
// thread while no other thread calls in.
QApplication* app = nullptr;
std::atomic<HalvaniGUIDialog*> dialog{nullptr};
std::atomic<bool> stopped{false};

constexpr unsigned kFeatures = H_GUI_FEATURE_SWIPE | H_GUI_FEATURE_KEYED | 0x8;

QString text(const char* s) { return QString::fromUtf8(s ? s : ""); }

bool has_display() {
  for (const char* var : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = getenv(var);
    if (v && *v) return true;
  }
  return false;
}

unsigned features() { return kFeatures; }

bool init(int* argc, char** argv, h_gui_mode_t mode, char* errbuf, size_t errlen) {
  if (!QCoreApplication::instance()) {
    if (!has_display()) {
      if (errbuf && errlen) snprintf(errbuf, errlen, "No display: set DISPLAY or QT_QPA_PLATFORM");
      return false;
    }
    app = new QApplication(*argc, argv);
  }
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  const QString plugins =
      QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../PlugIns"));
  if (QDir(plugins).exists()) QCoreApplication::setLibraryPaths({QDir(plugins).absolutePath()});
  stopped = false;
  dialog = new HalvaniGUIDialog(mode);
  return true;
}

void run() {
  if (stopped || !QCoreApplication::instance()) return;
  QCoreApplication::exec();
}

void stop() {
  stopped = true;
  if (QCoreApplication* a = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(
        a, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  }
}

void destroy() {
  delete dialog.exchange(nullptr);
  delete app;
  app = nullptr;
}

// Posts the dialog's slot `name` with `args`; nothing without a dialog.
template <typename... Args>
void post(const char* name, Args... args) {
  if (HalvaniGUIDialog* d = dialog)
    QMetaObject::invokeMethod(d, name, Qt::QueuedConnection, args...);
}

void display_error(const char* message) {
  if (HalvaniGUIDialog* d = dialog) d->display_error(text(message));
}

void show() {
  if (HalvaniGUIDialog* d = dialog) {
    d->begin_prompt();
    post("show");
  }
}
void hide() { post("hide"); }
void set_status(const char* s) { post("set_status", Q_ARG(QString, text(s))); }
void set_can_cancel(bool on) { post("set_can_cancel", Q_ARG(bool, on)); }
void show_status() { post("show_status"); }

void show_swipe() {
  if (HalvaniGUIDialog* d = dialog) post("show_swipe", Q_ARG(qulonglong, d->begin_prompt()));
}

void show_keyed(uint32_t mask, const char* account, const char* expdate, const char* zip) {
  if (HalvaniGUIDialog* d = dialog) {
    post("show_keyed", Q_ARG(qulonglong, d->begin_prompt()), Q_ARG(uint, mask),
         Q_ARG(QString, text(account)), Q_ARG(QString, text(expdate)), Q_ARG(QString, text(zip)));
  }
}

void show_phone() {
  if (HalvaniGUIDialog* d = dialog) post("show_phone", Q_ARG(qulonglong, d->begin_prompt()));
}

h_gui_entrytype_t entry_type() {
  HalvaniGUIDialog* d = dialog;
  return d ? d->entry_type() : H_GUI_ENTRY_NONE;
}

K_hash_dict_t* entry_data() {
  HalvaniGUIDialog* d = dialog;
  return d ? d->entry_data() : nullptr;
}

void reset() {
  if (HalvaniGUIDialog* d = dialog) d->reset_data();
}

}  // namespace

void h_gui_qt_install() {
  h_gui_window_t w{};
  w.features = features;
  w.init = init;
  w.run = run;
  w.stop = stop;
  w.destroy = destroy;
  w.display_error = display_error;
  w.show = show;
  w.hide = hide;
  w.set_status = set_status;
  w.set_can_cancel = set_can_cancel;
  w.show_status = show_status;
  w.show_swipe = show_swipe;
  w.show_keyed = show_keyed;
  w.show_phone = show_phone;
  w.entry_type = entry_type;
  w.entry_data = entry_data;
  w.reset = reset;
  h_gui_set_window(&w);
}
