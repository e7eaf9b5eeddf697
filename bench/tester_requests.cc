// halvani-tester's request path beside the bare client cycle, against a fake Halvani (the
// payment server simulator answering at once). Compare items_per_second:
// - BareCycle: the older client interface alone, a connection per request as the tester makes.
// - EngineRequest: the same passthrough request through the engine: map building, the
//   transaction runner's thread, masking, the result page and the log files, no receipt image.
//   Target: at least 0.7 of BareCycle.
// - EngineRequestWithImage: the reply carries receipt blocks; the gap to EngineRequest is the
//   receipt text and image.
// - PlanRun: a 200-test plan run as the command line runs it (every test ticked, Next after
//   each result); items are tests. Target: at least 0.8 of EngineRequest.
//   EngineRequest and PlanRun also give cpu_ms_per_item: the process's CPU time (every thread,
//   the fake's included) per request, steadier than the rates on a loaded machine.
// - StatusPolls: a txnquick the fake holds, polled for two seconds; polls_per_second must stay
//   at 10 or below (each poll is a password check in Halvani).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <memory>

#include "engine/client_link.h"
#include "engine/silent_view.h"
#include "engine/tester_engine.h"
#include "kelvara/engine.h"
#include "payserver.h"

namespace {

const StringMap kRequest = {{"h_action", "passthrough"}, {"action", "sale"},
                            {"amount", "5.00"},          {"ordernum", "1234"},
                            {"username", "user:sub"},    {"password", "pw"}};

struct Bench {
  Bench() {
    std::string err;
    fake = paysim::Server::start(paysim::Options{}, &err);
    const std::string conf = fake->dir() + "/config";
    std::filesystem::create_directories(conf + "/Halvani Tester");
    std::ofstream(conf + "/Halvani Tester/settings.json")
        << "{\"tls\": {\"cafile\": \"" << fake->ca_file() << "\"}}";
    std::filesystem::create_directories(fake->dir() + "/logs");
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(conf));
    paysim::Rule plain;
    plain.when = {{"h_action", "passthrough"}, {"ordernum", "1234"}};
    plain.act = paysim::Act::kReply;
    plain.set = {{"h_errorcode", "SUCCESS"}, {"code", "AUTH"}, {"ttid", "1"}};
    paysim::Rule receipt = plain;
    receipt.when = {{"h_action", "passthrough"}, {"ordernum", "5678"}};
    receipt.set.push_back({"h_rcpt_merch_merch_info", "SHOP\r\nMAIN STREET"});
    receipt.set.push_back({"h_rcpt_merch_money", "TOTAL $5.00"});
    receipt.set.push_back({"h_rcpt_cust_merch_info", "SHOP"});
    paysim::Rule held;
    held.when = {{"h_action", "txnquick"}};
    held.act = paysim::Act::kNoReply;
    paysim::Rule status;
    status.when = {{"h_action", "status"}};
    status.act = paysim::Act::kReply;
    status.set = {{"h_errorcode", "SUCCESS"}, {"h_status", "CARD"}, {"verbiage", "Insert card"}};
    paysim::Rule plan_test;
    plan_test.when = {{"h_action", "txnrequest"}};
    plan_test.act = paysim::Act::kReply;
    plan_test.set = {{"h_errorcode", "SUCCESS"}, {"code", "AUTH"}};
    for (const paysim::Rule& r : {plain, receipt, held, status, plan_test}) fake->add_rule(r);
    engine = std::make_unique<TesterEngine>(
        &view, QHash<QString, QString>{{"location", "127.0.0.1:" + QString::number(fake->port())},
                                       {"logdir", QString::fromStdString(fake->dir() + "/logs")},
                                       {"connectivity", "None"}});
  }
  // Sends one request and runs the loop until its thread has ended.
  void send(const StringMap& request) {
    view.showPage(TesterView::kInputPage);
    engine->doSendKVS(request);
    // Blocks until the runner's queued signals arrive: no spinning beside the workers.
    while (view.currentPage() < TesterView::kResultPage || !engine->currentId.isEmpty())
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }

