// The fifteen device types: their constant facts and the settings their create functions give
// a new record.

#include "core/dev/descriptor.h"

#include "core/msg/message_layer.h"

namespace kd {
namespace {

// Holds a constant table row and a create function for each device type. Lookup by type subtracts
// 1 from the type number, and the named functions use fixed row indexes, so type numbers, rows and
// the macro list must keep the same order. A create function passes its settings to apply, which
// stores them in the record and then finds the family's slot function by the address of that same
// create function.
constexpr const char* kSerialPortProfile = "00001101-0000-1000-8000-00805F9B34FB";

// Accessory protocol names are the makers' reverse-domain identifiers; no accessory session
// exists on this platform, so these only need to be stable and distinct per maker.
constexpr const char* kMfiIngenico[] = {"com.halvani.accessory.ingenico", nullptr};
constexpr const char* kMfiBbpos[] = {"com.halvani.accessory.bbpos", nullptr};
constexpr const char* kMfiEpson[] = {"com.halvani.accessory.epson", nullptr};
constexpr const char* kMfiStar[] = {"com.halvani.accessory.star", nullptr};
constexpr const char* kMfiSeiko[] = {"com.halvani.accessory.seiko", nullptr};

// The identifier lists end with nullptr because the accessors hand out bare pointers without a
// count.
constexpr const char* kBtSpp[] = {kSerialPortProfile, nullptr};
constexpr const char* kBleNeo[] = {"1820", "0783B03E-8535-B5A0-7140-A304D2495CB7", nullptr};
constexpr const char* kBleCros[] = {"FFA0", nullptr};
constexpr const char* kBleEpe[] = {"0001", "0002", "0003", nullptr};
constexpr const char* kBleInateck[] = {"FEE7", nullptr};
// A list with nothing but the end marker, so that callers can loop over it without a null check.
constexpr const char* kNone[] = {nullptr};

constexpr uint16_t kRbaProducts[] = {0x0071, 0x0072, 0x0073, 0x0074, 0x0076};
// The product counts in these rows are written by hand. A count above the array's size would let a
// reader run past its end, so change both together.
constexpr KD_hid_ids_t kHidRba[] = {{0x0B00, kRbaProducts, 5}, {0, nullptr, 0}};
constexpr uint16_t kSpectrumProducts[] = {0x4010};
// Vendor 0x0ACD also heads the Augusta and Neo lists. Only the product ids tell the three types
// apart, so the product arrays must not overlap.
constexpr KD_hid_ids_t kHidSpectrum[] = {{0x0ACD, kSpectrumProducts, 1}, {0, nullptr, 0}};
constexpr uint16_t kAugustaProducts[] = {0x3820, 0x3920, 0x3410};
constexpr KD_hid_ids_t kHidAugusta[] = {{0x0ACD, kAugustaProducts, 3}, {0, nullptr, 0}};
constexpr uint16_t kNeoProducts[] = {0x3540, 0x4311, 0x4450, 0x4440, 0x4441,
                                     0x3530, 0x4210, 0x4480, 0x4650};
constexpr KD_hid_ids_t kHidNeo[] = {{0x0ACD, kNeoProducts, 9}, {0, nullptr, 0}};
constexpr uint16_t kCrosProducts1[] = {0x5750};
constexpr uint16_t kCrosProducts2[] = {0x0101};
// Two vendors for one type: open_hid goes through the rows in order, so 0x2C69 is tried before
// 0x15A2.
constexpr KD_hid_ids_t kHidCros[] = {
    {0x2C69, kCrosProducts1, 1}, {0x15A2, kCrosProducts2, 1}, {0, nullptr, 0}};
constexpr uint16_t kScanProducts1[] = {0x020C};
constexpr uint16_t kScanProducts2[] = {0x5750};
constexpr uint16_t kScanProducts3[] = {0x0CD3, 0x0CCF};
constexpr KD_hid_ids_t kHidBarcode[] = {{0x0581, kScanProducts1, 1},
                                        {0x0483, kScanProducts2, 1},
                                        {0x0C2E, kScanProducts3, 2},
                                        {0, nullptr, 0}};
// Both rows also stand in the generic barcode list, so HID ids alone cannot tell the two scanner
// types apart.
constexpr KD_hid_ids_t kHidInateck[] = {
    {0x0581, kScanProducts1, 1}, {0x0483, kScanProducts2, 1}, {0, nullptr, 0}};
// Returned by the HID accessors for types whose table row has a null list, so that callers can
// read a first row in every case.
constexpr KD_hid_ids_t kHidEmpty[] = {{0, nullptr, 0}};

// Driver-facing settings of a new record; reboot and serial values left at 0 keep the
// record's defaults.
struct Settings {
  // The create functions name these fields in designated initializers, which C++ requires in
  // declaration order; moving a field can break those calls.
  uint64_t reboot_first_delay_ms = 0;
  uint64_t reboot_retry_ms = 0;
  uint64_t reboot_retry_max = 0;
  // Unlike the three values above, this one is copied even when it is 0.
  int reboot_keep_retrying = 0;
  uint32_t serial_baud = 0;
  uint32_t serial_mode = 0;
  int force_serial_flags = 0;  // printers and scanners replace the caller's flags with 1
  int queue_writes = 0;
  int64_t ack_wait_ms = 0;  // framed layer only
  size_t max_payload = 0;   // framed layer only: longer frames are garbage
};

// Applies the type's settings, then lets the family listed for the type (by its create
// function) fill the slots.
int apply(KD_dev_t* dev, const Settings& s, CreateFn type_create) {
  // For the three timing values 0 means "not given": epe's 15000 replaces the first delay, while
  // rba leaves it out and keeps what the record holds.
  if (s.reboot_first_delay_ms) dev->reboot_first_delay_ms = s.reboot_first_delay_ms;
  if (s.reboot_retry_ms) dev->reboot_retry_ms = s.reboot_retry_ms;
  if (s.reboot_retry_max) dev->reboot_retry_max = s.reboot_retry_max;
  dev->reboot_keep_retrying = s.reboot_keep_retrying;
  // Copied without a test for 0, so a type that names no rate, such as augusta or epe, ends up
  // with a baud of 0.
  dev->serial_baud = s.serial_baud;
  dev->serial_flowcontrol = 0;
  dev->serial_mode = s.serial_mode;
  // Types without the switch keep the flags already in the record.
  if (s.force_serial_flags) dev->serial_flags = 1;
  dev->queue_writes = s.queue_writes;
  // Only rba, upp and tcpx give these two values, the same three whose table rows say
  // KD_MESSAGING_FAN, so the framed layer's setters are not called for the other types.
  if (s.ack_wait_ms) fan_set_ack_wait(dev, s.ack_wait_ms);
  if (s.max_payload) fan_set_max_payload(dev, s.max_payload);
  const SlotsFn slots = family_slots(type_create);
  // Runs last, when the settings are already in the record, and its answer becomes that of the
  // create function. With no family listed, or when skip_slot_hook says so, no slots are filled
  // here and the answer is 1.
  return slots != nullptr && !skip_slot_hook() ? slots(dev) : 1;
}

}  // namespace
}  // namespace kd

