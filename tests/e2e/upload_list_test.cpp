// The marks of finished uploads damaged while the result folder is lost, on the staged main program
// with its stand-ins. The history: 50 invoices from before marks were kept (taken as uploaded by
// the list's start time), 100 with their marks (40 in a list of the first form, taken over, 60
// written since), and two issued whose uploads had not finished when the program stopped. After each
// damage and the loss of sk_file, every unfinished upload is done once and at most the damaged span
// of the history is uploaded again.
#include <fstream>
#include <set>

#include "AppContext.h"
#include "IssueRun.h"
#include "IssuedLedger.h"
#include "LedgerHistory.h"
#include "UploadedMarks.h"

using namespace e2e;

namespace {

constexpr char kSince[] = "2024-06-01 00:00:00";
constexpr long long kFirstNumber = 70000000;
constexpr int kBefore = 50;    // recorded before the list began, no marks
constexpr int kLegacy = 40;    // marks of the first form
constexpr int kMarked = 100;   // recorded after it, all marked

struct Row {
  const char* name;
  // The damage, given the data folder.
  void (*damage)(const fs::path& data);
  int resentAtMost;
};

void ReplaceFirstLine(const fs::path& file, const std::string& line) {
  const std::string text = ReadFile(file);
  WriteFile(file, line + text.substr(text.find('\n')));
}

class UploadListRun : public IssueRun, public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    IssueRun::SetUp();
    if (HasFatalFailure()) return;
    // The service uploads nothing by itself: the result files wait until the test asks the main
    // program to upload (skupload).
    ::setenv("TV_QUELLON_INTERVALS", "tmSK=600000,tmDZFPUploadCloud=400,tmUpload_dzfp=400,tmCheck=600000", 1);
    WriteHistory();
  }

  fs::path Data() const { return tree_.Root() / "data"; }

  void WriteHistory() {
    history::Options o;
    o.prefix = "UH";
    o.firstNumber = kFirstNumber;
    fs::create_directories(Data());
    std::ofstream ledger(Data() / "issued.ledger", std::ios::binary | std::ios::app);
    std::string legacy = std::string("since=") + kSince + "\n";
    for (int i = 0; i < kBefore + kMarked; ++i) {
      IssuedRecord r = history::RecordOf(o, i);
      r.time = i < kBefore ? "2024-03-15 10:11:12" : "2024-07-01 10:00:00";
      ledger << IssuedLedger::FormatLine(r) << "\n";
      if (i >= kBefore && i < kBefore + kLegacy) legacy += Base64Encode(r.serial) + "|\n";
    }
    ledger.close();
    // The list as the program that kept no checksums left it, then marks written by this one.
    WriteFile(Data() / "uploaded.list", legacy);
    AppContext ctx;
    ctx.m_dataPath = Data().string() + "/";
    for (int i = kBefore + kLegacy; i < kBefore + kMarked; ++i) ASSERT_TRUE(uploaded::Mark(ctx, history::SerialOf(o, i)));
  }

  // Pushed result documents the cloud took of the history's invoices.
  int HistoryPushes() const {
    int n = 0;
    for (const auto& id : issuecheck::CloudInvoices(cloud_, "pushInvoiceData", "fpdm", "fphm")) {
      if (id.rfind("050003521100", 0) != 0) continue;
      const long long number = std::atoll(id.c_str() + 12);
      n += number >= kFirstNumber && number < kFirstNumber + kBefore + kMarked;
    }
    return n;
  }
  int Pushes(const skpsim::IssuedInvoice& inv) const {
    return static_cast<int>(
        issuecheck::CloudInvoices(cloud_, "pushInvoiceData", "fpdm", "fphm").count(inv.fpdm + inv.fphm));
  }
  // Asks the main program to upload sk_file until it is empty.
  bool UploadAll() {
    const std::string skupload = Gbk("<?xml version=\"1.0\" encoding=\"GBK\"?><business><id>skupload</id></business>");
    return WaitFor(
        [&] {
          Exchange(erpPort_, skupload);
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          return issuecheck::Waiting(world_).empty();
        },
        std::chrono::seconds(120));
  }
};

