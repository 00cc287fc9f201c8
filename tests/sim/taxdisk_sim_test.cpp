// The simulated tax-control disk, exercised the way the programs use it: the real shared library
// loaded with dlopen, GBK requests shaped like the ones the programs build, a 1024-byte answer area.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Gbk.h"
#include "SkpState.h"

namespace fs = std::filesystem;
using skpsim::DiskState;
using skpsim::TagValue;

namespace {

using OperateFn = int (*)(const char*, char*);

// Binds every symbol at load time (RTLD_NOW) and keeps them out of the global namespace
// (RTLD_LOCAL). Returns nullptr when dlopen fails. A failed dlsym is passed on as a null entry
// point. The handle is handed out only when asked for, so that the caller can dlclose it.
OperateFn LoadEntry(const std::string& path, void** handle = nullptr) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return nullptr;
  if (handle) *handle = h;
  return reinterpret_cast<OperateFn>(dlsym(h, "OperateDisk"));
}

// Loaded once through a function-local static and never closed. Every test and every forked child
// therefore uses the same loaded library, along with whatever it keeps in memory between calls.
OperateFn Entry() {
  static OperateFn fn = LoadEntry(SKP_LIBRARY);
  return fn;
}

// Calls the disk as the request manager does: a cleared area of 1024 bytes, read up to its zero.
std::string CallGbk(const std::string& requestGbk, OperateFn fn = Entry()) {
  // A 1024-byte area cleared to zeros, as the request manager passes it. strnlen stops at 1024, so
  // an answer that lacks its zero still gives a bounded string.
  char area[1024];
  std::memset(area, 0, sizeof area);
  // The return value is not looked at here. Tests that need it call Entry() directly.
  fn(requestGbk.c_str(), area);
  return std::string(area, strnlen(area, sizeof area));
}

// Turns the UTF-8 request into GBK, and the answer back with the lossy converter. A malformed
// answer therefore still yields text the checks can search.
std::string Call(const std::string& requestUtf8, OperateFn fn = Entry()) {
  return skpsim::GbkToUtf8Lossy(CallGbk(plat::Utf8ToGbk(requestUtf8), fn));
}

using Elements = std::vector<std::pair<std::string, std::string>>;

// Builds a business envelope with the given id and comment, with the input elements in the given
// order and their values joined unescaped. For example, Request("SKPXXCX", c,
// {{"skpkl","88888888"}}) ends in <input><skpkl>88888888</skpkl></input></body></business>.
std::string Request(const std::string& id, const std::string& comment, const Elements& input) {
  std::string r = "<?xml version=\"1.0\" encoding=\"gbk\" ?><business comment=\"" + comment +
                  "\"  id=\"" + id + "\"><body yylxdm=\"1\"><input>";
  for (const auto& [k, v] : input) r += "<" + k + ">" + v + "</" + k + ">";
  return r + "</input></body></business>";
}

struct Line {
  // The defaults are one item at quantity 1, price 100, amount 100 and tax 13. These match Issue's
  // default totals of 100.00 and 13.00.
  std::string name = "办公用品", qty = "1", price = "100", amount = "100", tax = "13";
};

// The group number xh is the 1-based position passed in, and the tax rate is always 0.13. The item
// name is used both as spmc and as spsm.
std::string Group(int k, const Line& l) {
  return "<group xh=\"" + std::to_string(k) + "\"><fphxz>0</fphxz><spmc>" + l.name + "</spmc><spsm>" +
         l.name + "</spsm><ggxh></ggxh><dw>个</dw><spsl>" + l.qty + "</spsl><dj>" + l.price +
         "</dj><je>" + l.amount + "</je><sl>0.13</sl><se>" + l.tax +
         "</se><hsbz>0</hsbz><spbm>1060512990000000000</spbm><zxbm></zxbm><yhzcbs>0</yhzcbs>"
         "<lslbs></lslbs><zzstsgl></zzstsgl></group>";
}

// The defaults form a blue invoice (kplx 0) of type 026, with the disk number and passwords of the
// default disk. yfpdm and yfphm stay empty unless a red invoice sets them.
struct Issue {
  std::string skpbh = "661700000001", skpkl = "88888888", keypwd = "12345678", type = "026";
  std::string kplx = "0", hjje = "100.00", hjse = "13.00", jshj = "113.00";
  std::string yfpdm, yfphm, buyer = "某某科技有限公司";
  std::vector<Line> lines{Line{}};
};

// The issue request in the order the programs join it.
std::string Fpkj(const Issue& i) {
  // The element order, the repeated tspz, and the bz value with a bare & and angle brackets are
  // kept as written. A later test reads bz back unchanged from the stored invoice.
  std::string r =
      "<?xml version=\"1.0\" encoding=\"gbk\" ?><business comment=\"发票开具\" id=\"FPKJ\"><body "
      "yylxdm=\"1\"><input><skpbh>" +
      i.skpbh + "</skpbh><skpkl>" + i.skpkl + "</skpkl><keypwd>" + i.keypwd + "</keypwd><fplxdm>" +
      i.type + "</fplxdm><tspz>00</tspz><kplx>" + i.kplx +
      "</kplx><tspz>00</tspz><xhdwsbh>91330100MA2KTEST01</xhdwsbh><xhdwmc>演示商贸有限公司</xhdwmc>"
      "<xhdwdzdh>杭州 0571-1</xhdwdzdh><xhdwyhzh>银行 1</xhdwyhzh><ghdwsbh>91110000X</ghdwsbh><ghdwmc>" +
      i.buyer + "</ghdwmc><ghdwdzdh></ghdwdzdh><ghdwyhzh></ghdwyhzh><bmbbbh>10.0</bmbbbh><hsslbs>0</hsslbs>"
      "<fyxm count=\"" + std::to_string(i.lines.size()) + "\">";
  // fyxm's count attribute is the number of lines, and the groups are numbered 1 to count.
  for (size_t k = 0; k < i.lines.size(); ++k) r += Group(static_cast<int>(k + 1), i.lines[k]);
  r += "</fyxm><hjje>" + i.hjje + "</hjje><hjse>" + i.hjse + "</hjse><jshj>" + i.jshj +
       "</jshj><kce></kce><bz>备注 & <无转义></bz><skr>张三</skr><fhr>李四</fhr><kpr>王五</kpr><qdbz>0</qdbz>"
       "<tzdbh></tzdbh><yfpdm>" + i.yfpdm + "</yfpdm><yfphm>" + i.yfphm +
       "</yfphm><qmcs></qmcs></input></body></business>";
  return r;
}

// The identity and passwords of DiskState::Default(). Requests built from them pass the disk's
// checks unless a test changes one.
const char* kNsrsbh = "91330100MA2KTEST01";
const char* kSkpbh = "661700000001";
const char* kKl = "88888888";
const char* kPwd = "12345678";