extern "C" {

// Passes its own address as the key for family_slots. A new create function copied from this one
// must name itself there, or it would get this family's slots.
int KD_dev_create_rba(KD_dev_t* dev) noexcept {
  return kd::apply(dev, {.reboot_retry_ms = 1000, .reboot_retry_max = 210,
                         .reboot_keep_retrying = 1, .serial_baud = 115200, .ack_wait_ms = 3000,
                         .max_payload = 16384},
                   KD_dev_create_rba);
}
// Differs from rba in the retry maximum, 600 instead of 210, and in the payload limit, 32768
// instead of 16384.
int KD_dev_create_upp(KD_dev_t* dev) noexcept {
  return kd::apply(dev, {.reboot_retry_ms = 1000, .reboot_retry_max = 600,
                         .reboot_keep_retrying = 1, .serial_baud = 115200, .ack_wait_ms = 3000,
                         .max_payload = 32768},
                   KD_dev_create_upp);
}
// The one type that sets a serial mode; its acknowledgement wait is 2000 ms, against 3000 for rba
// and upp.
int KD_dev_create_tcpx(KD_dev_t* dev) noexcept {
  return kd::apply(dev, {.reboot_retry_ms = 1000, .reboot_retry_max = 120,
                         .reboot_keep_retrying = 1, .serial_baud = 9600, .serial_mode = 0x11,
                         .ack_wait_ms = 2000, .max_payload = 16384},
                   KD_dev_create_tcpx);
}
int KD_dev_create_spectrum_pro(KD_dev_t* dev) noexcept {
  return kd::apply(dev, {.reboot_retry_ms = 1000, .reboot_retry_max = 60,
                         .reboot_keep_retrying = 1, .serial_baud = 115200, .queue_writes = 1},
                   KD_dev_create_spectrum_pro);
}
// The same settings as spectrum_pro, but without a baud rate.
int KD_dev_create_augusta(KD_dev_t* dev) noexcept {
  return kd::apply(dev, {.reboot_retry_ms = 1000, .reboot_retry_max = 60,
                         .reboot_keep_retrying = 1, .queue_writes = 1},
                   KD_dev_create_augusta);
}
// Names no reboot values, so the record keeps its own three timings while reboot_keep_retrying
// becomes 0.
int KD_dev_create_cros(KD_dev_t* dev) noexcept {
  return kd::apply(dev, {.serial_baud = 115200, .queue_writes = 1}, KD_dev_create_cros);
}
// Only this type and neo set a first delay, 15000 ms here and 3000 there.
int KD_dev_create_epe(KD_dev_t* dev) noexcept {
  return kd::apply(dev, {.reboot_first_delay_ms = 15000, .reboot_retry_ms = 1000,
                         .reboot_retry_max = 600, .reboot_keep_retrying = 1, .queue_writes = 1},
                   KD_dev_create_epe);
}
// Uses a retry value of 500 ms where the other types that set one use 1000, and leaves
// queue_writes at 0.
int KD_dev_create_neo(KD_dev_t* dev) noexcept {
  return kd::apply(dev, {.reboot_first_delay_ms = 3000, .reboot_retry_ms = 500,
                         .reboot_retry_max = 60, .reboot_keep_retrying = 1,
                         .serial_baud = 115200},
                   KD_dev_create_neo);
}
// The three printer types have identical settings; only the create function passed as the key can
// lead them to different slots.
int KD_dev_create_epson_esc(KD_dev_t* dev) noexcept {
  return kd::apply(dev, {.serial_baud = 19200, .force_serial_flags = 1}, KD_dev_create_epson_esc);
}
int KD_dev_create_star_line(KD_dev_t* dev) noexcept {
  return kd::apply(dev, {.serial_baud = 19200, .force_serial_flags = 1}, KD_dev_create_star_line);
}
int KD_dev_create_seiko(KD_dev_t* dev) noexcept {
  return kd::apply(dev, {.serial_baud = 19200, .force_serial_flags = 1}, KD_dev_create_seiko);
}
// Both scanner types differ from the printers in the rate alone, 115200 instead of 19200.
int KD_dev_create_generic_barcode(KD_dev_t* dev) noexcept {
  return kd::apply(dev, {.serial_baud = 115200, .force_serial_flags = 1},
                   KD_dev_create_generic_barcode);
}
int KD_dev_create_inateck(KD_dev_t* dev) noexcept {
  return kd::apply(dev, {.serial_baud = 115200, .force_serial_flags = 1}, KD_dev_create_inateck);
}
// The same settings as xpi except for the rate, 9600 instead of 115200.
int KD_dev_create_pax(KD_dev_t* dev) noexcept {
  return kd::apply(dev, {.reboot_retry_ms = 1000, .reboot_retry_max = 60,
                         .reboot_keep_retrying = 1, .serial_baud = 9600, .queue_writes = 1},
                   KD_dev_create_pax);
}
int KD_dev_create_xpi(KD_dev_t* dev) noexcept {
  return kd::apply(dev, {.reboot_retry_ms = 1000, .reboot_retry_max = 60,
                         .reboot_keep_retrying = 1, .serial_baud = 115200, .queue_writes = 1},
                   KD_dev_create_xpi);
}

// open_sdk takes any nonzero answer as a failure, so a request that carries this function as
// sdk_create ends without a connection.
int KD_dev_pax_sdk_create(K_io_t** out) noexcept {
  if (out != nullptr) *out = nullptr;
  return 15;
}

}  // extern "C"

