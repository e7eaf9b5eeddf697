#pragma once
// Installs the flows of app/flows into the core's seams; called by the composition root
// (core/startup/wiring.cc) with the store's modules, before any request arrives, and removed
// after the loop has ended.

namespace h::flows {

void install();
void uninstall();

}  // namespace h::flows
