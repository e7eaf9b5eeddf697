// The UPP open, load and payment start: the core's states, without the open's wait for a card
// left in, with a check for an inserted card before a load, and without the transaction type
// that RBA may send ahead of the amount.

#include <vector>

#include "drivers/ingenico_rba/flow_payment.h"
#include "drivers/ingenico_rba/flow_util.h"
#include "drivers/ingenico_rba/flows.h"
#include "drivers/ingenico_rba/flows_security.h"
#include "drivers/ingenico_upp/flows.h"

using namespace kd::rba;

KD_INTERNAL K_state_machine_t* KD_dev_upp_flow_open(void) noexcept {
  std::vector<StateRow> rows(open_rows_before_removal().begin(), open_rows_before_removal().end());
  rows.insert(rows.end(), open_rows_after_removal().begin(), open_rows_after_removal().end());
  return build("Device open", 0, rows);
}

KD_INTERNAL K_state_machine_t* KD_dev_upp_flow_load(void) noexcept {
  std::vector<StateRow> rows = {
      {10, "Checking for inserted card", nullptr, KD_dev_rba_flow_remove_card}};
  rows.insert(rows.end(), load_rows().begin(), load_rows().end());
  return build("Device load", 0, rows);
}

KD_INTERNAL K_state_machine_t* KD_dev_upp_flow_payment_start(void) noexcept {
  return build("Starting payment", 0, payment_start_rows().subspan(1));
}

KD_INTERNAL K_state_machine_t* KD_dev_upp_flow_payment_begin(void) noexcept {
  return payment_begin_flow(KD_dev_upp_flow_payment_start);
}
