// gui_shots DIR: grabs each page of the desktop window, as the flows put it up, to
// DIR/halvani-<state>.png, and when built with the tester its window, dialogs and pickers to
// DIR/tester-<state>.png (the offscreen platform unless QT_QPA_PLATFORM says otherwise). The
// card fields hold test data only.

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPixmap>
#include <QTextEdit>
#include <cstdio>
#include <functional>

#include "core/txn/gui.h"
#include "gui_qt/gui_qt.h"
#ifdef GUI_SHOTS_TESTER
#include "tester_shots.h"
#endif

namespace {

// Puts the desktop window into one state after another and saves a picture of each. For every
// state, shot() resets the window, lets a setup function call the h_gui_ interface, handles the
// posted events and grabs the result. shots() does this for one window mode between h_gui_init and
// h_gui_destroy, and main runs it for the normal and then the touchscreen mode. This empty
// function serves where the interface wants a callback.
void none(void*) {}

// Finds the window by its object name among the top-level widgets; null when it does not exist
// yet.
QWidget* window() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == QLatin1String("HalvaniGUIDialog")) return w;
  }
  return nullptr;
}

// The window after `setup` ran and the posted calls were handled.
bool shot(const QString& dir, const char* name, const std::function<void(QWidget*)>& setup) {
  h_gui_reset();
  h_gui_show();
  h_gui_set_status("");
  h_gui_show_status();
  // The calls above are only posted, so the window can be looked up no sooner than this.
  QCoreApplication::processEvents();
  QWidget* w = window();
  if (!w) return false;
  setup(w);
  // Handling one event may post others, such as layout and repaint, so a single pass could grab a
  // half-finished page.
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  const QString path =
      QDir(dir).filePath(QStringLiteral("halvani-%1.png").arg(QLatin1String(name)));
  if (!w->grab().save(path)) {
    fprintf(stderr, "gui_shots: cannot write %s\n", qPrintable(path));
    return false;
  }
  printf("%s\n", qPrintable(path));
  return true;
}

// A field that is not found is skipped silently, and the picture then shows it empty.
void type(QWidget* w, const char* field, const char* text) {
  if (auto* e = w->findChild<QLineEdit*>(QLatin1String(field))) e->setText(QLatin1String(text));
}

bool shots(const QString& dir, h_gui_mode_t mode, const char* prefix) {
  int argc = 1;
  char name[] = "halvani";
  char* argv[] = {name, nullptr};
  char err[128] = "";
  if (!h_gui_init(&argc, argv, mode, err, sizeof err)) {
    fprintf(stderr, "gui_shots: %s\n", err);
    return false;
  }
  const QString p = QLatin1String(prefix);
  // The returned byte array is a temporary that lives until the end of the full expression, long
  // enough for the shot() call it is passed to. With the prefix "touch-", the state "swipe" ends
  // up as halvani-touch-swipe.png.
  auto n = [&](const char* state) { return (p + QLatin1String(state)).toLatin1(); };
  bool ok = true;
  // Joined with &= and not &&, so one failed picture does not keep the others from being taken.
  ok &= shot(dir, n("status"),
             [](QWidget*) { h_gui_set_status("Waiting for the payment server..."); });
  ok &= shot(dir, n("status-busy"), [](QWidget*) {
    h_gui_set_status("Authorizing...");
    h_gui_set_can_cancel(false);
  });
  ok &= shot(dir, n("swipe"), [](QWidget*) { h_gui_show_swipe(none, nullptr); });
  ok &= shot(dir, n("keyed"), [](QWidget* w) {
    h_gui_show_keyed(H_GUI_KEYED_EXPDATE | H_GUI_KEYED_CV, none, nullptr, nullptr, nullptr,
                     nullptr);
    // The keyed page has to be up before its fields are filled.
    QCoreApplication::processEvents();
    type(w, "cardNumEdit", "4111111111111111");
    type(w, "expDateEdit", "1230");
  });
  ok &= shot(dir, n("keyed-all"), [](QWidget*) {
    h_gui_show_keyed(0xF, none, nullptr, "5454545454545454", "0927", "02134");
  });
  ok &= shot(dir, n("phone"), [](QWidget*) { h_gui_show_phone(none, nullptr); });
  ok &= shot(dir, n("canceled"), [](QWidget* w) {
    h_gui_show_swipe(none, nullptr);
    QCoreApplication::processEvents();
    // Called by name and directly, so the slot has run before the events are handled and the
    // window is grabbed.
    QMetaObject::invokeMethod(w, "do_canceled", Qt::DirectConnection);
  });
  h_gui_hide();
  QCoreApplication::processEvents();
  h_gui_destroy();
  return ok;
}

}  // namespace

#ifdef GUI_SHOTS_TESTER
bool tester_window_shots(const QString& dir);  // tester_window_shots.cc
#endif

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: gui_shots DIR\n");
    return 2;
  }
  // Must come before the QApplication, which picks its platform when it is constructed.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  const QString dir = QString::fromLocal8Bit(argv[1]);
  if (!QDir().mkpath(dir)) {
    fprintf(stderr, "gui_shots: cannot make %s\n", argv[1]);
    return 1;
  }
  // A count of 1 keeps DIR from Qt. QApplication holds a reference to this variable, so it has to
  // outlive app.
  int app_argc = 1;
  QApplication app(app_argc, argv);
  h_gui_qt_install();
  bool ok = shots(dir, H_GUI_MODE_NORMAL, "") && shots(dir, H_GUI_MODE_TOUCHSCREEN, "touch-");
  h_gui_set_window(nullptr);
#ifdef GUI_SHOTS_TESTER
  // The call stands on the left of && so that it runs even after an earlier failure.
  ok = tester_shots(dir) && ok;
  ok = tester_window_shots(dir) && ok;
#endif
  return ok ? 0 : 1;
}
