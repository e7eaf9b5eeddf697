// The Spectrum Pro's EMV configuration load: its CA public keys, terminal data and contact AIDs
// cleared and loaded again from the device's load record, then the L100 paired with the reader
// for the configurations that take a PIN.

#include <cctype>
#include <string>

#include "drivers/idtech_nga/emv_config.h"
#include "drivers/idtech_nga/spectrum_driver.h"
#include "kbase/buf.h"
#include "kbase/store.h"
#include "kdevices/kd_load.h"
#include "kdevices/kd_log.h"

namespace kd::idtech::sp {
namespace {

// The replies of the clears and loads: an ACK with an empty body, or one of the NAKs that say
// there was nothing to clear.
template <uint16_t Sub, const char* Op, uint64_t Own, uint16_t Accepted = 0>
Status load_ack(void* arg, uint64_t* next) {
  // A zero-length array is not allowed in C++, so the list holds one entry even when Accepted is
  // left at 0. The next line then passes an empty Accept, so that 0 is not offered as an
  // acceptable code; clear_capks passes 0xF204 and gets a list of that one code.
  static constexpr uint16_t kAccepted[] = {Accepted};
  const Accept accept = Accepted != 0 ? Accept{kAccepted, 1} : Accept{};
  // Own has to equal the id of the state in its table: load_capks uses 3 for its state 3,
  // clear_aids uses 6 for its state 6. Renumbering a row means changing this argument too.
  return receive_empty(dev_of(arg), next, 0x27, Sub, Op, accept, Own);
}

template <const char* Command>
Status send_empty(void* arg, uint64_t*) {
  send_standard(dev_of(arg), Command, "");
  return K_STATE_MACHINE_NEXT;
}

// These texts are named arrays because a string literal cannot be a template argument, and
// send_empty and load_ack take them as such. The last four digits of a command are the Sub its
// load_ack checks: 72460404 pairs with 0x0404, 72460202 with 0x0202.
constexpr char kClearCapks[] = "72460404";
constexpr char kClearTerminal[] = "72460202";
constexpr char kClearAids[] = "72460104";
constexpr char kOpClearCapks[] = "clear capks response";
constexpr char kOpClearTerminal[] = "clear terminal response";
constexpr char kOpClearAids[] = "clear aids response";
constexpr char kOpCapk[] = "receive EMV CAPK load response";
constexpr char kOpAid[] = "receive EMV AID load response";
constexpr char kOpTermConfig[] = "receive set term config response";
constexpr char kOpTerminal[] = "receive EMV terminal load response";

// Returns an empty text instead of null, because pre_pairing builds a std::string from it and a
// null pointer there would be undefined behaviour.
const char* loa_id(KD_dev_t* dev) {
  const char* id = KD_load_get_emvfield(dev->load, "", KD_LOAD_FIELD_LOA_ID, false);
  return id != nullptr ? id : "";
}

// Copies by length, so the buffer needs no terminating zero and the text does not depend on the
// buffer, which the callers destroy afterwards.
std::string text_of(K_buf_t* b) {
  return std::string(reinterpret_cast<const char*>(K_buf_data(b)), K_buf_len(b));
}

// A CAPK or AID record: the writer's result decides.
Status send_record(KD_dev_t* dev, bool capk, uint64_t* next) {
  // The buffer has one owner and one exit: the cases below set a status and break, and a return
  // inside the switch would leak it.
  K_buf_t* b = K_buf_create(512);
  const int r = capk ? KD_idtech_write_capk(b, dev, kLoadRidIndex, kLoadCapkIndex)
                     : KD_idtech_write_aid(b, dev, kLoadRidIndex, kLoadAidIndex);
  Status s = K_STATE_MACHINE_NEXT;
  switch (r) {
    case kItemWritten:
      send_standard(dev, capk ? "72460403" : "72460103", text_of(b).c_str());
      break;
    // This RID has no further item, so nothing was sent and there is no reply to wait for. The
    // jump to state 4 passes over the receive state 3 and moves the counters on; both load_capks
    // and load_aids must keep their advancing state at 4.
    case kItemInnerEnd:
      *next = 4;
      break;
    case kItemOuterEnd:
      // The load id is stored at the end of the AID loop, the last of the three loads in
      // flow_load. The CAPK loop also ends here, but terminal data and AIDs are still to come
      // then.
      if (!capk) KD_idtech_store_loadid(dev);
      s = K_STATE_MACHINE_DONE;
      break;
    default:
      s = K_STATE_MACHINE_ERROR;
      break;
  }
  K_buf_destroy(b);
  return s;
}

Status clear_counters(KD_dev_t* dev, uint64_t inner) {
  // The CAPK and AID loops share the RID index. Without this removal the AID loop would begin at
  // the RID where the CAPK loop stopped.
  kd::remove(dev, kLoadRidIndex);
  kd::remove(dev, inner);
  return K_STATE_MACHINE_NEXT;
}

Status capk_clear_counters(void* arg, uint64_t*) {
  return clear_counters(dev_of(arg), kLoadCapkIndex);
}
Status capk_load_current(void* arg, uint64_t* next) { return send_record(dev_of(arg), true, next); }
Status capk_next(void* arg, uint64_t* next) {
  // Closes the loop: state 2 sends, 3 takes the reply, 4 advances and returns to 2. A false result
  // means the counters have run past the last record, and DONE ends this machine so that flow_load
  // goes on.
  if (!KD_idtech_increment_capk(dev_of(arg), kLoadRidIndex, kLoadCapkIndex)) {
    return K_STATE_MACHINE_DONE;
  }
  *next = 2;
  return K_STATE_MACHINE_NEXT;
}

Status aid_clear_counters(void* arg, uint64_t*) {
  return clear_counters(dev_of(arg), kLoadAidIndex);
}
Status aid_load_current(void* arg, uint64_t* next) { return send_record(dev_of(arg), false, next); }
Status aid_next(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  // The AID loop can end here or at kItemOuterEnd in send_record, so the load id is stored in both
  // places.
  if (!KD_idtech_increment_aid(dev, kLoadRidIndex, kLoadAidIndex)) {
    KD_idtech_store_loadid(dev);
    return K_STATE_MACHINE_DONE;
  }
  *next = 2;
  return K_STATE_MACHINE_NEXT;
}

Status term_config(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* loa = KD_idtech_get_loa_id_hex(dev);
  // The null test must come before the text is joined below. Both checks run before anything is
  // sent, so a configuration that fails them leaves the reader's setting alone. A returned text of
  // 1C would give the body 01001C.
  if (loa == nullptr || !KD_idtech_validate_cvm_config(dev)) return K_STATE_MACHINE_ERROR;
  send_standard(dev, "72468803", (std::string("0100") + loa).c_str());
  return K_STATE_MACHINE_NEXT;
}

Status term_load(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  TermConfig flags{};
  if (!KD_idtech_get_term_config_contact(dev, &flags, pinpad_present(dev))) {
    KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL,
                        "[Terminal] Could not retrieve overall teriminal config id");
    return K_STATE_MACHINE_ERROR;
  }
  K_buf_t* b = K_buf_create(512);
  const bool ok = KD_idtech_write_terminal(b, dev, &flags);
  // A record the writer could not complete is not sent. The buffer is destroyed on both paths,
  // after text_of has copied it.
  if (ok) send_standard(dev, "72460203", text_of(b).c_str());
  K_buf_destroy(b);
  return ok ? K_STATE_MACHINE_NEXT : K_STATE_MACHINE_ERROR;
}

// The pairing runs with an L100 attached, for the configurations that take a PIN, unless the
// L100 is paired already.
bool pre_pairing(void* arg, Status*, uint64_t*) noexcept {
  KD_dev_t* dev = dev_of(arg);
  SpectrumData* d = sdata(dev);
  // A false return with the status left alone skips the pairing state without failing the load.
  if (d == nullptr || !d->pinpad_present) return false;
  std::string id = loa_id(dev);
  // The comparison below ignores case, so 1c counts as 1C, while the log keeps the spelling of the
  // load record. The cast to unsigned char is needed because toupper is undefined for negative
  // char values.
  for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const char* shown = loa_id(dev);
  if (id != "1C" && id != "3C") {
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "%s config selected, skipping pinpad pair", shown);
    return false;
  }
  // Both receive_pair and the reader status set this flag, so a second load in the same session
  // does not pair again.
  if (d->pinpad_paired) {
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "%s config selected, pinpad already paired to reader", shown);
    return false;
  }
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "%s config selected, attempting to pair pinpad to reader",
             shown);
  return true;
}

