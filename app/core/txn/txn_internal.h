#pragma once
// Internal calls between the transaction object, its registry and the flow step patterns.

#include <stdint.h>

#include "core/txn/txn.h"

namespace h {

// The next log id: the log id prefix plus the process-wide counter (lock-free).
uint64_t next_log_id();
// Counts a created transaction in the total (under trans_cnt_mutex).
void count_created();

}  // namespace h