// The disk query sends only the disk password. This is why the certificate password check never
// applies to it.
std::string Skpxxcx(const std::string& kl = kKl) {
  return Request("SKPXXCX", "税控盘信息查询", {{"skpkl", kl}});
}
std::string Gpxxcx(const std::string& type = "026") {
  return Request("GPXXCX", "购票信息查询",
                 {{"nsrsbh", kNsrsbh}, {"skpbh", kSkpbh}, {"skpkl", kKl}, {"keypwd", kPwd}, {"fplxdm", type}});
}
std::string Jksjcx(const std::string& type = "026") {
  return Request("JKSJCX", "监控数据查询",
                 {{"nsrsbh", kNsrsbh}, {"skpbh", kSkpbh}, {"skpkl", kKl}, {"keypwd", kPwd}, {"fplxdm", type}});
}
std::string Fpcxwsc(const std::string& type = "026") {
  return Request("FPCXWSC", "查询未上传发票数量",
                 {{"nsrsbh", kNsrsbh}, {"skpbh", kSkpbh}, {"skpkl", kKl}, {"fplxdm", type}, {"keypwd", kPwd}});
}
// Joined by hand like the programs' upload request, including the space before fplxdm, the fixed
// port 8001 and the empty czlx. The test with an empty ip expects a refusal.
std::string Fpsc(const std::string& count, const std::string& type = "026", const std::string& ip = "127.0.0.1") {
  return std::string("<?xml version=\"1.0\" encoding=\"gbk\" ?><business comment=\"发票上传\"  id=\"FPSC\">"
                     "<body yylxdm=\"1\"><input><nsrsbh>") +
         kNsrsbh + "</nsrsbh><skpbh>" + kSkpbh + "</skpbh><skpkl>" + kKl + "</skpkl><keypwd>" + kPwd +
         "</keypwd><svrIp>" + ip + "</svrIp><svrPort>8001</svrPort> <fplxdm>" + type + "</fplxdm><fpzs>" +
         count + "</fpzs><czlx></czlx></input></body></business>";
}
// cxtj is the code followed by the number twice. Code 050003521100 with number 00000002 gives
// 0500035211000000000200000002.
std::string Fpcx(const std::string& code, const std::string& number, const std::string& type = "026") {
  return Request("FPCX", "发票查询",
                 {{"nsrsbh", kNsrsbh}, {"skpbh", kSkpbh}, {"skpkl", kKl}, {"keypwd", kPwd}, {"fplxdm", type},
                  {"cxfs", "0"}, {"cxtj", code + number + number}, {"cxlx", "0"}});
}

// Success means returncode is exactly "0". The long form "00000000" that
// SuccessCodeCanBeTheLongForm sets does not pass this check.
bool Ok(const std::string& answer) { return TagValue(answer, "returncode") == "0"; }
std::string Msg(const std::string& answer) { return TagValue(answer, "returnmsg"); }

// Each test gets its own temporary folder and state file, passed to the library through
// KORRAND_SKPC_STATE. KORRAND_SKPC_JOURNAL is cleared, so the journal lands where JournalPathFor
// says.
class TaxDiskSim : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Entry(), nullptr) << dlerror();
    const char* tmp = std::getenv("TMPDIR");
    // TMPDIR is used only when it is set and not empty. mkdtemp fills in the XXXXXX in place,
    // which is why the string's own buffer is passed.
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/skpsim_XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    state_ = dir_ / "disk.json";
    journal_ = skpsim::JournalPathFor(state_);
    setenv("KORRAND_SKPC_STATE", state_.c_str(), 1);
    unsetenv("KORRAND_SKPC_JOURNAL");
    DiskState s = DiskState::Default();
    // A fixed clock gives every issue date and dqsz one known value, which the expectations
    // compare exactly.
    s.clockFixed = "20240315101112";
    ASSERT_TRUE(s.Save(state_));
  }
  // The error_code overload keeps a failed removal from throwing during teardown.
  void TearDown() override {
    unsetenv("KORRAND_SKPC_STATE");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Uses EXPECT rather than ASSERT so it can return a value. A state that fails to load gives a
  // default-constructed DiskState plus a recorded failure.
  DiskState Load() {
    DiskState s;
    EXPECT_TRUE(s.Load(state_));
    return s;
  }
  template <class F>
  void Edit(F f) {
    // Load, change and save in one step. The ASSERT stops the calling test when the save fails.
    DiskState s = Load();
    f(s);
    ASSERT_TRUE(s.Save(state_));
  }

  // Writes the state as a person would: the issued list inside the state file itself.
  void Json(const DiskState& s, const skpsim::IssuedInvoice& inv) {
    // Saves the state without its list, then splices an "issued" array with one invoice in front
    // of the last closing brace. Only four fields are written, as a person editing the file might.
    DiskState copy = s;
    copy.issued.clear();
    ASSERT_TRUE(copy.Save(state_));
    std::ifstream in(state_);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const size_t close = text.rfind('}');
    ASSERT_NE(close, std::string::npos);
    text.insert(close, ", \"issued\": [{\"fplxdm\": \"" + inv.fplxdm + "\", \"fpdm\": \"" + inv.fpdm +
                           "\", \"fphm\": \"" + inv.fphm + "\", \"bz\": \"" + inv.bz + "\"}]");
    std::ofstream(state_, std::ios::trunc) << text;
  }

  fs::path dir_, state_, journal_;
};

// ---------------------------------------------------------------------------------------------

