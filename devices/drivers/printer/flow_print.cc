// "Print": a status check, the print mode, the text with its feed and cut, and a second status
// check whose paper condition becomes the operation's result.

#include "drivers/printer/driver.h"

namespace kd::esc {
namespace {

// Builds the whole job with print_job and hands it to send_bytes in one call. Empty text still
// makes a job, because print_job adds the feed bytes, so the empty-buffer error of send_bytes
// cannot fire here.
K_state_machine_status_t state_request_print(void* arg, uint64_t*) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  const KD_esc_data_t* d = data(dev);
  const std::vector<uint8_t> job =
      print_job(d->vendor, is_handheld(d->model),
                Bytes(reinterpret_cast<const uint8_t*>(d->text.data()), d->text.size()));
  return send_bytes(dev, job, "Print");
}

struct PaperResult {
  const char* status;
  KD_result_t code;
};
constexpr PaperResult kPaperResults[] = {{"paper_out", KD_RESULT_NOPAPER},
                                         {"paper_jam", KD_RESULT_PAPERJAM}};

K_state_machine_status_t post_check_paper(void* arg, K_state_machine_status_t sub, uint64_t*) {
  // A status check that did not finish ends the print with an error before the paper entry is
  // looked at.
  if (sub != K_STATE_MACHINE_DONE) return K_STATE_MACHINE_ERROR;
  auto* dev = static_cast<KD_dev_t*>(arg);
  const char* printer = K_hash_dict_get(dev->result, "printer");
  for (const PaperResult& p : kPaperResults) {
    // A missing entry or a name outside kPaperResults leaves result_code as it was: "cover_open"
    // changes nothing here, while "paper_jam" gives KD_RESULT_PAPERJAM.
    if (printer != nullptr && std::string_view(printer) == p.status) dev->result_code = p.code;
  }
  return K_STATE_MACHINE_NEXT;
}

// The mode request and its receive step carry the same condition, so build_flow keeps or drops
// them together. A request without its receive step would leave the timer started by send_bytes
// running.
constexpr Step kPrintSteps[] = {
    {.id = 1,
     .descr = "Check printer status",
     .vendors = kAllVendors,
     .kind = Kind::kSub,
     .sub = flow_query},
    {.id = 2,
     .descr = "Request mode",
     .vendors = kAllVendors,
     .only = Only::kSelectsMode,
     .kind = Kind::kSend,
     .cmd = Cmd::kSelectMode},
    {.id = 3,
     .descr = "Receive mode",
     .vendors = kAllVendors,
     .only = Only::kSelectsMode,
     .kind = Kind::kDiscard},
    {.id = 4, .descr = "Request print", .vendors = kAllVendors, .fn = state_request_print},
    {.id = 5, .descr = "Receive print", .vendors = kAllVendors, .kind = Kind::kDiscard},
    {.id = 6,
     .descr = "Check paper status",
     .vendors = kAllVendors,
     .kind = Kind::kSub,
     .sub = flow_query,
     .post = post_check_paper},
};

}  // namespace

std::span<const Step> print_steps() { return kPrintSteps; }

K_state_machine_t* flow_print(KD_dev_t* dev) { return build_flow(dev, "Print", kPrintTable); }

}  // namespace kd::esc
