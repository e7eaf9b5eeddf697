// The terminal's facts from a scenario's [device] section.

#include <string>

#include "device.h"

namespace rbasim {

// Copies the key and value pairs of a scenario's device section into the text fields of Facts.
// Each key is looked up in a table that pairs a name with a pointer to the member it sets, and the
// value is stored as it stands, without a check. The first key that is not in the table ends the
// work with its name in `bad`; pairs visited before it are already stored by then.
bool apply_facts(const devsim::Scenario& s, Facts* f, std::string* bad) {
  struct Key {
    const char* name;
    std::string Facts::*field;
  };
  const Key keys[] = {{"app", &Facts::app},     {"model", &Facts::model},   {"version", &Facts::version},
                      {"serial", &Facts::serial}, {"mfgsn", &Facts::mfgsn},
                      {"kernel", &Facts::kernel}, {"enc", &Facts::enc},
                      {"reboot", &Facts::reboot}, {"status", &Facts::status},
                      {"settings", &Facts::settings}, {"forms", &Facts::forms},
                      {"upload_status", &Facts::upload_status}, {"card_in", &Facts::card_in},
                      {"card", &Facts::card}, {"continue_step", &Facts::continue_step},
                      {"pin", &Facts::pin}, {"seccode", &Facts::seccode},
                      {"mac", &Facts::mac},
                      {"button", &Facts::button},
                      {"choice", &Facts::choice}, {"entry", &Facts::entry},
                      {"list", &Facts::list}, {"keyed", &Facts::keyed},
                      {"sign", &Facts::sign}, {"sig_blocks", &Facts::sig_blocks},
                      {"video_ms", &Facts::video_ms},
                      {"card_tags", &Facts::card_tags}};
  for (const auto& [key, value] : s.device) {
    bool known = false;
    for (const Key& k : keys) {
      if (key == k.name) {
        // The pointer to member picks the field, so a new fact needs its row in `keys` and no
        // branch here.
        f->*k.field = value;
        known = true;
      }
    }
    if (!known) {
      *bad = key;
      return false;
    }
  }
  return true;
}

}  // namespace rbasim
