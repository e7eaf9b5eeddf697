#pragma once

#include <QString>

// Grabs the tester's pickers and test plan dialogs, filled from made-up rows, to
// DIR/tester-<dialog>.png. False when one could not be written.
bool tester_shots(const QString& dir);
