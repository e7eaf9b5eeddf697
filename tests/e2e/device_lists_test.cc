// The device list actions answer their CSV reports with the header rows clients parse.

#include "e2e_testing.h"

namespace e2e {
namespace {

// Each report() opens its own connection to the suite's shared program. Its failures come back as
// text in angle brackets, so a failed comparison prints the reason.
class DeviceLists : public SharedHalvaniSuite {
 protected:
  // The CSV text of the answer to `pairs`.
  static std::string report(const std::string& pairs) {
    TlsClient c(halvani_->port());
    if (!c.send(stx_frame("L1", pairs))) return "<not sent>";
    const std::string in = c.wait([](const std::string& s) { return stx_frames(s).size() >= 1; });
    const std::vector<std::string> frames = stx_frames(in);
    if (frames.empty()) return "<no reply>";
    const std::string& f = frames[0];
    const size_t fs = f.find('\x1c');
    // At least one byte must follow the separator, or the unsigned length below would wrap around.
    if (fs == std::string::npos || f.size() < fs + 2) return "<unframed> " + f;
    // Drops everything through the separator and the frame's last byte: with fs = 3 in a 7-byte
    // frame, it takes 2 bytes from offset 4.
    return f.substr(fs + 1, f.size() - fs - 2);
  }
  // Without a newline find() gives npos, and the whole text counts as the first line.
  static std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }
};

// The match is exact, column order included. blelist appears twice because a scan answers
// "identifier" where the plain list has "service".
TEST_F(DeviceLists, EachListActionAnswersItsHeaderRow) {
  const std::pair<const char*, const char*> cases[] = {
      {"h_action=hidlist\r\n", "devicetype,manufacturer,model,product,serialnum,path"},
      {"h_action=usblist\r\n", "devicetype,manufacturer,model,product,serialnum,path"},
      {"h_action=seriallist\r\n", "port,desc"},
      {"h_action=bluetoothlist\r\n", "name,mac,uuid"},
      {"h_action=blelist\r\n", "devicetype,name,service"},
      {"h_action=blelist\r\nh_blelist=SCAN\r\ntimeout=1\r\n", "devicetype,name,identifier"},
      {"h_action=mfilist\r\n",
       "devicetype,name,protocol,serialnum,manufacturer,model number,firmware revision,"
       "hardwre revision"},
      {"h_action=ipclientlist\r\n",
       "devicetype,serialnum,ipaddr,port,tls,idle,standalone,connected_ts,last_used_ts,info"},
      {"h_action=devicetypes\r\n", "devicetype,manufacturer,model,connectivity,functionality"},
  };
  for (auto [pairs, header] : cases) {
    SCOPED_TRACE(pairs);
    EXPECT_EQ(first_line(report(pairs)), header);
  }
}

TEST_F(DeviceLists, DeviceTypesListTheDriversButNotPaxOrXpi) {
  const std::string text = report("h_action=devicetypes\r\n");
  // The leading newline and trailing comma pin the name to a row's whole first field. These two
  // checks also keep an error text from passing the absence checks below.
  EXPECT_NE(text.find("\ningenico_rba,"), std::string::npos) << text;
  EXPECT_NE(text.find("\nepson_esc,"), std::string::npos) << text;
  EXPECT_EQ(text.find("\npax,"), std::string::npos) << text;
  EXPECT_EQ(text.find("\nxpi,"), std::string::npos) << text;
}

}  // namespace
}  // namespace e2e