constexpr char kPairingFailed[] =
    "pinpad pairing failed - enable removal detection on pinpad + reader, and make sure that a "
    "pairing key was injected into both devices by ID TECH";

Status request_pair(void* arg, uint64_t*) {
  // Pairing gets its own timing: 1600 ms between resends and 6400 ms for the step, which is four
  // such intervals.
  send_standard(dev_of(arg), "764638", "", kResends, 1600, 6400);
  return K_STATE_MACHINE_NEXT;
}

Status receive_pair(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  static const char* const kOp = "receiving pinpad pair ack";
  // Removal sensor unengaged, general hardware problem: resending cannot help.
  static constexpr uint16_t kFatal[] = {0x9061, 0x9062};
  K_parser_t* r = nullptr;
  // The result is either a Status or kTaken, and kTaken alone hands over a parser that must be
  // destroyed here. An error gets the pairing advice logged on top of what take_reply reported.
  const int s = take_reply(dev, kOp, {}, 2, next, &r, nullptr, {kFatal, 2});
  if (s == K_STATE_MACHINE_ERROR) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s", kPairingFailed);
    return K_STATE_MACHINE_ERROR;
  }
  if (s != kTaken) return static_cast<Status>(s);
  const bool ok = empty_body(dev, r, 0x67, 0x38, kOp);
  K_parser_destroy(r);
  if (!ok) return K_STATE_MACHINE_ERROR;
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "pinpad pairing successful");
  // The flag and the info text change together, with the same wording check_pinpad uses for a
  // paired PIN pad.
  if (SpectrumData* d = sdata(dev)) d->pinpad_paired = true;
  set_info(dev, "pinpad_status", "connected and paired");
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_t* clear_capks() {
  return kd::build(
      "clear capks", kFlow,
      {{1, "Requesting clear capks", send_empty<kClearCapks>},
       {2, "Receiving clear capks acknowledgement", load_ack<0x0404, kOpClearCapks, 2, 0xF204>}});
}

