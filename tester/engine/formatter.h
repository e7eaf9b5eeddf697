#pragma once
// The tester's fixed-width texts: key/value dumps, the 40-column example receipt, money texts,
// word wrapping and report lines. Pure functions of their arguments; any thread.

#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>

using StringMap = QMap<QString, QString>;

class Formatter {
 public:
  using Layout = std::function<QString(const QString&)>;

  Formatter() = delete;

  // "key = value" lines, the "=" of every line in one column; keys in map order.
  static QString formatKVS(const StringMap& map);
  // The merchant copy, then the customer copy, of the reply's receipt blocks.
  static QString formatReceipt(const StringMap& reply);
  static QString formatReceiptDefault(const StringMap& reply, bool customer);
  static void add_block_items(const QString& prefix, const StringMap& reply, QStringList& lines);
  static void add_block(const QString& key, const StringMap& reply, QStringList& lines);
  static QString formatReceiptCenter(const QString& line);
  static QString formatReceiptLeft(const QString& text);
  static QString formatReceiptRight(const QString& line);
  static QString formatReceiptLeftRight(const QString& left, const QString& right);
  // "$d.cc" of the sum of plain amounts ("12.5", ".05", "3.").
  static QString formatReceiptMoney(const QStringList& amounts);
  static QString formatReceiptMoney(const QString& amount);
  static QString formatWrapLine(const QString& text, int indent, int width,
                                const Layout& layout = {});
  // The name, a run of dots and the 10-character mark of `status` (0 not run ... 3 fail).
  static QString formatTestStatus(const QString& name, int status, int width);
};
