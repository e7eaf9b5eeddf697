// The machine built once and handed out as copies, and the generation of the flow tables that
// tells when to build it again.

#include <gtest/gtest.h>

#include "core/runner/machine_proto.h"
#include "core/runner/runner.h"
#include "core/tests/flow_tables_testing.h"

namespace {

int g_builds = 0;
int g_runs = 0;

K_state_machine_status_t state_count(void*, uint64_t*) {
  ++g_runs;
  return K_STATE_MACHINE_DONE;
}

K_state_machine_t* build_counted() {
  ++g_builds;
  K_state_machine_t* m = K_state_machine_create(0, "counted", 0);
  K_state_machine_insert_state(m, 1, 0, "Counting", state_count, nullptr, 0);
  return m;
}

TEST(MachineProto, BuildsOncePerGenerationAndEachCopyRunsOnItsOwn) {
  g_builds = g_runs = 0;
  h::runner::MachineProto proto(build_counted);
  K_state_machine_t* a = proto.copy(1);
  K_state_machine_t* b = proto.copy(1);
  EXPECT_EQ(g_builds, 1);
  ASSERT_NE(a, b);
  EXPECT_EQ(K_state_machine_run(a, nullptr), K_STATE_MACHINE_DONE);
  K_state_machine_destroy(a);
  // A copy outlived by the prototype and one made after another copy ended both still run.
  EXPECT_EQ(K_state_machine_run(b, nullptr), K_STATE_MACHINE_DONE);
  K_state_machine_t* c = proto.copy(1);
  EXPECT_EQ(K_state_machine_run(c, nullptr), K_STATE_MACHINE_DONE);
  EXPECT_EQ(g_runs, 3);
  EXPECT_STREQ(K_state_machine_get_description(c), "counted");
  K_state_machine_destroy(c);
  // A new generation builds anew; copies of the old one stay usable.
  K_state_machine_t* d = proto.copy(2);
  EXPECT_EQ(g_builds, 2);
  EXPECT_EQ(K_state_machine_run(b, nullptr), K_STATE_MACHINE_DONE);
  K_state_machine_destroy(b);
  K_state_machine_destroy(d);
}

K_state_machine_t* no_machine() { return nullptr; }

// Machines built from the flows' machines would keep a removed or replaced step if turning the
// flows on or off, or a test's double, left the generation as it was.
TEST(FlowTables, EveryInstallOrRemovalChangesTheGeneration) {
  static const h_flow_device_t device{nullptr, no_machine, nullptr, nullptr};
  static const h_flow_payment_t payment{no_machine};
  static const h_flow_emv_t emv{no_machine};
  static const h_flow_standin_t standin{nullptr, no_machine, nullptr, nullptr, nullptr};
  void (*const sets[])() = {
      [] { h::flows::set_on(true); },       [] { h::flows::set_on(false); },
      [] { h_flow_set_device(&device); },   [] { h_flow_set_device(nullptr); },
      [] { h_flow_set_payment(&payment); }, [] { h_flow_set_payment(nullptr); },
      [] { h_flow_set_emv(&emv); },         [] { h_flow_set_emv(nullptr); },
      [] { h_flow_set_standin(&standin); }, [] { h_flow_set_standin(nullptr); },
      [] { h::flows::TEST_clear(); },
  };
  for (size_t i = 0; i < std::size(sets); ++i) {
    SCOPED_TRACE(i);
    const uint64_t before = h::flows::tables_generation();
    sets[i]();
    EXPECT_NE(h::flows::tables_generation(), before);
  }
}

}  // namespace
