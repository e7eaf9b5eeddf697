/*
 * Runs the card and phone prompts of one Qt window and hands each finished entry to the core. A
 * prompt gets its number on the caller's thread, its page slot opens it later on the main thread,
 * and OK, Return, the swipe poll, Cancel or the timeout then closes it. Both endings, complete()
 * and do_cancel(), test and clear the shared state under the mutex, so a prompt reports one result
 * at most. The mutex covers the entry state alone; widgets and timers belong to the main thread.
 * Both endings release it before they call the core, so a callback can ask for the entry.
 */
#include "gui_qt/entry_dialog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QSignalMapper>
#include <QTimer>
#include <QToolButton>
#include <array>

#include "gui_qt/wedge.h"
#include "ui_entry_dialog.h"

namespace {

constexpr int kSwipePollMs = 600;
// A tick this frequent costs little, because focus_dialog() returns at once while the window is
// active or not visible.
constexpr int kFocusMs = 20;
// Fifteen minutes. The timer is not single-shot; do_cancel() stops it when it acts on a timeout.
constexpr int kEntryTimeoutMs = 900000;
constexpr int kTouchFontPt = 32;
constexpr int kTouchKeyFontPt = 42;

// Title hint, stays-on-top and customised decorations; a normal window adds the window type.
constexpr Qt::WindowFlags kFullScreenFlags = Qt::WindowFlags(0x2041000);
constexpr Qt::WindowFlags kWindowFlags = Qt::WindowFlags(0x2041001);

K_hash_dict_t* new_entry() { return K_hash_dict_create(8, 0); }

// Characters outside Latin-1 become '?' in toLatin1(). `bytes` has to live until the insert
// returns, as the call gets a pointer into it.
void put(K_hash_dict_t* entry, const char* key, const QString& value) {
  const QByteArray bytes = value.toLatin1();
  K_hash_dict_insert_len(entry, key, strlen(key), bytes.constData(),
                         static_cast<size_t>(bytes.size()));
}

}  // namespace

// entry_ must hold a dictionary before the body runs, since reset_data() below swaps it out and
// destroys it. That reset also takes prompt number 1, so a number handed out after construction is
// at least 2.
HalvaniGUIDialog::HalvaniGUIDialog(h_gui_mode_t mode)
    : QDialog(nullptr),
      ui_(new Ui::HalvaniGUIDialog),
      swipePoll_(new QTimer(this)),
      focusTimer_(new QTimer(this)),
      entryTimeout_(new QTimer(this)),
      keyMapper_(new QSignalMapper(this)),
      digits_(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("\\d+")), this)),
      mode_(mode),
      entry_(new_entry()) {
  // The names let findChild() reach the timers from outside the class, as the tests do.
  swipePoll_->setObjectName(QStringLiteral("swipePoll"));
  focusTimer_->setObjectName(QStringLiteral("focusTimer"));
  entryTimeout_->setObjectName(QStringLiteral("entryTimeout"));
  swipePoll_->setInterval(kSwipePollMs);
  focusTimer_->setInterval(kFocusMs);
  entryTimeout_->setInterval(kEntryTimeoutMs);
  ui_->setupUi(this);
  // Status text is shown letter for letter; the label's automatic format would render text that
  // looks like HTML.
  ui_->statusLabel->setTextFormat(Qt::PlainText);

  const bool fullscreen = mode & H_GUI_MODE_FULLSCREEN;
  setWindowFlags(fullscreen ? kFullScreenFlags : kWindowFlags);
  if (fullscreen) setWindowState(Qt::WindowFullScreen);
  if (mode & H_GUI_MODE_TOUCHSCREEN) {
    // The dialog's font passes down to children that have none of their own. The digit keys get
    // theirs explicitly, so they stay at 42 points while the rest shows 32.
    QFont f = font();
    f.setPointSize(kTouchFontPt);
    setFont(f);
    f.setPointSize(kTouchKeyFontPt);
    for (QToolButton* key :
         {ui_->key0Btn, ui_->key1Btn, ui_->key2Btn, ui_->key3Btn, ui_->key4Btn, ui_->key5Btn,
          ui_->key6Btn, ui_->key7Btn, ui_->key8Btn, ui_->key9Btn}) {
      key->setFont(f);
    }
    // Only a windowed dialog gets a fixed size; a fixed size would keep a full-screen one from
    // filling the screen.
    if (!fullscreen) setFixedSize(800, 600);
  } else {
    ui_->keyPadGroup->hide();
    if (!fullscreen) setFixedSize(400, 300);
  }

  // The wedge types into this field, so it must exist and be able to hold the focus, but at zero
  // size the card data does not show on the screen. Hiding it instead would cost it the focus.
  ui_->cardEntryEdit->setFixedSize(0, 0);
  ui_->cardEntryEdit->setMinimumSize(0, 0);
  ui_->cardEntryEdit->setMaximumSize(0, 0);
  // The PIN, ZIP and phone fields get no validator here; the phone's other characters are stripped
  // when it is completed.
  for (QLineEdit* e : {ui_->cardNumEdit, ui_->expDateEdit, ui_->cvvEdit}) e->setValidator(digits_);

  reset_state();
  reset_data();
  connectSignalsSlots();
}