TEST_F(TaxDiskSim, EveryRequestOfTheProgramsIsAnsweredWithItsOutputElements) {
  struct Case {
    std::string name, request;
    // A value of "*" asks only that the element be present and not empty.
    std::vector<std::pair<std::string, std::string>> expected;  // element, value ("*": not empty)
  };
  // FPCXWSC and FPSC are asked about types 004 and 007, where the default disk has nothing
  // outstanding, so both answer with zero counts.
  const std::vector<Case> cases = {
      {"SKPXXCX", Skpxxcx(),
       {{"nsrsbh", kNsrsbh}, {"skpbh", kSkpbh}, {"nsrmc", "演示商贸有限公司"}, {"dqsz", "20240315101112"}}},
      {"GPXXCX", Gpxxcx(), {{"dqfpdm", "050003521100"}, {"dqfphm", "00000001"}, {"zsyfs", "500"}}},
      {"JKSJCX", Jksjcx(), {{"fplxdm", "026"}, {"kpjzsj", "20240415"}, {"dzkpxe", "*"}}},
      {"FPCXWSC", Fpcxwsc("004"), {{"wscfpzs", "0"}, {"wsczffpzs", "0"}}},
      {"FPSC", Fpsc("0", "007"), {{"sczs", "0"}}},
      {"FPKJ", Fpkj(Issue{}),
       {{"fplxdm", "026"}, {"fpdm", "050003521100"}, {"fphm", "00000001"}, {"kprq", "20240315101112"},
        {"hjje", "100.00"}, {"skm", "*"}, {"jym", "*"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = Call(c.request);
    EXPECT_TRUE(Ok(a)) << a;
    EXPECT_EQ(Msg(a), "成功");
    // The answer names the same business id as the request.
    EXPECT_NE(a.find("id=\"" + c.name + "\""), std::string::npos) << a;
    for (const auto& [el, v] : c.expected) {
      if (v == "*")
        EXPECT_FALSE(TagValue(a, el).empty()) << el << " in " << a;
      else
        EXPECT_EQ(TagValue(a, el), v) << el << " in " << a;
    }
  }
}

TEST_F(TaxDiskSim, IssuingAdvancesTheNumberRecordsTheInvoiceAndFeedsQueriesAndUpload) {
  Issue two;
  // The second invoice has two lines (2 × 50 = 100 with tax 6, and 20 with tax 2.6). Its totals
  // keep the Issue defaults.
  two.lines = {Line{"咨询服务", "2", "50", "100", "6"}, Line{"打印纸", "1", "20", "20", "2.6"}};
  const std::string a1 = Call(Fpkj(Issue{}));
  const std::string a2 = Call(Fpkj(two));
  ASSERT_TRUE(Ok(a1) && Ok(a2)) << a1 << a2;
  EXPECT_EQ(TagValue(a1, "fphm"), "00000001");
  EXPECT_EQ(TagValue(a2, "fphm"), "00000002");
  const std::string skm = TagValue(a2, "skm");
  // The tax code is 108 characters long and contains none of < > &, so it can stand unescaped in
  // an answer. It differs between the two invoices.
  EXPECT_EQ(skm.size(), 108u);
  EXPECT_EQ(skm.find_first_of("<>&"), std::string::npos);
  EXPECT_NE(skm, TagValue(a1, "skm"));

  DiskState s = Load();
  ASSERT_EQ(s.issued.size(), 2u);
  // After two issues from number 1, the next number is 3 and two invoices wait for upload.
  EXPECT_EQ(s.stock["026"].next, 3);
  EXPECT_EQ(s.stock["026"].unuploaded, 2);
  const skpsim::IssuedInvoice& inv = s.issued[1];
  EXPECT_EQ(inv.fphm, "00000002");
  EXPECT_EQ(inv.ghdwmc, "某某科技有限公司");
  EXPECT_EQ(inv.bz, "备注 & <无转义>");  // the disk takes values joined without escaping
  ASSERT_EQ(inv.lines.size(), 2u);
  EXPECT_EQ(inv.lines[0].spmc, "咨询服务");
  EXPECT_EQ(inv.lines[1].se, "2.6");

  const std::string g = Call(Gpxxcx());
  EXPECT_EQ(TagValue(g, "dqfphm"), "00000003");
  // zsyfs drops from 500 to 498 after two issues.
  EXPECT_EQ(TagValue(g, "zsyfs"), "498");

  const std::string q = Call(Fpcx("050003521100", "00000002"));
  ASSERT_TRUE(Ok(q)) << q;
  EXPECT_EQ(TagValue(q, "fphm"), "00000002");
  EXPECT_EQ(TagValue(q, "skpbh"), kSkpbh);
  EXPECT_EQ(TagValue(q, "skm"), skm);
  EXPECT_EQ(TagValue(q, "jym"), TagValue(a2, "jym"));
  EXPECT_EQ(TagValue(q, "kprq"), "20240315101112");
  // Number 00000003 is the next one to be issued, not an issued one, so the query is refused.
  const std::string missing = Call(Fpcx("050003521100", "00000003"));
  EXPECT_FALSE(Ok(missing));
  EXPECT_EQ(Msg(missing), "未查询到符合条件的发票");
  EXPECT_FALSE(Ok(Call(Fpcx("050003521100", ""))));  // the empty number a caller may send

  EXPECT_EQ(TagValue(Call(Fpcxwsc()), "wscfpzs"), "2");
  // With 2 invoices outstanding, an upload of 5 reports sczs 2 and flags both.
  const std::string up = Call(Fpsc("5"));  // more than outstanding: uploads what there is
  ASSERT_TRUE(Ok(up)) << up;
  EXPECT_EQ(TagValue(up, "sczs"), "2");
  EXPECT_EQ(TagValue(Call(Fpcxwsc()), "wscfpzs"), "0");
  for (const auto& i : Load().issued) EXPECT_TRUE(i.uploaded);
}

// The disk keeps its issued invoices in an append-only file beside the state and in memory between
// calls; whatever writes the state (a test's Save, another process, a call that died half-way)
// the next call works on the list as it stands.
TEST_F(TaxDiskSim, IssuedListFollowsEveryWriterOfTheState) {
  // Lists the side files beside the state whose names start with "disk.issued-".
  auto issuedFiles = [&] {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().rfind("disk.issued-", 0) == 0) found.push_back(e.path());
    return found;
  };
  // A state written by hand with the list inside is read, and moved out at the next write.
  DiskState s = Load();
  skpsim::IssuedInvoice old;
  old.fplxdm = "026";
  old.fpdm = "050003521100";
  old.fphm = "00000007";
  old.bz = "by hand";
  Json(s, old);
  // The hand-written invoice becomes issued[0] and the new issue issued[1]. Exactly one side file
  // exists afterwards.
  ASSERT_TRUE(Ok(Call(Fpkj(Issue{}))));
  ASSERT_EQ(Load().issued.size(), 2u);
  EXPECT_EQ(Load().issued[0].bz, "by hand");
  ASSERT_EQ(issuedFiles().size(), 1u);

  // Flags change by appended lines; a tail no state file ever counted is cut off.
  ASSERT_TRUE(Ok(Call(Fpsc("1"))));
  { std::ofstream(issuedFiles()[0], std::ios::app) << "{\"add\": {\"fphm\": \"99999999\"}}\n{\"broken"; }
  // The upload of one flags the oldest (hand-written) invoice. The appended add line and the
  // broken fragment were never counted by any state, so the next issue drops them: 3 entries, not
  // 4, and the new number is 00000002.
  ASSERT_TRUE(Ok(Call(Fpkj(Issue{}))));
  s = Load();
  ASSERT_EQ(s.issued.size(), 3u);
  EXPECT_TRUE(s.issued[0].uploaded);
  EXPECT_FALSE(s.issued[1].uploaded);
  EXPECT_EQ(s.issued[2].fphm, "00000002");

  // A list rewritten by Save (shorter here) replaces what the library kept; the old file goes.
  const fs::path before = issuedFiles()[0];
  // Save shortens the list to one entry, and the test expects the old side file to be gone.
  Edit([](DiskState& d) { d.issued.resize(1); });
  EXPECT_FALSE(fs::exists(before));
  // The number comes from the stock's next value, not the list length, so the new invoice is
  // 00000003 even though the list has only two entries.
  ASSERT_TRUE(Ok(Call(Fpkj(Issue{}))));
  s = Load();
  ASSERT_EQ(s.issued.size(), 2u);
  EXPECT_EQ(s.issued[1].fphm, "00000003");

  // Another process issues while this one keeps its list: both see all of them.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // _exit leaves the child without running the parent's copy of test teardown or atexit handlers.
  // The exit code carries the result.
  if (pid == 0) _exit(Ok(Call(Fpkj(Issue{}))) && Ok(Call(Fpsc("5"))) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(Ok(Call(Fpkj(Issue{}))));
  s = Load();
  ASSERT_EQ(s.issued.size(), 4u);
  EXPECT_EQ(s.issued[2].fphm, "00000004");
  EXPECT_TRUE(s.issued[2].uploaded);
  EXPECT_EQ(s.issued[3].fphm, "00000005");
  EXPECT_FALSE(s.issued[3].uploaded);
  // scbz 1 marks the invoice the child uploaded.
  EXPECT_EQ(TagValue(Call(Fpcx("050003521100", "00000004")), "scbz"), "1");
}

TEST_F(TaxDiskSim, UploadTakesNormalThenVoidedCountsAndRefusesBadInput) {
  // Three normal and two voided invoices are outstanding for type 004. An upload of 3 clears the
  // normal ones first, then an upload of 2 clears the voided ones.
  Edit([](DiskState& s) {
    s.stock["004"].unuploaded = 3;
    s.stock["004"].unuploadedVoided = 2;
  });
  const std::string c = Call(Fpcxwsc("004"));
  EXPECT_EQ(TagValue(c, "wscfpzs"), "3");
  EXPECT_EQ(TagValue(c, "wsczffpzs"), "2");
  EXPECT_TRUE(Ok(Call(Fpsc("3", "004"))));
  EXPECT_TRUE(Ok(Call(Fpsc("2", "004"))));
  const std::string after = Call(Fpcxwsc("004"));
  EXPECT_EQ(TagValue(after, "wscfpzs"), "0");
  EXPECT_EQ(TagValue(after, "wsczffpzs"), "0");

  Edit([](DiskState& s) { s.stock["004"].unuploaded = 1; });
  // An empty count, a count with a letter, and an empty server address are each refused. The
  // outstanding count must stay at 1.
  for (const std::string& bad : {Fpsc("", "004"), Fpsc("x1", "004"), Fpsc("1", "004", "")}) {
    const std::string a = Call(bad);
    EXPECT_FALSE(Ok(a)) << a;
  }
  EXPECT_EQ(Load().stock["004"].unuploaded, 1);
}

// The merchant's other software served right before and right after a call, around a call that
// issues its invoice a while into the call and then answers a fault: three invoices in that order,
// the call's dated after the one before it, every entry used up.
TEST_F(TaxDiskSim, OtherSoftwareIssuesAroundACallThatIssuesLateInIt) {
  Edit([](DiskState& s) {
    // The fixed clock is cleared so the dates come from the real clock. Two "other" faults issue
    // an invoice with their remark as bz, before and after the call. The issue_then_fail fault
    // with leadMs 1100 issues more than a second into the call.
    s.clockFixed.clear();
    for (const char* at : {"before", "after"}) {
      skpsim::Fault other;
      other.ids = {"FPKJ"};
      other.kind = "other";
      other.at = at;
      other.remark = std::string("other-") + at;
      s.faults.push_back(other);
    }
    skpsim::Fault late;
    late.ids = {"FPKJ"};
    late.kind = "issue_then_fail";
    late.leadMs = 1100;
    s.faults.push_back(late);
  });
  const std::string a = Call(Fpkj(Issue{}));
  // The call itself is answered with the fault message, although its invoice was issued.
  EXPECT_EQ(TagValue(a, "returnmsg"), "税控设备写发票明细时异常") << a;
  const DiskState s = Load();
  ASSERT_EQ(s.issued.size(), 3u);
  EXPECT_EQ(s.issued[0].bz, "other-before");
  EXPECT_EQ(s.issued[2].bz, "other-after");
  EXPECT_EQ(s.issued[1].fphm, "00000002");
  // The call's invoice sits between the other two with number 00000002, and its date is strictly
  // later than the one before it. Three invoices leave next at 4, and all three fault entries are
  // used up.
  EXPECT_LT(s.issued[0].kprq, s.issued[1].kprq) << "the call's invoice is dated a second later at least";
  EXPECT_LE(s.issued[1].kprq, s.issued[2].kprq);
  EXPECT_EQ(s.issued[0].jshj, "106.00");
  EXPECT_EQ(s.stock.at("026").next, 4);
  EXPECT_TRUE(s.faults.empty());
}

TEST_F(TaxDiskSim, IssueRefusalsLeaveTheNumberAlone) {
  struct Case {
    const char* name;
    std::function<void(DiskState&)> edit;
    Issue issue;
    std::string code, msg;
  };
  Issue bigAmount;
  bigAmount.hjje = "10000.01";
  Issue red;
  red.kplx = "1";
  Issue otherDisk;
  otherDisk.skpbh = "661700000099";
  Issue unknownType;
  unknownType.type = "025";
  // Each case starts from a fresh default state, edited by the case. next is read before the call
  // and must be unchanged after the refusal, with nothing issued.
  const std::vector<Case> cases = {
      {"stock used up", [](DiskState& s) { s.stock["026"].next = 501; }, Issue{}, "1", "税控盘中没有可用的发票"},
      {"over limit", [](DiskState& s) { s.stock["026"].limit = 10000; }, bigAmount, "1",
       "开票金额超过单张发票开票限额"},
      {"red without original", [](DiskState&) {}, red, "1", "红字发票的原发票代码和号码不能为空"},
      {"other disk number", [](DiskState&) {}, otherDisk, "9005", "税控盘编号不一致"},
      {"type not on disk", [](DiskState&) {}, unknownType, "9006", "选取税控设备发票类型时异常"},
      {"clock fault", [](DiskState& s) { s.clockFault = true; }, Issue{}, "9007", "税控设备时钟异常"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiskState fresh = DiskState::Default();
    c.edit(fresh);
    ASSERT_TRUE(fresh.Save(state_));
    const long long next = fresh.stock["026"].next;
    const std::string a = Call(Fpkj(c.issue));
    EXPECT_EQ(TagValue(a, "returncode"), c.code) << a;
    EXPECT_EQ(Msg(a), c.msg);
    EXPECT_TRUE(TagValue(a, "fphm").empty());
    DiskState s = Load();
    EXPECT_TRUE(s.issued.empty());
    EXPECT_EQ(s.stock["026"].next, next);
  }
  // A red invoice naming its original is issued.
  red.yfpdm = "050003521100";
  red.yfphm = "00000001";
  red.hjje = "-100.00";
  ASSERT_TRUE(DiskState::Default().Save(state_));
  EXPECT_TRUE(Ok(Call(Fpkj(red))));
}

TEST_F(TaxDiskSim, WrongDiskPasswordsAreCountedAndLockTheDiskAtTheSixth) {
  const std::string wrong = Skpxxcx("11111111");
  // Six wrong tries are allowed. The first wrong one reports five left.
  std::string a = Call(wrong);
  EXPECT_EQ(TagValue(a, "returncode"), "9002");
  EXPECT_EQ(Msg(a), "税控盘口令错误，还可尝试5次");
  EXPECT_TRUE(Ok(Call(Skpxxcx())));  // a right password starts the count again
  EXPECT_EQ(Load().wrongSkpkl, 0);
  // After the reset, five wrong tries leave one. The sixth answers 9003 and locks the disk.
  for (int i = 0; i < 5; ++i) a = Call(wrong);
  EXPECT_EQ(Msg(a), "税控盘口令错误，还可尝试1次");
  a = Call(wrong);
  EXPECT_EQ(TagValue(a, "returncode"), "9003");
  EXPECT_TRUE(Load().locked);
  a = Call(Skpxxcx());  // locked stays locked, whatever password comes
  EXPECT_EQ(TagValue(a, "returncode"), "9003");
  EXPECT_FALSE(Ok(Call(Gpxxcx())));

  // The lock and count are cleared by editing the state directly, so the certificate checks below
  // start from a usable disk.
  Edit([](DiskState& s) {
    s.locked = false;
    s.wrongSkpkl = 0;
  });
  // The certificate password is checked by every request but the disk check, and only counted.
  Issue badCert;
  badCert.keypwd = "00000000";
  // Eight wrong certificate passwords each answer 9004. They are counted in wrongKeypwd but never
  // lock the disk, and no invoice is issued.
  for (int i = 0; i < 8; ++i) {
    a = Call(Fpkj(badCert));
    EXPECT_EQ(TagValue(a, "returncode"), "9004");
    EXPECT_EQ(Msg(a), "数字证书密码错误");
  }
  DiskState s = Load();
  EXPECT_EQ(s.wrongKeypwd, 8);
  EXPECT_FALSE(s.locked);
  EXPECT_TRUE(s.issued.empty());
  EXPECT_TRUE(Ok(Call(Skpxxcx())));
}

TEST_F(TaxDiskSim, ScriptedRefusalsAreUsedUpInOrderForTheirIds) {
  Edit([](DiskState& s) {
    // count 2 refuses the next two FPKJ calls. count -1 refuses every JKSJCX call and is never
    // used up. An entry whose count runs out leaves the list.
    skpsim::Fault f;
    f.ids = {"FPKJ"};
    f.count = 2;
    f.returncode = "1";
    f.returnmsg = "没有USB设备";
    s.faults.push_back(f);
    skpsim::Fault forever;
    forever.ids = {"JKSJCX"};
    forever.count = -1;
    forever.returnmsg = "选取税控设备发票类型时异常";
    s.faults.push_back(forever);
  });
  EXPECT_TRUE(Ok(Call(Skpxxcx())));  // other ids pass
  for (int i = 0; i < 2; ++i) {
    const std::string a = Call(Fpkj(Issue{}));
    EXPECT_EQ(TagValue(a, "returncode"), "1");
    EXPECT_EQ(Msg(a), "没有USB设备");
  }
  // The two refusals used no number, so the third FPKJ call issues 00000001.
  EXPECT_TRUE(Ok(Call(Fpkj(Issue{}))));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Msg(Call(Jksjcx())), "选取税控设备发票类型时异常");
  EXPECT_TRUE(Ok(Call(Gpxxcx())));  // the purchase query still answers beside it
  DiskState s = Load();
  ASSERT_EQ(s.faults.size(), 1u);
  EXPECT_EQ(s.faults[0].ids, std::vector<std::string>{"JKSJCX"});
  EXPECT_EQ(s.issued.size(), 1u);
  EXPECT_EQ(s.issued[0].fphm, "00000001");
}

// A fault with "skip" lets its first matching calls through, so a test can aim at a later one;
// the request id is read in either quote.
TEST_F(TaxDiskSim, SkippedFaultsHitALaterCallAndIdsReadInEitherQuote) {
  Edit([](DiskState& s) {
    // skip 1 lets the first GPXXCX call through. The second gets the refusal, and the third passes
    // because the entry is used up.
    skpsim::Fault f;
    f.ids = {"GPXXCX"};
    f.skip = 1;
    f.returncode = "1";
    f.returnmsg = "查询超时";
    s.faults.push_back(f);
  });
  EXPECT_TRUE(Ok(Call(Gpxxcx())));
  EXPECT_EQ(Msg(Call(Gpxxcx())), "查询超时");
  EXPECT_TRUE(Ok(Call(Gpxxcx())));
  EXPECT_TRUE(Load().faults.empty());

  std::string single = Fpkj(Issue{});
  const std::size_t at = single.find("id=\"FPKJ\"");
  ASSERT_NE(at, std::string::npos);
  // Replaces the 9 characters id="FPKJ" with a form that has spaces around the = and single
  // quotes.
  single.replace(at, 9, "id = 'FPKJ'");
  EXPECT_TRUE(Ok(Call(single)));
  EXPECT_EQ(Load().issued.size(), 1u);
}

TEST_F(TaxDiskSim, AbsentDiskAnswersNoUsbDeviceToEveryRequest) {
  Edit([](DiskState& s) { s.present = false; });
  // Every request, including upload, query and issue, answers 9001 while the disk is absent, and
  // nothing is issued.
  for (const std::string& r : {Skpxxcx(), Gpxxcx(), Jksjcx(), Fpcxwsc(), Fpsc("1"), Fpcx("1", "2"), Fpkj(Issue{})}) {
    const std::string a = Call(r);
    EXPECT_EQ(TagValue(a, "returncode"), "9001") << a;
    EXPECT_EQ(Msg(a), "没有USB设备");
  }
  EXPECT_TRUE(Load().issued.empty());
}

TEST_F(TaxDiskSim, IssueThenFailIssuesTheInvoiceButReportsTheFault) {
  Edit([](DiskState& s) {
    s.stock["026"].next = 78;
    skpsim::Fault f;
    // ids "*" matches any request, but this kind waits for a call that actually issues. The
    // refused issue and the purchase query leave it in place.
    f.ids = {"*"};
    f.kind = "issue_then_fail";
    s.faults.push_back(f);
  });
  Issue badCert;
  badCert.keypwd = "x";
  EXPECT_EQ(TagValue(Call(Fpkj(badCert)), "returncode"), "9004");
  EXPECT_TRUE(Ok(Call(Gpxxcx())));  // not an issue: the fault waits
  ASSERT_EQ(Load().faults.size(), 1u);

  // The invoice is stored under number 78 while the answer reports a fault and carries no number.
  const std::string a = Call(Fpkj(Issue{}));
  EXPECT_EQ(TagValue(a, "returncode"), "1");
  EXPECT_EQ(Msg(a), "税控设备写发票明细时异常");
  EXPECT_TRUE(TagValue(a, "fphm").empty());
  DiskState s = Load();
  EXPECT_TRUE(s.faults.empty());
  ASSERT_EQ(s.issued.size(), 1u);
  EXPECT_EQ(s.issued[0].fphm, "00000078");
  // What a caller recovering from the fault sees: the next number, and the invoice by query.
  EXPECT_EQ(TagValue(Call(Gpxxcx()), "dqfphm"), "00000079");
  EXPECT_TRUE(Ok(Call(Fpcx("050003521100", "00000078"))));
  // Journal entry 2 is this third call, after the refused issue and the query.
  EXPECT_EQ(skpsim::ReadJournal(journal_)[2].fault, "issue_then_fail");
}

// A crash kills the calling process: "before" does nothing, "after_issue" first issues and
// records the invoice (state and journal); each entry is used once.
TEST_F(TaxDiskSim, CrashFaultsKillTheCallerAtTheirPoint) {
  for (const std::string at : {"before", "after_issue"}) {
    SCOPED_TRACE(at);
    const size_t issuedBefore = Load().issued.size();
    // A fresh crash entry is added in each round. The query first shows that it waits for FPKJ.
    Edit([&](DiskState& s) {
      skpsim::Fault f;
      f.ids = {"FPKJ"};
      f.kind = "crash";
      f.at = at;
      s.faults.push_back(f);
    });
    EXPECT_TRUE(Ok(Call(Gpxxcx())));  // not an issue: the fault waits
    // The crash runs in a forked child, so only the child is killed. _exit(0) would show the crash
    // did not happen.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Call(Fpkj(Issue{}));
      ::_exit(0);  // not reached when the disk kills its host
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const DiskState s = Load();
    EXPECT_TRUE(s.faults.empty());
    // "before" kills the child before anything is recorded, so the journal still ends with the
    // query. "after_issue" leaves one more invoice and a journal entry with fault "crash".
    EXPECT_EQ(s.issued.size(), issuedBefore + (at == "before" ? 0u : 1u));
    const auto journal = skpsim::ReadJournal(journal_);
    EXPECT_EQ(journal.back().id, at == "before" ? "GPXXCX" : "FPKJ");
    if (at != "before") {
      EXPECT_EQ(journal.back().fault, "crash");
    }
  }
  EXPECT_TRUE(Ok(Call(Fpkj(Issue{}))));  // the next call goes on as usual
}

TEST_F(TaxDiskSim, GarbageRawAndDelayFaultsShapeTheAnswer) {
  // 1015 'A's plus "<a>" (3 bytes) plus "</a>x" (5 bytes) make 1023 bytes, the longest answer that
  // still leaves room for the zero.
  std::string exact(1023 - 8, 'A');
  exact = "<a>" + exact + "</a>x";  // 1023 bytes
  ASSERT_EQ(exact.size(), 1023u);
  // A 37-byte header padded with x to 1020 bytes, then GBK characters of two bytes each. The first
  // character takes bytes 1020 and 1021. The second would take 1022 and 1023, but byte 1023 must
  // hold the zero.
  std::string tooLong = "<returncode>0</returncode><returnmsg>";
  while (tooLong.size() < 1020) tooLong += "x";
  tooLong += "发票发票";  // a character straddles byte 1023
  // These faults name no ids, and each is used by one call, in the order they are listed: garbage,
  // the exact raw answer, the raw answer that is too long, then a delay.
  Edit([&](DiskState& s) {
    skpsim::Fault g;
    g.kind = "garbage";
    s.faults.push_back(g);
    skpsim::Fault r1;
    r1.kind = "raw";
    r1.answer = exact;
    s.faults.push_back(r1);
    skpsim::Fault r2;
    r2.kind = "raw";
    r2.answer = tooLong;
    s.faults.push_back(r2);
    skpsim::Fault d;
    d.kind = "delay";
    d.delayMs = 20;
    s.faults.push_back(d);
  });
  // Garbage fills all 1023 bytes without a returncode element.
  const std::string garbage = CallGbk(plat::Utf8ToGbk(Skpxxcx()));
  EXPECT_EQ(garbage.size(), 1023u);
  EXPECT_TRUE(TagValue(garbage, "returncode").empty());
  EXPECT_EQ(CallGbk(plat::Utf8ToGbk(Skpxxcx())), exact);
  const std::string cut = CallGbk(plat::Utf8ToGbk(Skpxxcx()));
  EXPECT_EQ(cut.size(), 1022u);  // the character that would pass byte 1023 is left out whole
  std::string cutUtf8;
  EXPECT_TRUE(plat::GbkToUtf8(cut, cutUtf8));
  // The delayed call still answers normally. Its journal record keeps returncode 0, and the list
  // of faults is empty afterwards.
  EXPECT_TRUE(Ok(Call(Skpxxcx())));
  const auto j = skpsim::ReadJournal(journal_);
  ASSERT_EQ(j.size(), 4u);
  EXPECT_EQ(j[0].fault, "garbage");
  EXPECT_EQ(j[1].fault, "raw");
  EXPECT_EQ(j[3].fault, "delay");
  EXPECT_EQ(j[3].returncode, "0");
  EXPECT_TRUE(Load().faults.empty());
}

TEST_F(TaxDiskSim, AnswersNeverPassByte1023WhateverTheInput) {
  // The area is 4096 bytes of 0x5A with only the first 1024 cleared. Any byte past 1024 that
  // changes shows a write outside the answer area, and strnlen under 1024 shows a zero inside it.
  auto callIntoLargeArea = [](const std::string& requestGbk) {
    std::vector<char> area(4096, '\x5A');
    std::memset(area.data(), 0, 1024);
    Entry()(requestGbk.c_str(), area.data());
    const size_t len = strnlen(area.data(), 1024);
    EXPECT_LT(len, 1024u);
    for (size_t i = 1024; i < area.size(); ++i) {
      if (area[i] != '\x5A') {
        ADD_FAILURE() << "byte " << i << " written";
        break;
      }
    }
    return std::string(area.data(), len);
  };
  // A huge issue request: thousands of lines, long names, long amounts echoed back.
  Issue huge;
  huge.hjje = std::string(5000, '1');
  huge.hjse = std::string(5000, '2');
  huge.jshj = std::string(5000, '3');
  // A limit of 1e308 keeps the 5000-digit amount from being refused as over the limit, so this
  // call succeeds.
  Edit([](DiskState& s) { s.stock["026"].limit = 1e308; });
  huge.lines.assign(3000, Line{std::string(200, 'n') + "商品", "1", "1", "1", "0"});
  std::string a = callIntoLargeArea(plat::Utf8ToGbk(Fpkj(huge)));
  EXPECT_TRUE(Ok(skpsim::GbkToUtf8Lossy(a))) << a.substr(0, 200);
  EXPECT_EQ(Load().issued.at(0).lines.size(), 3000u);

  // A state with long texts and many issued invoices.
  Edit([](DiskState& s) {
    s.nsrmc = std::string(3000, 'M') + "公司";
    for (int i = 0; i < 40; ++i) s.stock["T" + std::to_string(i) + std::string(50, 'x')] = skpsim::InvoiceStock{};
    skpsim::IssuedInvoice inv;
    inv.fplxdm = "026";
    inv.fpdm = "050003521100";
    for (int i = 0; i < 5000; ++i) {
      inv.fphm = std::to_string(10000000 + i);
      s.issued.push_back(inv);
    }
    s.issued.back().hjje = std::string(4000, '9');
    s.issued.back().skm = std::string(4000, '*');
    s.issued.back().kprq = std::string(4000, '2') + "日";
    s.faults.push_back(skpsim::Fault{{"FPCXWSC"}, 1, "refuse", std::string(3000, '7'), std::string(3000, 'E'), "", 0, ""});
  });
  // Long values are shortened, not dropped: each answer still says what it should.
  a = skpsim::GbkToUtf8Lossy(callIntoLargeArea(plat::Utf8ToGbk(Skpxxcx())));
  EXPECT_TRUE(Ok(a)) << a;
  EXPECT_EQ(TagValue(a, "nsrmc").substr(0, 10), std::string(10, 'M'));
  EXPECT_EQ(TagValue(a, "nsrsbh"), kNsrsbh);
  a = skpsim::GbkToUtf8Lossy(callIntoLargeArea(plat::Utf8ToGbk(Fpcx("050003521100", "10004999"))));
  EXPECT_TRUE(Ok(a)) << a;
  EXPECT_EQ(TagValue(a, "fphm"), "10004999");
  a = skpsim::GbkToUtf8Lossy(callIntoLargeArea(plat::Utf8ToGbk(Fpcxwsc())));
  // The 3000-character returncode is shortened, not dropped: the answer still starts with its
  // first characters.
  EXPECT_EQ(TagValue(a, "returncode").substr(0, 3), "777") << a;
  EXPECT_EQ(Msg(a).substr(0, 3), "EEE");
  // A megabyte of something that is no request at all.
  a = callIntoLargeArea(std::string(1 << 20, 'Q'));
  EXPECT_EQ(TagValue(a, "returncode"), "-1");
  // Every answer, whatever its input, is recorded at 1023 GBK bytes or fewer.
  for (const auto& rec : skpsim::ReadJournal(journal_)) EXPECT_LE(rec.answerBytes, 1023);
}

TEST_F(TaxDiskSim, JournalRecordsEveryCallWithoutThePasswords) {
  const std::string custom = (dir_ / "custom.jsonl").string();
  Call(Skpxxcx());
  Call(Fpkj(Issue{}));
  Call(Skpxxcx("bad"));
  // Only the query made while KORRAND_SKPC_JOURNAL is set goes to the custom file. The three calls
  // before it go to the default journal.
  setenv("KORRAND_SKPC_JOURNAL", custom.c_str(), 1);
  Call(Gpxxcx());
  unsetenv("KORRAND_SKPC_JOURNAL");

  const auto j = skpsim::ReadJournal(journal_);
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0].id, "SKPXXCX");
  EXPECT_EQ(j[1].id, "FPKJ");
  // Records carry consecutive sequence numbers, this process's pid, a thread id, the number of
  // calls active at that moment (1 here), and a 23-character time.
  EXPECT_EQ(j[0].seq + 1, j[1].seq);
  EXPECT_EQ(j[1].pid, getpid());
  EXPECT_GT(j[1].tid, 0);
  EXPECT_EQ(j[1].active, 1);
  EXPECT_EQ(j[1].time.size(), 23u);
  for (const auto& r : j) {
    EXPECT_EQ(r.request.find(kKl), std::string::npos);
    EXPECT_EQ(r.request.find(kPwd), std::string::npos);
  }
  // Both passwords are replaced by *** in the recorded request. The other values stay as sent.
  EXPECT_NE(j[1].request.find("<skpkl>***</skpkl><keypwd>***</keypwd>"), std::string::npos);
  EXPECT_NE(j[1].request.find("<ghdwmc>某某科技有限公司</ghdwmc>"), std::string::npos);
  EXPECT_NE(j[1].answer.find("<returnmsg>成功</returnmsg>"), std::string::npos);
  EXPECT_EQ(j[1].returncode, "0");
  EXPECT_EQ(j[1].skpklOk, std::optional<bool>(true));
  EXPECT_EQ(j[1].keypwdOk, std::optional<bool>(true));
  // The disk query with a wrong password has skpklOk false. keypwdOk stays unset because that
  // request carries no certificate password.
  EXPECT_EQ(j[2].skpklOk, std::optional<bool>(false));
  EXPECT_FALSE(j[2].keypwdOk.has_value());
  // answerBytes is the answer's length in GBK bytes, not in UTF-8.
  EXPECT_EQ(j[2].answerBytes, static_cast<long long>(plat::Utf8ToGbk(j[2].answer).size()));
  const auto other = skpsim::ReadJournal(custom);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].id, "GPXXCX");
}

