// Open issue attempts: when one is credited with the invoice its recorded number names, when it is
// held for a person, and how it stands in the way of other requests until the disk can tell.
#include <ctime>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Base64.h"
#include "BrLocalData.h"
#include "BrMakeDZFPSKP.h"
#include "CallProof.h"
#include "IssueAttempt.h"
#include "IssuedLedger.h"
#include "LineFields.h"
#include "TdkTestSupport.h"

namespace tdk_test {
namespace {

constexpr char kCode[] = "050003521100";

std::string Number(long long n) {
  std::string s = std::to_string(n);
  return std::string(8 - s.size(), '0') + s;
}

class AttemptTest : public TaxdiskTest {
 public:
  std::string DiskRequest(const std::string& serial) {
    BrMakeDZFPSKP maker(ctx_);
    std::string out;
    EXPECT_EQ(maker.ReadDZFPFromXml(FixtureRequest(serial), out), 0);
    return out;
  }
  // The record an attempt of `serial` leaves when the disk was about to give `number`.
  // With `asked`, the call went out (its ask line, with the carried clock `clock`, is in the journal).
  // `window`: the call as the disk's clock read after it placed it (callproof::WindowText: dated up
  // to its first second, before the call; in its second and third, inside; from its fourth, after);
  // "": the program died inside the call; with `clock` "", the disk gave no clock.
  void OpenAttempt(const std::string& serial, long long number, bool asked = true,
                   const std::string& clock = "20240315101110", const std::string& time = "2024-03-15 10:11:12",
                   const std::string& window = "20240315101109~20240315101111~20240315101112~20240315101114") {
    IssueAttempt a{serial, "issue", "026", kCode, Number(number), time, clock, FixtureRequest(serial),
                   DiskRequest(serial)};
    ASSERT_EQ(a.Save(ctx_), 0);
    if (asked) {
      ASSERT_EQ(asked::Append(ctx_, {"ask", serial, "issue", "026", kCode, Number(number), clock}), 0);
      if (!window.empty()) {
        ASSERT_EQ(asked::Append(ctx_, {"span", serial, "issue", "026", kCode, Number(number),
                                       clock.empty() ? std::string() : window}),
                  0);
      }
    }
  }
  // The merchant names the owner of an invoice in the list of checked invoices.
  void Checked(long long number, const std::string& owner) {
    const fs::path list = fs::path(IssuedLedger::Path(ctx_)).parent_path() / "ledger.checked";
    std::ofstream(list, std::ios::app) << kCode << "," << Number(number) << "," << owner << "\n";
  }
  // An invoice on the disk at `number`, with the amounts and kind of `serial`'s request unless
  // `hjje` says otherwise; the disk's next number follows it.
  void DiskInvoice(const std::string& serial, long long number, const std::string& hjje = {},
                   const std::string& kprq = "20240315101112") {
    const std::string request = DiskRequest(serial);
    EditState([&](skpsim::DiskState& s) {
      skpsim::IssuedInvoice inv;
      inv.fplxdm = "026";
      inv.fpdm = kCode;
      inv.fphm = Number(number);
      inv.kplx = Tag(request, "kplx");
      inv.hjje = hjje.empty() ? Tag(request, "hjje") : hjje;
      inv.hjse = Tag(request, "hjse");
      inv.jshj = Tag(request, "jshj");
      inv.kprq = kprq;
      inv.bz = serial;
      s.issued.push_back(inv);
      s.stock["026"].next = number + 1;
    });
  }
  // Begins the journal of asked numbers with another request's call (at number 19), as the program
  // does; answers the computer's time one second after it began.
  std::string BeginJournal() {
    EXPECT_EQ(asked::Append(ctx_, {"ask", "EARLIER", "issue", "026", kCode, Number(19), "20240315101000"}), 0);
    const asked::Journal journal = asked::Read(ctx_);
    EXPECT_FALSE(journal.since.empty());
    std::tm tm{};
    strptime(journal.since.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    tm.tm_isdst = -1;
    const std::time_t later = std::mktime(&tm) + 1;
    localtime_r(&later, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
  }
  void Row(const std::string& serial, long long number) {
    __INVOICE r;
    r.FPQQLSH = serial;
    r.FPDM = kCode;
    r.FPHM = Number(number);
    // As the issuer stores it: the disk's answer and the request inside the result file's text.
    r.DATA = "<nRet>0</nRet><data>" +
             Base64Encode("<fplxdm>026</fplxdm><fpdm>" + std::string(kCode) + "</fpdm><fphm>" + r.FPHM + "</fphm>") +
             "</data><sSKInvoiceXml></sSKInvoiceXml><AIncData>" +
             Base64Encode("<FPQQLSH>" + serial + "</FPQQLSH>") + "</AIncData>";
    ASSERT_EQ(BrLocalData(ctx_).SaveInvoice(r), 0);
  }
  int Issue(const std::string& serial, std::string* error = nullptr) {
    BrMakeDZFPSKP maker(ctx_);
    const int result = maker.IssueInvoice(FixtureRequest(serial), false);
    if (error) *error = maker.GetErrorMsg();
    return result;
  }
};

// The disk moved past the recorded number and that invoice exists: that alone does not make it
// this request's, nor does an amount that matches. It is the attempt's when the journal shows the
// call went out for that number and returned, no later call asked for it, the disk gave it inside
// that call (before the second the call returned, on the disk's clock as the program carried it)
// and nothing else holds it. Only proof that the number is not its own (the disk still offers it,
// a later call asked for it, the merchant's line) issues the request anew; an issue time after the
// call, a missing ask line or a record without the disk's clock proves nothing: held until the
// merchant names the invoice's owner.
TEST_F(AttemptTest, AnOpenAttemptIsCreditedOnlyWithAnInvoiceProvablyItsOwn) {
  enum class Outcome { Credited, IssuedAgain, Held };
  struct Case {
    std::string name;
    std::function<void(AttemptTest&, const std::string&)> setup;
    Outcome outcome;
    std::string reason;
    long long credited = 20;  // the number credited
  };
  const std::vector<Case> cases = {
      {"the call went out and the disk gave the number within it",
       [](AttemptTest& t, const std::string& s) {
         t.OpenAttempt(s, 20);
         t.DiskInvoice(s, 20);
       },
       Outcome::Credited, ""},
      {"the disk still offers the recorded number",
       [](AttemptTest& t, const std::string& s) {
         t.EditState([](skpsim::DiskState& d) { d.stock["026"].next = 20; });
         t.OpenAttempt(s, 20);
       },
       Outcome::IssuedAgain, ""},
      {"no ask line in a whole journal begun before the record: it may have been begun again",
       [](AttemptTest& t, const std::string& s) {
         t.OpenAttempt(s, 20, false, "20240315101110", t.BeginJournal());
         t.DiskInvoice(s, 20);
       },
       Outcome::Held, "中没有该请求"},
      {"no ask line, and no journal to tell whether the call went out",
       [](AttemptTest& t, const std::string& s) {
         t.OpenAttempt(s, 20, false);
         t.DiskInvoice(s, 20);
       },
       Outcome::Held, "开具请求记录不存在"},
      {"the program died inside the call: an invoice within the longest call cannot be told",
       [](AttemptTest& t, const std::string& s) {
         t.OpenAttempt(s, 20, true, "20240315101110", "2024-03-15 10:11:12", "");
         t.DiskInvoice(s, 20);
       },
       Outcome::Held, "本程序在开具过程中退出"},
      {"died inside the call, and the merchant names the invoice the request's",
       [](AttemptTest& t, const std::string& s) {
         t.OpenAttempt(s, 20, true, "20240315101110", "2024-03-15 10:11:12", "");
         t.DiskInvoice(s, 20);
         t.Checked(20, s);
       },
       Outcome::Credited, ""},
      {"died inside the call, and the merchant says the invoice is none of the program's",
       [](AttemptTest& t, const std::string& s) {
         t.OpenAttempt(s, 20, true, "20240315101110", "2024-03-15 10:11:12", "");
         t.DiskInvoice(s, 20);
         t.Checked(20, "-");
       },
       Outcome::IssuedAgain, ""},
      {"the merchant names the invoice the request's, but another serial's row holds it",
       [](AttemptTest& t, const std::string& s) {
         t.OpenAttempt(s, 20, true, "20240315101110", "2024-03-15 10:11:12", "");
         t.DiskInvoice(s, 20);
         t.Row("B" + s, 20);
         t.Checked(20, s);
       },
       Outcome::Held, "已属于B"},
      {"died inside the call, the number given ten minutes later (the disk's clock may have stepped)",
       [](AttemptTest& t, const std::string& s) {
         t.OpenAttempt(s, 20, true, "20240315101110", "2024-03-15 10:11:12", "");
         t.DiskInvoice(s, 20, {}, "20240315102112");
       },
       Outcome::Held, "本程序在开具过程中退出"},
      {"the disk gave the number 30 s after a call that returned in 3 s",
       [](AttemptTest& t, const std::string& s) {
         t.OpenAttempt(s, 20);
         t.DiskInvoice(s, 20, {}, "20240315101140");
       },
       Outcome::Held, "不早于开具请求结束"},
      {"the disk gave the number in the second the call returned",
       [](AttemptTest& t, const std::string& s) {
         t.OpenAttempt(s, 20);
         t.DiskInvoice(s, 20, {}, "20240315101113");
       },
       Outcome::Held, "不早于开具请求结束"},
      {"a record of the earlier form, without the disk's clock",
       [](AttemptTest& t, const std::string& s) {
         t.OpenAttempt(s, 20, true, "");
         t.DiskInvoice(s, 20);
       },
       Outcome::Held, "无法比对"},
      {"an end line of the earlier form (the clock read after the call)",
       [](AttemptTest& t, const std::string& s) {
         t.OpenAttempt(s, 20, true, "20240315101110", "2024-03-15 10:11:12", "");
         ASSERT_EQ(asked::Append(t.ctx_, {"end", s, "issue", "026", kCode, Number(20), "20240315101113"}), 0);
         t.DiskInvoice(s, 20);
       },
       Outcome::Held, "结束时间"},
      {"a later call asked for the same number",
       [](AttemptTest& t, const std::string& s) {
         t.OpenAttempt(s, 20);
         ASSERT_EQ(asked::Append(t.ctx_, {"ask", "LATER", "issue", "026", kCode, Number(20), "20240315101111"}), 0);
         t.DiskInvoice(s, 20);
       },
       Outcome::IssuedAgain, ""},
      {"the disk reports other amounts",
       [](AttemptTest& t, const std::string& s) {
         t.OpenAttempt(s, 20);
         t.DiskInvoice(s, 20, "999.00");
       },
       Outcome::Held, "与请求不符"},
      {"another serial's row holds the number",
       [](AttemptTest& t, const std::string& s) {
         t.OpenAttempt(s, 20);
         t.DiskInvoice(s, 20);
         t.Row("B" + s, 20);
       },
       Outcome::Held, "已属于B"},
      {"the raw road got the number",
       [](AttemptTest& t, const std::string& s) {
         t.OpenAttempt(s, 20);
         t.DiskInvoice(s, 20);
         ASSERT_EQ(asked::Append(t.ctx_, {"got", "raw_1", "raw", "026", kCode, Number(20), "20240315101112"}), 0);
       },
       Outcome::Held, "原始报文开具"},
      {"the disk gave the number before the call",
       [](AttemptTest& t, const std::string& s) {
         t.OpenAttempt(s, 20);
         t.DiskInvoice(s, 20, {}, "20240315100000");
       },
       Outcome::Held, "不晚于开具请求开始"},
      {"the disk gave the number in the second the call went out",
       [](AttemptTest& t, const std::string& s) {
         t.OpenAttempt(s, 20);
         t.DiskInvoice(s, 20, {}, "20240315101110");
       },
       Outcome::Held, "不晚于开具请求开始"},
      {"an end line measured by a carried clock (the earlier form)",
       [](AttemptTest& t, const std::string& s) {
         t.OpenAttempt(s, 20, true, "20240315101110", "2024-03-15 10:11:12", "");
         ASSERT_EQ(asked::Append(t.ctx_, {"ret", s, "issue", "026", kCode, Number(20), "20240315101113"}), 0);
         t.DiskInvoice(s, 20);
       },
       Outcome::Held, "旧格式"},
      {"other software took the recorded number before the call, which issued the next inside it",
       [](AttemptTest& t, const std::string& s) {
         t.OpenAttempt(s, 20);
         t.DiskInvoice(s, 20, {}, "20240315101109");
         t.DiskInvoice(s, 21, {}, "20240315101112");
       },
       Outcome::Credited, "", 21},
      {"the next number dated in the second the call returned: it may be the call's too",
       [](AttemptTest& t, const std::string& s) {
         t.OpenAttempt(s, 20);
         t.DiskInvoice(s, 20, {}, "20240315101109");
         t.DiskInvoice(s, 21, {}, "20240315101113");
       },
       Outcome::Held, "也可能是本请求开具的"},
      {"... and the merchant's word on the recorded number alone releases nothing",
       [](AttemptTest& t, const std::string& s) {
         t.OpenAttempt(s, 20);
         t.DiskInvoice(s, 20, {}, "20240315101109");
         t.DiskInvoice(s, 21, {}, "20240315101113");
         t.Checked(20, "-");
       },
       Outcome::Held, "也可能是本请求开具的"},
      {"... the merchant names the next number the request's",
       [](AttemptTest& t, const std::string& s) {
         t.OpenAttempt(s, 20);
         t.DiskInvoice(s, 20, {}, "20240315101109");
         t.DiskInvoice(s, 21, {}, "20240315101113");
         t.Checked(20, "-");
         t.Checked(21, s);
       },
       Outcome::Credited, "", 21},
      {"the next number after the call, another serial's",
       [](AttemptTest& t, const std::string& s) {
         t.OpenAttempt(s, 20);
         t.DiskInvoice(s, 20, {}, "20240315101109");
         t.DiskInvoice(s, 21, {}, "20240315101112");
         t.Row("B" + s, 21);
       },
       Outcome::Held, "不晚于开具请求开始"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string serial = "A" + std::to_string(++n);
    // Each case starts from a disk and a program that never issued anything.
    ASSERT_EQ(sqlite3_exec(ctx_.m_db, "delete from t_invoice", nullptr, nullptr, nullptr), SQLITE_OK);
    fs::remove(IssuedLedger::Path(ctx_));
    for (const auto& open : IssueAttempt::OpenSerials(ctx_)) IssueAttempt::Clear(ctx_, open);
    EditState([](skpsim::DiskState& s) {
      s.issued.clear();
      s.faults.clear();
    });
    fs::remove(IssueAttempt::Folder(ctx_) + "asked.journal");
    fs::remove(fs::path(IssuedLedger::Path(ctx_)).parent_path() / "ledger.checked");
    fs::remove(checked::TiesPath(ctx_));
    c.setup(*this, serial);
    const int fpkjBefore = Calls("FPKJ");

    std::string error;
    const int result = Issue(serial, &error);
    if (c.outcome == Outcome::Credited) {
      EXPECT_EQ(Calls("FPKJ"), fpkjBefore) << "an open attempt is never sent again";
      EXPECT_EQ(result, 0) << error;
      EXPECT_EQ(Column(serial, "C_FPHM"), Number(c.credited));
      EXPECT_TRUE(fs::exists(SkFile(serial)));
      EXPECT_FALSE(IssueAttempt::Exists(ctx_, serial));
      continue;
    }
    if (c.outcome == Outcome::IssuedAgain) {
      EXPECT_EQ(result, 0) << error;
      EXPECT_EQ(Calls("FPKJ"), fpkjBefore + 1);
      ASSERT_FALSE(State().issued.empty());
      EXPECT_EQ(Column(serial, "C_FPHM"), State().issued.back().fphm);
      EXPECT_FALSE(IssueAttempt::Exists(ctx_, serial));
      continue;
    }
    EXPECT_EQ(Calls("FPKJ"), fpkjBefore) << "an open attempt is never sent again";
    EXPECT_EQ(result, 4);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(Rows("C_FPQQLSH = '" + serial + "'"), 0);
    EXPECT_FALSE(fs::exists(SkFile(serial)));
    EXPECT_TRUE(IssueAttempt::Exists(ctx_, serial)) << "held for a person, not freed";
    // Sent again, it is held again; another request is issued meanwhile, with a number of its own.
    EXPECT_EQ(Issue(serial), 4);
    const std::string other = "C" + std::to_string(n);
    const long long nextNumber = State().stock["026"].next;
    EXPECT_EQ(Issue(other), 0);
    EXPECT_EQ(Column(other, "C_FPHM"), Number(nextNumber));
    EXPECT_EQ(Calls("FPKJ"), fpkjBefore + 1);
  }
}

// The earlier version kept its ties in the merchant's file, closed by "|" and a checksum: at the
// first start without a ties record they become the program's own, once; a line of that form
// written after proves nothing by its form.
TEST_F(AttemptTest, TiesOfTheEarlierVersionAreAdoptedOnceAtTheFirstStart) {
  const fs::path list = fs::path(IssuedLedger::Path(ctx_)).parent_path() / "ledger.checked";
  const auto tieForm = [](const std::string& said) { return said + "|" + linefields::Checksum(said) + "\n"; };
  const std::string before = tieForm(std::string(kCode) + "," + Number(20) + ",-");
  WriteFile(list, before);
  fs::remove(checked::TiesPath(ctx_));
  BrMakeDZFPSKP::SettleOpenAttempts(ctx_, true, false);
  EXPECT_EQ(checked::Read(ctx_).own.count(std::string(kCode) + "," + Number(20)), 1u);
  WriteFile(list, before + tieForm(std::string(kCode) + "," + Number(21) + ",-"));
  BrMakeDZFPSKP::SettleOpenAttempts(ctx_, true, false);
  const checked::List read = checked::Read(ctx_);
  EXPECT_EQ(read.own.count(std::string(kCode) + "," + Number(21)), 0u);
  EXPECT_EQ(read.own.count(std::string(kCode) + "," + Number(20)), 1u);
  EXPECT_EQ(ReadFile(list), before + tieForm(std::string(kCode) + "," + Number(21) + ",-")) << "never written";
}

// A request already held when the merchant writes a line the records contradict (it names a serial
// whose row holds another invoice): the line is refused, and the window shows the refusal with the
// held request, each whole (before: only logged while the request stayed held).
TEST_F(AttemptTest, ALineRefusedWhileItsRequestIsHeldIsShownWithIt) {
  std::string shown;
  ctx_.ui.setHeldText = [&](const std::string& text) { shown = text; };
  OpenAttempt("WH1", 20, true, "20240315101110", "2024-03-15 10:11:12", "");
  DiskInvoice("WH1", 20);
  EXPECT_EQ(Issue("WH1"), 4);
  EXPECT_NE(shown.find("\n流水号WH1："), std::string::npos) << shown;
  EXPECT_EQ(shown.find("不予采用"), std::string::npos) << shown;
  Row("OTHER", 7);
  Checked(20, "OTHER");
  EXPECT_EQ(Issue("WH1"), 4);
  EXPECT_NE(shown.find("\n流水号WH1："), std::string::npos) << shown;
  EXPECT_NE(shown.find("已核对发票清单第1行“" + std::string(kCode) + "," + Number(20) + ",OTHER”不予采用"), std::string::npos)
      << shown;
  EXPECT_EQ(Calls("FPKJ"), 0);
}

// The window of a faulted call on the disk's clock: a reading of whole second 100 taken 10-20 ms
// after a 6 s call puts the call's start in [93.98, 94.99) and its end in [99.98, 100.99): only the
// seconds 95 to 98 lie certainly inside; 92 and before certainly before, 101 and after certainly
// after; the edges between are doubt. A call at a disk's speed holds no second at all.
TEST_F(AttemptTest, AFaultedCallIsPlacedBackWithItsDoubtOnBothEdges) {
  using std::chrono::milliseconds;
  const callproof::Steady t0{};
  const auto at = [&](int ms) { return t0 + milliseconds(ms); };
  const callproof::Window w = callproof::WindowOf(100, t0, at(6000), at(6010), at(6020));
  EXPECT_EQ(w.beforeLast, 92);
  EXPECT_EQ(w.first, 95);
  EXPECT_EQ(w.last, 98);
  EXPECT_EQ(w.afterFirst, 101);
  callproof::Window back;
  ASSERT_TRUE(callproof::ParseWindow(callproof::WindowText(w), back));
  EXPECT_EQ(back.first, 95);
  EXPECT_EQ(back.last, 98);
  const AskedLine end{"span", "S", "issue", "026", kCode, Number(1), callproof::WindowText(w)};
  const std::vector<std::pair<long long, callproof::CallPlace>> places = {
      {92, callproof::CallPlace::Before}, {94, callproof::CallPlace::Before}, {95, callproof::CallPlace::Inside},
      {98, callproof::CallPlace::Inside}, {99, callproof::CallPlace::After},  {101, callproof::CallPlace::After}};
  for (const auto& [second, place] : places)
    EXPECT_EQ(callproof::PlaceInCall(&end, ClockText(second)), place) << second;
  // A call of 1 s, read 1 s later: nothing can be inside it.
  const callproof::Window fast = callproof::WindowOf(100, t0, at(1000), at(1005), at(2005));
  EXPECT_LT(fast.last, fast.first);
  const AskedLine shortEnd{"span", "S", "issue", "026", kCode, Number(1), callproof::WindowText(fast)};
  for (long long second = 95; second <= 101; ++second)
    EXPECT_NE(callproof::PlaceInCall(&shortEnd, ClockText(second)), callproof::CallPlace::Inside) << second;
  // An end line measured by a carried clock, or none, proves nothing.
  const AskedLine carried{"ret", "S", "issue", "026", kCode, Number(1), ClockText(101)};
  EXPECT_EQ(callproof::PlaceInCall(&carried, ClockText(96)), callproof::CallPlace::Carried);
  EXPECT_EQ(callproof::PlaceInCall(nullptr, ClockText(96)), callproof::CallPlace::Died);
}

// An attempt that cannot be settled (the number query refused) stops every other request from
// being issued until it can: otherwise the next request takes its number, and the disk's "moved
// past, and the invoice exists" would credit it with that request's invoice.
TEST_F(AttemptTest, AnUnsettledAttemptIsSettledBeforeAnyOtherRequestIsIssued) {
  AddFault("FPKJ", "refuse", "税控盘忙");
  EditState([](skpsim::DiskState& s) {
    skpsim::Fault q;
    q.ids = {"GPXXCX"};
    q.returnmsg = "查询超时";
    q.count = 2;
    q.skip = 1;  // the query that records the number goes through
    s.faults.push_back(q);
  });
  std::string error;
  EXPECT_EQ(Issue("A", &error), 4);
  EXPECT_NE(error.find("尚未确认"), std::string::npos) << error;
  EXPECT_TRUE(IssueAttempt::Exists(ctx_, "A"));

  EXPECT_EQ(Issue("B", &error), 4) << "A cannot be told yet";
  EXPECT_NE(error.find("流水号A"), std::string::npos) << error;
  EXPECT_EQ(Calls("FPKJ"), 1);

  EXPECT_EQ(Issue("B"), 0);
  EXPECT_FALSE(IssueAttempt::Exists(ctx_, "A")) << "settled as not issued";
  EXPECT_EQ(Issue("A"), 0);
  const auto issued = State().issued;
  ASSERT_EQ(issued.size(), 2u);
  EXPECT_EQ(Column("B", "C_FPHM"), issued[0].fphm);
  EXPECT_EQ(Column("A", "C_FPHM"), issued[1].fphm);
  EXPECT_NE(Column("A", "C_FPHM"), Column("B", "C_FPHM"));
}

// A record that does not read still means the disk may have issued its serial. Its own ask line in
// the journal says which number its call was for; without one nothing can tell (the journal may
// have been begun again, and its start on the computer's clock proves nothing): the serial waits
// for a person and nothing is sent for it; other serials go on.
TEST_F(AttemptTest, AnUnreadableRecordIsSettledByItsAskLineOrHeld) {
  const fs::path folder = IssueAttempt::Folder(ctx_);
  enum class Outcome { IssuedAnew, Held };
  struct Case {
    std::string name;
    std::string content;  // of the record
    std::function<void(AttemptTest&, const std::string&)> setup;
    Outcome outcome;
    std::string reason;
  };
  const std::string cut = "<serial>S</serial><kind>issue</kind><fplxdm>026</fplxdm>";
  // The record's time against the journal's beginning (both the computer's clock, to the second).
  const auto shift = [&](const std::string& serial, std::chrono::hours by) {
    const fs::path record = folder / (serial + ".att");
    fs::last_write_time(record, fs::last_write_time(record) + by);
  };
  const std::vector<Case> cases = {
      {"empty, no journal", "", [](AttemptTest&, const std::string&) {}, Outcome::Held, "开具请求记录不存在"},
      {"garbage, journal begun before it, no ask line", "\x01\x02<serial>X</serial>garbage",
       [&](AttemptTest& t, const std::string& s) {
         t.BeginJournal();
         shift(s, std::chrono::hours(1));
       },
       Outcome::Held, "中没有该请求"},
      {"cut short, journal begun after it", cut,
       [&](AttemptTest& t, const std::string& s) {
         t.BeginJournal();
         shift(s, std::chrono::hours(-1));
       },
       Outcome::Held, "中没有该请求"},
      {"cut short, a journal line that does not read", cut,
       [&](AttemptTest& t, const std::string&) {
         t.BeginJournal();
         std::ofstream(folder / "asked.journal", std::ios::app) << "a1|ask|damaged\n";
       },
       Outcome::Held, "有损坏的行"},
      {"cut short, its ask line, and the disk still offers the number", cut,
       [](AttemptTest& t, const std::string& s) {
         t.BeginJournal();
         const long long next = t.State().stock["026"].next;
         ASSERT_EQ(asked::Append(t.ctx_, {"ask", s, "issue", "026", kCode, Number(next), "20240315101110"}), 0);
       },
       Outcome::IssuedAnew, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string serial = "U" + std::to_string(++n);
    fs::remove(folder / "asked.journal");
    fs::create_directories(folder);
    WriteFile(folder / (serial + ".att"), c.content);
    c.setup(*this, serial);
    const int calls = Calls("FPKJ");
    std::string error;
    const int result = Issue(serial, &error);
    if (c.outcome == Outcome::IssuedAnew) {
      EXPECT_EQ(result, 0) << error;
      EXPECT_EQ(Calls("FPKJ"), calls + 1);
      EXPECT_FALSE(IssueAttempt::Exists(ctx_, serial));
      EXPECT_EQ(Rows("C_FPQQLSH = '" + serial + "'"), 1);
      continue;
    }
    EXPECT_EQ(result, 4);
    EXPECT_NE(error.find("开具记录无法读取"), std::string::npos) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(Calls("FPKJ"), calls) << "nothing is issued for it";
    EXPECT_TRUE(fs::exists(folder / (serial + ".att")));
    EXPECT_EQ(Issue("V" + std::to_string(n)), 0) << "other serials go on";
    EXPECT_EQ(Issue(serial), 4) << "sent again, held again";
  }
  // With its row stored, the serial is issued whatever became of its record.
  WriteFile(folder / "U9.att", "");
  Row("U9", 7);
  EXPECT_EQ(Issue("U9"), 0);
  EXPECT_FALSE(fs::exists(folder / "U9.att"));
}

// Without its record the disk is not asked: "not yet", the job stays, nothing goes to the cloud.
TEST_F(AttemptTest, ARecordThatCannotBeWrittenIsNoFinalFailure) {
  const fs::path folder = IssueAttempt::Folder(ctx_);
  fs::remove_all(folder);
  WriteFile(fs::path(folder.string().substr(0, folder.string().size() - 1)), "in the way");
  const fs::path job = YunFile("W1.txt");
  WriteFile(job, JobContent(FixtureRequest("W1")));
  BrMakeDZFPSKP maker(ctx_);
  EXPECT_EQ(maker.IssueFromFile(job.string(), false), 4);
  EXPECT_NE(maker.GetErrorMsg().find("开具记录写入失败"), std::string::npos) << maker.GetErrorMsg();
  EXPECT_EQ(Calls("FPKJ"), 0);
  EXPECT_TRUE(fs::exists(job));
  EXPECT_FALSE(fs::exists(SkFile("W1")));

  fs::remove(fs::path(folder.string().substr(0, folder.string().size() - 1)));
  EXPECT_EQ(maker.IssueFromFile(job.string(), false), 0);
  EXPECT_EQ(Calls("FPKJ"), 1);
  EXPECT_FALSE(fs::exists(job));
}

// A success answer that names no invoice is checked with the disk before anything is stored.
TEST_F(AttemptTest, ASuccessWithoutAnInvoiceIsCheckedWithTheDisk) {
  AddSlowIssueThenFail("成功", "0");
  EXPECT_EQ(Issue("S1"), 0);
  ASSERT_EQ(State().issued.size(), 1u);
  EXPECT_EQ(Column("S1", "C_FPHM"), State().issued[0].fphm);
  EXPECT_EQ(Column("S1", "C_FPDM"), kCode);
  EXPECT_EQ(Calls("FPKJ"), 1);

  // Said, but not done: the second attempt issues it.
  AddFault("FPKJ", "refuse", "成功", 1, "0");
  EXPECT_EQ(Issue("S2"), 0);
  ASSERT_EQ(State().issued.size(), 2u);
  EXPECT_EQ(Column("S2", "C_FPHM"), State().issued[1].fphm);

  // Said twice and not done: not yet, nothing stored.
  AddFault("FPKJ", "refuse", "成功", 2, "0");
  std::string error;
  EXPECT_EQ(Issue("S3", &error), 4);
  EXPECT_NE(error.find("没有发票代码和号码"), std::string::npos) << error;
  EXPECT_EQ(Rows("C_FPQQLSH = 'S3'"), 0);
  EXPECT_FALSE(fs::exists(SkFile("S3")));
  EXPECT_EQ(State().issued.size(), 2u);
}

}  // namespace
}  // namespace tdk_test
