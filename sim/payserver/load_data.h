#pragma once
// The merchant and terminal load data the simulator serves: permissions, card and terminal
// parameters of the merchant, purchase-card level ranges, the load id of an LOA text, and the
// EMV load data (CA public keys, AID parameters, terminal parameters).

#include <string>
#include <string_view>

#include "payserver.h"

namespace paysim {

std::string getperms_csv();          // admin=getperms
std::string merch_cardparams_csv();  // admin=merchinfo, merchinfo=cardparams
Pairs merch_termparams();            // admin=merchinfo, merchinfo=termparams
std::string pcbinranges_text();      // termload=pcbinranges
Pairs loadid_fields(std::string_view loa);  // termload=loadid: id (hex) and the load config
std::string capks_csv();             // termload=capks
std::string emv_cardparams_csv();    // termload=cardparams
Pairs emv_termparams();              // termload=termparams

// Lower-case hex of the SHA-256 of `text`.
std::string sha256_hex(std::string_view text);

}  // namespace paysim
