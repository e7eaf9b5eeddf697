// The Augusta's own commands. None is simulated yet: every frame falls to the scenario's rules
// or the reader's default answer.

#include "nga.h"

namespace ngasim {

Reader::Answerer augusta_answerer(const devsim::Scenario&) { return nullptr; }

}  // namespace ngasim
