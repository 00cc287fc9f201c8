// Title texts, the cloud answers' readers and the pending list's save file.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>

#include "Base64.h"
#include "TitlesTestUtil.h"
#include "VeskDESComp.h"

using namespace titletest;
using titles::ReadWaitingTitles;
using titles::WaitingTitle;

namespace {

// Remarks arrive Base64-encoded twice, so the reader must undo both layers to give back the plain
// "1号桌" expected below.
std::string Remark(const std::string& text) { return Base64Encode(Base64Encode(text)); }

}  // namespace

// Each entry checks one rule. Text "null" in any letter case counts as missing for the phone and
// bank-account parts, while the tax number keeps "NULL". A JSON null, a number or an absent member
// gives empty text, and an empty name still yields a row. For example, fkfdz "文三路1号" with
// telephone "null" gives addressPhone "文三路1号".
TEST(WaitingTitleJson, MembersFollowTheNullAndTypeRules) {
  const std::string payload = R"({"datas":[
    {"fkfMc":"甲公司","fkfSbh":"9133A","fkfdz":"文三路1号","telephone":"null","bankname":"工行","bankcount":"NuLl",
     "remark":")" + Remark("1号桌") + R"("},
    {"fkfMc":"乙公司","fkfSbh":"NULL","fkfdz":"NULL","telephone":"0571-1","bankname":null,"bankcount":"622"},
    {"fkfMc":"丙公司","fkfdz":12,"telephone":"138","remark":"NULL"},
    {"fkfMc":"","fkfSbh":"X"}]})";
  std::vector<WaitingTitle> list;
  ASSERT_TRUE(ReadWaitingTitles(payload, list));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].fields.addressPhone, "文三路1号");  // telephone "null" drops out
  EXPECT_EQ(list[0].fields.bankAccount, "工行");
  EXPECT_EQ(list[0].remark, "1号桌");
  EXPECT_EQ(list[1].fields.taxNo, "NULL");  // the tax number keeps "NULL"
  EXPECT_EQ(list[1].fields.addressPhone, "0571-1");
  EXPECT_EQ(list[1].fields.bankAccount, "622");
  EXPECT_EQ(list[2].fields.taxNo, "");  // missing after one that had it
  EXPECT_EQ(list[2].fields.addressPhone, "138");  // a number is no text
  EXPECT_EQ(list[2].remark, "");
  EXPECT_EQ(list[3].fields.name, "");
}

// Only text that is not JSON makes the reader fail. Valid JSON without a "datas" array succeeds
// with an empty list, so the return value alone does not separate nothing waiting from a payload
// of the wrong shape.
TEST(WaitingTitleJson, BadPayloadsListNothing) {
  std::vector<WaitingTitle> list;
  EXPECT_FALSE(ReadWaitingTitles("{not json", list));
  EXPECT_TRUE(ReadWaitingTitles(R"({"other":[1]})", list));
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(ReadWaitingTitles(R"({"datas":"x"})", list));
  EXPECT_TRUE(list.empty());
}

// The name holds "~" and ",", the pending list's separators, to show the record text keeps them
// verbatim. The send time is appended only when one is passed, as the last check confirms.
TEST(TitleRecord, WrittenAndReadBack) {
  const titles::TitleFields t{"甲~公司,", "9133", "路1号0571", "工行622"};
  const std::string rec = titles::TitleRecordText(t, "2026-01-02 03:04:05");
  EXPECT_EQ(rec,
            "<ghdwmc>甲~公司,</ghdwmc><ghdwsbh>9133</ghdwsbh><ghdwdzdh>路1号0571</ghdwdzdh><ghdwyhzh>工行622</ghdwyhzh>"
            "<sendtime>2026-01-02 03:04:05</sendtime>");
  const auto back = titles::ReadTitleRecord(rec);
  EXPECT_EQ(back.name, t.name);
  EXPECT_EQ(back.bankAccount, t.bankAccount);
  EXPECT_EQ(titles::TitleRecordText(t).find("sendtime"), std::string::npos);
}

