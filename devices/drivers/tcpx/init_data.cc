// The VEGA kernel's initialisation data.

#include "drivers/tcpx/init_data.h"

#include <algorithm>

#include "drivers/tcpx/driver.h"
#include "kbase/list.h"
#include "kdevices/kd_emv.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_msg.h"

namespace kd::tcpx {
namespace {

// Serialises the terminal's load data into the byte block that initialises the VEGA kernel.
// init_data joins three sections, each behind a two-byte length: terminal data, one record per RID
// and one record per AID, followed by a fixed trailer. Small helpers append to a growing buffer,
// with integers in little-endian order and text or keys padded to fixed widths. terminal_data has
// to run first, because it hands on the MsdLists whose RIDs and AIDs extend the lists that the
// later sections loop over.
void le(Bytes* out, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void zeros(Bytes* out, size_t n) { out->insert(out->end(), n, 0); }
void text(Bytes* out, std::string_view s) { out->insert(out->end(), s.begin(), s.end()); }
void append(Bytes* out, const Bytes& b) { out->insert(out->end(), b.begin(), b.end()); }
// u16 length, then the bytes.
void with_len(Bytes* out, const Bytes& b) {
  // Only the low 16 bits of the size are written, so a block must stay within 65535 bytes. The
  // 1138 bytes of message_block, for example, get the prefix 72 04.
  le(out, b.size(), 2);
  append(out, b);
}
// Text or bytes left-aligned in `width`, zero-filled.
void fixed(Bytes* out, std::string_view s, size_t width) {
  // Longer input is cut at `width` without an error, so the fields that follow keep their offsets.
  const size_t n = std::min(s.size(), width);
  out->insert(out->end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
  zeros(out, width - n);
}

// Hex text as bytes; none for NULL or text that is not hex.
Bytes hex_bytes(const char* hex) {
  Bytes out;
  // Cleared on failure so that bytes decoded before the bad character are not used as a short
  // value.
  if (hex == nullptr || !hex_to_bytes(hex, &out)) out.clear();
  return out;
}

void field(Bytes* out, KD_dev_t* dev, std::string_view id, KD_load_field_t f, std::string_view dflt,
           size_t width, bool cless = false) {
  write_field(out, dev, id, f, dflt, width, cless);
}

std::string hex_of(const Bytes& b) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string s;
  for (uint8_t c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

// The text is for log lines only. An EMV contactless entry wins over an MSD one, and "MSD cless"
// is also the answer when nothing matched, as with no load data.
const char* iface_desc(KD_dev_t* dev, std::string_view id) {
  const std::string s(id);
  const bool contact = dev->load != nullptr && KD_load_has_contact(dev->load, s.c_str());
  const bool cless = dev->load != nullptr && KD_load_has_cless(dev->load, s.c_str());
  const bool msd = KD_icc_has_msd_cless(dev, s.c_str());
  if (contact && cless) return "EMV contact / EMV cless";
  if (contact && msd) return "EMV contact / MSD cless";
  if (contact) return "EMV contact";
  if (cless) return "EMV cless";
  return "MSD cless";
}

std::vector<std::string> capk_indexes(KD_dev_t* dev, const std::string& rid) {
  std::vector<std::string> out;
  K_str_list_t* l =
      dev->load != nullptr ? KD_loaddata_capk_key_indexes(dev->load, rid.c_str()) : nullptr;
  // The indexes are held as std::string copies, because the list they come from is destroyed
  // before returning.
  for (size_t i = 0; i < K_str_list_count(l); ++i) out.push_back(K_str_list_get_nth(l, i));
  K_str_list_destroy(l);
  return out;
}

}  // namespace

Bytes message_block() {
  Bytes out;
  out.push_back(0x01);
  // Each language fills exactly 250 bytes, with a missing text as zeros, so the fields after the
  // prompts do not move.
  for (KD_lang_t lang : {KD_lang_t{0}, KD_lang_t{1}}) {
    const char* m = KD_msg_to_string(lang, KD_MSG_ENTER_PIN_AND_OK);
    fixed(&out, m != nullptr ? m : "", 250);
  }
  zeros(&out, 500 + 36);
  for (uint32_t v : {0u, 0u, 0u, 2u}) le(&out, v, 4);
  zeros(&out, 60);
  append(&out, {0x04, 0x0C, 0x2A, 0x00, 0x01});
  zeros(&out, 4);
  le(&out, 15000, 4);
  le(&out, 2000, 4);
  zeros(&out, 8);
  return out;
}

Bytes terminal_data(KD_dev_t* dev, MsdLists* msd) {
  Bytes out;
  out.push_back(0x00);
  field(&out, dev, "", KD_LOAD_FIELD_TERMCAPS, "", 3);
  field(&out, dev, "", KD_LOAD_FIELD_ADDLTERMCAPS, "", 5);
  field(&out, dev, "", KD_LOAD_FIELD_COUNTRYCODE, "0124", 2);
  field(&out, dev, "", KD_LOAD_FIELD_TERMTYPE, "22", 1);
  for (int i = 0; i < 2; ++i) {
    field(&out, dev, "", KD_LOAD_FIELD_CURRENCYCODE, "0124", 2);
    field(&out, dev, "", KD_LOAD_FIELD_CURRENCYEXP, "02", 1);
  }
  zeros(&out, 12);
  out.insert(out.end(), 15, ' ');
  text(&out, "00000000");
  text(&out, "12345678");
  std::string serial = info(dev, "serialnum");
  // Forces exactly eight characters: "12345" becomes "12345000", and a longer serial number loses
  // its end.
  serial.resize(8, '0');
  text(&out, serial);
  text(&out, "Y1Z1Y2Z2Y3Z300050104");
  append(&out, {0xA0, 0x04, 0x00});
  Bytes cless;
  // These tags need their length in front, so they are built in a buffer of their own. The call
  // also receives `msd`, whose RIDs are read for the text line further down, so it must stay ahead
  // of that loop.
  cless_write_terminal_tags(&cless, dev, msd);
  with_len(&out, cless);
  zeros(&out, 20);
  with_len(&out, message_block());
  fixed(&out, "enfr", 8);
  zeros(&out, 4);
  le(&out, 0, 2);
  le(&out, 0, 2);
  std::string line = "CA0C00_ApVis";
  for (const std::string& r : rids(dev)) line += " " + r;
  for (const std::string& r : msd->rids) line += " " + r;
  line += "\n";
  Bytes l;
  text(&l, line);
  with_len(&out, l);
  return out;
}

// Every tag takes two bytes, low byte first: 0x9F02 becomes 02 9F and 0x4F becomes 4F 00. The 41
// common tags give 82 bytes, and a brand adds at most two more tags, for 86. rid_record stores
// this size in single bytes, so the list must not grow past 127 tags.
Bytes tag_list(std::string_view rid) {
  static constexpr uint16_t kCommon[] = {
      0x4F,   0x50,   0x57,   0x5A,   0x82,   0x84,   0x8A,   0x95,   0x9A,   0x9B,   0x9C,
      0x5F20, 0x5F24, 0x5F28, 0x5F2A, 0x5F2D, 0x5F30, 0x5F34, 0x99,   0x9F02, 0x9F03, 0x9F06,
      0x9F07, 0x9F09, 0x9F10, 0x9F12, 0x9F1A, 0x9F1E, 0x9F26, 0x9F27, 0x9F33, 0x9F34, 0x9F35,
      0x9F36, 0x9F37, 0x9F39, 0x9F41, 0x9F42, 0x9F6E, 0x9F0B, 0xFF18};
  Bytes out;
  for (uint16_t t : kCommon) le(&out, t, 2);
  switch (KD_icc_brand(std::string(rid).c_str())) {
    case KD_ICC_BRAND_MASTERCARD:
      le(&out, 0x9F53, 2);
      le(&out, 0x9F6B, 2);
      break;
    case KD_ICC_BRAND_INTERAC:
      le(&out, 0x9F70, 2);
      break;
    case KD_ICC_BRAND_VISA:
      le(&out, 0x9F7C, 2);
      break;
    case KD_ICC_BRAND_AMEX:
      le(&out, 0xFF10, 2);
      le(&out, 0x9F70, 2);
      break;
    default:
      break;
  }
  return out;
}

Bytes rid_record(KD_dev_t* dev, std::string_view rid_view) {
  const std::string rid(rid_view);
  Bytes out = hex_bytes(rid.c_str());
  // The record starts with exactly five RID bytes; a shorter or unreadable RID is filled up with
  // zeros.
  out.resize(5);
  Bytes keys;
  for (const std::string& idx : capk_indexes(dev, rid)) {
    KD_dev_log(dev, KD_LOGLEVEL_INFO, " -- Adding CAPK %s", idx.c_str());
    const Bytes mod = hex_bytes(KD_load_capk_modulus(dev->load, rid.c_str(), idx.c_str()));
    const Bytes exp = hex_bytes(KD_load_capk_exponent(dev->load, rid.c_str(), idx.c_str()));
    const Bytes sum = hex_bytes(KD_load_capk_checksum(dev->load, rid.c_str(), idx.c_str()));
    const Bytes index = hex_bytes(idx.c_str());
    keys.push_back(index.empty() ? 0 : index.back());
    append(&keys, {0x01, 0x01});
    keys.push_back(static_cast<uint8_t>(mod.size()));
    // The true length goes in front because the field is padded: a 144-byte modulus is written as
    // 0x90, its bytes and 104 zeros. The checksum below has neither length nor padding, so its own
    // size shifts the key after it.
    fixed(&keys, std::string_view(reinterpret_cast<const char*>(mod.data()), mod.size()), 248);
    keys.push_back(static_cast<uint8_t>(exp.size()));
    fixed(&keys, std::string_view(reinterpret_cast<const char*>(exp.data()), exp.size()), 3);
    append(&keys, sum);
  }
  with_len(&out, keys);
  const Bytes tags = tag_list(rid);
  le(&out, tags.size(), 2);
  append(&out, tags);
  Bytes lists;
  lists.push_back(static_cast<uint8_t>(tags.size()));
  append(&lists, tags);
  zeros(&lists, 2);
  lists.push_back(static_cast<uint8_t>(tags.size()));
  append(&lists, tags);
  zeros(&lists, 3);
  with_len(&out, lists);
  out.insert(out.end(), 7, 0x08);
  le(&out, 0, 2);
  Bytes block;
  for (size_t tail : {size_t{72}, size_t{108}}) {
    zeros(&block, 14);
    for (int i = 0; i < 2; ++i) {
      block.push_back(static_cast<uint8_t>(tags.size()));
      append(&block, tags);
    }
    zeros(&block, 20 + tail);
  }
  // The outer length also counts the inner two-byte length that with_len writes. With 82 bytes of
  // tags the block is 580 bytes, so 582 is written first and then 580.
  le(&out, block.size() + 2, 2);
  with_len(&out, block);
  le(&out, 0, 2);
  le(&out, 0, 2);
  append(&out, {0x00, 0x00});
  Bytes cless;
  cless_write_rid_tags(&cless, dev, rid);
  with_len(&out, cless);
  return out;
}

std::optional<Bytes> aid_record(KD_dev_t* dev, std::string_view aid_view) {
  const std::string aid(aid_view);
  // An AID without a contact entry, or with no load data at all, takes its fields from the
  // contactless side.
  const bool cless = dev->load == nullptr || !KD_load_has_contact(dev->load, aid.c_str());
  Bytes out;
  field(&out, dev, aid, KD_LOAD_FIELD_PARTIAL_MATCHING, "true", 1, cless);
  Bytes block;
  cless_write_aid_tags(&block, dev, aid);
  if (cless) write_vega_tlv(&block, 0xFF1C, {});
  // Checked before anything is written for the block, because its length has to fit the single
  // byte that follows.
  if (block.size() > kAidClessMax) {
    KD_tcpx_log_error(dev, KD_RESULT_INVALIDUSE,
                      "Invalid EMV loading data - contactless tags for AID %s were too long (%d "
                      "bytes, max is %d)",
                      aid.c_str(), static_cast<int>(block.size()), static_cast<int>(kAidClessMax));
    return std::nullopt;
  }
  out.push_back(static_cast<uint8_t>(block.size()));
  append(&out, block);
  const Bytes id = hex_bytes(aid.c_str());
  out.push_back(static_cast<uint8_t>(id.size()));
  fixed(&out, std::string_view(reinterpret_cast<const char*>(id.data()), id.size()), 16);
  // The RID is the first five bytes of the AID. A0000000031010 gives length 7, its seven bytes
  // with nine zeros, and then A000000003.
  Bytes rid = id;
  rid.resize(5);
  append(&out, rid);
  field(&out, dev, aid, KD_LOAD_FIELD_AID_VERSION, "0001", 2, cless);
  field(&out, dev, aid, KD_LOAD_FIELD_TAC_DEFAULT, "FC500C8800", 5, cless);
  field(&out, dev, aid, KD_LOAD_FIELD_TAC_DENY, "0000000000", 5, cless);
  field(&out, dev, aid, KD_LOAD_FIELD_TAC_ONLINE, "FC500C8800", 5, cless);
  field(&out, dev, aid, KD_LOAD_FIELD_MAX_PERCENT_BIASED, "00", 1, cless);
  field(&out, dev, aid, KD_LOAD_FIELD_TARGET_PERCENT_RANDOM, "00", 1, cless);
  field(&out, dev, aid, KD_LOAD_FIELD_THRESHOLD_VALUE_BIASED, "00000000", 4, cless);
  field(&out, dev, aid, KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, "0.00", 4, cless);
  // The DOLs vary in size, so each is built in a scratch buffer first and then written behind its
  // length.
  Bytes dol;
  field(&dol, dev, aid, KD_LOAD_FIELD_DEFAULT_TDOL, "9F0802", 0, cless);
  with_len(&out, dol);
  dol.clear();
  field(&dol, dev, aid, KD_LOAD_FIELD_DEFAULT_DDOL, "", 0, cless);
  with_len(&out, dol);
  return out;
}

std::optional<Bytes> init_data(KD_dev_t* dev) {
  MsdLists msd;
  const Bytes term = terminal_data(dev, &msd);
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Terminal data: %s", hex_of(term).c_str());
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "Generated terminal data (%d bytes)",
             static_cast<int>(term.size()));
  Bytes rid_data, aid_data;
  std::vector<std::string> all_rids = rids(dev);
  for (const std::string& r : msd.rids) all_rids.push_back(r);
  for (const std::string& r : all_rids) {
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "Adding RID %s (%s)", r.c_str(), iface_desc(dev, r));
    const Bytes rec = rid_record(dev, r);
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "RID data: %s", hex_of(rec).c_str());
    append(&rid_data, rec);
  }
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "Generated RID data (%d bytes)",
             static_cast<int>(rid_data.size()));
  std::vector<std::string> aids = all_aids(dev);
  for (const std::string& a : msd.aids) aids.push_back(a);
  for (const std::string& a : aids) {
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "Adding AID %s (%s)", a.c_str(), iface_desc(dev, a));
    const std::optional<Bytes> rec = aid_record(dev, a);
    // One AID that cannot be encoded abandons the whole result, so a partial block is not
    // returned; aid_record has already logged the error.
    if (!rec) return std::nullopt;
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "AID data: %s", hex_of(*rec).c_str());
    append(&aid_data, *rec);
  }
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "Generated AID data (%d bytes)",
             static_cast<int>(aid_data.size()));
  Bytes out;
  with_len(&out, term);
  with_len(&out, rid_data);
  with_len(&out, aid_data);
  append(&out, {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00});
  return out;
}

}  // namespace kd::tcpx
