// Device result dictionaries fed to the flow states that read them: the payment result of the
// device payment machine, the chip continuation and the card class prompt. The first byte picks
// the machine, the second the device's result code; the rest is the result's key=value lines.
// Each input runs one transaction to its end: the device verification opens a scripted device
// double whose answer is the input, then the machine runs against the simulated payment server
// and a store in a scratch directory, on a virtual clock moved on whenever the loop is idle.
// A transaction must always end, and end with a reply.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/config/settings.h"
#include "core/crypto/enc_dict.h"
#include "core/devices/devices.h"
#include "core/encode/comm_state.h"
#include "core/keys/mac_keystore.h"
#include "core/keys/pwd_keystore.h"
#include "core/log/logging.h"
#include "core/results/results.h"
#include "core/runner/machines.h"
#include "core/runner/runner.h"
#include "core/store/store.h"
#include "core/txn/txn.h"
#include "core/util/user_id.h"
#include "flows/device/verify_device.h"
#include "flows/install.h"
#include "flows/merchant/merchinfo.h"
#include "flows/payment/txn_flow.h"
#include "flows/server/kelvara.h"
#include "kbase/event.h"
#include "kbase/hash_dict.h"
#include "kdevices/kd_dev.h"
#include "payserver.h"
#include "scripted_device.h"

