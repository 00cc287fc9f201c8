// The manual tax-bureau upload against the simulated disk.
#include <string>
#include <vector>

#include "ManualUpload.h"
#include "Tdk2Support.h"

namespace tdk2 {
namespace {

// Fixture for the manual upload: the context holds the saved server address, and the simulated
// disk's stock for each invoice type decides the counts the query returns.
class ManualUploadTest : public Tdk2Test {
 public:
  void SetUp() override {
    Tdk2Test::SetUp();
    ctx_.m_sj_ip = "10.1.2.3";
    ctx_.m_sj_port = "8001";
  }
  // Sets both counts for one type code; a type never set keeps the simulator's starting counts.
  void Unuploaded(const std::string& type, long long count, long long voided) {
    EditState([&](skpsim::DiskState& s) {
      s.stock[type].unuploaded = count;
      s.stock[type].unuploadedVoided = voided;
    });
  }
  // Keeps only the FPSC records, the uploads, in the order the disk received them.
  std::vector<skpsim::JournalRecord> Uploads() const {
    std::vector<skpsim::JournalRecord> out;
    for (const auto& r : Journal())
      if (r.id == "FPSC") out.push_back(r);
    return out;
  }
};

TEST_F(ManualUploadTest, NothingToUploadForAnyType) {
  // With every count at 0 each of the three types is queried once and reported as nothing to
  // upload, with the program's error-style box; 0 is returned.
  EXPECT_EQ(tdk::UploadSJ(ctx_, "10.1.2.3", "8001"), 0);
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"增值税专票未上传张数为0 无需上传!", "增值税普票未上传张数为0 无需上传!",
                                               "增值税电子发票未上传张数为0 无需上传!"}));
  EXPECT_EQ(Calls("FPCXWSC"), 3);
  EXPECT_TRUE(Uploads().empty());
  EXPECT_EQ(plat::UiService::Recorded().at(0).style, plat::BoxStyle::Program);
  EXPECT_EQ(plat::UiService::Recorded().at(0).icon, plat::BoxIcon::Error);
}

TEST_F(ManualUploadTest, ConfirmedCountIsUploadedToTheSavedServer) {
  // Confirming sends one FPSC with fpzs 3 for 004 to the context's ip and port, not the typed
  // ones, and the disk's count drops to 0.
  Unuploaded("004", 3, 0);
  // The box's texts are only tested for emptiness; the saved address is used.
  EXPECT_EQ(tdk::UploadSJ(ctx_, "typed but not saved", "1"), 0);
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0], "增值税专票未上传发票张数为3张，是否立即上传？");
  const auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(skpsim::TagValue(uploads[0].request, "fpzs"), "3");
  EXPECT_EQ(skpsim::TagValue(uploads[0].request, "fplxdm"), "004");
  EXPECT_EQ(skpsim::TagValue(uploads[0].request, "svrIp"), "10.1.2.3");
  EXPECT_EQ(skpsim::TagValue(uploads[0].request, "svrPort"), "8001");
  EXPECT_EQ(State().stock["004"].unuploaded, 0);
}

TEST_F(ManualUploadTest, DeclinedQuestionUploadsNothing) {
  // The question shows the sum, 2 + 1 = 3; IDCANCEL sends nothing.
  Unuploaded("026", 2, 1);
  questionAnswer_ = plat::IDCANCEL;
  tdk::UploadTypeToTaxBureau(ctx_, "026");
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"增值税电子发票未上传发票张数为3张，是否立即上传？"}));
  EXPECT_TRUE(Uploads().empty());

  // Confirmed: one upload for each count that is not "0".
  questionAnswer_ = plat::IDOK;
  tdk::UploadTypeToTaxBureau(ctx_, "026");
  const auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(skpsim::TagValue(uploads[0].request, "fpzs"), "2");
  EXPECT_EQ(skpsim::TagValue(uploads[1].request, "fpzs"), "1");
}

TEST_F(ManualUploadTest, AMissingCountIsSentEmptyWhenTheOtherMadeTheTotal) {
  // The raw answer has wscfpzs but no wsczffpzs: the question shows 2, and the missing count is
  // sent as an empty fpzs because it is not "0".
  AddFault("FPCXWSC", "raw", "", 1,
           "<?xml version=\"1.0\" encoding=\"gbk\"?><business><returncode>0</returncode><returnmsg>成功</returnmsg>"
           "<wscfpzs>2</wscfpzs></business>");
  tdk::UploadTypeToTaxBureau(ctx_, "007");
  EXPECT_EQ(Boxes().at(0), "增值税普票未上传发票张数为2张，是否立即上传？");
  const auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(skpsim::TagValue(uploads[0].request, "fpzs"), "2");
  EXPECT_NE(uploads[1].request.find("<fpzs></fpzs>"), std::string::npos);
}

TEST_F(ManualUploadTest, DiskFailuresAreShownAndTheNextTypeStillRuns) {
  // The first FPCXWSC, for 004, is refused, yet 007 and 026 are still queried. The FPSC fault with
  // count 3 refuses all three uploads: one for 007 (1 + 0), two for 026 (1 and 1).
  AddFault("FPCXWSC", "refuse", "税控盘忙");
  Unuploaded("007", 1, 0);
  Unuploaded("026", 1, 1);
  AddFault("FPSC", "refuse", "网络不通", 3);
  EXPECT_EQ(tdk::UploadSJ(ctx_, "a", "b"), 0);
  EXPECT_EQ(Boxes(), (std::vector<std::string>{
                         "增值税专票查询未上传张数失败：税控盘忙", "增值税普票未上传发票张数为1张，是否立即上传？",
                         "增值税普票上传失败：网络不通", "增值税电子发票未上传发票张数为2张，是否立即上传？",
                         "增值税电子发票上传失败：网络不通", "增值税电子发票作废上传失败：网络不通"}));
  EXPECT_EQ(Calls("FPCXWSC"), 3);
}

TEST_F(ManualUploadTest, EmptyBoxesAndBadCounts) {
  // An empty ip returns 1 and an empty port 2, each with its box and no call to the disk.
  EXPECT_EQ(tdk::UploadSJ(ctx_, "", "8001"), 1);
  EXPECT_EQ(tdk::UploadSJ(ctx_, "10.1.2.3", ""), 2);
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"请输入税局地址！", "请输入地址端口！"}));
  EXPECT_TRUE(Journal().empty());

  // A count that is no number is reported, nothing is uploaded.
  plat::UiService::ClearRecorded();
  AddFault("FPCXWSC", "raw", "", 1,
           "<business><returncode>0</returncode><wscfpzs>3件</wscfpzs><wsczffpzs>0</wsczffpzs></business>");
  tdk::UploadTypeToTaxBureau(ctx_, "004");
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"增值税专票查询未上传张数失败：未上传张数“3件”不是数字"}));

  // Without a disk manager the query fails with the missing library's text.
  plat::UiService::ClearRecorded();
  // With no disk manager even the query cannot run.
  ctx_.SetSkpMgr(nullptr);
  tdk::UploadTypeToTaxBureau(ctx_, "004");
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"增值税专票查询未上传张数失败：插件没有安装"}));
  EXPECT_TRUE(Uploads().empty());
}

}  // namespace
}  // namespace tdk2
