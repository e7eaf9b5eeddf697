// Receipts per second of each form on one typical card sale with line items, both copies, and
// the cost of building the message tables. Baseline: copying the transaction data once, which
// the core does before every receipt it asks for.

#include <benchmark/benchmark.h>

#include "kbase/hash_dict.h"
#include "krcpt/rcpt.h"

namespace {

// Times each receipt generator on one fixed card sale. The shared runner loads the message tables,
// builds the sale dictionary and attributes once, then has the generator make a new dictionary
// from them on every pass. The baseline goes through the same runner, so its dictionary copy
// carries the same loop and destroy costs as a receipt. Table building has a loop of its own,
// since the runner loads the tables before timing starts.
K_hash_dict_t* sale() {
  static const char* const kData[][2] = {
      {"merch_name", "Corner Store"},
      {"merch_addr1", "1 Main Street"},
      {"merch_addr2", "Springfield"},
      {"merch_phone", "555-0100"},
      {"action_trans", "sale"},
      {"laneid", "3"},
      {"cardtype", "Visa"},
      {"rcpt_entry_mode", "C"},
      {"account", "************4242"},
      {"cardholdername", "PAT SMITH"},
      {"rcpt_host_ts", "123124235959"},
      {"ordernum", "A-17"},
      {"ttid", "981"},
      {"auth", "123456"},
      {"batch", "7"},
      {"rcpt_issuer_resp_code", "00"},
      {"rcpt_resp_code", "027"},
      {"rcpt_custom", "Table No.:12,Server:Ann"},
      {"line_items",
       R"([{"name":"Coffee","qty":"2","price":"4.00","modifiers":[{"type":"item","name":"Oat milk","price":"0.50"}]},
           {"name":"Muffin","qty":"1","price":"3.25","notes":"warmed"},
           {"type":"discount_fixed","name":"Coupon","price":"1.00"}])"},
      {"amount", "12.75"},
      {"examount", "1.50"},
      {"tax", "0.75"},
      {"code", "AUTH"},
      {"phard_code", "SUCCESS"},
      {"rcpt_emv_name", "VISA CREDIT"},
      {"rcpt_emv_aid", "A0000000031010"},
      {"rcpt_emv_tvr", "0000008000"},
      {"rcpt_emv_tsi", "E800"},
      {"rcpt_emv_cvm", "pin"},
      {"h_need_signature", "no"},
      {"order_notes", "Thank you for visiting"},
  };
  K_hash_dict_t* d = K_hash_dict_create_request();
  for (const auto& kv : kData) K_hash_dict_insert(d, kv[0], kv[1]);
  return d;
}

K_rcpt_attrs_t us() {
  // The empty braces zero the struct, so attributes not set below reach the generators as zero or
  // null.
  K_rcpt_attrs_t a{};
  a.country = 840;
  a.currency = 840;
  a.tz = "UTC";
  return a;
}

template <typename Gen>
void run(benchmark::State& state, Gen gen) {
  // Called here, outside the timed loop, so any one benchmark can be run alone by filter.
  K_rcpt_init();
  K_hash_dict_t* d = sale();
  K_rcpt_attrs_t a = us();
  for (auto _ : state) {
    // Every pass gets the same d and a, so a generator must leave them as it found them or later
    // passes would measure different input.
    K_hash_dict_t* r = gen(d, &a);
    benchmark::DoNotOptimize(r);
    // The result belongs to this loop; freeing it on each pass keeps memory flat, and its cost
    // counts in the figure.
    K_hash_dict_destroy(r);
  }
  // One pass makes one result, so items per second reads directly as receipts per second.
  state.SetItemsProcessed(state.iterations());
  K_hash_dict_destroy(d);
}

void BM_Baseline_DataCopy(benchmark::State& state) {
  run(state, [](K_hash_dict_t* d, const K_rcpt_attrs_t*) { return K_hash_dict_duplicate(d); });
}
void BM_Plain(benchmark::State& state) {
  // The lambda fixes the two extra arguments, 40 and the line ending, to fit the runner's
  // two-argument call.
  run(state, [](K_hash_dict_t* d, const K_rcpt_attrs_t* a) {
    return K_rcpt_generate_plain(d, a, 40, "\r\n");
  });
}
void BM_Html(benchmark::State& state) { run(state, K_rcpt_generate_html); }
void BM_Json(benchmark::State& state) { run(state, K_rcpt_generate_json); }
void BM_Xml(benchmark::State& state) { run(state, K_rcpt_generate_xml); }
void BM_Moneris40(benchmark::State& state) { run(state, K_rcpt_generate_plain_moneris); }
void BM_MonerisEcomm(benchmark::State& state) { run(state, K_rcpt_generate_plain_moneris_ecomm); }

void BM_InitMessageTables(benchmark::State& state) {
  for (auto _ : state) {
    // Dropping the tables first makes the init below build them anew; the figure covers both
    // calls, and the tables are loaded again when the loop ends.
    K_rcpt_deinit();
    K_rcpt_init();
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Baseline_DataCopy);
BENCHMARK(BM_Plain);
BENCHMARK(BM_Html);
BENCHMARK(BM_Json);
BENCHMARK(BM_Xml);
BENCHMARK(BM_Moneris40);
BENCHMARK(BM_MonerisEcomm);
BENCHMARK(BM_InitMessageTables);

}  // namespace
