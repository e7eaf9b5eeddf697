// Allow lists: what entries mean, which addresses match, and the entries that cannot be read.

#include <gtest/gtest.h>

#include <string>

#include "core/denylist/access_lists.h"
#include "core/denylist/allowlist.h"
#include "core/logging.h"
#include "core/settings.h"
#include "core/tests/settings_testing.h"

namespace h::testing {
namespace {

// Allow lists are filled from literal text or from a setting, then asked about single addresses.
// Tests that need settings call configure first, because both the list loader and the access lists
// read the loaded halvani.ini, and the log file is where skipped entries show up. The access lists
// are shared by the whole process: they answer only between their init and deinit, and a flag on
// each query picks which of the two is asked.
class AllowList : public ::testing::Test {
 protected:
  void SetUp() override { list_ = h_whitelist_create(); }
  // Also runs after tests that never called configure, so each shutdown call here must accept a
  // module that was not started. The order is the reverse of the start: lists, logging, settings.
  void TearDown() override {
    h_whitelist_destroy(list_);
    h_access_lists_deinit();
    h_logging_deinit();
    h_settings_destroy();
  }

  // Loads halvani.ini with a [deny_list] section of `lines` and starts logging.
  void configure(const std::string& lines) {
    write_file(dir_.file("halvani.ini"), "[payment_server]\nhost=h\nport=1\n[logging]\n"
                                         "time_prefix=\"\"\n[deny_list]\n" +
                                             lines);
    // A failed ASSERT leaves only configure, not the test that called it, so later failures in the
    // same test may just follow from this one.
    ASSERT_TRUE(h_settings_init(dir_.file("halvani.ini").c_str()));
    char err[256] = "";
    ASSERT_TRUE(h_logging_init(nullptr, err, sizeof err)) << err;
  }
  std::string log() {
    // Without the flush, lines still waiting to be written could be missing from the text read
    // back.
    h_logging_flush(-1);
    return read_file(dir_.file("logs/halvani.log"));
  }

