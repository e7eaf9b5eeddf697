// The request rewrites of "Map TTID".

#include <gtest/gtest.h>

#include <string>

#include "core/tests/txn_testing.h"
#include "core/txn/txn.h"
#include "flows/merchant/map_ttid.h"

namespace {

using h::testing::make_request;

// The request's pairs of interest as "key=value;..." in a fixed order (absent keys left out).
std::string shown(const K_hash_dict_t* d) {
  std::string out;
  // The fixed list keeps the expectations independent of the order in which a rewrite inserts its
  // pairs. A pair with a key outside it goes unnoticed by these tests.
  for (const char* k : {"h_action", "h_standin", "action", "admin", "action_trans", "action_admin",
                        "ttid", "h_ttid"}) {
    const char* v = K_hash_dict_get(d, k);
    if (!v) continue;
    if (!out.empty()) out += ';';
    out += std::string(k) + "=" + v;
  }
  return out;
}

// The leading H or h of the value decides the key it ends up under, whichever key it came in with.
// A value already under the right key stays there, and its case is kept, as "h17" shows.
TEST(TtidIds, HalvaniIdsGoToHTtidAndServerIdsToTtid) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The crossed case needs care in the code under test: "ttid=H17;h_ttid=5555" must come out
  // swapped, so neither value may overwrite the other on the way.
  const Case cases[] = {
      {"ttid=12345", "ttid=12345"},
      {"ttid=H17", "h_ttid=H17"},
      {"ttid=h17", "h_ttid=h17"},
      {"h_ttid=5555", "ttid=5555"},
      {"h_ttid=H17", "h_ttid=H17"},
      {"ttid=H17;h_ttid=5555", "ttid=5555;h_ttid=H17"},
      {"ttid=12;h_ttid=H3", "ttid=12;h_ttid=H3"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    h::Dict d(make_request(c.in));
    h::ttid::normalise_ids(d.get());
    EXPECT_EQ(shown(d.get()), c.out);
  }
}

// One call of one rewrite: the state it starts from, and the return value, action and pairs it
// must leave.
struct RewriteCase {
  const char* name;
  bool (*rewrite)(h_txn_t*);
  // 0 starts the transaction as a passthrough, any other value as a standin with that stored
  // action.
  h_stored_action_t stored;
  const char* in;
  // The expected return value. Where it is false, the action and the request must come out as they
  // went in.
  bool applies;
  h_action_t action;  // the transaction's action afterwards
  const char* out;
};

TEST(TtidRewrites, RequestsBecomeWhatMustBeDone) {
  using namespace h::ttid;
  // Some pairs differ in case ("ADJUST", "Force", "Reversal") to show that values are matched
  // without regard to it. The cases also fix which action pairs survive: a plain adjust loses its
  // action, an admin fieldedit keeps both of its pairs, and a reversal named in action_trans loses
  // that pair but keeps action=sale.
  const RewriteCase cases[] = {
      // An uploaded stored transaction: the server gets the change.
      {"update of a sale", rewrite_update, H_STORED_UPDATE, "action=sale;ttid=9001", true,
       H_ACTION_PASSTHROUGH, "h_action=passthrough;action=admin;admin=fieldedit;ttid=9001"},
      {"update with action_trans", rewrite_update, H_STORED_UPDATE,
       "action=sale;action_trans=adjust;ttid=9001", true, H_ACTION_PASSTHROUGH,
       "h_action=passthrough;action=admin;admin=fieldedit;ttid=9001"},
      {"update of a force completion", rewrite_update, H_STORED_UPDATE,
       "action=force;action_trans=Force;ttid=9001", true, H_ACTION_PASSTHROUGH,
       "h_action=passthrough;action=force;action_trans=Force;ttid=9001"},
      {"not an update", rewrite_update, H_STORED_VOID, "action=sale", false, H_ACTION_STANDIN,
       "action=sale"},
      {"void", rewrite_reversal, H_STORED_VOID, "action=void;ttid=9001", true, H_ACTION_PASSTHROUGH,
       "h_action=passthrough;action=reversal;ttid=9001"},
      {"not a void", rewrite_reversal, H_STORED_UPDATE, "action=void", false, H_ACTION_STANDIN,
       "action=void"},
      // A stored transaction not uploaded yet: the stored copy changes.
      {"adjust", rewrite_stored_field_edit, 0, "action=ADJUST;h_ttid=H17", true, H_ACTION_STANDIN,
       "h_action=standin;h_standin=update;h_ttid=H17"},
      {"admin fieldedit", rewrite_stored_field_edit, 0, "action=admin;admin=fieldedit;h_ttid=H17",
       true, H_ACTION_STANDIN,
       "h_action=standin;h_standin=update;action=admin;admin=fieldedit;h_ttid=H17"},
      {"action_trans completion", rewrite_stored_field_edit, 0,
       "action_trans=preauthcomplete;action_admin=x;h_ttid=H17", true, H_ACTION_STANDIN,
       "h_action=standin;h_standin=update;h_ttid=H17"},
      {"action_admin fieldedit", rewrite_stored_field_edit, 0,
       "action_trans=admin;action_admin=fieldedit;h_ttid=H17", true, H_ACTION_STANDIN,
       "h_action=standin;h_standin=update;action_trans=admin;action_admin=fieldedit;h_ttid=H17"},
      {"sale is no field edit", rewrite_stored_field_edit, 0, "action=sale;h_ttid=H17", false,
       H_ACTION_PASSTHROUGH, "action=sale;h_ttid=H17"},
      {"stored void", rewrite_stored_reversal, 0, "action=void;h_ttid=H17", true, H_ACTION_STANDIN,
       "h_action=standin;h_standin=void;h_ttid=H17"},
      {"stored reversal in action_trans", rewrite_stored_reversal, 0,
       "action=sale;action_trans=Reversal;h_ttid=H17", true, H_ACTION_STANDIN,
       "h_action=standin;h_standin=void;action=sale;h_ttid=H17"},
      {"neither", rewrite_stored_reversal, 0, "action=sale;h_ttid=H17", false, H_ACTION_PASSTHROUGH,
       "action=sale;h_ttid=H17"},
  };
  for (const RewriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    h_txn_s txn;
    // The start is the opposite of where an applied rewrite must end: uploaded ones go from
    // standin to passthrough, stored ones the other way. A rewrite that forgot to set the action
    // would therefore fail.
    txn.action = c.stored ? H_ACTION_STANDIN : H_ACTION_PASSTHROUGH;
    txn.stored_action = c.stored;
    txn.request.reset(make_request(c.in));
    EXPECT_EQ(c.rewrite(&txn), c.applies);
    EXPECT_EQ(txn.action, c.action);
    EXPECT_EQ(shown(txn.request.get()), c.out);
    // The stored action matters where the result is a standin. The expected value is read from the
    // expected pairs: h_standin=void means H_STORED_VOID, anything else H_STORED_UPDATE.
    if (c.applies && c.action == H_ACTION_STANDIN) {
      EXPECT_EQ(txn.stored_action, std::string(c.out).find("h_standin=void") != std::string::npos
                                       ? H_STORED_VOID
                                       : H_STORED_UPDATE);
    }
  }
}

}  // namespace
