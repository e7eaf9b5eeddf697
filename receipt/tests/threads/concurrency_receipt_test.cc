// Receipts from several threads at once: the first lookups that build the message tables, and
// generators sharing nothing but those tables.

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "../receipt_testing.h"
#include "krcpt/messages.h"
#include "krcpt/rcpt.h"

namespace {

using namespace rcpt_test;

TEST(ConcurrentReceipts, FirstLookupsOnManyThreadsBuildTheTablesOnce) {
  // Called first so that the threads' lookups, not an earlier test, find the tables unbuilt.
  K_rcpt_deinit();
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  // Each thread writes only its own element, so the counters need no lock; the main thread reads
  // them after the joins.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // Eight threads over five languages: 0, 1 and 2 are each asked by two threads, 3 and 4 by
      // one, so both equal and different languages race.
      K_rcpt_lang_t lang = static_cast<K_rcpt_lang_t>(t % 5);
      const char* expect[] = {"Approved", "Approuve", "Aprobado", "Genehmigt", "Approvato"};
      for (int i = 0; i < 200; ++i) {
        const char* m = K_rcpt_msg_to_string(lang, 20);
        // The null test must come first, since building a std::string from a null pointer is
        // undefined.
        if (!m || std::string(m) != expect[lang]) ++wrong[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

TEST(ConcurrentReceipts, GeneratorsOnManyThreadsGiveTheSerialResult) {
  K_rcpt_init();
  Dict d = data({{"merch_name", "Corner Store"},
                 {"action_trans", "sale"},
                 {"amount", "12.50"},
                 {"code", "AUTH"},
                 {"rcpt_host_ts", "123124235959"},
                 {"line_items", R"([{"name":"Tea","qty":"2","price":"3"}])"},
                 {"rcpt_custom", "Table No.:4"}});
  K_rcpt_attrs_t a = attrs(K_RCPT_LANG_FR, K_RCPT_LANG_DE, 124, 124, 0);
  using Gen = K_hash_dict_t* (*)(const K_hash_dict_t*, const K_rcpt_attrs_t*);
  const Gen gens[] = {K_rcpt_generate_html, K_rcpt_generate_json, K_rcpt_generate_xml,
                      K_rcpt_generate_plain_moneris};
  std::vector<Pairs> serial;
  // The temporary Dict owns the result until the statement ends; blocks() has copied the strings
  // by then.
  for (Gen g : gens) serial.push_back(blocks(Dict(g(d.get(), &a)).get()));
  serial.push_back(blocks(Dict(K_rcpt_generate_plain(d.get(), &a, 0, nullptr)).get()));

  constexpr int kThreads = 6;
  std::latch start(kThreads);
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < 30; ++i) {
        // Five serial results, so thread 2 at i = 3 takes index 0, the HTML one, while index 4
        // lies past gens and means the plain generator. Neighbouring threads thus start on
        // different generators.
        size_t which = static_cast<size_t>(t + i) % serial.size();
        Dict r(which < std::size(gens) ? gens[which](d.get(), &a)
                                       : K_rcpt_generate_plain(d.get(), &a, 0, nullptr));
        if (blocks(r.get()) != serial[which]) ++wrong[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
