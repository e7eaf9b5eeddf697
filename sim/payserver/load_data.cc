/*
 * Builds the load, permission and parameter replies as CSV text, plain text or key/value pairs,
 * ready to be sent as they are. The functions share no changing state, so they can be called in
 * any order. The moduli and the load id are derived by SHA-256 from fixed seeds, so they come out
 * the same in every run. In the CSV replies the header line and the rows must keep the same
 * columns in the same order.
 */
#include "load_data.h"

#include <openssl/sha.h>

#include <cstdint>
#include <vector>

#include "kbase/codec.hpp"

namespace paysim {
namespace {

// `rid` is hex text: it goes into the CSV as it stands and is decoded to bytes for the checksum.
struct Capk {
  const char* rid;
  int index;
};
// An index must fit in one byte: capks_csv() casts it to uint8_t for the checksum and prints it
// into room for two digits.
constexpr Capk kCapks[] = {
    {"A000000003", 0x92}, {"A000000003", 0x94}, {"A000000004", 0xEF},
    {"A000000004", 0xF1}, {"A000000025", 0xC8}, {"A000000152", 0x5A},
};

std::vector<uint8_t> sha256(std::string_view text) {
  std::vector<uint8_t> md(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md.data());
  return md;
}

// A made-up 1024-bit modulus for a key: the simulator's keys belong to no scheme, so only their
// form and checksum matter to the devices that load them.
std::vector<uint8_t> modulus_of(const Capk& c) {
  std::vector<uint8_t> out;
  // The index goes in as decimal, so 0x92 gives "payserver-sim capk A000000003 146". Any change to
  // this text changes all moduli and their checksums.
  std::string seed = std::string("payserver-sim capk ") + c.rid + " " + std::to_string(c.index);
  // The size reached so far serves as the block counter: 0, 32, 64 and 96 are appended to the seed
  // in turn, and four 32-byte digests make 128 bytes.
  while (out.size() < 128) {
    std::vector<uint8_t> block = sha256(seed + std::to_string(out.size()));
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(128);
  // The top bit is set so that the number really has 1024 bits; a digest may well begin with zero
  // bits.
  out[0] |= 0x80;
  return out;
}

}  // namespace

// Two digits for each digest byte, so 64 in all, for an empty text too.
std::string sha256_hex(std::string_view text) { return k::hex_encode(sha256(text)); }

// One row of three fields. Lists within a field are parted by '|', since a comma ends the field:
// the one after ebtcbreturn begins admintypes.
std::string getperms_csv() {
  return "obscure,trantypes,admintypes\n"
         "yes,sale|purchase|redemption|return|refund|merchreturn|credit|reload|preauth|force|"
         "preauthcomplete|incremental|tip|adjust|void|reversal|balanceinq|activate|issue|cashout|"
         "avsonly|emvcomplete|interacmac|cardtype|admin|termload|ebtfssale|ebtfsreturn|"
         "ebtfsbalance|ebtfsvoucher|ebtcbsale|ebtcbcash|ebtcbbalance|ebtcbreturn,"
         "getperms|merchinfo|carddenylist|veilstrandprovision|fieldedit|imageadd\n";
}

// Every row needs all eight fields, so empty ones keep their commas: MCDEBIT ends in two, having
// neither emv nor gift_binrange.
std::string merch_cardparams_csv() {
  return "cardtype,mac_required,can_standin,auth_merchid,auth_proc,indcode,emv,gift_binrange\n"
         "VISA,no,yes,000000001111,sim,r,contact|contactless,\n"
         "MC,no,yes,000000002222,sim,r,contact|contactless,\n"
         "MCDEBIT,no,no,000000002222,sim,r,,\n"
         "AMEX,no,yes,000000003333,sim,r,contact,\n"
         "DISC,no,yes,000000004444,sim,r,contact,\n"
         "GIFT,no,no,000000005555,simgift,r,,627000-627999:16-19:GIFT\n";
}

Pairs merch_termparams() {
  return {{"merch_name", "Sim Test Merchant"},
          {"merch_addr1", "1 Simulation Way"},
          {"merch_addr2", "Suite 100"},
          {"merch_addr3", "Testville"},
          {"merch_phone", "555-0100"},
          {"merch_email", "merchant@example.com"},
          {"merch_url", "https://merchant.example.com"},
          {"merch_cashback", "10.00|20.00|40.00"},
          {"merch_cashbackmax", "100.00"},
          {"merch_cashback_purchmin", "5.00"},
          {"merch_tippercent", "15|18|20"},
          {"merch_flags", "emvpin_standin_allowed"},
          {"merch_msr_nosig_limit", "VISA:25.00|10.00"},
          {"e2ekeys", "no"},
          {"currencycode", "840"},
          {"countrycode", "840"},
          {"merch_lang", "en"}};
}

// The first line must stay free of '=', by which a client tells a text reply from key/value pairs.
std::string pcbinranges_text() {
  return "# payserver-sim purchase card levels\n"
         "4055:16:VISA:2\n"
         "4486:16:VISA:1\n"
         "5405:16:MC:1\n";
}

// Only the id depends on `loa`: the same text gives the same id, and an empty one still gets an
// id. The values shared with emv_termparams(), such as termcaps and termtype, are written out in
// both places and must be changed together.
Pairs loadid_fields(std::string_view loa) {
  return {{"id", sha256_hex(std::string("payserver-sim loadid|") + std::string(loa))},
          {"termcaps", "E0F8C8"},
          {"termcaps_loa", "E0F8C8"},
          {"addltermcaps", "F000F0A001"},
          {"addltermcaps_loa", "F000F0A001"},
          {"termtype", "22"},
          {"pinbypass", "no"},
          {"pinbypass_loa", "no"},
          {"altered_termload", "no"},
          {"kel_id", "1"},
          {"loa_id", "1"}};
}

std::string capks_csv() {
  std::string out = "rid,key_index,modulus,exponent,checksum\n";
  for (const Capk& c : kCapks) {
    std::vector<uint8_t> rid;
    (void)k::hex_decode(c.rid, &rid);
    std::vector<uint8_t> mod = modulus_of(c);
    // The exponent also stands as the literal "03" in the row below; the two must agree or the
    // checksum fails.
    const uint8_t exponent = 0x03;
    // The EMV key checksum: SHA-1 over RID, index, modulus and exponent.
    std::vector<uint8_t> data = rid;
    // The order of the parts is fixed by the checksum: 5 bytes of RID, 1 of index, 128 of modulus
    // and 1 of exponent, 135 in all.
    data.push_back(static_cast<uint8_t>(c.index));
    data.insert(data.end(), mod.begin(), mod.end());
    data.push_back(exponent);
    uint8_t md[SHA_DIGEST_LENGTH];
    SHA1(data.data(), data.size(), md);
    char index[3];
    snprintf(index, sizeof index, "%02X", c.index);
    out += std::string(c.rid) + "," + index + "," + k::hex_encode(mod, true) + ",03," +
           k::hex_encode(std::span<const uint8_t>(md, sizeof md), true) + "\n";
  }
  return out;
}

std::string emv_cardparams_csv() {
  // The AID, its card type (what a chip read is typed by) and its description.
  static const char* const kAids[][3] = {{"A0000000031010", "VISA", "VISA CREDIT"},
                                         {"A0000000041010", "MC", "MASTERCARD"},
                                         {"A00000002501", "AMEX", "AMERICAN EXPRESS"},
                                         {"A0000001523010", "DISC", "DISCOVER"}};
  std::string out =
      "rid_or_aid,is_contactless,cardtype,description,aid_version,partial_matching,"
      "offline_floor_limit,threshold_value_biased,max_percent_biased,target_percent_random,"
      "tac_default,tac_deny,tac_online,default_ddol,default_tdol,ctls_floor_limit,"
      "ctls_nocvm_limit\n";
  for (const auto& aid : kAids) {
    // Two rows for each AID, first contact and then contactless, so four AIDs give eight rows.
    for (int ctls = 0; ctls < 2; ++ctls) {
      // Only the contactless row fills the last two columns, with 0 and 5000. The contact row ends
      // in a bare comma, which leaves both empty and keeps the count at 17 fields.
      out += std::string(aid[0]) + (ctls ? ",yes," : ",no,") + aid[1] + "," + aid[2] +
             ",008C,yes,0,0,0,0,DC4000A800,0010000000,DC4004F800,9F3704,9F0802," +
             (ctls ? "0,5000" : ",") + "\n";
    }
  }
  return out;
}

Pairs emv_termparams() {
  return {{"countrycode", "840"}, {"currencycode", "840"},      {"currencyexp", "2"},
          {"termcaps", "E0F8C8"}, {"addltermcaps", "F000F0A001"}, {"termtype", "22"},
          {"loa_id", "1"},        {"emv_testmode", "no"}};
}

}  // namespace paysim
