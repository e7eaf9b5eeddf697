/*
 * Answers model questions by scanning the constant kModels table: find_model turns identification
 * text into a row, while is_handheld and caps start again from a row's id through model_by_id, so
 * no state is kept between calls.
 */
#include "drivers/printer/profile.h"

#include <strings.h>

#include <cstring>

namespace kd::esc {

const char* ident_key(Vendor vendor) {
  return vendor == Vendor::kStar ? "device_fwver" : "device_model";
}

const Model* find_model(Vendor vendor, const char* ident) {
  if (ident == nullptr) return nullptr;
  for (const Model& m : kModels) {
    // Only the row's own length is compared: "S700 fw" matches "S7", id 5.
    if (m.vendor == vendor && strncasecmp(ident, m.match, std::strlen(m.match)) == 0) return &m;
  }
  return nullptr;
}

const Model* model_by_id(uint32_t id) {
  for (const Model& m : kModels) {
    if (m.id == id && id != 0) return &m;
  }
  return nullptr;
}

bool is_handheld(uint32_t id) {
  const Model* m = model_by_id(id);
  return m != nullptr && m->handheld;
}

KD_dev_caps_t caps(uint32_t id) {
  const Model* m = model_by_id(id);
  KD_dev_caps_t c = 0;
  if (m == nullptr || !m->handheld) c |= KD_CAP_CASHDRAWER;
  if (m != nullptr && m->prints) c |= KD_CAP_PRINT;
  if (m != nullptr && m->reader) c |= KD_CAP_BARCODEREAD;
  return c;
}

int64_t step_ms(KD_conn_type_t conn) { return conn == KD_CONN_BLUETOOTH ? 8000 : 4000; }

}  // namespace kd::esc
