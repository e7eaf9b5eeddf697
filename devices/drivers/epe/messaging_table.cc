// The EPE message layer: requests go out as written, responses stay in the device's unread
// bytes, where the HTTP layer reads them one at a time.

#include <new>

#include "core/ops/op.h"
#include "drivers/epe/driver.h"
#include "drivers/epe/replies.h"
#include "kbase/parser.h"
#include "kdevices/kd_messaging.h"

namespace kd::epe {
namespace {

std::span<const uint8_t> table_unread(KD_dev_t* dev) {
  return {K_buf_data(dev->read_parser), K_buf_len(dev->read_parser)};
}

// The table is its own user data: the framework lets go of it before this runs.
void table_destroy(KD_dev_t*, void* user_data) {
  delete static_cast<KD_messaging_table_t*>(user_data);
}

void table_add_message(KD_dev_t* dev, const uint8_t* bytes, size_t len) {
  KD_dev_add_write(dev, bytes, len, nullptr);
}

K_parser_t* table_get_message(KD_dev_t* dev) {
  if (dev->read_parser == nullptr || K_buf_len(dev->read_parser) == 0) return nullptr;
  K_parser_t* p = K_parser_create_copy(K_buf_data(dev->read_parser), K_buf_len(dev->read_parser));
  K_buf_clear(dev->read_parser);
  return p;
}

bool table_has_read(KD_dev_t* dev) {
  return dev->read_parser != nullptr && K_buf_len(dev->read_parser) > 0;
}

// A whole response (or bytes that cannot be one) is buffered: the flow runs again at once.
bool table_has_read_pending(KD_dev_t* dev) {
  if (!table_has_read(dev)) return false;
  return read_response(table_unread(dev)).state != Response::State::kNeedMore;
}

bool table_has_write(KD_dev_t* dev) { return KD_dev_has_write_data(dev) != 0; }

void table_clear_pending(KD_dev_t* dev) {
  if (!table_has_read(dev)) return;
  if (KD_epe_data_t* d = data(dev)) d->request_in_flight = 0;
}

}  // namespace

KD_INTERNAL bool install_messaging(KD_dev_t* dev) {
  auto* t = new (std::nothrow) KD_messaging_table_t{};
  if (t == nullptr) return false;
  t->user_data = t;
  t->destroy = table_destroy;
  t->add_message = table_add_message;
  t->get_message = table_get_message;
  t->has_read_messages = table_has_read;
  t->has_read_messages_pending = table_has_read_pending;
  t->has_write_messages = table_has_write;
  t->clear_pending_messages = table_clear_pending;
  dev->messaging = t;
  dev->messaging_type = KD_MESSAGING_TABLE;
  return true;
}

}  // namespace kd::epe
