#pragma once
// Turns the flows of app/flows on for the core and fills the seams their data stand behind;
// called by the composition root (core/startup/wiring.cc) with the store's modules, before any
// request arrives, and turned off after the loop has ended.

namespace h::flows {

void install();
void uninstall();

}  // namespace h::flows
