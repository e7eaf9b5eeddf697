#pragma once
// The VEGA kernel's initialisation data from the device's EMV record: the terminal data with
// its message block, one record per RID with its CA public keys and tag lists, one record per
// AID. Multi-byte integers are little-endian. No I/O: the device is read for its record, serial
// number and model, and gets the log lines.

#include <cstdint>
#include <optional>
#include <string>

#include "drivers/tcpx/emv_params.h"

namespace kd::tcpx {

constexpr size_t kMessageBlock = 1138;
constexpr size_t kAidClessMax = 255;

// The terminal data; `*msd` gets the magnetic-stripe AIDs and RIDs the record lacks.
KD_INTERNAL Bytes terminal_data(KD_dev_t* dev, MsdLists* msd);
KD_INTERNAL Bytes message_block();
// The tag list of a RID's brand, each tag u16 little-endian.
KD_INTERNAL Bytes tag_list(std::string_view rid);
KD_INTERNAL Bytes rid_record(KD_dev_t* dev, std::string_view rid);
// nullopt (the result set, INVALIDUSE) when its contactless block is over 255 bytes.
KD_INTERNAL std::optional<Bytes> aid_record(KD_dev_t* dev, std::string_view aid);
// The whole initialisation data; nullopt with the result set on a failure.
KD_INTERNAL std::optional<Bytes> init_data(KD_dev_t* dev);

}  // namespace kd::tcpx
