// kdevctl --load: an EMV configuration INI read into a KD_load_t.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

#include "kbase/list.h"
#include "tools/kdevctl/ops.h"
#include "../../../tests/support/files_ports.h"

namespace {

// Holds 13 values as content() counts them: the three capk lines make one key, and every other
// assignment counts singly. Blank lines and both comment marks, ; and #, are mixed in to be
// skipped.
constexpr char kIni[] = R"(; a terminal in test mode
[global]
countrycode = 0840
currencycode = 0840
loadid = LOAD-7
emv_testmode = 1

[contact A000000003]
tac_default = DC4000A800
[contact A0000000031010]
aid_version = 008C
pinbypass_allowed = yes

# contactless only on the Mastercard AID
[cless A0000000041010]
ctls_floor_limit = 0.00
nocvm_limit = 50.00
termcaps = E068C8

[capk A000000003 99]
modulus = AB12CD
exponent = 03
checksum = 0011223344

[config]
tip_options = 15|18|20|o
cashback_max = 100.00
)";

// Adds one line for each field that id has on one interface, such as "contact A000000003 <field
// number>=DC4000A800". An empty id selects the global table.
void add_table(const KD_load_t* load, const std::string& id, bool cless, std::set<std::string>* out) {
  K_u64_list_t* fields = KD_load_get_emvfields(load, id.c_str(), cless);
  for (size_t i = 0; i < K_u64_list_count(fields); ++i) {
    uint64_t f = 0;
    K_u64_list_get_nth(fields, i, &f);
    const char* v = KD_load_get_emvfield_exact_iface(load, id.c_str(),
                                                     static_cast<KD_load_field_t>(f), cless);
    // The "(none)" text keeps a listed field without a value visible in the comparison, and keeps
    // a null pointer out of the string concatenation.
    out->insert((cless ? "cless " : "contact ") + id + " " + std::to_string(f) + "=" +
                (v ? v : "(none)"));
  }
  K_u64_list_destroy(fields);
}

// Every value the record holds, one line each, so that two records compare field by field.
std::set<std::string> content(const KD_load_t* load) {
  std::set<std::string> out;
  // Global fields are read once, on the contact side, matching the false passed when the expected
  // record sets them.
  add_table(load, "", false, &out);
  K_str_list_t* rids = KD_load_get_rids(load);
  for (size_t i = 0; i < K_str_list_count(rids); ++i) {
    const std::string rid = K_str_list_get_nth(rids, i);
    for (bool cless : {false, true}) {
      add_table(load, rid, cless, &out);
      // AIDs are listed per RID and interface, so A0000000041010 is reached only through its RID
      // in the contactless pass, although that RID has no fields of its own in the fixture.
      K_str_list_t* aids = KD_load_get_aids(
          load, rid.c_str(), cless ? KD_LOAD_IFACE_CONTACTLESS : KD_LOAD_IFACE_CONTACT);
      for (size_t j = 0; j < K_str_list_count(aids); ++j) {
        add_table(load, K_str_list_get_nth(aids, j), cless, &out);
      }
      K_str_list_destroy(aids);
    }
  }
  K_str_list_destroy(rids);
  // CA keys have their own RID list, so they need a separate walk from the EMV tables.
  K_str_list_t* capk_rids = KD_load_capks_rids(load);
  for (size_t i = 0; i < K_str_list_count(capk_rids); ++i) {
    const char* rid = K_str_list_get_nth(capk_rids, i);
    K_str_list_t* idx = KD_loaddata_capk_key_indexes(load, rid);
    for (size_t j = 0; j < K_str_list_count(idx); ++j) {
      const char* x = K_str_list_get_nth(idx, j);
      // One line per key, so a difference in any of its three parts changes the set. The parts are
      // appended without a null check, so each listed key must have all three.
      out.insert(std::string("capk ") + rid + " " + x + " " + KD_load_capk_modulus(load, rid, x) +
                 " " + KD_load_capk_exponent(load, rid, x) + " " +
                 KD_load_capk_checksum(load, rid, x));
    }
    K_str_list_destroy(idx);
  }
  K_str_list_destroy(capk_rids);
  // Walks the config fields by number and skips unset ones. A field numbered above 4 would go
  // uncompared, so the bound must follow any new field.
  for (KD_load_config_t c = 1; c <= 4; ++c) {
    if (const char* v = KD_load_get_configfield(load, c)) {
      out.insert("config " + std::to_string(c) + "=" + v);
    }
  }
  return out;
}

