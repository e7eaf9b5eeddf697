// Wedge readers' cards: the data of a configured key serial number read as its track 2.

#include <gtest/gtest.h>

#include "test_client.h"

namespace paysim::test {
namespace {

// Starts its own server, because reader cards are given in the start options, and sends the same
// encrypted track data with three values of e_id. Only the configured serial number behind the
// right prefix makes the card readable: a serial ending in 2, or the same serial behind another
// prefix, leaves the type empty.
TEST(ReaderCard, KnownSerialNumberReadsAsItsTrack) {
  Options o;
  // Track 2 layout: account, "=", expiry 2512 as year and month, then service code 101.
  o.reader_cards = {{"FFFF9876543210E00001", "4111111111111111=2512101"}};
  std::string err;
  auto server = Server::start(o, &err);
  ASSERT_TRUE(server) << err;
  auto client = connect_to(*server);
  ASSERT_TRUE(client->wait_connected()) << client->error();
  struct {
    const char* e_id;
    const char* cardtype;  // "" when the card stays unreadable
  } cases[] = {
      {"Veilstrand|FFFF9876543210E00001", "VISA"},
      {"Veilstrand|FFFF9876543210E00002", ""},
      {"Voltage|FFFF9876543210E00001", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e_id);
    Frame f;
    ASSERT_TRUE(client->call({{"action", "sale"},
                              {"amount", "10.00"},
                              {"username", "clerk"},
                              {"password", "secret"},
                              {"e_trackdata", "AB12|CD34"},
                              {"e_id", c.e_id}},
                             &f));
    EXPECT_EQ(f.get("cardtype"), c.cardtype) << f.body;
    // The account comes from the options, not the request, so finding it here would mean the reply
    // gave it away.
    EXPECT_EQ(f.body.find("4111111111111111"), std::string::npos);
  }
}

}  // namespace
}  // namespace paysim::test