HalvaniGUIDialog::~HalvaniGUIDialog() {
  // The fields go with the dialog's base; their focus changes must not reach this part of it.
  disconnect(qApp, nullptr, this, nullptr);
  // Only what has no Qt parent is freed by hand; the timers, the mapper and the validator are
  // children of the dialog and go with it.
  delete ui_;
  K_hash_dict_destroy(entry_);
}

void HalvaniGUIDialog::connectSignalsSlots() {
  connect(qApp, &QApplication::focusChanged, this, &HalvaniGUIDialog::widgetFocusChanged);
  for (QLineEdit* e : {ui_->cardNumEdit, ui_->expDateEdit, ui_->giftPinEdit, ui_->cvvEdit,
                       ui_->zipCodeEdit, ui_->phoneEdit}) {
    // For a field with a validator Qt emits returnPressed only when the text is acceptable, so
    // Return in an empty card number does nothing, while OK reports it as missing.
    connect(e, &QLineEdit::returnPressed, this, &HalvaniGUIDialog::get_entry_data_keyed);
  }
  connect(ui_->keyNextBtn, &QPushButton::clicked, this, &HalvaniGUIDialog::keyedNext);
  connect(ui_->keyPreviousBtn, &QPushButton::clicked, this, &HalvaniGUIDialog::keyedPrevious);
  connect(ui_->buttonBox, &QDialogButtonBox::accepted, this,
          &HalvaniGUIDialog::get_entry_data_keyed);
  connect(ui_->buttonBox, &QDialogButtonBox::rejected, this, &HalvaniGUIDialog::do_canceled);
  connect(swipePoll_, &QTimer::timeout, this, &HalvaniGUIDialog::get_entry_data_swipe);
  connect(focusTimer_, &QTimer::timeout, this, &HalvaniGUIDialog::focus_dialog);
  connect(entryTimeout_, &QTimer::timeout, this, &HalvaniGUIDialog::do_timeout);
  const std::array<QToolButton*, 10> keys = {ui_->key0Btn, ui_->key1Btn, ui_->key2Btn, ui_->key3Btn,
                                             ui_->key4Btn, ui_->key5Btn, ui_->key6Btn, ui_->key7Btn,
                                             ui_->key8Btn, ui_->key9Btn};
  // The mapper turns ten clicked signals into one call that carries the digit as text: key7Btn is
  // keys[7] and arrives as keyedButton("7"). The array must therefore stay in the order 0 to 9.
  for (size_t i = 0; i < keys.size(); ++i) {
    connect(keys[i], &QToolButton::clicked, keyMapper_, qOverload<>(&QSignalMapper::map));
    keyMapper_->setMapping(keys[i], QString::number(i));
  }
  connect(keyMapper_, &QSignalMapper::mappedString, this, &HalvaniGUIDialog::keyedButton);
  connect(ui_->keyClearBtn, &QToolButton::clicked, this, &HalvaniGUIDialog::keyedClear);
  connect(ui_->keyBackspaceBtn, &QToolButton::clicked, this, &HalvaniGUIDialog::keyedBackspace);
}

