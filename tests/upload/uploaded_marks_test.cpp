// The marks of finished uploads under damage: a list left by the first form (a start time and
// unchecked marks) taken over, then marks enough for a closed segment and an open one; each case
// damages the files one way. Whatever the damage, no mark is believed that was not written, and a
// damaged file hides at most its own marks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "AppContext.h"
#include "Base64.h"
#include "Common.h"
#include "TestSupport.h"
#include "UploadedMarks.h"

namespace {

namespace fs = std::filesystem;
using tvtest::ReadFile;
using tvtest::WriteFile;

constexpr char kSince[] = "2024-06-01 00:00:00";
constexpr int kOld = 5;     // marks of the first form
constexpr int kNew = 150;   // marks written by this program: one closed segment of 100, 50 open

std::string Serial(const char* prefix, int i) { return prefix + std::to_string(i); }

void ReplaceFirstLine(const fs::path& file, const std::string& line) {
  const std::string text = ReadFile(file);
  WriteFile(file, line + text.substr(text.find('\n')));
}

class UploadedMarksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.m_dataPath = (dir_.path() / "data").string() + "/";
    fs::create_directories(dir_.path() / "data");
    std::string legacy = std::string("since=") + kSince + "\n";
    for (int i = 1; i <= kOld; ++i) legacy += Base64Encode(Serial("L", i)) + "|\n";
    WriteFile(List(), legacy);
    for (int i = 1; i <= kNew; ++i) ASSERT_TRUE(uploaded::Mark(ctx_, Serial("N", i)));
  }

  fs::path List() const { return uploaded::Path(ctx_); }
  fs::path Folder() const { return uploaded::SegmentFolder(ctx_); }
  fs::path Since() const { return uploaded::SincePath(ctx_); }
  // The serials written that a load no longer finds.
  int Lost(const uploaded::Marks& m) const {
    int lost = 0;
    for (int i = 1; i <= kOld; ++i) lost += m.serials.count(Serial("L", i)) == 0;
    for (int i = 1; i <= kNew; ++i) lost += m.serials.count(Serial("N", i)) == 0;
    return lost;
  }
  tvtest::ScratchFolder dir_{"uploaded_marks_"};
  AppContext ctx_;
};

TEST_F(UploadedMarksTest, TheFirstFormIsTakenOverAndEverythingReadsBack) {
  // The list of the first form was closed whole; 100 marks closed a segment; 50 are open.
  EXPECT_EQ(fs::exists(Folder() / "000001.list"), true);
  EXPECT_EQ(fs::exists(Folder() / "000002.list"), true);
  EXPECT_EQ(fs::exists(Folder() / "000003.list"), false);
  EXPECT_EQ(ReadFile(Since()), std::string("since=") + kSince + "\n");
  EXPECT_EQ(ReadFile(List()).rfind(std::string("marks2 since=") + kSince + "\n", 0), 0u);
  const uploaded::Marks m = uploaded::Load(ctx_);
  EXPECT_EQ(Lost(m), 0);
  EXPECT_EQ(m.since, kSince);
  EXPECT_TRUE(m.Done("OLD", "2024-05-31 23:59:59"));   // before the list: uploaded without marks
  EXPECT_FALSE(m.Done("NEW", "2024-06-01 00:00:00"));  // after it: only by its mark
  EXPECT_TRUE(m.Done("N7", "2025-01-01 00:00:00"));
}

struct Damage {
  const char* name;
  std::function<void(UploadedMarksTest&, const fs::path& list, const fs::path& folder, const fs::path& since)> apply;
  std::string since;  // the start time a load gives after it
  int lostAtMost;     // marks the damage may hide
  int lostAtLeast;
  const char* sinceFile = nullptr;  // what uploaded.since holds in the end, when not `since`
};