namespace kd {
namespace {

// clang-format off
constexpr Descriptor kDescriptors[] = {
  {KD_DEV_TYPE_INGENICO_RBA, "Ingenico iSC/iPP/iUN/iSMP (RBA)", "Ingenico", KD_MESSAGING_FAN,
   0x167, 0x1FFFFE7, kHidRba, kBtSpp, kNone, kMfiIngenico, KD_dev_create_rba},
  {KD_DEV_TYPE_INGENICO_UPP, "Ingenico Lane/Move/Link (UPP)", "Ingenico", KD_MESSAGING_FAN,
   0x1E6, 0x1FFFFF7, nullptr, kBtSpp, kNone, kMfiIngenico, KD_dev_create_upp},
  {KD_DEV_TYPE_INGENICO_TCPX, "Ingenico iPP/iUN (TCPX-Canada)", "Ingenico", KD_MESSAGING_FAN,
   0x42, 0x65B30F, nullptr, kNone, kNone, kNone, KD_dev_create_tcpx},
  {KD_DEV_TYPE_IDTECH_SPECTRUM_PRO, "ID TECH Spectrum Pro", "ID TECH", KD_MESSAGING_NONE,
   0x3, 0x6DB205, kHidSpectrum, kNone, kNone, kNone, KD_dev_create_spectrum_pro},
  {KD_DEV_TYPE_IDTECH_AUGUSTA, "ID TECH Augusta", "ID TECH", KD_MESSAGING_NONE,
   0x1, 0x680005, kHidAugusta, kNone, kNone, kNone, KD_dev_create_augusta},
  {KD_DEV_TYPE_BBPOS_CROS, "BBPos Chipper 2X BT / WisePad 2/3S", "BBPos", KD_MESSAGING_PASSTHROUGH,
   0x3D, 0x45E107, kHidCros, kBtSpp, kBleCros, kMfiBbpos, KD_dev_create_cros},
  {KD_DEV_TYPE_EQUINOX_EPE, "Equinox LUXE 6200m/8500i", "Equinox", KD_MESSAGING_TABLE,
   0x1C0, 0xFFF387, nullptr, kNone, kBleEpe, kNone, KD_dev_create_epe},
  {KD_DEV_TYPE_IDTECH_NEO, "ID Tech VP3300/VP5300", "ID Tech", KD_MESSAGING_PASSTHROUGH,
   0x9, 0x600007, kHidNeo, kNone, kBleNeo, kNone, KD_dev_create_neo},
  {KD_DEV_TYPE_EPSON_ESC, "Epson POS Printer", "Epson", KD_MESSAGING_PASSTHROUGH,
   0x66, 0x4100000, nullptr, kNone, kNone, kMfiEpson, KD_dev_create_epson_esc},
  {KD_DEV_TYPE_STAR_LINE, "Star POS Printer", "Star Micronics", KD_MESSAGING_PASSTHROUGH,
   0x66, 0x6100000, nullptr, kNone, kNone, kMfiStar, KD_dev_create_star_line},
  {KD_DEV_TYPE_SEIKO, "Seiko POS Printer", "Seiko", KD_MESSAGING_PASSTHROUGH,
   0x66, 0x4100000, nullptr, kNone, kNone, kMfiSeiko, KD_dev_create_seiko},
  {KD_DEV_TYPE_GENERIC_BARCODE, "Generic Barcode Scanner", "Generic", KD_MESSAGING_PASSTHROUGH,
   0x47, 0x2000000, kHidBarcode, kNone, kNone, kNone, KD_dev_create_generic_barcode},
  {KD_DEV_TYPE_INATECK, "Inateck Barcode Scanner", "Inateck", KD_MESSAGING_PASSTHROUGH,
   0x1F, 0x2000000, kHidInateck, kNone, kBleInateck, kNone, KD_dev_create_inateck},
  {KD_DEV_TYPE_PAX, "PAX Q30/A60 BroadPOS P2PE", "PAX Technology", KD_MESSAGING_PASSTHROUGH,
   0xC2, 0xF5F787, nullptr, kNone, kNone, kNone, KD_dev_create_pax},
  {KD_DEV_TYPE_XPI, "Verifone XPI", "Verifone", KD_MESSAGING_PASSTHROUGH,
   0xC2, 0x67FF07, nullptr, kNone, kNone, kNone, KD_dev_create_xpi},
};
// clang-format on
static_assert(sizeof(kDescriptors) / sizeof(kDescriptors[0]) == 15);

// The index is not checked; the macro lines below pass constants from 0 to 14.
const Descriptor& by_suffix_index(size_t i) { return kDescriptors[i]; }

}  // namespace

// Compares function addresses along a list that ends with a null create function. A create
// function without an entry gives null, which apply treats as success without slots.
SlotsFn family_slots(CreateFn create) noexcept {
  for (const FamilySlots* f = kFamilySlots; f->create != nullptr; ++f) {
    if (f->create == create) return f->slots;
  }
  return nullptr;
}

const Descriptor* descriptor(KD_dev_type_t type) noexcept {
  // Type 1 reads row 0 and type 15 reads row 14; a number outside that range gives null instead of
  // a read beyond the table.
  if (type < 1 || type > 15) return nullptr;
  return &kDescriptors[type - 1];
}

}  // namespace kd