namespace {

enum class Target { kPayment, kContinue, kCardClass };

// The chip data of a contact read that waits for its continue.
constexpr char kIcc[] =
    "5A084012000033330026"
    "57114012000033330026D30122011234567890"
    "4F07A0000000031010"
    "9F0206000000001000"
    "9F2701809F26081122334455667788";

bool g_replied = false;

void record_reply(h_txn_t*) { g_replied = true; }

// What the steps before the machine would have left: the user, a merchant with every card
// class and type and the permissions asked for, and for the continue a chip read waiting.
K_state_machine_status_t prepare(void* arg, uint64_t*) {
  h_txn_t* txn = static_cast<h_txn_t*>(arg);
  txn->h_id = "F";
  h_user_id_from_str("7", &txn->user_id);
  if (!txn->merchinfo) txn->merchinfo = h_merchinfo_create();
  h_merchinfo_t* m = txn->merchinfo;
  m->loaded = true;
  m->features = H_MERCH_FEATURE_EMV;
  m->emv_contact_types = ~0u;
  m->emv_contactless_types = ~0u;
  m->card_types = ~0u;
  m->card_classes = ~0u;
  for (const char* perm :
       {"termload", "admin", "cardtype", "emvcomplete", "interacmac", "reversal", "void"})
    K_hash_dict_insert(m->perms.get(), perm, "1");
  if (h::dict_value(txn->request, "t_continue")) {
    txn->entry_flags |= 0x1;
    txn->emv_flags = 0x20;
    txn->card_class = H_CARDCLASS_CREDIT;
    if (!txn->card_entry) txn->card_entry.reset(h_enc_dict_create());
    h_enc_dict_insert(txn->card_entry.get(), "icc", kIcc);
  }
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t finish(void*, uint64_t*) { return K_STATE_MACHINE_DONE; }

K_state_machine_t* machine_of(Target t) {
  switch (t) {
    case Target::kPayment:
      return h_create_state_machine_payment_device();
    case Target::kContinue:
      return h_create_state_machine_payment_device_continue();
    case Target::kCardClass:
      return h_create_state_machine_cardclass();
  }
  return nullptr;
}

// The preparation, the device verification, the machine, whatever each before it answered.
K_state_machine_t* test_machine(Target t) {
  K_state_machine_t* m = K_state_machine_create(0, "Fuzz", H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, 0, "Preparing", prepare, nullptr, 0);
  uint64_t id = 2;
  for (K_state_machine_t* sub : {h_create_state_machine_verify_device(), machine_of(t)}) {
    K_state_machine_insert_sub_state_machine(m, id++, 0, "Step", sub, nullptr, state_next_post,
                                             nullptr, 0);
    K_state_machine_destroy(sub);
  }
  K_state_machine_insert_state(m, id, 0, "Finishing", finish, nullptr, 0);
  return m;
}

// The registry's calls with the device map up: the links destroyed, the device map's and the
// window's in-use marks released.
class DeviceServices final : public h::txn::Services {
 public:
  void comm_destroy(comm_state_t* comm) override { comm_state_destroy(comm); }
  void device_release(h_txn_t* txn) override { h::devices::release(txn); }
  void gui_release(h_txn_t* txn) override { h::devices::release_gui(txn); }
};

struct Harness {
  std::string dir;
  std::unique_ptr<paysim::Server> sim;
  K_event_clock_t* clock = nullptr;
  K_event_loop_t* el = nullptr;
};

void write_text(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) std::abort();
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// Everything a flow needs, made once: the first input pays for the simulator's keys.
Harness* start() {
  auto* h = new Harness;
  char tmpl[] = "/tmp/device_result_fuzz_XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  h->dir = tmpl;
  paysim::Options o;
  o.dir = h->dir + "/sim";
  o.lanes = 1;
  o.log_delay_ms = 0;
  std::string err;
  h->sim = paysim::Server::start(o, &err);
  if (!h->sim) std::abort();
  const std::string ca = h->sim->ca_file();
  const std::string ini = h->dir + "/halvani.ini";
  write_text(ini, "[payment_server]\nhost=127.0.0.1\nport=" + std::to_string(h->sim->port()) +
                      "\nssl_cadir=" + ca.substr(0, ca.rfind('/')) +
                      "\n[halvani]\nport=8123\npassword_iterations=1000\n[logging]\nlevel=CRIT\n");
  char e[256] = "";
  if (!h_settings_init(ini.c_str()) || !h_logging_init(nullptr, e, sizeof e) ||
      !db_init(e, sizeof e))
    std::abort();
  h_txn_init();
  static DeviceServices services;
  h_txn_set_services(&services);
  h_results_hooks_t rh{};
  rh.device_holder = h_devices_holder;
  h_results_set_hooks(&rh);
  h::runner::TEST_set_reply_writer(record_reply);
  pwd_keystore_init();
  ms_keystore_init();
  h->clock = K_event_clock_create_virtual(0, false);
  h->el = K_event_loop_create_with_clock(1, h->clock);
  if (!comm_kelvara_init(h->el, e, sizeof e)) std::abort();
  h::flows::install();
  KD_init(h->el, "Halvani fuzz");
  scripted::Script script;
  scripted::DeviceScript d;
  d.serial = "SIM0001";
  // EMV, tap, MSR, PIN, the card class prompt (0x1000) and the text display (0x40000).
  d.caps = KD_CAP_EMV | KD_CAP_TAP | KD_CAP_MSR | KD_CAP_PIN | KD_CAP_CONFIRM | 0x1000 | 0x40000;
  d.loa = "EMV,4.3,SIM";
  script.devices.push_back(d);
  scripted::install(std::move(script));
  h_devices_init();
  return h;
}

// Turns the loop until the transaction has ended; an idle loop moves the clock on, so device
// delays and timeouts pass while the simulator's replies (real time) still come first.
void run(Harness* h) {
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(g_replied && h_txn_running_cnt() == 0)) {
    if (K_event_loop_run_once(h->el)) continue;
    if (std::chrono::steady_clock::now() > guard) {
      std::fprintf(stderr, "the transaction never ended\n");
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    K_event_clock_advance(h->clock, 100);
  }
  K_event_loop_run_until_idle(h->el);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* h = start();
  if (size < 2) return 0;
  const Target target = static_cast<Target>(data[0] % 3);
  scripted::Answer a;
  a.result = static_cast<KD_result_t>(data[1] % 40);
  // Loading the device asks the server for a new load: not what this target reads.
  if (a.result == KD_RESULT_DEVICENOTLOADED) a.result = KD_RESULT_SUCCESS;
  std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    const size_t eq = line.find('=');
    if (eq != std::string::npos && eq > 0) {
      std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      a.kv[key.c_str()] = value.c_str();  // the dictionary keeps NUL-terminated texts
    }
    pos = end + 1;
  }
  const char* op = target == Target::kPayment    ? "payment_start"
                   : target == Target::kContinue ? "payment_continue"
                                                 : "cardclass";
  // The card asked for again meets no card: the entry ends as a prompt nobody answers.
  scripted::Answer later;
  later.result = KD_RESULT_TIMEOUT;
  if (!scripted::set_answers("SIM0001", op, {a}, later)) std::abort();

  K_hash_dict_t* req = K_hash_dict_create_request();
  for (const auto& [k, v] :
       std::initializer_list<std::pair<const char*, const char*>>{{"h_action", "txnrequest"},
                                                                  {"action", "sale"},
                                                                  {"amount", "10.00"},
                                                                  {"h_device", "HID:SIM0001"},
                                                                  {"h_devicetype", "ingenico_rba"}})
    K_hash_dict_insert(req, k, v);
  if (target == Target::kContinue) K_hash_dict_insert(req, "t_continue", "1");
  h_txn_t* txn = h_txn_create(h->el, req, comm_state_create());
  K_hash_dict_destroy(req);
  txn->sm = test_machine(target);
  txn->runner = sm_trans_runner;
  g_replied = false;
  {
    std::lock_guard g(txn->lock);
    h_txn_queue_sm_runner(txn);
  }
  run(h);
  return 0;
}