// ---- the entry state ----

qulonglong HalvaniGUIDialog::begin_prompt() {
  // The dictionaries are created and destroyed outside the lock to keep it short. The new number
  // makes a page slot still waiting in the queue stale: if show_swipe(4) is queued and a reset
  // takes number 5, open_prompt(4) returns false and that page is not shown.
  K_hash_dict_t* fresh = new_entry();
  K_hash_dict_t* old = nullptr;
  qulonglong prompt = 0;
  {
    std::scoped_lock lock(mutex_);
    old = entry_;
    entry_ = fresh;
    type_ = H_GUI_ENTRY_NONE;
    open_ = false;
    handed_ = false;
    can_cancel_ = true;
    prompt = ++prompt_;
  }
  K_hash_dict_destroy(old);
  return prompt;
}

// The prompt slots call this before they touch a widget. On false they must leave the window as it
// is, since a newer prompt or reset has taken over.
bool HalvaniGUIDialog::open_prompt(qulonglong prompt) {
  std::scoped_lock lock(mutex_);
  if (prompt != prompt_) return false;
  open_ = true;
  return true;
}

// Takes `entry` over in both cases. `old` is the dictionary to free: the new one when no prompt is
// open, otherwise the one it replaces, so comparing it with `entry` tells which case it was.
// Clearing open_ in the same locked step makes a second OK, Return or poll find the prompt closed.
bool HalvaniGUIDialog::complete(h_gui_entrytype_t type, K_hash_dict_t* entry) {
  K_hash_dict_t* old = nullptr;
  {
    std::scoped_lock lock(mutex_);
    if (!open_) {
      old = entry;
    } else {
      old = entry_;
      entry_ = entry;
      type_ = type;  // after the dictionary: a reader that sees the type finds the entry whole
      open_ = false;
      handed_ = false;
    }
  }
  const bool stored = old != entry;
  K_hash_dict_destroy(old);
  if (!stored) return false;
  stop_prompt_timers();
  // Called without the lock: a callback that asks for entry_type() or entry_data() would otherwise
  // block on the same non-recursive mutex.
  h_gui_entry_done();
  return true;
}

h_gui_entrytype_t HalvaniGUIDialog::entry_type() {
  std::scoped_lock lock(mutex_);
  return type_;
}

K_hash_dict_t* HalvaniGUIDialog::entry_data() {
  std::scoped_lock lock(mutex_);
  // Only a completed entry counts as handed out; from then on show_status() may drop it. The
  // caller gets a copy and destroys it, so a later reset cannot free it in the caller's hands.
  if (type_ != H_GUI_ENTRY_NONE) handed_ = true;
  return K_hash_dict_duplicate(entry_);
}

void HalvaniGUIDialog::reset_data() {
  // The entry is emptied at once on the calling thread, while the timers may stop a little later.
  // A poll or timeout that fires in between finds open_ false and changes nothing.
  begin_prompt();
  // A timer stops only on its own thread; the queue keeps this ahead of any later prompt.
  QMetaObject::invokeMethod(
      this, [this] { stop_prompt_timers(); }, Qt::AutoConnection);
}

void HalvaniGUIDialog::stop_prompt_timers() {
  swipePoll_->stop();
  entryTimeout_->stop();
}

// ---- pages ----

