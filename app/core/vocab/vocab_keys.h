#pragma once
// Key names of client requests and replies. Keys the application defines start with "h_"; the
// few payment server keys listed here are the ones the core itself reads. Requests match keys
// without regard to case; replies write them exactly as spelled here.

namespace h::key {

// Request keys.
inline constexpr char kAction[] = "h_action";
inline constexpr char kTab[] = "h_tab";
inline constexpr char kStandin[] = "h_standin";
inline constexpr char kSysinfo[] = "h_sysinfo";
inline constexpr char kId[] = "h_id";
inline constexpr char kFlags[] = "h_flags";
inline constexpr char kDevice[] = "h_device";
inline constexpr char kDeviceType[] = "h_devicetype";
inline constexpr char kReqSequence[] = "h_req_sequence";
inline constexpr char kReqTimestamp[] = "h_req_timestamp";
inline constexpr char kReqHmacSha256[] = "h_req_hmacsha256";
inline constexpr char kTtidH[] = "h_ttid";
inline constexpr char kLanguage[] = "h_language";
inline constexpr char kFoodAmount[] = "h_foodamount";
inline constexpr char kTipEligibleAmount[] = "h_tipeligibleamount";
inline constexpr char kPlaceholderAmount[] = "h_placeholder_amount";
inline constexpr char kUpAmount[] = "h_up_amount";
inline constexpr char kUpTax[] = "h_up_tax";
inline constexpr char kUpExAmount[] = "h_up_examount";
inline constexpr char kMessage[] = "h_message";
inline constexpr char kLongMessage[] = "h_long_message";
inline constexpr char kInputType[] = "h_inputtype";
inline constexpr char kInputList[] = "h_inputlist";
inline constexpr char kSelection[] = "h_selection";
inline constexpr char kText[] = "h_text";
inline constexpr char kFilename[] = "h_filename";
inline constexpr char kB64Data[] = "h_b64data";
inline constexpr char kForceLoad[] = "h_forceload";
inline constexpr char kBleList[] = "h_blelist";
inline constexpr char kRcpt[] = "h_rcpt";
inline constexpr char kUserAgent[] = "h_user_agent";
// The value a reply carries under kUserAgent to mark it for the REST writer; never sent.
inline constexpr char kUserAgentMarker[] = " ";

// Credentials; moved out of the request into an encrypted dictionary on arrival.
inline constexpr char kUsername[] = "username";
inline constexpr char kPassword[] = "password";
inline constexpr char kApiKeyId[] = "auth_apikey_id";
inline constexpr char kApiKeySecret[] = "auth_apikey_secret";
inline constexpr char kMfaCode[] = "mfa_code";
inline constexpr char kProfileId[] = "profile_id";

// Reply keys.
inline constexpr char kErrorCode[] = "h_errorcode";
inline constexpr char kCode[] = "code";
inline constexpr char kVerbiage[] = "verbiage";
inline constexpr char kStatus[] = "h_status";
inline constexpr char kCancelable[] = "h_cancelable";
inline constexpr char kRepresent[] = "h_represent";
inline constexpr char kExternalSelect[] = "h_external_select";
inline constexpr char kExternalSelectRec[] = "h_external_select_rec";
inline constexpr char kFlowFlags[] = "h_flowflags";
inline constexpr char kQueued[] = "h_queued";
inline constexpr char kNeedSignature[] = "h_need_signature";
inline constexpr char kSignatureTimeout[] = "h_signature_timeout";
inline constexpr char kSignature[] = "h_signature";
inline constexpr char kTip[] = "h_tip";
inline constexpr char kCashback[] = "h_cashback";
inline constexpr char kCardClass[] = "h_cardclass";
inline constexpr char kWasFood[] = "h_wasfood";
inline constexpr char kEmvChipMalfunction[] = "h_emv_chip_malfunction";
inline constexpr char kInput[] = "h_input";
inline constexpr char kConfirmed[] = "h_confirmed";
inline constexpr char kBarcode[] = "h_barcode";
inline constexpr char kNeedReboot[] = "h_needreboot";
inline constexpr char kLkdLog[] = "h_lkdlog";
// Receipt blocks are named by this prefix and the block key.
inline constexpr char kRcptPrefix[] = "h_rcpt_";
// Fields of stored transaction lists and records.
inline constexpr char kCardType[] = "h_cardtype";
inline constexpr char kLast4[] = "h_last4";
inline constexpr char kExpDate[] = "h_expdate";
inline constexpr char kCardholderName[] = "h_cardholdername";
inline constexpr char kPcLevel[] = "h_pclevel";
inline constexpr char kTimestamp[] = "h_timestamp";
inline constexpr char kProc[] = "h_proc";
inline constexpr char kMacMsRequired[] = "h_mac_ms_required";
inline constexpr char kMacDukptRequired[] = "h_mac_dukpt_required";

// Added to every payment server request of a transaction.
inline constexpr char kGroupId[] = "h_groupid";
inline constexpr char kVersion[] = "h_version";

// Payment server keys that the core reads.
inline constexpr char kPsAction[] = "action";
inline constexpr char kPsActionTrans[] = "action_trans";
inline constexpr char kPsAmount[] = "amount";
inline constexpr char kPsAccount[] = "account";
inline constexpr char kPsTtid[] = "ttid";

}  // namespace h::key