TEST_F(TaxDiskSim, ConcurrencyCountShowsWhetherCallersTakeTurns) {
  // A 600 ms delay on every call keeps three calls open long enough to overlap when nothing stops
  // them.
  Edit([](DiskState& s) { s.delayMs = 600; });
  auto run = [&](bool serialise) {
    std::mutex callerLock;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&] {
        // Each thread waits until all three are ready, so the calls start together.
        ++ready;
        while (ready.load() < 3) std::this_thread::yield();
        if (serialise) {
          std::lock_guard<std::mutex> g(callerLock);
          Call(Gpxxcx());
        } else {
          Call(Gpxxcx());
        }
      });
    }
    for (auto& t : threads) t.join();
  };
  run(true);
  auto j = skpsim::ReadJournal(journal_);
  ASSERT_EQ(j.size(), 3u);
  // With the callers holding a shared lock, every record shows one active call and the state's
  // maxConcurrent stays 1.
  for (const auto& r : j) EXPECT_EQ(r.active, 1);
  EXPECT_EQ(Load().maxConcurrent, 1);

  run(false);
  j = skpsim::ReadJournal(journal_);
  ASSERT_EQ(j.size(), 6u);
  int most = 0;
  for (size_t i = 3; i < 6; ++i) most = std::max(most, j[i].active);
  // Without the lock, at least one of the three new records sees two or more calls active.
  EXPECT_GE(most, 2);
  EXPECT_GE(Load().maxConcurrent, 2);
  std::set<long long> seqs;
  for (const auto& r : j) seqs.insert(r.seq);
  EXPECT_EQ(seqs.size(), 6u);  // the disk itself still took them one at a time
}

