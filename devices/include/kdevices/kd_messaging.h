#pragma once
// Message layers: between the raw bytes of a device connection and the driver's state machine.
//
// A device's layer kind (`messaging_type` of the record: KD_messaging_type_t, 0 to 3) comes from
// its driver descriptor:
// - none: the driver frames everything itself, reading the device's unread bytes directly;
// - passthrough: messages are the bytes as they come and go;
// - driver table: a KD_messaging_table_t that the driver's create function installs in the
//   record's `messaging` field (its destroy entry frees it);
// - framed ACK/NAK: STX payload ETX LRC frames, each acknowledged by the peer with ACK (0x06) or
//   refused with NAK (0x15), one frame unacknowledged at a time, resent after the ACK wait (at
//   most 3 resends; then the running operation times out).
//
// Every call runs on the device's event loop. Each does nothing (or answers NULL or false) for a
// NULL device and for a kind that lacks the operation; the KD_messaging_fan_* and
// KD_messaging_passthrough_* calls do nothing for a device of another kind. Parsers returned
// own a copy of their bytes; the caller destroys them with K_parser_destroy.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kdevices/kd_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KD_dev_s KD_dev_t;
typedef struct K_parser_s K_parser_t;

// A driver's own message layer. Every entry is optional: a missing one makes its call do
// nothing (or answer false or NULL).
typedef struct KD_messaging_table_s {
  void* user_data;  // handed to destroy
  void (*destroy)(KD_dev_t* dev, void* user_data);
  void (*add_message)(KD_dev_t* dev, const uint8_t* data, size_t len);
  void (*record_message)(KD_dev_t* dev);
  K_parser_t* (*get_message)(KD_dev_t* dev);  // one message, or NULL
  bool (*has_read_messages)(KD_dev_t* dev);
  bool (*has_read_messages_pending)(KD_dev_t* dev);
  bool (*has_write_messages)(KD_dev_t* dev);
  void (*set_can_write)(KD_dev_t* dev, bool flag);
  void (*clear_pending_messages)(KD_dev_t* dev);
} KD_messaging_table_t;

// The framed ACK/NAK layer's state (opaque). Made by KD_messaging_create for a framed device.
typedef struct KD_messaging_fan_s KD_messaging_fan_t;

// ---- Dispatch by the device's kind ----

// Framed: makes the layer's state (its resend timer comes with the connection). Other kinds:
// nothing (a driver installs its table itself).
KD_EXPORT void KD_messaging_create(KD_dev_t* dev) KD_NOEXCEPT;
// Framed: frees queues, last message, timer and state. Table: its destroy entry.
KD_EXPORT void KD_messaging_destroy(KD_dev_t* dev) KD_NOEXCEPT;
// Sends one message: framed wraps and queues it, passthrough writes the bytes as they are.
KD_EXPORT void KD_messaging_add_message(KD_dev_t* dev, const void* data, size_t len) KD_NOEXCEPT;
// Called on every read event before the machine runs: framed takes frames, ACKs and NAKs from
// the device's unread bytes; passthrough leaves them where they are.
KD_EXPORT void KD_messaging_record_message(KD_dev_t* dev) KD_NOEXCEPT;
// The next message: framed, the next payload; passthrough, every unread byte (consumed).
KD_EXPORT K_parser_t* KD_messaging_get_message(KD_dev_t* dev) KD_NOEXCEPT;
KD_EXPORT bool KD_messaging_has_read_messages(KD_dev_t* dev) KD_NOEXCEPT;
// Whether the machine should run again after it answered wait (false for passthrough).
KD_EXPORT bool KD_messaging_has_read_messages_pending(KD_dev_t* dev) KD_NOEXCEPT;
KD_EXPORT bool KD_messaging_has_write_messages(KD_dev_t* dev) KD_NOEXCEPT;
KD_EXPORT void KD_messaging_set_can_write(KD_dev_t* dev, bool flag) KD_NOEXCEPT;
// Drops everything pending (queues, the unacknowledged frame, pending writes), then the
// device's unread bytes, for every kind.
KD_EXPORT void KD_messaging_clear_pending_messages(KD_dev_t* dev) KD_NOEXCEPT;

// ---- Framed ACK/NAK layer ----

KD_EXPORT void KD_messaging_fan_create(KD_dev_t* dev) KD_NOEXCEPT;
KD_EXPORT void KD_messaging_fan_destroy(KD_dev_t* dev) KD_NOEXCEPT;
// Wraps (STX, payload, ETX, LRC), queues, and sends when no frame is unacknowledged. Nothing for
// NULL data or length 0.
KD_EXPORT void KD_messaging_fan_add_message(KD_dev_t* dev, const void* data,
                                            size_t len) KD_NOEXCEPT;
KD_EXPORT void KD_messaging_fan_record_message(KD_dev_t* dev) KD_NOEXCEPT;
// The next received payload, or NULL. *acked (may be NULL) tells whether an ACK came before it;
// a second ACK in the same call stays queued and the call answers NULL.
KD_EXPORT K_parser_t* KD_messaging_fan_get_message(KD_dev_t* dev, bool* acked) KD_NOEXCEPT;
// Takes everything queued (payloads are logged and dropped); whether an ACK was among the last
// take.
KD_EXPORT bool KD_messaging_fan_get_ack(KD_dev_t* dev) KD_NOEXCEPT;
// Writes one ACK (true) or NAK (false); after a NAK the resend timer restarts.
KD_EXPORT void KD_messaging_fan_write_ack_nak(KD_dev_t* dev, bool ack) KD_NOEXCEPT;
// resend: writes the last frame again; otherwise the next queued frame when allowed.
KD_EXPORT void KD_messaging_fan_write_message(KD_dev_t* dev, bool resend) KD_NOEXCEPT;
KD_EXPORT bool KD_messaging_fan_has_read_messages(KD_dev_t* dev) KD_NOEXCEPT;
KD_EXPORT bool KD_messaging_fan_has_read_messages_pending(KD_dev_t* dev) KD_NOEXCEPT;
KD_EXPORT bool KD_messaging_fan_has_write_messages(KD_dev_t* dev) KD_NOEXCEPT;
KD_EXPORT void KD_messaging_fan_set_can_write(KD_dev_t* dev, bool flag) KD_NOEXCEPT;
KD_EXPORT void KD_messaging_fan_clear_pending_messages(KD_dev_t* dev) KD_NOEXCEPT;

// ---- Passthrough layer ----

KD_EXPORT void KD_messaging_passthrough_add_message(KD_dev_t* dev, const void* data,
                                                    size_t len) KD_NOEXCEPT;
KD_EXPORT K_parser_t* KD_messaging_passthrough_get_message(KD_dev_t* dev) KD_NOEXCEPT;
KD_EXPORT bool KD_messaging_passthrough_has_read_messages(KD_dev_t* dev) KD_NOEXCEPT;
KD_EXPORT bool KD_messaging_passthrough_has_write_messages(KD_dev_t* dev) KD_NOEXCEPT;
KD_EXPORT void KD_messaging_passthrough_clear_pending_messages(KD_dev_t* dev) KD_NOEXCEPT;

#ifdef __cplusplus
}
#endif