  std::unique_ptr<paysim::Server> fake;
  SilentView view;
  std::unique_ptr<TesterEngine> engine;
};

// CPU time of the whole process so far, in milliseconds.
double process_cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

Bench& bench() {
  static Bench* b = new Bench;
  return *b;
}

void BareCycle(benchmark::State& state) {
  Bench& b = bench();
  TlsTrust trust{3, QString::fromStdString(b.fake->ca_file())};
  for (auto _ : state) {
    ClientLink link;
    if (link.open("127.0.0.1", static_cast<quint16>(b.fake->port()), trust) !=
            ClientLink::Open::kOk ||
        !link.newTrans()) {
      state.SkipWithError("no link");
      break;
    }
    for (auto it = kRequest.begin(); it != kRequest.end(); ++it) link.add(it.key(), it.value());
    link.add("h_id", "1");
    link.send();
    link.wait();
    benchmark::DoNotOptimize(link.replyMap());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BareCycle)->UseRealTime();

void EngineRequest(benchmark::State& state) {
  Bench& b = bench();
  const double cpu = process_cpu_ms();
  for (auto _ : state) b.send(kRequest);
  state.SetItemsProcessed(state.iterations());
  state.counters["cpu_ms_per_item"] =
      (process_cpu_ms() - cpu) / static_cast<double>(state.iterations());
}
BENCHMARK(EngineRequest)->UseRealTime();

void EngineRequestWithImage(benchmark::State& state) {
  Bench& b = bench();
  StringMap request = kRequest;
  request.insert("ordernum", "5678");
  for (auto _ : state) b.send(request);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EngineRequestWithImage)->UseRealTime();

void PlanRun(benchmark::State& state) {
  Bench& b = bench();
  const std::string plan = b.fake->dir() + "/plan.csv";
  {
    std::ofstream out(plan);
    out << "name,action,amount\n";
    for (int i = 0; i < 200; ++i) out << "t" << i << (i % 2 ? ",return," : ",sale,") << "1.00\n";
  }
  b.engine->openTestPlan(QString::fromStdString(plan));
  if (!b.engine->testPlanMode) {
    state.SkipWithError("the plan did not open");
    return;
  }
  const double cpu = process_cpu_ms();
  for (auto _ : state) {
    b.engine->testPlanSelectAll();
    b.view.showPage(TesterView::kProgressPage);
    b.engine->doSendTestPlan();
    while (b.view.currentPage() != TesterView::kInputPage) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
      if (b.view.currentPage() == TesterView::kTestPlanResultPage &&
          b.engine->currentId.isEmpty()) {
        b.view.showPage(TesterView::kProgressPage);
        b.engine->testPlanNext();
      }
    }
  }
  state.counters["cpu_ms_per_item"] =
      (process_cpu_ms() - cpu) / static_cast<double>(state.iterations() * 200);
  b.engine->closeTestPlan();
  state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(PlanRun)->Iterations(2)->UseRealTime();

void StatusPolls(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    const uint64_t before = b.fake->requests_seen();
    b.view.showPage(TesterView::kInputPage);
    b.engine->doSendKVS({{"h_action", "txnquick"}, {"username", "u:s"}});
    QElapsedTimer t;
    t.start();
    QEventLoop wait;
    QTimer::singleShot(2000, &wait, &QEventLoop::quit);
    wait.exec();
    const double polls = static_cast<double>(b.fake->requests_seen() - before - 1);
    state.counters["polls_per_second"] = polls * 1000.0 / static_cast<double>(t.elapsed());
    // The held request ends with its link.
    b.fake->stop();
    while (!b.engine->currentId.isEmpty())
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
}
BENCHMARK(StatusPolls)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  K_InitEngine_ex(K_ENGINE_LEVEL);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete &bench();
  K_DestroyEngine();
  return 0;
}
