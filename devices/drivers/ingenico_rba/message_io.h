#pragma once
// Sending RBA messages and taking replies out of the framed layer's read queue, with the
// message log (IO level, secrets hidden by message id). Event loop only.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/dev/device.h"
#include "kbase/parser.h"

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::rba {

// The next queued message: a parser just after its id and full stop (the caller destroys it),
// with `*id` set; null when none (`*acked` still tells whether an ACK came). A message without
// a readable id is dropped with a warning.
KD_INTERNAL K_parser_t* get_message(KD_dev_t* dev, int* id, bool* acked);
// The first queued message of id `wanted`, dropping (and logging) the others before it; -1
// drains the queue. `*acked` (may be null) is set when an ACK was among them.
KD_INTERNAL K_parser_t* get_response(KD_dev_t* dev, int wanted, bool* acked);
// Drains the queue; true when an ACK was in it.
KD_INTERNAL bool get_ack(KD_dev_t* dev);
KD_INTERNAL void log_unexpected(KD_dev_t* dev, int64_t id, size_t size, bool sub);
// Sends one message through the framed layer, logged.
KD_INTERNAL void send(KD_dev_t* dev, std::string_view payload);

// "13." and the amount of the parked transaction (kTrantype, kAmount); false with INVALIDUSE
// "Failed to determine transaction type" for type 0.
KD_INTERNAL bool format_amount_message(KD_dev_t* dev, std::string* out);
// The pole line of the parked transaction in the device's language; false when there is none
// (a non-financial transaction, or neither type nor amount).
KD_INTERNAL bool gen_type_amount_message(KD_dev_t* dev, std::string* out);
// Parks the pole line (kPoleText) and its variable 120 (kPoleVar); false when the model has no
// pole.
KD_INTERNAL bool gen_pole_message(KD_dev_t* dev);
// Parks an upload: the bytes 8-bit escaped (kOutData), the upper-cased device file name
// (kUploadName; a ".tgz" is always "RECTANGLEDP.TGZ") and the flags of its ending
// (kUploadIsOgz, kUploadIsArchive, kUploadIsTgz).
KD_INTERNAL void prepare_file_upload_data(KD_dev_t* dev, std::span<const uint8_t> bytes,
                                          std::string_view name);
// Sends the next 62. chunk of the parked upload (kChunkSeq, kOutData, kUploadName,
// kUploadIsArchive); true when nothing is left to send.
KD_INTERNAL bool add_file_upload_message(KD_dev_t* dev);
// Sends the next 91. chunk of the parked print job (kChunkSeq, kOutData); true when nothing is
// left.
KD_INTERNAL bool add_print_message(KD_dev_t* dev);

}  // namespace kd::rba
