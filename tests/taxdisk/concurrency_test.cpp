// Many threads at once: the manager lets one disk request through at a time, and one invoice
// request is issued once however many callers hand it over together.
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BrMakeDZFPSKP.h"
#include "TdkTestSupport.h"

namespace tdk_test {
namespace {

using ConcurrencyTest = TaxdiskTest;

constexpr int kThreads = 8;

void RunTogether(int threads, const std::function<void(int)>& work) {
  std::atomic<int> ready{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      ++ready;
      while (ready < threads) std::this_thread::yield();
      work(t);
    });
  for (auto& th : pool) th.join();
}

TEST_F(ConcurrencyTest, TheDiskSeesOneRequestAtATime) {
  EditState([](skpsim::DiskState& s) { s.delayMs = 2; });  // keeps each call inside the disk a while
  std::atomic<int> failures{0};
  RunTogether(kThreads, [&](int t) {
    for (int i = 0; i < 6; ++i) {
      std::string code, number, count, voided;
      int r = 0;
      switch ((t + i) % 3) {
        case 0: r = mgr_->CheckKey("88888888", true); break;
        case 1: r = mgr_->QueryCurrentNo("026", code, number); break;
        default: r = mgr_->QueryUnuploadedCount("026", count, voided, false); break;
      }
      if (r != 0) ++failures;
    }
  });
  EXPECT_EQ(failures, 0);
  const auto journal = Journal();
  ASSERT_EQ(journal.size(), static_cast<size_t>(kThreads * 6));
  for (const auto& r : journal) EXPECT_EQ(r.active, 1) << r.seq;
  EXPECT_EQ(State().maxConcurrent, 1);
}

TEST_F(ConcurrencyTest, OneSerialHandedOverByManyCallersIsIssuedOnce) {
  EditState([](skpsim::DiskState& s) { s.delayMs = 2; });
  const std::string serial = "RACE1";
  const std::string content = JobContent(FixtureRequest(serial));
  // Half the callers share one job file (the worker and an ERP request naming it); the others hold
  // copies of the same request under other names.
  WriteFile(YunFile(serial + ".txt"), content);
  for (int t = 0; t < kThreads; t += 2) WriteFile(YunFile("copy" + std::to_string(t) + ".txt"), content);

  std::vector<int> results(kThreads, 99);
  RunTogether(kThreads, [&](int t) {
    const fs::path job = (t % 2) ? YunFile(serial + ".txt") : YunFile("copy" + std::to_string(t) + ".txt");
    BrMakeDZFPSKP maker(ctx_);
    results[t] = maker.IssueFromFile(job.string(), true);
  });

  EXPECT_EQ(Calls("FPKJ"), 1);
  EXPECT_EQ(State().issued.size(), 1u);
  EXPECT_EQ(std::count(results.begin(), results.end(), 0), 1);
  EXPECT_EQ(std::count(results.begin(), results.end(), -1), kThreads - 1);
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(Files(ctx_.m_skFilePath), std::vector<std::string>{serial + ".sk"});
  EXPECT_TRUE(Files(ctx_.m_yunFilePath).empty());
  EXPECT_TRUE(Files(ctx_.m_uploadCloudPath).empty());
}

TEST_F(ConcurrencyTest, DifferentSerialsFromManyThreadsAreEachIssuedOnce) {
  RunTogether(kThreads, [&](int t) {
    for (int i = 0; i < 3; ++i) {
      const std::string serial = "T" + std::to_string(t) + "-" + std::to_string(i);
      WriteFile(YunFile(serial + ".txt"), JobContent(FixtureRequest(serial)));
      BrMakeDZFPSKP maker(ctx_);
      EXPECT_EQ(maker.IssueFromFile(YunFile(serial + ".txt").string(), false), 0);
    }
  });
  const auto state = State();
  ASSERT_EQ(state.issued.size(), static_cast<size_t>(kThreads * 3));
  std::set<std::string> numbers;
  for (const auto& inv : state.issued) numbers.insert(inv.fphm);
  EXPECT_EQ(numbers.size(), state.issued.size());
  EXPECT_EQ(Rows(), kThreads * 3);
  EXPECT_EQ(Files(ctx_.m_skFilePath).size(), static_cast<size_t>(kThreads * 3));
  EXPECT_EQ(state.maxConcurrent, 1);
}

// The box "插件没有安装" waits for the main thread. It is shown only once the issuing caller has let
// go of every turn, so a main thread that wants its own turn meanwhile is not locked out.
TEST_F(ConcurrencyTest, TheMissingLibraryBoxIsShownOutsideTheIssuingTurn) {
  CSKPMgr missing((root_ / "noskp").string() + "/", ctx_);
  ctx_.SetSkpMgr(std::shared_ptr<CSKPMgr>(&missing, [](CSKPMgr*) {}));
  int boxes = 0;
  bool otherCallerGotATurn = true;
  std::vector<std::thread> others;  // joined once the issuing caller is done
  plat::UiService::SetAnswerer([&](const plat::BoxRequest& box) {
    ++boxes;
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> turn = done->get_future();
    others.emplace_back([this, done] {
      BrMakeDZFPSKP maker(ctx_);
      maker.IssueFromFile(YunFile("other.txt").string(), false);
      done->set_value();
    });
    // Generous: only a caller still holding its turn makes this wait run out.
    if (turn.wait_for(std::chrono::seconds(20)) != std::future_status::ready) otherCallerGotATurn = false;
    return plat::UiService::DefaultAnswer(box);
  });
  WriteFile(YunFile("NL1.txt"), JobContent(FixtureRequest("NL1")));
  BrMakeDZFPSKP maker(ctx_);
  EXPECT_EQ(maker.IssueFromFile(YunFile("NL1.txt").string(), false), -99);
  for (auto& t : others) t.join();
  plat::UiService::SetAnswerer(nullptr);
  ctx_.SetSkpMgr(nullptr);
  EXPECT_EQ(boxes, 2);  // one per attempt
  EXPECT_TRUE(otherCallerGotATurn);
}

}  // namespace
}  // namespace tdk_test
