// The device's buffered log in the reply. Kept apart: it is the only call of the results into
// the device library's logging.
#include <cstdlib>

#include "core/results/results.h"
#include "kdevices/kd_log.h"

namespace {

h::DeviceLogReader log_reader = KD_dev_logging_get_buffer;

}  // namespace

namespace h {

void results_TEST_set_device_log_reader(DeviceLogReader reader) {
  log_reader = reader ? reader : KD_dev_logging_get_buffer;
}

}  // namespace h

void h_txn_add_device_log(h_txn_t* txn) {
  if (!txn || !txn->dev || !txn->csv_report.empty()) return;
  if (txn->response && K_hash_dict_exists(txn->response.get(), h::key::kLkdLog)) return;
  char* text = log_reader(txn->dev);
  if (text && *text) {
    if (!txn->response) txn->response.reset(K_hash_dict_create_request());
    K_hash_dict_insert(txn->response.get(), h::key::kLkdLog, text);
  }
  std::free(text);
}