void HalvaniGUIDialog::reset_state() {
  swipePoll_->stop();
  // This ends a message box left over from an earlier prompt: closing it makes its exec() return.
  // The entry state is not touched here; begin_prompt() or the calling slot sees to that.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w != this && qobject_cast<QDialog*>(w) && w->isVisible()) w->close();
  }
  ui_->statusLabel->clear();
  ui_->cardEntryEdit->clear();
  for (QLineEdit* e : {ui_->cardNumEdit, ui_->expDateEdit, ui_->giftPinEdit, ui_->cvvEdit,
                       ui_->zipCodeEdit, ui_->phoneEdit}) {
    e->clear();
  }
}

// The row is rebuilt from nothing, so no button of the former page stays. The phone page passes
// the keyed type too and gets OK; a swipe is completed by the poll, and the status page has
// nothing to complete.
void HalvaniGUIDialog::set_buttons(h_gui_entrytype_t type, bool can_cancel) {
  ui_->buttonBox->clear();
  // Return in a field completes through the field alone: no default button takes it again.
  if (type == H_GUI_ENTRY_KEYED)
    ui_->buttonBox->addButton(QDialogButtonBox::Ok)->setAutoDefault(false);
  if (can_cancel) ui_->buttonBox->addButton(QDialogButtonBox::Cancel)->setAutoDefault(false);
}

// The entry was reset by the call (begin_prompt), in its order with the prompts that follow.
void HalvaniGUIDialog::show() {
  reset_state();
  stop_prompt_timers();
  focus_dialog();
  focusTimer_->start();
  if (mode_ & H_GUI_MODE_FULLSCREEN) {
    QDialog::showFullScreen();
  } else {
    // Qualified, because a plain show() would call this function again.
    QDialog::show();
  }
}

// Closes the prompt silently: neither the done nor the cancel callback is made. An entry completed
// before stays readable.
void HalvaniGUIDialog::hide() {
  {
    std::scoped_lock lock(mutex_);
    open_ = false;
  }
  focusTimer_->stop();
  stop_prompt_timers();
  QDialog::hide();
}

// No new prompt number is taken here. When show_status and show_swipe are posted in a row, the
// swipe's number exists before this slot runs, and raising it here would make the swipe page
// stale. The status text is saved first because reset_state() clears the label.
void HalvaniGUIDialog::show_status() {
  const QString status = ui_->statusLabel->text();
  reset_state();
  ui_->statusLabel->setText(status);
  K_hash_dict_t* old = nullptr;
  {
    std::scoped_lock lock(mutex_);
    open_ = false;
    can_cancel_ = true;
    // A completed entry stays until the waiting step has taken it.
    if (type_ == H_GUI_ENTRY_NONE || handed_) {
      old = entry_;
      entry_ = new_entry();
      type_ = H_GUI_ENTRY_NONE;
      handed_ = false;
    }
  }
  K_hash_dict_destroy(old);
  setWindowTitle(QStringLiteral("Status.."));
  stop_prompt_timers();
  ui_->stackedWidget->setCurrentIndex(0);
  set_buttons(H_GUI_ENTRY_NONE, true);
}

void HalvaniGUIDialog::set_status(const QString& text) { ui_->statusLabel->setText(text); }

// The flag is stored on any page, but the buttons are rebuilt only on the status page. A prompt
// keeps its own Cancel, which goes by open_ instead.
void HalvaniGUIDialog::set_can_cancel(bool can_cancel) {
  {
    std::scoped_lock lock(mutex_);
    can_cancel_ = can_cancel;
  }
  if (ui_->stackedWidget->currentIndex() == 0) set_buttons(H_GUI_ENTRY_NONE, can_cancel);
}

void HalvaniGUIDialog::show_swipe(qulonglong prompt) {
  if (!open_prompt(prompt)) return;
  // Must come before the poll starts: it empties the hidden field, and text left from the previous
  // card could otherwise complete this prompt.
  reset_state();
  setWindowTitle(QStringLiteral("Swipe Card..."));
  ui_->stackedWidget->setCurrentIndex(1);
  set_buttons(H_GUI_ENTRY_SWIPE, true);
  ui_->cardEntryEdit->setFocus();
  swipePoll_->start();
  entryTimeout_->start();
}

