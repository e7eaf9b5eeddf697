#pragma once
// The EMV configuration files of the XPI PIN pad, made from the device's load record: the CA
// public keys of the contact and contactless kernels, the contact EMV tables, the contactless
// configuration and the preferred AIDs, as INI text with CR LF line ends; and the chunks of the
// file upload (D50) and the load id request (M44). No I/O: the device is read for its load
// record and the kernel values made from it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/dev/device.h"
#include "drivers/xpi/profile.h"

namespace kd::xpi {

enum class Iface { kContact = 1, kContactless = 2 };

inline constexpr size_t kUploadChunk = 3000;

// A file's text and the ERROR lines its making gave (AIDs left out).
struct IniFile {
  std::string text;
  std::vector<std::string> errors;
};
KD_INTERNAL IniFile capk_ini(KD_dev_t* dev, Iface iface);       // CAPKDATA, CTLSCAPKDATA
KD_INTERNAL IniFile emvconfig_ini(KD_dev_t* dev, Iface iface);  // EMVTABLES, CTLSCONFIG
KD_INTERNAL IniFile preferred_aids_ini();                       // PREFERREDAIDS

// A load field's text as hundredths (12.34 and 10 as 1234 and 1000; negative, missing or bad
// as 0), written in `digits` decimal or upper-case hex digits (wider values as they are).
enum class Encoding { kDecimal = 1, kHex = 2 };
KD_INTERNAL std::string encode_amount(const char* text, Encoding enc, size_t digits);
// The brand label of an AID ("" for none).
KD_INTERNAL std::string brand_name(const char* aid);
// The modulus hex text in 8 lines of length / 8 characters, the last taking the rest.
KD_INTERNAL std::vector<std::string> modulus_lines(std::string_view modulus);

// The data of the D50 request for the chunk at `sent` of `text`: the block length, then the
// TLV block (file name, first/later, chunk and file lengths, the bytes, and on the last chunk
// the SHA-1 of the file and the end mark). Empty when nothing remains.
KD_INTERNAL std::string upload_chunk(std::string_view name, std::string_view text, size_t sent);
// The data of M44: "MLOADID=" and the load id's bytes as hex text.
KD_INTERNAL std::string loadid_data(std::string_view loadid);

}  // namespace kd::xpi