TEST_F(TaxDiskSim, SeveralProcessesShareOneStateWithoutLosingAnInvoice) {
  constexpr int kChildren = 4, kEach = 5;
  std::vector<pid_t> kids;
  for (int c = 0; c < kChildren; ++c) {
    // Entry() was loaded in SetUp, so every child inherits the loaded library. Each child's exit
    // code is the number of its issues that failed.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int bad = 0;
      for (int i = 0; i < kEach; ++i) bad += Ok(Call(Fpkj(Issue{}))) ? 0 : 1;
      _exit(bad);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  DiskState s = Load();
  // 4 × 5 = 20 invoices with 20 distinct numbers, next at 21, and 20 calls counted since the fresh
  // state of SetUp.
  ASSERT_EQ(s.issued.size(), static_cast<size_t>(kChildren * kEach));
  std::set<std::string> numbers;
  for (const auto& i : s.issued) numbers.insert(i.fphm);
  EXPECT_EQ(numbers.size(), static_cast<size_t>(kChildren * kEach));
  EXPECT_EQ(s.stock["026"].next, kChildren * kEach + 1);
  EXPECT_EQ(s.calls, kChildren * kEach);
  std::set<long long> pids;
  for (const auto& r : skpsim::ReadJournal(journal_)) pids.insert(r.pid);
  // Load reads the file directly and makes no call, so the journal holds the four children's pids
  // only.
  EXPECT_EQ(pids.size(), static_cast<size_t>(kChildren));
}

// Issues and uploads of two types, each done by this process or by a child it forks (which starts
// with a copy of this process's cached list): whoever did what, the uploaded invoices of a type
// are always its oldest ones, as many as were uploaded.
TEST_F(TaxDiskSim, UploadsFlagTheOldestInvoicesOfTheirTypeWhicheverProcessCalls) {
  const char* kTypes[] = {"026", "004"};
  std::map<std::string, int> issued, waiting, uploaded;
  unsigned seed = 7;
  // A fixed linear congruential sequence whose high bits pick, for each operation: the type,
  // whether to upload (one in three), a count of 1 to 3, and whether a child makes the call.
  auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (int op = 0; op < 60; ++op) {
    const std::string type = kTypes[next() % 2];
    const bool upload = next() % 3 == 0;
    const int count = 1 + static_cast<int>(next() % 3);
    Issue issue;
    issue.type = type;
    const std::string request = upload ? Fpsc(std::to_string(count), type) : Fpkj(issue);
    if (next() % 2 == 0) {
      ASSERT_TRUE(Ok(Call(request))) << op;
    } else {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) _exit(Ok(Call(request)) ? 0 : 1);
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << op;
    }
    if (upload) {
      // The model: an upload takes at most what is waiting for its type. For example, count 3 with
      // 1 waiting uploads 1 and leaves 0.
      const int taken = std::min(count, waiting[type]);
      waiting[type] -= taken;
      uploaded[type] += taken;
    } else {
      ++issued[type];
      ++waiting[type];
    }
  }
  ASSERT_TRUE(Ok(Call(Fpkj(Issue{}))));  // this process reads what its children appended
  ++issued["026"];
  const DiskState s = Load();
  std::map<std::string, int> seen, flagged;
  for (const auto& inv : s.issued) {
    // k counts the invoices of a type in list order, so exactly the first uploaded[type] of them
    // must be flagged.
    const int k = seen[inv.fplxdm]++;
    EXPECT_EQ(inv.uploaded, k < uploaded[inv.fplxdm]) << inv.fplxdm << " #" << k;
    flagged[inv.fplxdm] += inv.uploaded ? 1 : 0;
  }
  for (const char* type : kTypes) {
    EXPECT_EQ(seen[type], issued[type]) << type;
    EXPECT_EQ(flagged[type], uploaded[type]) << type;
  }
}