void HalvaniGUIDialog::show_keyed(qulonglong prompt, uint field_mask, const QString& account,
                                  const QString& expdate, const QString& zip) {
  if (!open_prompt(prompt)) return;
  reset_state();
  setWindowTitle(QStringLiteral("Enter Card Information..."));
  ui_->stackedWidget->setCurrentIndex(2);
  set_buttons(H_GUI_ENTRY_KEYED, true);
  page_kind_ = EntryPage::Card;

  ui_->cardNumEdit->setText(account);
  // Everything optional is hidden first and then shown by the mask. The hidden flag is what
  // get_entry_data_keyed_card() later reads to decide whether a field is required. A prefill goes
  // only into a shown field: with the ZIP bit alone, an `expdate` of "0927" is ignored and the
  // entry gets no "expdate" key.
  for (QWidget* w :
       {static_cast<QWidget*>(ui_->expDateLabel), static_cast<QWidget*>(ui_->expDateEdit),
        static_cast<QWidget*>(ui_->giftPinLabel), static_cast<QWidget*>(ui_->giftPinEdit),
        static_cast<QWidget*>(ui_->cvvLabel), static_cast<QWidget*>(ui_->cvvEdit),
        static_cast<QWidget*>(ui_->zipCodeLabel), static_cast<QWidget*>(ui_->zipCodeEdit)}) {
    w->hide();
  }
  ui_->expDateEdit->clear();
  if (field_mask & H_GUI_KEYED_EXPDATE) {
    ui_->expDateLabel->show();
    ui_->expDateEdit->show();
    ui_->expDateEdit->setText(expdate);
  }
  if (field_mask & H_GUI_KEYED_GIFTPIN) {
    ui_->giftPinLabel->show();
    ui_->giftPinEdit->show();
  }
  if (field_mask & H_GUI_KEYED_CV) {
    ui_->cvvLabel->show();
    ui_->cvvEdit->show();
  }
  if (field_mask & H_GUI_KEYED_ZIP) {
    ui_->zipCodeLabel->show();
    ui_->zipCodeEdit->show();
    ui_->zipCodeEdit->setText(zip);
  }
  ui_->cardGroup->show();
  ui_->keyNextBtn->show();
  ui_->keyPreviousBtn->show();
  ui_->phoneGroup->hide();

  // Set here as well as by the focus signal, since setFocus() in an inactive window brings no
  // focus change and the keypad would still write to an earlier field.
  current_ = ui_->cardNumEdit;
  current_->setFocus();
  entryTimeout_->start();
}

void HalvaniGUIDialog::show_phone(qulonglong prompt) {
  if (!open_prompt(prompt)) return;
  reset_state();
  setWindowTitle(QStringLiteral("Enter Phone Number..."));
  ui_->stackedWidget->setCurrentIndex(2);
  set_buttons(H_GUI_ENTRY_KEYED, true);
  // The phone and card prompts share stack page 2; page_kind_ tells OK, Return and
  // focus_entry_field() which group is up.
  page_kind_ = EntryPage::Phone;
  ui_->cardGroup->hide();
  ui_->keyNextBtn->hide();
  ui_->keyPreviousBtn->hide();
  ui_->phoneGroup->show();
  current_ = ui_->phoneEdit;
  current_->setFocus();
  entryTimeout_->start();
}

// ---- entries ----

void HalvaniGUIDialog::get_entry_data_swipe() {
  // Text that does not parse stays in the field, so a swipe cut short by one poll can complete at
  // the next, 600 ms later. The trial dictionary is destroyed with whatever the parser has put
  // into it.
  const QByteArray text = ui_->cardEntryEdit->toPlainText().toLatin1();
  K_hash_dict_t* entry = new_entry();
  if (!halvani::wedge::parseKeyboardData(
          std::string_view(text.constData(), static_cast<size_t>(text.size())), entry)) {
    K_hash_dict_destroy(entry);
    return;
  }
  complete(H_GUI_ENTRY_SWIPE, entry);
}