// Builds the same record twice, by direct calls and from the INI text, then compares the two
// through content().
TEST(KdevctlLoad, FixtureIniGivesTheRecordBuiltByTheLoadCalls) {
  KD_load_t* want = KD_load_create();
  KD_load_set_emvfield(want, "", KD_LOAD_FIELD_COUNTRYCODE, "0840", false);
  KD_load_set_emvfield(want, "", KD_LOAD_FIELD_CURRENCYCODE, "0840", false);
  KD_load_set_emvfield(want, "", KD_LOAD_FIELD_LOADID, "LOAD-7", false);
  KD_load_set_emvfield(want, "", KD_LOAD_FIELD_EMV_TESTMODE, "1", false);
  KD_load_set_emvfield(want, "A000000003", KD_LOAD_FIELD_TAC_DEFAULT, "DC4000A800", false);
  KD_load_set_emvfield(want, "A0000000031010", KD_LOAD_FIELD_AID_VERSION, "008C", false);
  KD_load_set_emvfield(want, "A0000000031010", KD_LOAD_FIELD_PINBYPASS_ALLOWED, "yes", false);
  KD_load_set_emvfield(want, "A0000000041010", KD_LOAD_FIELD_CTLS_FLOOR_LIMIT, "0.00", true);
  KD_load_set_emvfield(want, "A0000000041010", KD_LOAD_FIELD_NOCVM_LIMIT, "50.00", true);
  KD_load_set_emvfield(want, "A0000000041010", KD_LOAD_FIELD_TERMCAPS, "E068C8", true);
  KD_load_add_capk(want, "A000000003", "99", "AB12CD", "03", "0011223344");
  KD_load_set_configfield(want, KD_LOAD_CONFIG_TIP_OPTIONS, "15|18|20|o");
  KD_load_set_configfield(want, KD_LOAD_CONFIG_CASHBACK_MAX, "100.00");

  char path[] = "/tmp/kdevctl_load_XXXXXX";
  // Creates the file and replaces the X characters in path with a unique name; the descriptor is
  // closed because the text is written by path.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  support::write_file(path, kIni);
  KD_load_t* got = nullptr;
  k::Status s = kdevctl::read_load_file(path, &got);
  // Removed before the status is asserted, so a failed read leaves no file behind.
  unlink(path);
  ASSERT_TRUE(s.ok()) << s.message();

  const std::set<std::string> g = content(got);
  // 4 global, 3 contact, 3 contactless, 1 CA key and 2 config values. The count catches values
  // missing from both records alike, which the equality below would miss.
  EXPECT_EQ(g.size(), 13u);
  EXPECT_EQ(g, content(want));
  KD_load_destroy(got);
  KD_load_destroy(want);
}

TEST(KdevctlLoad, RefusalsNameTheirLine) {
  struct Bad {
    const char* text;
    const char* error;
  };
  const Bad kBad[] = {
      {"[global]\nloadid = 1\n[terminal]\n", "line 3: unknown section [terminal]"},
      {"[global]\n\n; note\nload_id = 1\n", "line 4: unknown key 'load_id'"},
      {"[config]\nloadid = 1\n", "line 2: unknown key 'loadid'"},
      {"[contact A0000000031010]\ntip_options = 15\n", "line 2: unknown key 'tip_options'"},
      {"[capk A000000003 01]\nmodulus = AB\nkey = 1\n", "line 3: unknown key 'key'"},
      {"[contact A00000]\n", "line 1: 'A00000' is neither a RID nor an AID"},
      {"[capk A0000000031010 01]\n", "line 1: 'A0000000031010' is not a RID"},
      {"[capk A000000003 01]\nmodulus = AB\n[config]\n",
       "line 1: the key needs modulus, exponent and checksum"},
      {"loadid = 1\n", "line 1: a key before the first section"},
      {"[global]\nloadid\n", "line 2: neither a heading nor key=value"},
      {"[global\n", "line 1: the heading is not closed"},
  };
  for (const Bad& b : kBad) {
    SCOPED_TRACE(b.text);
    // A new record for each text, so nothing read before one refusal can affect the next case.
    KD_load_t* load = KD_load_create();
    k::Status s = kdevctl::read_load_ini(b.text, load);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message(), b.error);
    KD_load_destroy(load);
  }
  // Starts as null so the last check can show that a failed read hands back no record to free.
  KD_load_t* none = nullptr;
  EXPECT_FALSE(kdevctl::read_load_file("/nonexistent/emv.ini", &none).ok());
  EXPECT_EQ(none, nullptr);
}

}  // namespace