TEST(SearchTexts, LocalItemsAndCloudReply) {
  const auto items = titles::ReadSearchItems(titles::SearchItemsText({{"甲", "<ghdwmc>甲</ghdwmc>"}, {"乙", "R2"}}));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].first, "甲");
  EXPECT_EQ(items[0].second, "<ghdwmc>甲</ghdwmc>");
  EXPECT_EQ(items[1].second, "R2");

  // The reply's reader decodes XML entities, so "&amp;" becomes "&". It takes every child of DATAS
  // whatever its tag, and leaves the parts a row lacks empty. A reply without DATAS, or with
  // broken XML, yields no rows.
  const auto rows = titles::ReadSearchReply(
      "<RESPONSE><RESULT>0</RESULT><DATAS><T><GMF_MC>甲 &amp; 乙</GMF_MC><GMF_NSRSBH>91</GMF_NSRSBH><GMF_DZDH>路</GMF_DZDH>"
      "<GMF_YHZH>行</GMF_YHZH><MOBILE>1</MOBILE></T><X><GMF_MC>丙</GMF_MC></X></DATAS></RESPONSE>");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "甲 & 乙");
  EXPECT_EQ(rows[0].bankAccount, "行");
  EXPECT_EQ(rows[1].taxNo, "");
  EXPECT_TRUE(titles::ReadSearchReply("<RESPONSE><RESULT>0</RESULT></RESPONSE>").empty());
  EXPECT_TRUE(titles::ReadSearchReply("<RESPONSE><unclosed>").empty());
}

class PendingFile : public TitlesTest {};

// Each row is saved as name~remark~record followed by "," with no escaping, so separators inside a
// name stay as they are. The file holds that text enciphered and written as hex.
TEST_F(PendingFile, SavedEncipheredUnescapedAndAtomic) {
  std::vector<titles::PendingRow> rows = {{"甲~公司,一", "1号桌", "<ghdwmc>甲~公司,一</ghdwmc>"}, {"乙", "", "R"}};
  ASSERT_TRUE(titles::SavePendingList(rows, titles::PendingListFile()));
  const std::string hex = ReadFile(DkFile());
  ASSERT_FALSE(hex.empty());
  EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << "upper-case hex, no line end";
  EXPECT_EQ(DkPlain(), "甲~公司,一~1号桌~<ghdwmc>甲~公司,一</ghdwmc>,乙~~R,");
  // The key is the list key setting: a different key does not give the text back.
  TVeskDESComp des;
  std::string gbk;
  // The expected hex is built from the GBK form of the text, because the file is enciphered after
  // conversion from UTF-8.
  ASSERT_TRUE(plat::Utf8ToGbk("甲~公司,一~1号桌~<ghdwmc>甲~公司,一</ghdwmc>,乙~~R,", gbk));
  EXPECT_EQ(hex, des.EncryStrHex(gbk, "70853"));

  // An empty list leaves the file in place, truncated to zero bytes, rather than removing it.
  ASSERT_TRUE(titles::SavePendingList({}, titles::PendingListFile()));
  EXPECT_TRUE(std::filesystem::exists(DkFile()));
  EXPECT_EQ(std::filesystem::file_size(DkFile()), 0u);
  // No temporary file is left beside it.
  int files = 0;
  // Temporary files are recognised by names that begin with ".dk".
  for (const auto& e : std::filesystem::directory_iterator(DkFile().parent_path()))
    if (e.path().filename().string().rfind(".dk", 0) == 0) ++files;
  EXPECT_EQ(files, 0);
}

TEST_F(PendingFile, UnwritableFolderIsAFailureNotACrash) {
  // The log folder's place is taken by a plain file.
  std::ofstream(DkFile().parent_path()) << "x";
  EXPECT_FALSE(titles::SavePendingList({{"甲", "", "R"}}, titles::PendingListFile()));
}

TEST_F(PendingFile, FailedSaveKeepsThePreviousFile) {
  ASSERT_TRUE(titles::SavePendingList({{"甲", "", "R"}}, titles::PendingListFile()));
  const std::string before = ReadFile(DkFile());
  ASSERT_FALSE(before.empty());

  // The new list cannot be written in full: a file-size limit below its size binds root too. The
  // signal the limit raises is ignored, so the write reports the failure instead.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  // SIGXFSZ by default ends the process when the size limit is crossed. Ignoring it makes the
  // write report an error instead.
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  const rlimit saved = limit;
  // Eight bytes is less than the hex of the new row, so the write stops partway.
  limit.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  // The limit and the handler are restored right after this call and before any check, so a failed
  // expectation cannot leave them in force for later tests.
  const bool saved_ok = titles::SavePendingList({{"乙公司", "2号桌", "<ghdwmc>乙公司</ghdwmc>"}}, titles::PendingListFile());
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  EXPECT_FALSE(saved_ok);
  // The old content survives, so the save writes elsewhere first and replaces the file only when
  // the whole list has been written.
  EXPECT_EQ(ReadFile(DkFile()), before);
  // The half-written temporary file is gone.
  for (const auto& e : std::filesystem::directory_iterator(DkFile().parent_path()))
    EXPECT_NE(e.path().filename().string().rfind(".dk", 0), 0u) << e.path();
}