// The named descriptor functions answer from the table; the suffixes are in type order.
extern "C" {
// Defines nine accessors for a type from its suffix and row index. Only the HID list may be null
// in a row, so only that accessor has a fallback: for upp, index 1, the row holds nullptr and
// KD_dev_hid_ids_upp returns kHidEmpty. The UUID and protocol lists use kNone instead, and a new
// row must do the same.
#define KD_X_DESCRIPTOR_DEF(sfx, index)                                                   \
  const char* KD_dev_model_##sfx(void) noexcept { return kd::by_suffix_index(index).model; } \
  const char* KD_dev_manuf_##sfx(void) noexcept { return kd::by_suffix_index(index).manuf; } \
  KD_messaging_type_t KD_dev_messaging_type_##sfx(void) noexcept {                        \
    return kd::by_suffix_index(index).messaging;                                          \
  }                                                                                       \
  KD_conn_type_t KD_dev_conns_##sfx(void) noexcept { return kd::by_suffix_index(index).conns; } \
  KD_dev_caps_t KD_dev_generic_capabilities_##sfx(void) noexcept {                        \
    return kd::by_suffix_index(index).caps;                                               \
  }                                                                                       \
  const KD_hid_ids_t* KD_dev_hid_ids_##sfx(void) noexcept {                               \
    const KD_hid_ids_t* ids = kd::by_suffix_index(index).hid_ids;                         \
    return ids != nullptr ? ids : kd::kHidEmpty;                                          \
  }                                                                                       \
  const char* const* KD_dev_bluetooth_uuids_##sfx(void) noexcept {                        \
    return kd::by_suffix_index(index).bluetooth_uuids;                                    \
  }                                                                                       \
  const char* const* KD_dev_ble_uuids_##sfx(void) noexcept {                              \
    return kd::by_suffix_index(index).ble_uuids;                                          \
  }                                                                                       \
  const char* const* KD_dev_mfi_protocols_##sfx(void) noexcept {                          \
    return kd::by_suffix_index(index).mfi_protocols;                                      \
  }
// Each index is the type number less 1. Nothing checks a suffix against its row: the static_assert
// covers the row count alone, so a swapped pair would compile and answer with another type's
// facts.
KD_X_DESCRIPTOR_DEF(rba, 0)
KD_X_DESCRIPTOR_DEF(upp, 1)
KD_X_DESCRIPTOR_DEF(tcpx, 2)
KD_X_DESCRIPTOR_DEF(spectrum_pro, 3)
KD_X_DESCRIPTOR_DEF(augusta, 4)
KD_X_DESCRIPTOR_DEF(cros, 5)
KD_X_DESCRIPTOR_DEF(epe, 6)
KD_X_DESCRIPTOR_DEF(neo, 7)
KD_X_DESCRIPTOR_DEF(epson_esc, 8)
KD_X_DESCRIPTOR_DEF(star_line, 9)
KD_X_DESCRIPTOR_DEF(seiko, 10)
KD_X_DESCRIPTOR_DEF(generic_barcode, 11)
KD_X_DESCRIPTOR_DEF(inateck, 12)
KD_X_DESCRIPTOR_DEF(pax, 13)
KD_X_DESCRIPTOR_DEF(xpi, 14)
#undef KD_X_DESCRIPTOR_DEF
}