TEST_P(UploadListRun, UnfinishedUploadsAreDoneOnceAndOnlyTheDamagedSpanIsSentAgain) {
  const Row& row = GetParam();
  Start();
  // A first start finds no result folder: nothing of the history is sent.
  for (const std::string s : {"UU1", "UU2"}) {
    ASSERT_TRUE(Send(s)) << last_[s];
    ASSERT_EQ(issuecheck::Tag(last_[s], "result"), "0") << last_[s];
  }
  Kill();
  for (const std::string s : {"UU1", "UU2"}) ASSERT_TRUE(fs::exists(world_.fpFile / "sk_file" / (s + ".sk"))) << s;
  EXPECT_EQ(HistoryPushes(), 0);

  row.damage(Data());
  fs::remove_all(world_.fpFile / "sk_file");
  Start();
  ASSERT_TRUE(UploadAll()) << WaitingText();
  for (const std::string s : {"UU1", "UU2"}) {
    ASSERT_EQ(OnDisk(s).size(), 1u) << s;
    EXPECT_EQ(Pushes(OnDisk(s)[0]), 1) << s << " uploaded other than once";
  }
  const int resent = HistoryPushes();
  std::cout << "[ figures ] " << row.name << ": " << resent << " of " << kBefore + kMarked
            << " uploads of the history sent again (at most " << row.resentAtMost << ")\n";
  EXPECT_LE(resent, row.resentAtMost);

  // Issuing goes on, and its upload is marked in a list that reads again.
  ASSERT_TRUE(Send("UU3")) << last_["UU3"];
  ASSERT_TRUE(UploadAll()) << WaitingText();
  ASSERT_EQ(OnDisk("UU3").size(), 1u);
  EXPECT_EQ(Pushes(OnDisk("UU3")[0]), 1);
  AppContext ctx;
  ctx.m_dataPath = Data().string() + "/";
  const uploaded::Marks marks = uploaded::Load(ctx);
  for (const std::string s : {"UU1", "UU2", "UU3"}) EXPECT_EQ(marks.serials.count(s), 1u) << s;
}

const Row kRows[] = {
    {"TimeAWord", [](const fs::path& data) { ReplaceFirstLine(data / "uploaded.list", "yesterday"); }, 0},
    {"TimeInTheFuture",
     [](const fs::path& data) {
       ReplaceFirstLine(data / "uploaded.list", "marks2 since=2099-12-31 23:59:59");
       WriteFile(data / "uploaded.since", "since=2099-12-31 23:59:59\n");
     },
     0},
    // No copy of the start time reads: the invoices from before the list are sent again, no more.
    {"EveryTimeAWord",
     [](const fs::path& data) {
       ReplaceFirstLine(data / "uploaded.list", "marks2 since=soon");
       ReplaceFirstLine(data / "uploaded" / "000001.list", "since=later");
       WriteFile(data / "uploaded.since", "since=whenever\n");
     },
     kBefore},
    {"TruncatedToNothing", [](const fs::path& data) { WriteFile(data / "uploaded.list", ""); },
     kMarked - kLegacy},
    {"CutInHalf",
     [](const fs::path& data) {
       const std::string text = ReadFile(data / "uploaded.list");
       WriteFile(data / "uploaded.list", text.substr(0, text.size() / 2));
     },
     (kMarked - kLegacy) / 2 + 1},
    {"Unreadable",
     [](const fs::path& data) {
       fs::remove(data / "uploaded.list");
       fs::create_directory(data / "uploaded.list");
     },
     kMarked - kLegacy},
};

INSTANTIATE_TEST_SUITE_P(Damage, UploadListRun, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
