// Authentication of system actions: access lists, shared secrets and the HMAC-SHA256 proof.

#include "../../../tests/support/wall_clock.h"
#include "dispatch_testing.h"

namespace h::testing {
namespace {

constexpr char kSecret[] = "s3cr3t";

// A devicetypes request signed with `key` at `ts` (h_action, h_id, sequence and timestamp).
std::string signed_request(const std::string& action, const std::string& key, int64_t ts,
                           bool upper = false) {
  const std::string id = "77";
  const std::string seq = "12";
  std::string mac = hmac_hex(key, action + id + seq + std::to_string(ts));
  if (upper)
    for (char& c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "h_action=" + action + ";h_id=" + id + ";h_req_sequence=" + seq +
         ";h_req_timestamp=" + std::to_string(ts) + ";h_req_hmacsha256=" + mac;
}

// The instant the tests run at: a slow run cannot carry a case across the timestamp window.
constexpr int64_t kNow = 1'800'000'000;
int64_t now() { return kNow; }

class AuthTest : public DispatchTest {
 protected:
  support::TestWallClock clock_{kNow};
  void SetUp() override {
    DispatchTest::SetUp();
    set_ini(std::string("[halvani]\nsharedsecret = ") + kSecret + "\n");
  }
};

TEST_F(AuthTest, SignedRequestsAreCheckedWithTheSharedSecret) {
  struct Case {
    const char* name;
    std::string request;
    int result;
    const char* verbiage;
    int restricted;  // RESTRICTED events recorded
  };
  const int64_t t = now();
  std::string no_seq = signed_request("version", kSecret, t);
  no_seq.replace(no_seq.find("h_req_sequence=12"), 17, "h_req_sequence=");
  const Case cases[] = {
      {"proof right", signed_request("version", kSecret, t), H_ERRCODE_SUCCESS, h_version, 0},
      {"proof in upper case", signed_request("version", kSecret, t, true), H_ERRCODE_SUCCESS,
       h_version, 0},
      {"59 s old", signed_request("version", kSecret, t - 59), H_ERRCODE_SUCCESS, h_version, 0},
      {"wrong key", signed_request("version", "other", t), H_ERRCODE_FAILURE,
       "HMAC AUTHENTICATION FAILED", 2},
      {"61 s old", signed_request("version", kSecret, t - 61), H_ERRCODE_INVALID_PARAM,
       "Timestamp out of range", 1},
      {"61 s ahead", signed_request("version", kSecret, t + 61), H_ERRCODE_INVALID_PARAM,
       "Timestamp out of range", 1},
      {"no proof", "h_action=version;h_id=1;h_req_sequence=1;h_req_timestamp=1",
       H_ERRCODE_MISSING_PARAM, "Missing parameter: h_req_hmacsha256", 2},
      {"no sequence", no_seq, H_ERRCODE_MISSING_PARAM, "Missing parameter: h_req_sequence", 1},
      {"timestamp not a number",
       "h_action=version;h_id=1;h_req_sequence=1;h_req_timestamp=x1;"
       "h_req_hmacsha256=00",
       H_ERRCODE_INVALID_PARAM, "Timestamp out of range", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = events_.count(H_BL_EVENT_RESTRICTED);
    Answer a = process(c.request);
    EXPECT_FALSE(a.machine);
    EXPECT_EQ(a.result, c.result);
    EXPECT_EQ(a.verbiage, c.verbiage);
    EXPECT_EQ(events_.count(H_BL_EVENT_RESTRICTED) - before, c.restricted);
  }
  EXPECT_EQ(events_.count(H_BL_EVENT_VALIDATION), 0);
}

TEST_F(AuthTest, ProofOverAnotherActionDoesNotAuthenticate) {
  // The proof covers h_action: a signed devicetypes request replayed as version fails.
  std::string r = signed_request("devicetypes", kSecret, now());
  r.replace(r.find("devicetypes"), 11, "version");
  EXPECT_EQ(process(r).verbiage, "HMAC AUTHENTICATION FAILED");
}

TEST_F(AuthTest, OnlySystemActionsAreAuthenticated) {
  // sysinfo for the version and the transaction actions pass without a proof.
  EXPECT_EQ(process("h_action=sysinfo;h_sysinfo=version").verbiage, h_version);
  EXPECT_EQ(process("h_action=coffee").verbiage, "Do I look like a coffee pot?");
  // Master-command actions take the other secret, which is not set here.
  EXPECT_EQ(process("h_action=sysinfo;h_sysinfo=stats").verbiage, "Cannot process");
  EXPECT_EQ(process("h_action=devicetypes").verbiage, "Missing parameter: h_req_hmacsha256");
}

TEST_F(AuthTest, DeviceUploadNeedsTheSystemAuthentication) {
  const std::string upload =
      ";h_device=HID:x;h_devicetype=ingenico_rba;h_b64data=QQ==;"
      "h_filename=a.png";
  EXPECT_EQ(process("h_action=deviceupload" + upload).verbiage,
            "Missing parameter: h_req_hmacsha256");
  EXPECT_EQ(process(signed_request("deviceupload", "other", now()) + upload).verbiage,
            "HMAC AUTHENTICATION FAILED");
  // Signed, it goes on to the credentials like any device action.
  EXPECT_EQ(process(signed_request("deviceupload", kSecret, now()) + upload).verbiage,
            "Missing parameter: authenication data missing");
}

TEST_F(AuthTest, InProcessRequestsAreSignedToo) {
  EXPECT_EQ(process("h_action=version", /*in_process=*/true).verbiage,
            "Missing parameter: h_req_hmacsha256");
  EXPECT_EQ(process(signed_request("version", kSecret, now()), true).verbiage, h_version);
  EXPECT_EQ(events_.total(), 0);  // nothing to count against without a connection
}

TEST_F(DispatchTest, WithoutSecretAProofIsRefusedAndPublicListenersNeedOne) {
  EXPECT_EQ(process("h_action=version").verbiage, h_version);
  Answer a = process("h_action=version;h_req_hmacsha256=abcd");
  EXPECT_EQ(a.result, H_ERRCODE_INVALID_PARAM);
  EXPECT_EQ(a.verbiage, "HMAC auth not in use");
  EXPECT_EQ(events_.count(H_BL_EVENT_RESTRICTED), 2);

  h_is_localonly = 0;
  Answer b = process("h_action=version");
  EXPECT_EQ(b.result, H_ERRCODE_FAILURE);
  EXPECT_EQ(b.verbiage, "Configuration error: Shared secret not set");
  EXPECT_EQ(events_.count(H_BL_EVENT_RESTRICTED), 3);
  // In process there is no listener to be public.
  EXPECT_EQ(process("h_action=version", true).verbiage, h_version);
}

TEST_F(DispatchTest, MasterCommandsUseTheMasterSecret) {
  support::TestWallClock clock(kNow);
  set_ini("[halvani]\nsharedsecret_mc = mc\n");
  const int64_t t = now();
  Answer ok = process(signed_request("ipclientlist", "mc", t));
  EXPECT_EQ(ok.verbiage, "Cannot process");  // authenticated; its machine is not there
  EXPECT_EQ(process(signed_request("ipclientlist", "other", t)).verbiage,
            "HMAC AUTHENTICATION FAILED");
  // The unauthenticated secret is not set: version passes unsigned.
  EXPECT_EQ(process("h_action=version").verbiage, h_version);
}

TEST_F(DispatchTest, PeersOffTheAccessListAreRefused) {
  static bool master_asked = false;
  h_dispatch_hooks_t hooks{};
  hooks.allowlisted = [](const char*, bool master) {
    master_asked = master;
    return false;
  };
  h_dispatch_set_hooks(&hooks);
  ASSERT_NE(conn_.io(), nullptr);

  Answer a = process("h_action=version");
  EXPECT_EQ(a.result, H_ERRCODE_FAILURE);
  EXPECT_EQ(a.verbiage, "Operation not allowed");
  EXPECT_FALSE(master_asked);
  EXPECT_EQ(events_.count(H_BL_EVENT_RESTRICTED), 1);
  EXPECT_EQ(process("h_action=sysinfo;h_sysinfo=access").verbiage, "Operation not allowed");
  EXPECT_TRUE(master_asked);
  // The version through sysinfo is open to everyone; in-process requests skip the lists.
  EXPECT_EQ(process("h_action=sysinfo;h_sysinfo=version").verbiage, h_version);
  EXPECT_EQ(process("h_action=version", /*in_process=*/true).verbiage, h_version);
}

}  // namespace
}  // namespace h::testing