// A disk whose state cannot be written (here: no file may grow) refuses the issue instead of
// reporting it, and once the state can be written again it goes on from what it holds: the next
// number, the invoices issued before still found and flagged by their own index.
TEST_F(TaxDiskSim, AnIssueThatCannotBeWrittenIsRefusedAndNothingIsLostAfterIt) {
  // Everything runs in a child, so the file size limit and the ignored SIGXFSZ never touch the
  // test runner.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int failed = 0;
    // Two issues succeed first, as 00000001 and 00000002.
    if (!Ok(Call(Fpkj(Issue{}))) || !Ok(Call(Fpkj(Issue{})))) failed |= 1;
    // With SIGXFSZ ignored, a write that would grow a file fails with an error instead of killing
    // the process. A soft limit of 0 makes every such write fail.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit full{0, RLIM_INFINITY};
    rlimit before{};
    getrlimit(RLIMIT_FSIZE, &before);
    setrlimit(RLIMIT_FSIZE, &full);
    for (int attempt = 0; attempt < 2; ++attempt) {  // two faults in a row
      const std::string a = Call(Fpkj(Issue{}));
      if (Ok(a) || Msg(a) != "税控盘状态文件写入失败") failed |= 2;
    }
    setrlimit(RLIMIT_FSIZE, &before);
    // With the old limit restored, the refused issues used no number: the next one is 00000003.
    const std::string next = Call(Fpkj(Issue{}));
    if (!Ok(next) || TagValue(next, "fphm") != "00000003") failed |= 4;
    // The upload of one flags the oldest invoice, 00000001, while 00000003 stays unflagged. Each
    // failed check sets its own bit in the exit code.
    if (!Ok(Call(Fpsc("1")))) failed |= 8;
    if (TagValue(Call(Fpcx("050003521100", "00000001")), "scbz") != "1") failed |= 16;
    if (TagValue(Call(Fpcx("050003521100", "00000003")), "scbz") != "0") failed |= 32;
    _exit(failed);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1 setup, 2 reported success, 4 number, 8 upload, 16/32 flags";
  const DiskState s = Load();
  ASSERT_EQ(s.issued.size(), 3u);
  EXPECT_EQ(s.issued[2].fphm, "00000003");
  EXPECT_TRUE(s.issued[0].uploaded);
  EXPECT_FALSE(s.issued[1].uploaded);
  EXPECT_FALSE(s.issued[2].uploaded);
}

