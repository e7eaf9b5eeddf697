#pragma once
// Ticks and reads the check boxes of a list of names (the flags and log level editors).

#include <QListWidget>
#include <QString>
#include <QStringList>

// Ticks the first item matching each "|"-separated name, letter case ignored; never unticks.
inline void tickNames(QListWidget* list, const QString& text) {
  for (const QString& part : text.split(QLatin1Char('|'))) {
    for (int i = 0; i < list->count(); ++i) {
      QListWidgetItem* item = list->item(i);
      if (item->text().compare(part, Qt::CaseInsensitive) == 0) {
        item->setCheckState(Qt::Checked);
        break;
      }
    }
  }
}

// The ticked items' names in list order, joined with "|".
inline QString tickedNames(const QListWidget* list) {
  QStringList names;
  for (int i = 0; i < list->count(); ++i)
    if (list->item(i)->checkState() == Qt::Checked) names.append(list->item(i)->text());
  return names.join(QLatin1Char('|'));
}
