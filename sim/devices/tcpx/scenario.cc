// The terminal's facts from a scenario's [device] section.

#include <string>

#include "device.h"

namespace tcpxsim {

// Copies a scenario's [device] entries into the matching Facts fields by looking each key up in a
// table of names and pointers to members. Fields without an entry keep what the caller put there,
// which is how defaults survive. The first key that is not in the table stops the work and is
// handed back in `bad`, with the entries before it already applied.
bool apply_facts(const devsim::Scenario& s, Facts* f, std::string* bad) {
  struct Key {
    const char* name;
    std::string Facts::*field;
  };
  // The names are those a scenario file uses, with underscores, while the command line has its own
  // spelling: card_after_ms here is --card-after-ms there, and final_result is --final. A new fact
  // has to be added here before a scenario can set it.
  const Key keys[] = {{"model", &Facts::model},
                      {"appver", &Facts::appver},
                      {"keytype", &Facts::keytype},
                      {"serial", &Facts::serial},
                      {"cless", &Facts::cless},
                      {"loadid", &Facts::loadid},
                      {"kernel", &Facts::kernel},
                      {"session_open", &Facts::session_open},
                      {"card", &Facts::card},
                      {"card_after_ms", &Facts::card_after_ms},
                      {"insert_status", &Facts::insert_status},
                      {"remove_after_ms", &Facts::remove_after_ms},
                      {"prev_amount", &Facts::prev_amount},
                      {"engine_notes", &Facts::engine_notes},
                      {"cvm", &Facts::cvm},
                      {"pin_error", &Facts::pin_error},
                      {"offline_end", &Facts::offline_end},
                      {"final_result", &Facts::final_result},
                      {"tap_result", &Facts::tap_result},
                      {"phone_tap", &Facts::phone_tap},
                      {"track1", &Facts::track1},
                      {"track2", &Facts::track2},
                      {"cless_arm", &Facts::cless_arm},
                      {"lang_pref", &Facts::lang_pref},
                      {"apps", &Facts::apps},
                      {"confirm_app", &Facts::confirm_app},
                      {"start_stop", &Facts::start_stop},
                      {"bitmap", &Facts::bitmap},
                      {"ack_direct", &Facts::ack_direct},
                      {"no_vega_ack", &Facts::no_vega_ack},
                      {"vega_ack_err", &Facts::vega_ack_err},
                      {"closed_tags", &Facts::closed_tags},
                      {"menu", &Facts::menu},
                      {"key", &Facts::key},
                      {"input", &Facts::input},
                      {"keyed", &Facts::keyed},
                      {"pin", &Facts::pin},
                      {"key_load", &Facts::key_load},
                      {"mac", &Facts::mac},
                      {"mac_value", &Facts::mac_value},
                      {"init_rcode", &Facts::init_rcode},
                      {"init_out", &Facts::init_out}};
  for (const auto& [key, value] : s.device) {
    bool known = false;
    for (const Key& k : keys) {
      if (key == k.name) {
        // The value is taken as it stands, without a check of its content. An empty value also
        // replaces the default, unlike an empty option on the command line. The search runs on
        // after a match, which does no harm because the names in the table are distinct.
        f->*k.field = value;
        known = true;
      }
    }
    if (!known) {
      *bad = key;
      // The caller should drop the facts on false, as they may be partly filled; main exits at
      // this point.
      return false;
    }
  }
  return true;
}

}  // namespace tcpxsim
