// The waiting-title fetch against the cloud stand-in, into a real fill page.
#include <algorithm>
#include <thread>

#include "Base64.h"
#include "Common.h"
#include "TitlePage.h"
#include "TitlesTestUtil.h"
#include "WaitTitle.h"

using namespace titletest;

namespace {

// The form state the fetch works with (the automatic-invoicing form has the same members).
struct FakeForm {
  // The serial of the latest batch; it is stored even when the payload is not JSON, and stays
  // empty after a cloud failure.
  Guarded<std::string> m_waitTitleSerial;
  // Stays empty after batches whose serial is empty, and each such batch is listed again, while a
  // repeated non-empty serial lists nothing.
  Guarded<std::string> m_waitTitleLastSerial;
  std::mutex m_titleMutex;
  std::atomic<bool> m_timelog{true};
};

// Fixture wiring the wait-title work to a real fill page: each title the fetch accepts goes to
// AddPendingTitle, and its save flag is kept in saves_ in arrival order.
class FetchTest : public TitlesTest {
 protected:
  void SetUp() override {
    TitlesTest::SetUp();
    // The page is made before the work, since the work's callback captures this and writes to
    // page_.
    page_ = std::make_unique<TTitlePage>(ctx_, nullptr);
    work_ = titles::MakeWaitTitleWork<FakeForm>(
        ctx_, [this](const std::string& n, const std::string& r, const std::string& rec, bool save) {
          page_->AddPendingTitle(n, r, rec, save);
          saves_.push_back(save);
        });
  }
  void TearDown() override {
    // The page goes first, then FlushDeletes frees the widgets it queued with deleteLater while
    // the fixture is still alive.
    page_.reset();
    FlushDeletes();
    TitlesTest::TearDown();
  }
  // One fetch on a thread of its own, as message 1134 runs it.
  void Fetch() {
    // The worker raises its message boxes through this thread's event loop, so the loop runs until
    // done is set and only then is the thread joined; a plain join first would wait forever.
    std::atomic<bool> done{false};
    std::thread t([this, &done] {
      work_(form_);
      done = true;
    });
    // A worker's message box waits for this thread's event loop.
    ProcessUntil([&] { return done.load(); });
    t.join();
    FlushDeletes();
  }
  std::unique_ptr<TTitlePage> page_;
  FakeForm form_;
  std::function<void(FakeForm&)> work_;
  std::vector<bool> saves_;
};

TEST_F(FetchTest, ListsNamedTitlesInOrderAndSavesAfterEach) {
  const std::string remark = Base64Encode(Base64Encode("3号桌"));
  // Three records: the one with an empty fkfMc is skipped, giving two rows; the doubly
  // Base64-encoded remark shows decoded, and a "null" telephone adds nothing to the address field.
  server_.QueueWaitTitle("S1", R"({"datas":[{"fkfMc":"甲","fkfSbh":"91A","fkfdz":"路1号","telephone":"null",
      "remark":")" + remark + R"("},{"fkfMc":"","fkfSbh":"X"},{"fkfMc":"丙","bankname":"工行","bankcount":"622"}]})");
  Fetch();
  ASSERT_TRUE(ProcessUntil([&] { return page_->RowCount() == 2; }));
  EXPECT_EQ(page_->lvTitleList->topLevelItem(0)->text(1), "甲");
  EXPECT_EQ(page_->lvTitleList->topLevelItem(0)->text(2), "3号桌");
  EXPECT_EQ(page_->lvTitleList->topLevelItem(1)->text(1), "丙");
  const std::string rec = page_->lvTitleList->topLevelItem(0)->text(4).toStdString();
  EXPECT_EQ(rec.rfind("<ghdwmc>甲</ghdwmc><ghdwsbh>91A</ghdwsbh><ghdwdzdh>路1号</ghdwdzdh><ghdwyhzh></ghdwyhzh><sendtime>", 0), 0u)
      << rec;
  EXPECT_EQ(GetTagValue(rec, "sendtime").size(), 19u);
  // Every row asks for the save; dk.txt holds both rows.
  EXPECT_EQ(saves_, (std::vector<bool>{true, true}));
  const std::string plain = DkPlain();
  // The save file keeps each row as name~remark~record followed by a comma, so two rows hold four
  // tildes.
  EXPECT_EQ(plain.substr(0, plain.find(',') + 1), "甲~3号桌~" + rec + ",");
  EXPECT_EQ(std::count(plain.begin(), plain.end(), '~'), 4);
  EXPECT_EQ(form_.m_waitTitleSerial.get(), "S1");
}

// S7 twice lists once; an empty serial twice lists twice, giving 1 + 2 = 3 rows; a broken payload
// adds no row but still stores S9.
TEST_F(FetchTest, TheSameSerialTwiceListsOnce_EmptySerialAlways) {
  server_.QueueWaitTitle("S7", R"({"datas":[{"fkfMc":"甲"}]})");
  server_.QueueWaitTitle("S7", R"({"datas":[{"fkfMc":"甲"}]})");
  Fetch();
  Fetch();
  ProcessUntil([&] { return page_->RowCount() >= 1; });
  FlushDeletes();
  EXPECT_EQ(page_->RowCount(), 1);
  EXPECT_EQ(form_.m_waitTitleSerial.get(), "S7");

  server_.QueueWaitTitle("", R"({"datas":[{"fkfMc":"乙"}]})");
  server_.QueueWaitTitle("", R"({"datas":[{"fkfMc":"乙"}]})");
  Fetch();
  Fetch();
  ASSERT_TRUE(ProcessUntil([&] { return page_->RowCount() == 3; }));
  EXPECT_EQ(form_.m_waitTitleLastSerial.get(), "");

  // A payload that is no JSON lists nothing but its serial is remembered.
  server_.QueueWaitTitle("S9", "{broken");
  Fetch();
  EXPECT_EQ(form_.m_waitTitleSerial.get(), "S9");
  FlushDeletes();
  EXPECT_EQ(page_->RowCount(), 3);
}

// A scripted cloud error is reported only through the debug trace with code -1, with no message
// box and no row.
TEST_F(FetchTest, CloudFailureIsTracedAndListsNothing) {
  std::vector<std::string> traces;
  titles::SetDebugTrace([&](int code, const std::string& text) { traces.push_back(std::to_string(code) + ":" + text); });
  server_.Script("getWaitTitle", sim::CloudServer::Code(9999, "失败"));
  Fetch();
  FlushDeletes();
  EXPECT_EQ(page_->RowCount(), 0);
  EXPECT_EQ(traces, std::vector<std::string>{"-1:getWaitTitle 接口获取失败！"});
  EXPECT_EQ(form_.m_waitTitleSerial.get(), "");
  EXPECT_TRUE(BoxTexts().empty());
}

}  // namespace
