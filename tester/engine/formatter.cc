/*
 * Builds fixed-width text from reply maps and plain strings, with no state kept between calls. The
 * receipt path runs from the whole receipt to one copy per recipient and then to single blocks,
 * which are looked up in the reply by a composed key and joined by line feeds. The alignment
 * helpers share one wrapping routine and hand themselves to it as the layout for each wrapped
 * line. Amounts are summed as whole cents, so no floating point is involved.
 */
#include "engine/formatter.h"

#include <algorithm>

namespace {

constexpr int kWidth = 40;

// A negative count gives empty text, so callers may pass a width difference without checking it.
QString spaces(qsizetype n) { return QString(std::max<qsizetype>(n, 0), QLatin1Char(' ')); }

bool is_spdh(const StringMap& reply, const char* key) {
  auto it = reply.find(QString::fromLatin1(key));
  return it != reply.end() && it->compare(QLatin1String("spdh"), Qt::CaseInsensitive) == 0;
}

// A decimal integer, 0 for anything else.
qint64 number(const QString& text) {
  bool ok = false;
  const qint64 n = text.toLongLong(&ok, 10);
  return ok ? n : 0;
}

// Turns a plain amount into cents, reading a single decimal as tens: "12.5" is 1200 + 50 = 1250,
// ".05" is 5 and "3." is 300. Empty text and a lone "." are 0.
qint64 cents_of(const QString& raw) {
  const QString t = raw.trimmed();
  if (t.isEmpty() || t == QLatin1String(".")) return 0;
  const qsizetype dot = t.indexOf(QLatin1Char('.'));
  if (dot < 0) return number(t) * 100;
  if (dot == 0) {
    const QString frac = t.mid(1);
    return frac.size() == 1 ? number(frac) * 10 : number(frac);
  }
  if (dot == t.size() - 1) return number(t.left(dot)) * 100;
  const QStringList parts = t.split(QLatin1Char('.'));
  const QString frac = parts.value(1);
  return number(parts[0]) * 100 + (frac.size() == 1 ? number(frac) * 10 : number(frac));
}

}  // namespace

QString Formatter::formatKVS(const StringMap& map) {
  qsizetype width = 0;
  for (auto it = map.begin(); it != map.end(); ++it) width = std::max(width, it.key().size());
  QStringList lines;
  for (auto it = map.begin(); it != map.end(); ++it)
    lines << it.key() + spaces(width - it.key().size()) + QLatin1String(" = ") + it.value();
  return lines.join(QLatin1Char('\n'));
}

QString Formatter::formatWrapLine(const QString& text, int indent, int width,
                                  const Layout& layout) {
  if (width <= 0) width = 10;
  if (indent < 0 || indent >= width) indent = 0;
  // At least 10 columns are left for words, even when the indent takes up nearly the whole width.
  const qsizetype w = std::max(width - indent, 10);
  QString clean = text;
  clean.remove(QLatin1Char('\r'));
  QStringList out;
  for (const QString& input : clean.split(QLatin1Char('\n'))) {
    QStringList words = input.split(QLatin1Char(' '));
    QStringList line;
    // Starting at -1 cancels the space counted for the first word: words of 3 and 4 letters give 3
    // and then 8.
    qsizetype length = -1;  // of the words joined by single spaces
    for (qsizetype i = 0; i < words.size(); ++i) {
      // A word too long for a line is cut and its rest becomes the next word, which is checked in
      // turn: 95 characters at 40 columns become 40, 40 and 15.
      if (words[i].size() > w) {
        words.insert(i + 1, words[i].mid(w));
        words[i] = words[i].left(w);
      }
      line << words[i];
      length += 1 + words[i].size();
      if (i + 1 < words.size() && length + 1 + words[i + 1].size() <= w) continue;
      const QString joined = line.join(QLatin1Char(' '));
      // An empty input line stays empty, with neither indent nor layout applied.
      out << (joined.isEmpty() ? QString() : spaces(indent) + (layout ? layout(joined) : joined));
      line.clear();
      length = -1;
    }
  }
  return out.join(QLatin1Char('\n'));
}

// Longer text is wrapped with this method as the layout. Each wrapped line has at most 40
// characters, so the inner call pads it and does not wrap again. An odd gap is rounded down: 5
// characters get 17 spaces on either side, 39 columns in all.
QString Formatter::formatReceiptCenter(const QString& line) {
  const QString t = line.trimmed();
  if (t.size() == kWidth) return t;
  if (t.size() > kWidth) return formatWrapLine(t, 0, kWidth, formatReceiptCenter);
  const qsizetype pad = (kWidth - t.size()) / 2;
  return spaces(pad) + t + spaces(pad);
}

QString Formatter::formatReceiptRight(const QString& line) {
  const QString t = line.trimmed();
  if (t.size() == kWidth) return t;
  if (t.size() > kWidth) return formatWrapLine(t, 0, kWidth, formatReceiptRight);
  return spaces(kWidth - t.size()) + t;
}

