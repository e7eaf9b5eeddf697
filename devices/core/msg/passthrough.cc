// The passthrough layer: messages are the bytes as they come and go.

#include "core/msg/message_layer.h"

namespace kd::passthrough {

// Passes bytes through unchanged: writes go straight to the link, and a read copies the whole
// unread buffer into one message before emptying it. No state is kept here, so clearing only drops
// the link's pending writes.
void add_message(LayerLink& link, const uint8_t* data, size_t len) {
  if (data == nullptr || len == 0) return;
  link.write(data, len);
}

K_parser_t* get_message(LayerLink& link) {
  K_buf_t* in = link.unread();
  if (in == nullptr || K_buf_len(in) == 0) return nullptr;
  K_parser_t* msg = K_parser_create_copy(K_buf_data(in), K_buf_len(in));
  K_buf_clear(in);
  return msg;
}

bool has_read_messages(LayerLink& link) {
  K_buf_t* in = link.unread();
  return in != nullptr && K_buf_len(in) > 0;
}

bool has_write_messages(LayerLink& link) { return link.has_write_data(); }

void clear_pending(LayerLink& link) { link.clear_write_data(); }

}  // namespace kd::passthrough