TEST_F(TaxDiskSim, BadRequestsAndBrokenStateAreRefusedWithoutLosingData) {
  // Not GBK, not a request, no id, an id the disk does not know, nothing at all.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string("<business id=\"SKPXXCX\">\xFF\xFF</business>"), "请求报文不是有效的GBK文本"},
      {"hello", "请求报文格式错误"},
      {plat::Utf8ToGbk("<business comment=\"x\"><input><skpkl>88888888</skpkl></input></business>"),
       "请求报文格式错误"},
      {plat::Utf8ToGbk(Request("FPZZ", "x", {{"skpkl", kKl}})), "不支持的业务类型：FPZZ"},
      {"", "请求报文为空"},
  };
  for (const auto& [req, msg] : cases) {
    // Every bad request answers -1 with its own message, and none of them reads or writes an
    // invoice.
    const std::string a = skpsim::GbkToUtf8Lossy(CallGbk(req));
    EXPECT_EQ(TagValue(a, "returncode"), "-1") << a;
    EXPECT_EQ(Msg(a), msg);
  }
  char area[1024] = {};
  // A null request still gets a -1 answer in the area, and a nonzero return.
  EXPECT_NE(Entry()(nullptr, area), 0);
  EXPECT_EQ(TagValue(area, "returncode"), "-1");
  // A null area gets a return of 0, with nothing written.
  EXPECT_EQ(Entry()(plat::Utf8ToGbk(Skpxxcx()).c_str(), nullptr), 0);  // nowhere to answer: no crash

  // A state file that does not parse is reported and left as it was.
  const std::string broken = "{\"taxpayer\": {\"nsrsbh\": ";
  { std::ofstream(state_, std::ios::trunc) << broken; }
  // The state file that does not parse is reported, and its bytes are left exactly as they were.
  const std::string a = Call(Skpxxcx());
  EXPECT_EQ(Msg(a), "税控盘状态文件错误");
  std::ifstream in(state_);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), broken);

  // A missing one is made with the default disk, readable by its owner only.
  fs::remove(state_);
  // With the state file removed, the call recreates it from the default disk with mode 0600.
  EXPECT_TRUE(Ok(Call(Skpxxcx())));
  struct stat st {};
  ASSERT_EQ(stat(state_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Load().nsrsbh, kNsrsbh);
}