void HalvaniGUIDialog::get_entry_data_keyed() {
  if (page_kind_ == EntryPage::Card) {
    get_entry_data_keyed_card();
  } else {
    get_entry_data_keyed_phone();
  }
}

void HalvaniGUIDialog::get_entry_data_keyed_card() {
  {
    // Keeps a closed prompt from raising an error box. complete() checks again, because a reset
    // from another thread can come in between.
    std::scoped_lock lock(mutex_);
    if (!open_) return;
  }
  // isHidden() reads the field's own flag, so the answer does not depend on whether the dialog
  // itself is on the screen.
  auto missing = [](const QLineEdit* e) { return !e->isHidden() && e->text().isEmpty(); };
  QString message;
  // Each failing check overwrites the message, so the last one wins: with all five fields shown
  // and empty the box says "Zipcode cannot be empty".
  if (ui_->cardNumEdit->text().isEmpty()) message = QStringLiteral("Account cannot be empty");
  if (missing(ui_->expDateEdit)) message = QStringLiteral("Expiration date cannot be empty");
  if (missing(ui_->giftPinEdit)) message = QStringLiteral("Gift Pin cannot be empty");
  if (missing(ui_->cvvEdit)) message = QStringLiteral("CVV date cannot be empty");
  if (missing(ui_->zipCodeEdit)) message = QStringLiteral("Zipcode cannot be empty");
  if (!message.isEmpty()) {
    // The focus timer would keep pulling the dialog in front of its own message box. Posted slots
    // still run while exec() turns its loop, so the window may be hidden or on another page when
    // it returns, which is why both are checked.
    focusTimer_->stop();
    QMessageBox box(QMessageBox::Critical, QStringLiteral("ERROR"), message, QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
    if (isVisible() && ui_->stackedWidget->currentIndex() == 2) focusTimer_->start();
    return;
  }
  K_hash_dict_t* entry = new_entry();
  const std::pair<QLineEdit*, const char*> fields[] = {{ui_->cardNumEdit, "account"},
                                                       {ui_->expDateEdit, "expdate"},
                                                       {ui_->giftPinEdit, "pin"},
                                                       {ui_->cvvEdit, "cv"},
                                                       {ui_->zipCodeEdit, "zip"}};
  for (const auto& [edit, key] : fields) {
    // A field that the mask left hidden is empty since reset_state(), so its key is left out.
    if (!edit->text().isEmpty()) put(entry, key, edit->text());
  }
  complete(H_GUI_ENTRY_KEYED, entry);
}

void HalvaniGUIDialog::get_entry_data_keyed_phone() {
  K_hash_dict_t* entry = new_entry();
  QString text = ui_->phoneEdit->text();
  // "(555) 123-4567" is stored as "5551234567". An empty field is not refused: the entry is
  // completed without an "input" key.
  if (!text.isEmpty()) {
    text.remove(QRegularExpression(QStringLiteral("[^\\d]")));
    put(entry, "input", text);
  }
  complete(H_GUI_ENTRY_PHONE, entry);
}

void HalvaniGUIDialog::do_canceled() { do_cancel(H_GUI_CANCEL_USER); }

void HalvaniGUIDialog::do_timeout() { do_cancel(H_GUI_CANCEL_TIMEOUT); }

void HalvaniGUIDialog::do_cancel(h_gui_cancel_reason_t reason) {
  // On the status page open_ is false, so a late timeout there does nothing even while Cancel is
  // offered; on a prompt page can_cancel_ does not matter. Both flags are cleared together, so a
  // repeated cancel or an OK that follows finds nothing live.
  const bool status_page = ui_->stackedWidget->currentIndex() == 0;
  {
    std::scoped_lock lock(mutex_);
    // The status page's Cancel while it is offered; a prompt's Cancel and timeout while it is open.
    const bool live = reason == H_GUI_CANCEL_USER && status_page ? can_cancel_ : open_;
    if (!live) return;
    can_cancel_ = false;
    open_ = false;
    type_ = H_GUI_ENTRY_NONE;
  }
  ui_->buttonBox->clear();
  stop_prompt_timers();
  h_gui_entry_canceled(reason);
}

// ---- focus and keypad ----

void HalvaniGUIDialog::focus_dialog() {
  if (isActiveWindow() || !isVisible()) return;
  // The base class's show(), as this class's own would clear the page the user is filling in.
  QDialog::show();
  activateWindow();
  raise();
  setFocus();
  forceWindowFocus();
  focus_entry_field();
}

void HalvaniGUIDialog::focus_entry_field() {
  // On page 2 the focus returns to the first field, not to the one used last. The status page has
  // no field to focus.
  switch (ui_->stackedWidget->currentIndex()) {
    case 1:
      ui_->cardEntryEdit->setFocus();
      break;
    case 2:
      (page_kind_ == EntryPage::Card ? ui_->cardNumEdit : ui_->phoneEdit)->setFocus();
      break;
    default:
      break;
  }
}

void HalvaniGUIDialog::widgetFocusChanged(QWidget*, QWidget* now) {
  for (QLineEdit* e : {ui_->cardNumEdit, ui_->expDateEdit, ui_->giftPinEdit, ui_->cvvEdit,
                       ui_->zipCodeEdit, ui_->phoneEdit}) {
    // Focus that goes to a button or leaves the application does not change current_, so the
    // keypad goes on writing to the last field used.
    if (now == e) current_ = e;
  }
}

void HalvaniGUIDialog::move_focus(int step) {
  const std::array<QLineEdit*, 5> order = {ui_->cardNumEdit, ui_->expDateEdit, ui_->giftPinEdit,
                                           ui_->cvvEdit, ui_->zipCodeEdit};
  const int n = static_cast<int>(order.size());
  int at = -1;
  for (int i = 0; i < n; ++i) {
    if (order[static_cast<size_t>(i)] == current_) at = i;
  }
  if (at < 0) {  // from outside the order: Next goes to the card number
    if (step > 0) {
      current_ = order[0];
      current_->setFocus();
      return;
    }
    // Previous from outside the order counts from index 0 and so lands on the last shown field.
    at = 0;
  }
  // Walks the ring of five and skips hidden fields. Since % keeps the sign in C++, n is added
  // before the second %: from index 0 with step -1, -1 % 5 is -1, plus 5 is 4, the ZIP field. At k
  // == n the walk is back at its start, so a lone visible field keeps the focus.
  for (int k = 1; k <= n; ++k) {
    QLineEdit* e = order[static_cast<size_t>(((at + step * k) % n + n) % n)];
    if (!e->isHidden()) {
      current_ = e;
      e->setFocus();
      return;
    }
  }
}

void HalvaniGUIDialog::keyedNext() { move_focus(1); }

void HalvaniGUIDialog::keyedPrevious() { move_focus(-1); }

void HalvaniGUIDialog::keyedButton(const QString& digit) {
  // insert() replaces a selection and obeys the field's validator, as typing does.
  if (current_) current_->insert(digit);
}

void HalvaniGUIDialog::keyedClear() {
  if (current_) current_->clear();
}

void HalvaniGUIDialog::keyedBackspace() {
  if (current_) current_->backspace();
}

void HalvaniGUIDialog::display_error(const QString& text) {
  QMessageBox box(QMessageBox::Critical, QStringLiteral("ERROR"), text, QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void HalvaniGUIDialog::keyPressEvent(QKeyEvent* event) {
  // QDialog answers Escape with reject(), which would hide the window without going through
  // do_cancel().
  if (event->key() == Qt::Key_Escape) return;
  QDialog::keyPressEvent(event);
}

// A close request changes nothing; hide() is the call that takes the window down.
void HalvaniGUIDialog::closeEvent(QCloseEvent* event) { event->ignore(); }
