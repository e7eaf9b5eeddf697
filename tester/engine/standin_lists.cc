/*
 * Turns a parsed reply into row maps for display, renaming the time column and formatting its
 * cells on the way.
 */
#include "engine/standin_lists.h"

#include <QDateTime>

namespace {

bool isTimestamp(const QString& heading) {
  return heading.compare(QLatin1String("timestamp"), Qt::CaseInsensitive) == 0;
}

QString shownHeading(const QString& heading) {
  return isTimestamp(heading) ? QStringLiteral("when") : heading;
}

}  // namespace

QList<StringMap> parseStandinLists(K_CONN& conn, unsigned id, QStringList& headings) {
  const size_t rows = K_NumRows(conn, id);
  const size_t columns = K_NumColumns(conn, id);
  QStringList names;
  for (size_t col = 0; col < columns; ++col)
    names.append(QString::fromUtf8(K_GetHeader(conn, id, col)));
  // The caller's list is extended, not cleared. names keeps the original headings because the loop
  // below still has to recognise the time column: "TimeStamp" is shown as "when".
  for (const QString& name : names) headings.append(shownHeading(name));
  QList<StringMap> out;
  for (size_t row = 0; row < rows; ++row) {
    StringMap map;
    for (size_t col = 0; col < columns; ++col) {
      const QString cell = QString::fromUtf8(K_GetCellByNum(conn, id, col, row));
      if (isTimestamp(names[qsizetype(col)])) {
        map.insert(QStringLiteral("when"), QDateTime::fromSecsSinceEpoch(cell.toLongLong())
                                               .toString(QStringLiteral("M/d/yy h:mm:ss ap")));
      } else {
        // With two equal headings the later column replaces the earlier cell in the map, though
        // both headings are listed.
        map.insert(names[qsizetype(col)], cell);
      }
    }
    out.append(map);
  }
  return out;
}