TEST_F(TaxDiskSim, SuccessCodeCanBeTheLongForm) {
  // The long success code is written into the answer. OperateDisk itself still returns 0.
  Edit([](DiskState& s) { s.successCode = "00000000"; });
  char area[1024] = {};
  EXPECT_EQ(Entry()(plat::Utf8ToGbk(Gpxxcx()).c_str(), area), 0);
  EXPECT_EQ(TagValue(area, "returncode"), "00000000");
}

TEST_F(TaxDiskSim, WithoutSettingsTheStateLivesBesideTheLibrary) {
  const fs::path copyDir = dir_ / "SKPLib";
  fs::create_directories(copyDir);
  // A copy of the library under its own SKPLib folder, loaded with the state variable unset, so
  // its state and journal must appear beside the copy.
  fs::copy_file(SKP_LIBRARY, copyDir / "libKorrand_SKPC.so");
  unsetenv("KORRAND_SKPC_STATE");
  void* handle = nullptr;
  OperateFn fn = LoadEntry((copyDir / "libKorrand_SKPC.so").string(), &handle);
  ASSERT_NE(fn, nullptr) << dlerror();
  // This call goes through the copy's entry point, not the shared one from Entry().
  const std::string a = Call(Skpxxcx(), fn);
  EXPECT_TRUE(Ok(a)) << a;
  EXPECT_TRUE(fs::exists(copyDir / "skp_state.json"));
  // The journal beside the copy holds exactly this one call.
  EXPECT_EQ(skpsim::ReadJournal(copyDir / "skp_state.journal").size(), 1u);
  dlclose(handle);
}

}  // namespace