K_state_machine_t* load_capks() {
  return kd::build("load EMV CAPKs", kFlow,
                   {{1, "Clearing counters for CAPK loop", capk_clear_counters},
                    {2, "Load current CAPK", capk_load_current},
                    {3, "Receive load CAPK response", load_ack<0x0403, kOpCapk, 3>},
                    {4, "Goto next CAPK", capk_next}});
}

K_state_machine_t* clear_terminal() {
  return kd::build("clear EMV terminal", kFlow,
                   {{3, "Requesting clear EMV terminal", send_empty<kClearTerminal>},
                    {4, "Receiving clear EMV terminal acknowledgement",
                     load_ack<0x0202, kOpClearTerminal, 4, 0xF201>}});
}

// The overall configuration is set and acknowledged before the terminal data goes out, and a
// failed check in term_config keeps term_load from running.
K_state_machine_t* load_terminal() {
  return kd::build("load EMV terminal", kFlow,
                   {{1, "Setting overall terminal config", term_config},
                    {2, "Receiving set term config response", load_ack<0x8803, kOpTermConfig, 2>},
                    {3, "Loading terminal EMV data", term_load},
                    {4, "Receiving terminal load response", load_ack<0x0203, kOpTerminal, 4>}});
}

K_state_machine_t* clear_aids() {
  return kd::build(
      "clear EMV aids", kFlow,
      {{5, "Requesting clear EMV aids", send_empty<kClearAids>},
       {6, "Receiving clear EMV aids acknowledgement", load_ack<0x0104, kOpClearAids, 6, 0xF200>}});
}

K_state_machine_t* load_aids() {
  return kd::build("load EMV AIDs", kFlow,
                   {{1, "Clearing counters for AID loop", aid_clear_counters},
                    {2, "Loading current AID", aid_load_current},
                    {3, "Receiving load AID response", load_ack<0x0103, kOpAid, 3>},
                    {4, "Goto next AID", aid_next}});
}

K_state_machine_t* pinpad_pair() {
  return kd::build("Pinpad pair", kFlow,
                   {{1, "Pairing the connected pinpad to the Spectrum Pro", request_pair},
                    {2, "Receving pinpad pairing response", receive_pair}});
}

}  // namespace

// Keys, terminal data and AIDs are each cleared just before they are loaded, so records from an
// earlier configuration do not stay beside the new ones. Pairing comes last and can be skipped by
// pre_pairing.
K_state_machine_t* flow_load() {
  return kd::build("EMV load", kFlow,
                   {{1, "Clearing EMV CAPK's", nullptr, clear_capks},
                    {2, "Loading EMV CAPK's", nullptr, load_capks},
                    {3, "Clearing EMV terminal", nullptr, clear_terminal},
                    {4, "Loading EMV terminal", nullptr, load_terminal},
                    {5, "Clearing EMV AID's", nullptr, clear_aids},
                    {6, "Loading EMV AID's", nullptr, load_aids},
                    {7, "Pairing pinpad", nullptr, pinpad_pair, pre_pairing}});
}

}  // namespace kd::idtech::sp