QString Formatter::formatReceiptLeft(const QString& text) {
  return formatWrapLine(text, 0, kWidth);
}

// A left text ending in a colon may touch the right one when the two fill exactly 40 columns;
// without the colon a space is needed, so 39 characters is the limit. Anything longer is wrapped
// and set to the right. "Total:" and "$1.00" are 11 characters and get 29 spaces between them.
QString Formatter::formatReceiptLeftRight(const QString& left, const QString& right) {
  const QString l = left.trimmed(), r = right.trimmed();
  const qsizetype n = l.size() + r.size();
  const bool colon = l.endsWith(QLatin1Char(':'));
  if (colon && n == kWidth) return l + r;
  if (!colon && n == kWidth - 1) return l + QLatin1Char(' ') + r;
  if (n >= kWidth) return formatWrapLine(l + QLatin1Char(' ') + r, 0, kWidth, formatReceiptRight);
  return l + spaces(kWidth - n) + r;
}

QString Formatter::formatReceiptMoney(const QStringList& amounts) {
  qint64 cents = 0;
  for (const QString& a : amounts) cents += cents_of(a);
  const qint64 rest = cents % 100;
  // The cents are padded to two digits: 1250 + 5 + 300 gives "$15.55", and 5 alone gives "$0.05".
  return QStringLiteral("$%1.%2").arg(cents / 100).arg(rest < 0 ? -rest : rest, 2, 10,
                                                       QLatin1Char('0'));
}

QString Formatter::formatReceiptMoney(const QString& amount) {
  return formatReceiptMoney(QStringList{amount});
}

// An absent or empty block adds nothing, not even the blank line that otherwise follows it.
void Formatter::add_block(const QString& key, const StringMap& reply, QStringList& lines) {
  const QString value = reply.value(key);
  if (value.isEmpty()) return;
  lines << value << QString();
}

// When the reply has no items block, three example lines stand in for it.
void Formatter::add_block_items(const QString& prefix, const StringMap& reply,
                                QStringList& lines) {
  const QString items = reply.value(prefix + QLatin1String("items"));
  if (!items.isEmpty()) {
    lines << items;
  } else {
    QStringList examples;
    for (const char* item : {"Example Item 1", "Example Item 2", "Example Item 3"})
      examples << formatReceiptLeftRight(QLatin1String(item), QStringLiteral("$#.##"));
    lines << examples.join(QLatin1Char('\n'));
  }
  lines << QString();
}

// Collects the blocks of one copy under two prefixes, for instance "h_rcpt_cust_" and then
// "h_rcpt_plain_cust_", into the same list. A processor value of "spdh" selects another order,
// with a type block and no emv block.
QString Formatter::formatReceiptDefault(const StringMap& reply, bool customer) {
  const QString copy = QLatin1String(customer ? "cust_" : "merch_");
  const bool moneris = is_spdh(reply, "merch_proc") || is_spdh(reply, "proc");
  QStringList lines;
  for (const char* variant : {"", "plain_"}) {
    const QString prefix = QLatin1String("h_rcpt_") + QLatin1String(variant) + copy;
    auto block = [&](const char* name) { add_block(prefix + QLatin1String(name), reply, lines); };
    auto items = [&] {
      // Items depend on the money block, so the example items do not appear on a receipt that
      // shows no amounts.
      if (!reply.value(prefix + QLatin1String("money")).isEmpty())
        add_block_items(prefix, reply, lines);
    };
    block("merch_info");
    if (moneris) {
      block("type");
      items();
      for (const char* name : {"money", "reference", "disposition", "signature"}) block(name);
    } else {
      block("reference");
      items();
      for (const char* name : {"money", "disposition", "signature", "emv"}) block(name);
    }
    // The notice never stands alone. In the second round, lines from the first prefix are enough
    // to let it in.
    if (!lines.isEmpty()) block("notice");
  }
  return lines.join(QLatin1Char('\n'));
}

// The merchant copy comes first. An empty copy is left out, so the separator appears only between
// two real ones.
QString Formatter::formatReceipt(const StringMap& reply) {
  QStringList copies;
  for (bool customer : {false, true}) {
    const QString c = formatReceiptDefault(reply, customer);
    if (!c.isEmpty()) copies << c;
  }
  return copies.join(QLatin1String("\n------\n\n"));
}

// The dots take what the name, the mark and two spaces leave: width 30 with a name of 10 gives 30
// - 10 - 10 - 2 = 8. A status outside 0 to 3 has an empty mark, and a name that is too long pushes
// the line past the width.
QString Formatter::formatTestStatus(const QString& name, int status, int width) {
  static const char* const kMarks[] = {"  *Not Run", " **Unknown", "   Passed ", "***Failed "};
  const QString mark = status >= 0 && status < 4 ? QLatin1String(kMarks[status]) : QString();
  const qsizetype dots = width - name.size() - mark.size() - 2;
  return name + QLatin1Char(' ') + QString(std::max<qsizetype>(dots, 0), QLatin1Char('.')) +
         QLatin1Char(' ') + mark;
}