  // Members are destroyed after TearDown, so the directory object still exists while logging shuts
  // down.
  TempDir dir_;
  h_whitelist_t* list_ = nullptr;
};

struct MatchCase {
  const char* entries;
  const char* address;
  bool match;
};
constexpr MatchCase kMatches[] = {
    {"10.0.0.0/8", "10.1.2.3", true},
    {"10.0.0.0/16", "10.1.2.3", false},
    // An IPv4-mapped address is IPv4, whichever side writes it so.
    {"10.0.0.0/8", "::ffff:10.1.2.3", true},
    {"10.0.0.0/8", "::ffff:11.1.2.3", false},
    {"::ffff:10.0.0.0/104", "10.1.2.3", true},
    {"::ffff:10.0.0.0/104", "11.1.2.3", false},
    {"::ffff:0:0/96", "8.8.8.8", true},
    {"::ffff:0:0/96", "::1", false},
    {"::/80", "10.1.2.3", false},  // a mask short of the mapped prefix stays IPv6
    {"10.0.0.0/8", "11.0.0.1", false},
    {"192.168.1.7", "192.168.1.7", true},  // no mask: the exact address
    {"192.168.1.7", "192.168.1.8", false},
    {"172.16.0.0/12", "172.31.255.255", true},
    {"172.16.0.0/12", "172.32.0.0", false},
    {"10.1.0.0/255.255.0.0", "10.1.200.1", true},  // a mask written as an address
    {"10.1.0.0/255.255.0.0", "10.2.0.1", false},
    {"0.0.0.0/0", "8.8.8.8", true},
    {"0.0.0.0/0", "::1", false},
    {"::1/128", "::1", true},
    {"::1/128", "127.0.0.1", false},
    {"fc00::/7", "fd12:3456::1", true},
    {"fc00::/7", "fe80::1", false},
    {"2001:db8::/33", "2001:db8:7fff::1", true},
    {"2001:db8::/33", "2001:db8:8000::1", false},
    {" 10.0.0.0/8 , 192.168.0.0/16 ", "192.168.3.4", true},  // blanks around entries
    {"10.0.0.0/8", "not an address", false},
    {"10.0.0.0/8", "", false},
    {"10.0.0.0/33", "10.9.9.9", false},  // a bad prefix leaves the exact address 10.0.0.0
    {"10.0.0.0/33", "10.0.0.0", true},
    {"10.0.0.0/junk", "10.0.0.0", true},
    {"10.0.0.0/ffff::", "10.0.0.1", false},  // a mask of the other family is no mask
};

TEST_F(AllowList, AddressesMatchTheirNetworksOfTheirOwnFamily) {
  for (const MatchCase& c : kMatches) {
    SCOPED_TRACE(std::string(c.entries) + " ? " + c.address);
    // A new list for each case, since entries left from an earlier one could match the next
    // address.
    h_whitelist_t* l = h_whitelist_create();
    h_load_whitelist_text(l, c.entries, "test.list");
    EXPECT_EQ(h_is_ipaddr_whitelisted(l, c.address), c.match);
    h_whitelist_destroy(l);
  }
  EXPECT_FALSE(h_is_ipaddr_whitelisted(nullptr, "10.0.0.1"));
}

TEST_F(AllowList, EntriesThatCannotBeReadAreLoggedAndSkipped) {
  // One good entry among five bad ones, each failing at a different step: 40 is read as a number
  // but exceeds the 32 bits of IPv4, while 99999 is already refused as a number.
  configure("allowlist=\"10.0.0.0/8, bogus, 1.2.3.4/40, 1.2.3.5/x, 1.2.3.6/99999, /8\"\n");
  h_load_whitelist(list_, H_SETTINGS_DENY_LIST_ALLOWLIST);
  const std::string l = log();
  EXPECT_NE(l.find("Loaded allow list (deny_list.allowlist) entry '10.0.0.0/8'"),
            std::string::npos)
      << l;
  EXPECT_NE(l.find("Failed to read whitelist (deny_list.allowlist) entry 'bogus': Failed to bin "
                   "convert"),
            std::string::npos);
  EXPECT_NE(l.find("Failed to read whitelist (deny_list.allowlist) entry '1.2.3.4/40': Numeric "
                   "mask is invalid"),
            std::string::npos);
  EXPECT_NE(l.find("Failed to read whitelist (deny_list.allowlist) entry '1.2.3.5/x': Failed to "
                   "read mask"),
            std::string::npos);
  EXPECT_NE(l.find("Failed to read whitelist (deny_list.allowlist) entry '1.2.3.6/99999': Failed "
                   "to read numeric mask"),
            std::string::npos);
  // The entry "/8" has no address part, and its message names no entry. The line break in the
  // search text tells it from the other messages, which go on with a quoted entry.
  EXPECT_NE(l.find("Failed to read whitelist (deny_list.allowlist) entry\n"), std::string::npos)
      << l;
  EXPECT_TRUE(h_is_ipaddr_whitelisted(list_, "10.200.0.1"));
  // It shares its first three octets with several bad entries, so it would match if a refused mask
  // were widened instead of dropped.
  EXPECT_FALSE(h_is_ipaddr_whitelisted(list_, "1.2.3.255"));
  EXPECT_TRUE(h_is_ipaddr_whitelisted(list_, "1.2.3.4")) << "kept as an exact address";
}

TEST_F(AllowList, AbsentSettingAllowsThePrivateNetworksAndAnEmptyOneNothing) {
  // Sets one list to empty and leaves the other setting out, so the two cases are compared under
  // the same file.
  configure("allowlist=\n");
  h_load_whitelist(list_, H_SETTINGS_DENY_LIST_ALLOWLIST);
  EXPECT_FALSE(h_is_ipaddr_whitelisted(list_, "127.0.0.1"));

  h_whitelist_t* dflt = h_whitelist_create();
  h_load_whitelist(dflt, H_SETTINGS_DENY_LIST_UNAUTHENTICATED_ALLOWLIST);
  for (const char* a : {"127.0.0.1", "192.168.9.9", "10.0.0.1", "172.20.0.1", "::1", "fd00::5"})
    EXPECT_TRUE(h_is_ipaddr_whitelisted(dflt, a)) << a;
  for (const char* a : {"8.8.8.8", "172.32.0.1", "2001:db8::1"})
    EXPECT_FALSE(h_is_ipaddr_whitelisted(dflt, a)) << a;
  h_whitelist_destroy(dflt);
}

TEST_F(AllowList, AccessListsFollowTheirOwnSettings) {
  // The flag false asks the unauthenticated list and true the master command list. With the second
  // one empty, even loopback is refused there.
  configure("unauthenticated_allowlist=203.0.113.0/24\nmaster_command_allowlist=\n");
  EXPECT_FALSE(h_access_addr_allowlisted("203.0.113.5", false)) << "nothing before init";
  h_access_lists_init();
  EXPECT_TRUE(h_access_addr_allowlisted("203.0.113.5", false));
  EXPECT_FALSE(h_access_addr_allowlisted("127.0.0.1", false));
  EXPECT_FALSE(h_access_addr_allowlisted("127.0.0.1", true));
  // The same address was accepted above with the other flag: membership in one list must not carry
  // over to the other.
  EXPECT_FALSE(h_access_addr_allowlisted("203.0.113.5", true));

  configure("master_command_allowlist=127.0.0.1\n");
  h_access_lists_init();
  EXPECT_TRUE(h_access_addr_allowlisted("127.0.0.1", true));
  EXPECT_TRUE(h_access_addr_allowlisted("10.1.1.1", false)) << "absent: the private networks";
  // The settings stay loaded here, so the refusals that follow show that queries use the lists
  // built by init and don't go back to the file.
  h_access_lists_deinit();
  EXPECT_FALSE(h_access_addr_allowlisted("127.0.0.1", true)) << "nothing after deinit";
  EXPECT_FALSE(h_access_addr_allowlisted("10.1.1.1", false));
}

}  // namespace
}  // namespace h::testing