class UploadedMarksDamage : public UploadedMarksTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(UploadedMarksDamage, HidesAtMostItsOwnSpanAndNothingIsTakenForUploadedThatWasNot) {
  const Damage& d = GetParam();
  d.apply(*this, List(), Folder(), Since());
  uploaded::Marks m = uploaded::Load(ctx_);
  const int lost = Lost(m);
  std::cout << "[ figures ] " << d.name << ": " << lost << " of " << kOld + kNew << " marks hidden\n";
  EXPECT_LE(lost, d.lostAtMost);
  EXPECT_GE(lost, d.lostAtLeast);
  // "now": no part of a list is left, so the list begins again at this load.
  const std::string since = d.since == "now" ? m.since : d.since;
  if (d.since == "now") {
    EXPECT_LE(std::abs(std::chrono::duration_cast<std::chrono::seconds>(NowDateTime() - ParseDateTime(m.since)).count()),
              60);
  }
  EXPECT_EQ(m.since, since);
  // Nothing that was never written reads as a mark (a damaged line is not another serial's).
  for (const std::string& s : m.serials) EXPECT_TRUE(s[0] == 'L' || s[0] == 'N') << s;
  EXPECT_LE(m.serials.size(), static_cast<std::size_t>(kOld + kNew));

  // The list goes on: a new mark is kept, and the start time is whole again in its second copy.
  ASSERT_TRUE(uploaded::Mark(ctx_, "AFTER"));
  m = uploaded::Load(ctx_);
  EXPECT_EQ(m.serials.count("AFTER"), 1u);
  EXPECT_EQ(Lost(m), lost);
  EXPECT_EQ(m.since, since);
  const std::string sinceFile = d.sinceFile ? d.sinceFile : since.empty() ? std::string("none") : since;
  EXPECT_EQ(ReadFile(Since()), "since=" + sinceFile + "\n");
}

const Damage kDamages[] = {
    {"TimeAWord", [](auto&, auto& list, auto&, auto&) { ReplaceFirstLine(list, "yesterday"); },
     kSince, 0, 0},
    {"TimeInTheFuture",
     [](auto&, auto& list, auto&, auto& since) {
       ReplaceFirstLine(list, "marks2 since=2099-01-01 00:00:00");
       WriteFile(since, "since=2099-01-01 00:00:00\n");
     },
     kSince, 0, 0},
    // Every copy a word: nothing is taken as uploaded by its time any more.
    {"EveryTimeAWord",
     [](auto&, auto& list, auto& folder, auto& since) {
       ReplaceFirstLine(list, "marks2 since=soon");
       ReplaceFirstLine(folder / "000001.list", "since=later");
       ReplaceFirstLine(folder / "000002.list", "marks2 since=never");
       WriteFile(since, "since=whenever\n");
     },
     "", 0, 0},
    // A later time that is well formed: the earliest copy is taken.
    {"OneCopyLater", [](auto&, auto&, auto&, auto& since) { WriteFile(since, "since=2024-12-01 00:00:00\n"); },
     kSince, 0, 0, "2024-12-01 00:00:00"},
    {"TruncatedToNothing", [](auto&, auto& list, auto&, auto&) { WriteFile(list, ""); }, kSince, 50, 50},
    {"CutInHalf",
     [](auto&, auto& list, auto&, auto&) {
       const std::string text = ReadFile(list);
       WriteFile(list, text.substr(0, text.size() / 2));
     },
     kSince, 30, 20},
    // One byte of a closed segment's mark changed: that mark alone is lost, none is made up.
    {"AFlippedByteInAClosedSegment",
     [](auto&, auto&, auto& folder, auto&) {
       std::string text = ReadFile(folder / "000002.list");
       const std::size_t at = text.find(Base64Encode("N42"));
       text[at + 2] ^= 0x01;
       WriteFile(folder / "000002.list", text);
     },
     kSince, 1, 1},
    {"AClosedSegmentLost", [](auto&, auto&, auto& folder, auto&) { fs::remove(folder / "000002.list"); }, kSince, 100,
     100},
    {"UnreadableOpenSegment",
     [](auto&, auto& list, auto&, auto&) {
       fs::remove(list);
       fs::create_directory(list);
     },
     kSince, 50, 50},
    {"OpenSegmentAndSecondCopyLost",
     [](auto&, auto& list, auto&, auto& since) {
       fs::remove(list);
       fs::remove(since);
     },
     kSince, 50, 50},
    // Nothing of the list is left: it is taken as never kept, and begins again at this load.
    {"EverythingLost",
     [](auto&, auto& list, auto& folder, auto& since) {
       fs::remove(list);
       fs::remove(since);
       fs::remove_all(folder);
     },
     "now", kOld + kNew, kOld + kNew},
};

INSTANTIATE_TEST_SUITE_P(Damage, UploadedMarksDamage, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

}  // namespace
