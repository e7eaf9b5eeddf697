/*
 * Connects the core's window calls, which may come from a worker thread, to the dialog on the main
 * thread. Calls that change widgets are posted to the dialog's slots and run in the order posted.
 * Calls that read or empty the entry go straight to the dialog, which locks its own state. A new
 * prompt does both: it takes its number at once and posts its page with that number. init() must
 * come before these calls have an effect, and destroy() ends them.
 */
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

// The desktop window: every call of the contract, on the dialog.
class QtWindow final : public h::gui::Window {
 public:
  unsigned features() override;
  bool init(int* argc, char** argv, h_gui_mode_t mode, char* errbuf, size_t errlen) override;
  void run() override;
  void stop() override;
  void destroy() override;
  void display_error(const char* message) override;
  void show() override;
  void hide() override;
  void set_status(const char* s) override;
  void set_can_cancel(bool on) override;
  void show_status() override;
  void show_swipe() override;
  void show_keyed(uint32_t mask, const char* account, const char* expdate,
                  const char* zip) override;
  void show_phone() override;
  h_gui_entrytype_t entry_type() override;
  K_hash_dict_t* entry_data() override;
  void reset() override;
};

QString text(const char* s) { return QString::fromUtf8(s ? s : ""); }

bool has_display() {
  for (const char* var : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = getenv(var);
    // A variable that is set but empty counts as unset.
    if (v && *v) return true;
  }
  return false;
}

unsigned QtWindow::features() { return kFeatures; }

bool QtWindow::init(int* argc, char** argv, h_gui_mode_t mode, char* errbuf, size_t errlen) {
  if (!QCoreApplication::instance()) {
    // Checked beforehand because QApplication ends the process, instead of returning an error,
    // when it finds no usable platform.
    if (!has_display()) {
      if (errbuf && errlen) snprintf(errbuf, errlen, "No display: set DISPLAY or QT_QPA_PLATFORM");
      return false;
    }
    // `app` is set only for an application created here, so destroy() leaves one that existed
    // before alone. Qt keeps a reference to argc, so it must outlive the application.
    app = new QApplication(*argc, argv);
  }
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  const QString plugins =
      QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../PlugIns"));
  // Replaces the whole search list, and only if the directory exists: a program in /x/bin looks in
  // /x/PlugIns.
  if (QDir(plugins).exists()) QCoreApplication::setLibraryPaths({QDir(plugins).absolutePath()});
  // Clears a stop from an earlier session, which would make run() return at once.
  stopped = false;
  dialog = new HalvaniGUIDialog(mode);
  return true;
}

void QtWindow::run() {
  if (stopped || !QCoreApplication::instance()) return;
  QCoreApplication::exec();
}

void QtWindow::stop() {
  // The flag serves a stop that comes before run() checks it, the posted exit one that comes
  // later. A stop between that check and exec() is covered too, as the posted call waits for the
  // loop.
  stopped = true;
  if (QCoreApplication* a = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(
        a, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  }
}

void QtWindow::destroy() {
  // The dialog goes before the application, since widgets need it to exist. Calls after the
  // exchange find null and do nothing.
  delete dialog.exchange(nullptr);
  delete app;
  app = nullptr;
}

// Posts the dialog's slot `name` with `args`; nothing without a dialog.
template <typename... Args>
void post(const char* name, Args... args) {
  // The slot is looked up by name at run time, so a wrong name or argument type fails there and
  // not when compiling. Queued arguments are copied, so callers convert C strings to QString
  // first.
  if (HalvaniGUIDialog* d = dialog)
    QMetaObject::invokeMethod(d, name, Qt::QueuedConnection, args...);
}

void QtWindow::display_error(const char* message) {
  // A direct call, not a posted one: it returns when the box is closed, and it must be made on the
  // main thread.
  if (HalvaniGUIDialog* d = dialog) d->display_error(text(message));
}

void QtWindow::show() {
  if (HalvaniGUIDialog* d = dialog) {
    // The entry is emptied now, not in the slot: a slot that did it later would end a prompt begun
    // right after this call.
    d->begin_prompt();
    post("show");
  }
}
void QtWindow::hide() { post("hide"); }
void QtWindow::set_status(const char* s) { post("set_status", Q_ARG(QString, text(s))); }
void QtWindow::set_can_cancel(bool on) { post("set_can_cancel", Q_ARG(bool, on)); }
void QtWindow::show_status() { post("show_status"); }

void QtWindow::show_swipe() {
  if (HalvaniGUIDialog* d = dialog) post("show_swipe", Q_ARG(qulonglong, d->begin_prompt()));
}

void QtWindow::show_keyed(uint32_t mask, const char* account, const char* expdate, const char* zip) {
  if (HalvaniGUIDialog* d = dialog) {
    post("show_keyed", Q_ARG(qulonglong, d->begin_prompt()), Q_ARG(uint, mask),
         Q_ARG(QString, text(account)), Q_ARG(QString, text(expdate)), Q_ARG(QString, text(zip)));
  }
}

void QtWindow::show_phone() {
  if (HalvaniGUIDialog* d = dialog) post("show_phone", Q_ARG(qulonglong, d->begin_prompt()));
}

h_gui_entrytype_t QtWindow::entry_type() {
  HalvaniGUIDialog* d = dialog;
  return d ? d->entry_type() : H_GUI_ENTRY_NONE;
}

K_hash_dict_t* QtWindow::entry_data() {
  HalvaniGUIDialog* d = dialog;
  return d ? d->entry_data() : nullptr;
}

void QtWindow::reset() {
  if (HalvaniGUIDialog* d = dialog) d->reset_data();
}

}  // namespace

void h_gui_qt_install() {
  // Static, so the installed pointer stays valid after this function returns.
  static QtWindow window;
  h_gui_set_window(&window);
}
