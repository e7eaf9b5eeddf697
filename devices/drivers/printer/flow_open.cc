// "Open printer": reset, silence the automatic status, read the printer's identity and find its
// model.

#include "drivers/printer/driver.h"
#include "kdevices/kd_log.h"

namespace kd::esc {
namespace {

// The open table has no manufacturer request for Star, so this fixed name takes the place of a
// reply.
constexpr const char* kStarManuf = "Star Micronics";

// Writes the key that the manufacturer reply fills for Epson and Seiko, so readers of the
// information need not know the vendor.
K_state_machine_status_t state_set_manufacturer(void* arg, uint64_t*) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  K_hash_dict_insert(dev->info, "device_manuf", kStarManuf);
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Device manufacturer: %s", kStarManuf);
  return K_STATE_MACHINE_NEXT;
}

// The Star firmware reply; an automatic status message beside it asks for the disable command.
K_state_machine_status_t state_receive_star_firmware(void* arg, uint64_t* next) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  const Framing f = info_framing(Vendor::kStar);
  const MsgRead r = read_msg(unread(dev), 64, 0, f.header, f.footer);
  // Until the whole reply has arrived nothing is taken, so a partial one stays among the unread
  // bytes and is looked at again on the next entry.
  if (r.state != Read::kDone) return K_STATE_MACHINE_WAIT;
  // Removes just the reply. Bytes before and after it stay unread, and the search for an automatic
  // status message below depends on them.
  take(dev, r.begin, r.end);
  stop_timer(dev);
  // An empty version is not a failure: it is logged, no version is stored, and the flow carries
  // on.
  if (r.text.empty()) {
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "No firmware version returned from device");
  } else {
    K_hash_dict_insert(dev->info, "device_fwver", r.text.c_str());
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Device firmware version: %s", r.text.c_str());
  }
  // Looks only at what has arrived so far. A hit goes on to steps 17 and 18, which send the
  // disable command and discard its answer; otherwise the jump to 9 skips both and goes straight
  // to setting the model.
  if (find_asb(unread(dev)).state == Read::kDone) {
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Found auto-status message; requesting disable");
    return K_STATE_MACHINE_NEXT;
  }
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "No auto-status message found");
  *next = 9;
  return K_STATE_MACHINE_NEXT;
}

// Needs the identity text that earlier steps put into the information, under a key that depends on
// the vendor, so it has to run after them.
K_state_machine_status_t state_set_model(void* arg, uint64_t*) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  KD_esc_data_t* d = data(dev);
  const Model* m = find_model(d->vendor, K_hash_dict_get(dev->info, ident_key(d->vendor)));
  // Written before the failure check, so an unknown printer leaves 0 here and not the model of an
  // earlier open.
  d->model = m != nullptr ? m->id : 0;
  // An unknown model fails the whole open.
  if (m == nullptr) {
    error(dev, KD_RESULT_GENERICFAIL, "Could not determine printer model");
    return K_STATE_MACHINE_ERROR;
  }
  // On Epson and Seiko this is the same key that step 8 fills with the printer's own answer; the
  // name from the model table is stored here.
  K_hash_dict_insert(dev->info, "device_model", m->name);
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "Determined printer model as %s", m->name);
  // A model without a recommended line length leaves the key unset here.
  if (m->line_len != nullptr) {
    K_hash_dict_insert(dev->info, "line_len", m->line_len);
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Setting recommended line length to %s characters",
               m->line_len);
  }
  return K_STATE_MACHINE_NEXT;
}

// The order of the rows is the order of the steps; the ids are only labels for jumps and lookups.
// Epson runs 1, 2, 10 to 13, 3 to 8 and 9; Seiko runs 1, 2, 19, 20, 3 to 8 and 9; Star runs 1, 2,
// 14 to 18 and 9. Renumbering step 9 would break the jump in state_receive_star_firmware.
constexpr Step kOpenSteps[] = {
    {.id = 1,
     .descr = "Request reset",
     .vendors = kAllVendors,
     .kind = Kind::kSend,
     .cmd = Cmd::kReset},
    {.id = 2, .descr = "Receive reset", .vendors = kAllVendors, .kind = Kind::kDiscard},
    {.id = 10,
     .descr = "Request disable auto-status",
     .vendors = kEpsonBit,
     .kind = Kind::kSend,
     .cmd = Cmd::kDisableAsb},
    {.id = 11,
     .descr = "Receive disable auto-status",
     .vendors = kEpsonBit,
     .kind = Kind::kDiscard},
    {.id = 12,
     .descr = "Request serial",
     .vendors = kEpsonBit,
     .kind = Kind::kSend,
     .cmd = Cmd::kSerial},
    {.id = 13,
     .descr = "Receive serial",
     .vendors = kEpsonBit,
     .kind = Kind::kInfo,
     .key = "serialnum",
     .label = "serial number"},
    {.id = 19,
     .descr = "Request disable auto-status",
     .vendors = kSeikoBit,
     .kind = Kind::kSend,
     .cmd = Cmd::kDisableAsb},
    {.id = 20,
     .descr = "Receive disable auto-status",
     .vendors = kSeikoBit,
     .kind = Kind::kDiscard},
    {.id = 3,
     .descr = "Request firmware",
     .vendors = kEpsonSeiko,
     .kind = Kind::kSend,
     .cmd = Cmd::kFirmware},
    {.id = 4,
     .descr = "Receive firmware",
     .vendors = kEpsonSeiko,
     .kind = Kind::kInfo,
     .key = "device_fwver",
     .label = "firmware version"},
    {.id = 5,
     .descr = "Request manufacturer",
     .vendors = kEpsonSeiko,
     .kind = Kind::kSend,
     .cmd = Cmd::kManuf},
    {.id = 6,
     .descr = "Receive manufacturer",
     .vendors = kEpsonSeiko,
     .kind = Kind::kInfo,
     .key = "device_manuf",
     .label = "manufacturer"},
    {.id = 7,
     .descr = "Request model",
     .vendors = kEpsonSeiko,
     .kind = Kind::kSend,
     .cmd = Cmd::kModel},
    {.id = 8,
     .descr = "Receive model",
     .vendors = kEpsonSeiko,
     .kind = Kind::kInfo,
     .key = "device_model",
     .label = "model"},
    {.id = 14, .descr = "Set manufacturer", .vendors = kStarBit, .fn = state_set_manufacturer},
    {.id = 15,
     .descr = "Request firmware",
     .vendors = kStarBit,
     .kind = Kind::kSend,
     .cmd = Cmd::kFirmware},
    {.id = 16, .descr = "Receive firmware", .vendors = kStarBit, .fn = state_receive_star_firmware},
    {.id = 17,
     .descr = "Request disable auto-status",
     .vendors = kStarBit,
     .kind = Kind::kSend,
     .cmd = Cmd::kDisableAsb},
    {.id = 18, .descr = "Receive disable auto-status", .vendors = kStarBit, .kind = Kind::kDiscard},
    {.id = 9, .descr = "Set model", .vendors = kAllVendors, .fn = state_set_model},
};

}  // namespace

std::span<const Step> open_steps() { return kOpenSteps; }

// The device's vendor must be known by now, because it decides which rows go into the machine.
K_state_machine_t* flow_open(KD_dev_t* dev) { return build_flow(dev, "Open printer", kOpenTable); }

}  // namespace kd::esc
