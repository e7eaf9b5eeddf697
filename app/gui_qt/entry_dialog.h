#pragma once
// HalvaniGUIDialog: the one window of `halvani`. It shows the running transaction's status line
// and prompts at the computer for a swiped (keyboard-wedge), keyed or phone entry. It lives on the
// main thread; the window contract (gui_qt.cc) posts work to its slots and reads its entry state
// from any thread through the three direct calls, under one mutex.
//
// Every prompt and every reset start a new prompt number. A page's OK, Return, swipe poll and
// timeout complete or cancel only the prompt that is open; after show_status, hide, a cancel or a
// reset they do nothing. The callbacks stay in the core (core/txn/gui.h): the dialog reports a
// completed entry with h_gui_entry_done() and a cancel with h_gui_entry_canceled(), after
// releasing its lock. No entry value is ever logged.

#include <QDialog>
#include <QString>
#include <cstdint>
#include <mutex>

#include "core/txn/gui.h"
#include "kbase/hash_dict.h"

class QLineEdit;
class QRegularExpressionValidator;
class QSignalMapper;
class QTimer;
namespace Ui {
class HalvaniGUIDialog;
}

class HalvaniGUIDialog : public QDialog {
  Q_OBJECT

 public:
  explicit HalvaniGUIDialog(h_gui_mode_t mode);
  ~HalvaniGUIDialog() override;

  // Any thread: ends the open prompt and empties the entry; the number of the next prompt.
  qulonglong begin_prompt();

 public slots:
  void show();
  void hide();
  void show_status();
  void show_swipe(qulonglong prompt);
  void show_keyed(qulonglong prompt, uint field_mask, const QString& account,
                  const QString& expdate, const QString& zip);
  void show_phone(qulonglong prompt);
  void set_status(const QString& text);
  void set_can_cancel(bool can_cancel);
  // Any thread (direct).
  h_gui_entrytype_t entry_type();
  K_hash_dict_t* entry_data();
  void reset_data();
  // Main thread.
  void display_error(const QString& text);
  void get_entry_data_swipe();
  void get_entry_data_keyed();
  void do_canceled();
  void do_timeout();
  void focus_dialog();
  void keyedNext();
  void keyedPrevious();
  void widgetFocusChanged(QWidget* old, QWidget* now);
  void keyedButton(const QString& digit);
  void keyedClear();
  void keyedBackspace();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  enum class EntryPage { Card, Phone };

  void reset_state();
  void connectSignalsSlots();
  void set_buttons(h_gui_entrytype_t type, bool can_cancel);
  void get_entry_data_keyed_card();
  void get_entry_data_keyed_phone();
  void do_cancel(h_gui_cancel_reason_t reason);
  // Opens the page's prompt when no newer prompt or reset came since `prompt` began.
  bool open_prompt(qulonglong prompt);
  // Stores `entry` (taken) as the completed entry of the open prompt and reports it; false and
  // nothing stored when no prompt is open.
  bool complete(h_gui_entrytype_t type, K_hash_dict_t* entry);
  void stop_prompt_timers();
  void focus_entry_field();
  void move_focus(int step);
  void forceWindowFocus() {}

  Ui::HalvaniGUIDialog* ui_;
  QTimer* swipePoll_;
  QTimer* focusTimer_;
  QTimer* entryTimeout_;
  QSignalMapper* keyMapper_;
  QRegularExpressionValidator* digits_;
  QLineEdit* current_ = nullptr;
  EntryPage page_kind_ = EntryPage::Card;
  const h_gui_mode_t mode_;

  // The entry state, shared with the direct calls.
  std::mutex mutex_;
  h_gui_entrytype_t type_ = H_GUI_ENTRY_NONE;
  K_hash_dict_t* entry_;
  qulonglong prompt_ = 0;  // the number of the latest prompt or reset
  bool open_ = false;      // a prompt is up and can complete or be cancelled
  bool handed_ = false;    // entry_data has handed out the completed entry
  bool can_cancel_ = true;
};
