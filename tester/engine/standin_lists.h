#pragma once
// The rows of a comma-delimited list reply (open tabs, stored standin transactions and
// responses) for the pickers.

#include <QList>
#include <QStringList>

#include "engine/formatter.h"
#include "kelvara/engine.h"

// The parsed reply of transaction `id` on `conn` as one map per row, keyed by heading. The
// headings are appended to `headings` in reply order. A "timestamp" column (any letter case)
// becomes "when", its cells seconds since the epoch written as local "M/d/yy h:mm:ss ap" (am
// and pm in English whatever the locale; a cell that is not a number reads as 0).
QList<StringMap> parseStandinLists(K_CONN& conn, unsigned id, QStringList& headings);
