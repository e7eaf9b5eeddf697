// A chip sale approved in standin, then completed on the device: in Canada the card's final chip
// data replaces the stored copy's (still readable under the stored key wrap) and refreshes the
// reply's receipt keys; elsewhere the stored copy keeps the chip data of the read.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "kcard/card.h"
#include "standin_key.h"
#include "standin_testing.h"

namespace h::flowtest {
namespace {

constexpr char kChipDev[] = "h_device=HID:SIM0001;h_devicetype=ingenico_rba;";
constexpr uint32_t kChipCaps = KD_CAP_EMV | KD_CAP_MSR;
// The read: the application, the test card's track 2 equivalent, cryptogram type ARQC and the
// cryptogram.
constexpr char kReadIcc[] =
    "4F07A0000000031010"
    "57114012000033330026D30121011234567890"
    "9F270180"
    "9F260812345678ABCDEF01";
// The completion: cryptogram type TC and a verification result.
constexpr char kFinalIcc[] = "9F270140950500000080009B02E800";

// The device's completion answer: success with `kv`.
scripted::Answer completed(std::map<std::string, std::string> kv) {
  scripted::Answer a;
  a.kv = std::move(kv);
  return a;
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

class StandinChip : public StandinTest {
 protected:
  // The clear text of stored value `key` of `ttid`, opened with the simulator's private key.
  std::string stored_clear(const std::string& ttid, const std::string& key) {
    auto pairs = stored_pairs(ttid);
    std::string err;
    auto sk = paysim::StandinKey::load(standin_key_file(), &err);
    if (!sk) return "<no key: " + err + ">";
    std::vector<uint8_t> sym;
    if (!sk->unwrap(pairs["e_id"], &sym, &err)) return "<unwrap: " + err + ">";
    std::string out;
    if (!paysim::decrypt_value(sym, pairs["e_" + key], &out, &err)) return "<decrypt: " + err + ">";
    return out;
  }

  // A swiped chip sale that needs its completion, the server out of reach, in `country`.
  Reply chip_sale(uint32_t country) {
    return run(
        std::string(kChipDev) + kSaleRequest,
        {h_create_state_machine_cardsend(), h_create_state_machine_store_tran_maybe(),
         h_create_state_machine_emvcomplete()},
        [country](h_txn_t* txn) {
          swipe(txn);
          put_card_entry(txn, "icc", kReadIcc);
          txn->entry_flags |= H_ENTRY_CHIP;
          // The card as typing leaves it, from the read.
          h::Dict data(h_enc_dict_to_unenc(txn->card_entry.get()));
          char err[256] = "";
          EXPECT_EQ(KC_card_create(&txn->card, nullptr, data.get(), nullptr, err, sizeof err), 0)
              << err;
          txn->emv_flags = H_EMV_NEED_COMPLETE;
          txn->merchinfo->country_code = country;
        });
  }
};

TEST_F(StandinChip, FinalChipDataReachesTheStoredCopyOnlyInCanada) {
  struct Case {
    uint32_t country;
    bool updated;
  };
  const Case cases[] = {{124, true}, {840, false}};
  open(kStandinOn, kChipCaps);
  refuse();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.country);
    ASSERT_TRUE(
        scripted::set_answers("SIM0001", "payment_complete", {}, completed({{"icc", kFinalIcc}})));
    Reply r = chip_sale(c.country);
    ASSERT_EQ(r.result, H_ERRCODE_SUCCESS) << pair_of(r, "verbiage");
    EXPECT_EQ(pair_of(r, "h_standin"), "yes");
    EXPECT_EQ(g_standin_left.status, K_STATE_MACHINE_DONE);
    const std::string ttid = pair_of(r, "ttid");
    ASSERT_EQ(stored_type(ttid), "1");
    const std::string icc = upper(stored_clear(ttid, "icc"));
    if (c.updated) {
      // The completion's tags over the read's: the new cryptogram type, the read's cryptogram.
      EXPECT_NE(icc.find("9F270140"), std::string::npos) << icc;
      EXPECT_NE(icc.find("9F260812345678ABCDEF01"), std::string::npos) << icc;
      EXPECT_NE(icc.find("95050000008000"), std::string::npos) << icc;
      EXPECT_EQ(icc.find("9F270180"), std::string::npos) << icc;
      EXPECT_EQ(pair_of(r, "rcpt_emv_tvr"), "0000008000");
    } else {
      EXPECT_EQ(icc, kReadIcc);
      EXPECT_EQ(pair_of(r, "rcpt_emv_tvr"), "<none>");
    }
  }
}

TEST_F(StandinChip, StoredCopyKeepsTheReadWhenTheCompletionBringsNoChipData) {
  open(kStandinOn, kChipCaps);
  refuse();
  ASSERT_TRUE(scripted::set_answers("SIM0001", "payment_complete", {}, completed({})));
  Reply r = chip_sale(124);
  ASSERT_EQ(r.result, H_ERRCODE_SUCCESS) << pair_of(r, "verbiage");
  EXPECT_EQ(upper(stored_clear(pair_of(r, "ttid"), "icc")), kReadIcc);
}

}  // namespace
}  // namespace h::flowtest
