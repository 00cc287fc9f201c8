/*
 * Tests the day log: entry layouts, GBK files, one file per day and per kind, the private folder
 * under TMPDIR and its /tmp fallback, refusal to write through symbolic links, whole entries from
 * many threads and processes, a folder made again after removal, marking of text that is not
 * UTF-8, masking and cutting of long parts. It then tests the masker on its own and the message
 * boxes. The fixture fixes the log clock so names and stamps are known, and resets clock and
 * folder name afterwards since both are settings that outlast a test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "Common.h"
#include "FndTestUtil.h"
#include "Gbk.h"
#include "LogFile.h"
#include "UiService.h"

namespace fs = std::filesystem;

namespace {

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log folder is made under TMPDIR, so every file of the test lands in the scratch folder.
    env_ = std::make_unique<fndtest::ScopedEnv>("TMPDIR", dir_.str());
    SetLogFolderName("Veltranelog");
    now_ = EncodeDateTime(2024, 3, 9, 14, 5, 7);
    // The clock reads now_ on each call, so assigning now_ moves the time entries are stamped
    // with.
    SetLogClock([this] { return now_.load(); });
  }
  void TearDown() override {
    SetLogClock(nullptr);
    SetLogFolderName("Veltranelog");
  }
  // The day file as UTF-8.
  std::string Day(const std::string& name, const std::string& folder = "Veltranelog") {
    // Day files are GBK; converting back lets expected text be written as UTF-8, and bytes that
    // are not GBK fail the test.
    const std::string bytes = fndtest::ReadFile(dir_.path() / folder / name);
    std::string text;
    EXPECT_TRUE(plat::GbkToUtf8(bytes, text)) << "not GBK: " << name;
    return text;
  }

  fndtest::ScratchDir dir_;
  std::unique_ptr<fndtest::ScopedEnv> env_;
  std::atomic<TDateTime> now_;
};

TEST_F(LogFileTest, EntryLayouts) {
  WriteLog("only message");
  WriteLog("body", "", "请求URL:");
  WriteLog("body2", "the detail", "标题:");
  WriteLog("no title", "detail only", "");
  // A message alone is one line: time, space, message. A title or detail gives a header of "[",
  // time, title and a space, then the message on its own line; a detail adds a second header
  // titled 系统输出] and the detail line, and an empty title still gets a header.
  EXPECT_EQ(Day("log_20240309.txt"),
            "2024-03-09 14:05:07 only message\r\n"
            "[2024-03-09 14:05:07请求URL: \r\n"
            "body\r\n"
            "[2024-03-09 14:05:07标题: \r\n"
            "body2\r\n"
            "[2024-03-09 14:05:07系统输出] \r\n"
            "the detail\r\n"
            "[2024-03-09 14:05:07 \r\n"
            "no title\r\n"
            "[2024-03-09 14:05:07系统输出] \r\n"
            "detail only\r\n");
}

TEST_F(LogFileTest, FileIsGbkAndLineBreaksInMessagesStay) {
  WriteLog("第一\r\n第二\nthird");
  const std::string bytes = fndtest::ReadFile(dir_.path() / "Veltranelog" / "log_20240309.txt");
  EXPECT_EQ(bytes, "2024-03-09 14:05:07 " + plat::Utf8ToGbk("第一\r\n第二\nthird") + "\r\n");
}

TEST_F(LogFileTest, EntriesOnEitherSideOfMidnightGoToTwoDayFiles) {
  now_ = EncodeDateTime(2024, 12, 31, 23, 59, 59);
  WriteLog("before");
  now_ = EncodeDateTime(2025, 1, 1, 0, 0, 0);
  WriteLog("after");
  EXPECT_EQ(Day("log_20241231.txt"), "2024-12-31 23:59:59 before\r\n");
  EXPECT_EQ(Day("log_20250101.txt"), "2025-01-01 00:00:00 after\r\n");
}

TEST_F(LogFileTest, MqttEntriesGoToTheirOwnFile) {
  WriteMqttLog("pushed", "", "MQ:");
  WriteLog("plain");
  EXPECT_EQ(Day("mq_log_20240309.txt"), "[2024-03-09 14:05:07MQ: \r\npushed\r\n");
  EXPECT_EQ(Day("log_20240309.txt"), "2024-03-09 14:05:07 plain\r\n");
}

TEST_F(LogFileTest, FolderIsPerProgramAndPrivate) {
  SetLogFolderName("Quellon");
  EXPECT_EQ(LogFolderPath(), dir_.str() + "/Quellon/");
  WriteLog("from the service");
  EXPECT_EQ(Day("log_20240309.txt", "Quellon"), "2024-03-09 14:05:07 from the service\r\n");
  EXPECT_FALSE(fs::exists(dir_.path() / "Veltranelog"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / "Quellon").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_.path() / "Quellon" / "log_20240309.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST_F(LogFileTest, NeverWritesThroughALink) {
  // Made with dir_'s attributes and then set to 0700, so the folder itself passes and only the
  // link inside is in the way.
  fs::create_directory(dir_.path() / "Veltranelog", dir_.path());
  ::chmod((dir_.path() / "Veltranelog").c_str(), 0700);
  const fs::path victim = dir_.path() / "victim.txt";
  fndtest::WriteFile(victim, "untouched");
  // The day file's name is a link to another file, which must stay as it was.
  fs::create_symlink(victim, dir_.path() / "Veltranelog" / "log_20240309.txt");
  WriteLog("must not arrive");  // lost, without an exception
  EXPECT_EQ(fndtest::ReadFile(victim), "untouched");

  // A log folder that is a link is refused as well.
  SetLogFolderName("Linked");
  fs::create_directory(dir_.path() / "elsewhere");
  // Nothing may be written into the folder the link leads to.
  fs::create_directory_symlink(dir_.path() / "elsewhere", dir_.path() / "Linked");
  WriteLog("must not arrive");
  EXPECT_TRUE(fs::is_empty(dir_.path() / "elsewhere"));
}

TEST_F(LogFileTest, UnavailableTempFolderFallsBackToTmp) {
  // A name from pid and time, so runs at the same moment do not share the folder in the real /tmp.
  const std::string name = "fndlog-" + std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr));
  // TMPDIR names a folder that does not exist, so the log must fall back to /tmp.
  fndtest::ScopedEnv env("TMPDIR", dir_.str() + "/gone");
  SetLogFolderName(name);
  WriteLog("fallback");
  const fs::path file = fs::path("/tmp") / name / "log_20240309.txt";
  EXPECT_EQ(fndtest::ReadFile(file), "2024-03-09 14:05:07 fallback\r\n");
  std::error_code ec;
  fs::remove_all(fs::path("/tmp") / name, ec);
}

TEST_F(LogFileTest, EntriesFromManyThreadsAndProcessesAreAllCompleteAndWhole) {
  now_ = NowDateTime();
  SetLogClock(nullptr);
  constexpr int kProcesses = 3;  // this one and two children
  constexpr int kThreads = 4;
  constexpr int kEach = 150;
  WriteLog("msg w", "det w", "Tw:");  // the day file is open before the children are made
  auto writeFrom = [&](int process) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([process, t] {
        for (int i = 0; i < kEach; ++i) {
          const std::string id = std::to_string(process) + "." + std::to_string(t) + "-" + std::to_string(i);
          // Each thread writes messages of its own length, 300 + 97·t x's (300, 397, 494, 591), so
          // an entry mixed with another shows as a wrong length; the id names process, thread and
          // index.
          WriteLog("msg " + id + " " + std::string(300 + 97 * t, 'x'), "det " + id, "T" + id + ":");
        }
      });
    }
    for (auto& th : threads) th.join();
  };
  std::vector<pid_t> children;
  // Each child writes from its own four threads and leaves with _exit, so it runs no gtest
  // teardown or static destructors inherited from the parent.
  for (int p = 1; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      writeFrom(p);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  writeFrom(0);
  for (pid_t pid : children) {
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Midnight may pass while the threads run: read every day file there is.
  std::string all;
  for (const auto& e : fs::directory_iterator(dir_.path() / "Veltranelog")) {
    all += plat::GbkToUtf8(fndtest::ReadFile(e.path()));
  }
  std::set<std::string> seen;
  std::size_t pos = 0;
  int entries = 0;
  while (pos < all.size()) {
    // Four lines per entry: header, message, detail header, detail.
    std::vector<std::string> lines;
    for (int k = 0; k < 4; ++k) {
      const std::size_t e = all.find("\r\n", pos);
      ASSERT_NE(e, std::string::npos);
      lines.push_back(all.substr(pos, e - pos));
      pos = e + 2;
    }
    // The id lies between "msg " and the next space: "msg 1.2-7 xxx" gives "1.2-7", and "msg w",
    // with no space, gives "w".
    const std::string id = lines[1].substr(4, lines[1].find(' ', 4) - 4);
    EXPECT_EQ(lines[0].back(), ' ');
    EXPECT_NE(lines[0].find("T" + id + ": "), std::string::npos);
    EXPECT_NE(lines[2].find("系统输出] "), std::string::npos);
    EXPECT_EQ(lines[3], "det " + id);
    seen.insert(id);
    ++entries;
    if (id != "w") {
      // id[2] is the thread digit, as process and thread are single digits: '2' in "1.2-7".
      EXPECT_EQ(lines[1], "msg " + id + " " + std::string(300 + 97 * (id[2] - '0'), 'x'));
    }
  }
  // 3 × 4 × 150 = 1800 worker entries plus the first one; the set of the same size shows none is
  // repeated.
  EXPECT_EQ(entries, kProcesses * kThreads * kEach + 1);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kProcesses * kThreads * kEach + 1));
}

TEST_F(LogFileTest, ADayFileRemovedOrReplacedMeanwhileIsMadeAgain) {
  WriteLog("first");
  const fs::path file = dir_.path() / "Veltranelog" / "log_20240309.txt";
  fs::remove_all(dir_.path() / "Veltranelog");
  // The next entry makes folder and file again, the folder back at 0700.
  WriteLog("second");
  EXPECT_EQ(Day("log_20240309.txt"), "2024-03-09 14:05:07 second\r\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / "Veltranelog").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Moved away and a link planted in its place: the entry goes on to the file that is open,
  // never through the link.
  const fs::path victim = dir_.path() / "victim.txt";
  fndtest::WriteFile(victim, "untouched");
  // A rename keeps the open file, so the entry still reaches moved.txt while a link stands at the
  // old name.
  fs::rename(file, dir_.path() / "moved.txt");
  fs::create_symlink(victim, file);
  WriteLog("third");
  EXPECT_EQ(fndtest::ReadFile(victim), "untouched");
  EXPECT_EQ(plat::GbkToUtf8(fndtest::ReadFile(dir_.path() / "moved.txt")),
            "2024-03-09 14:05:07 second\r\n2024-03-09 14:05:07 third\r\n");
}

TEST_F(LogFileTest, TextThatIsNotUtf8IsMarkedNotLost) {
  // Invalid text is prefixed with a mark and its bad bytes written as \xHH escapes.
  WriteLog(std::string("answer \xFF\xFE end"));
  // The emoji is valid UTF-8 but has no GBK form, so it becomes '?'; 税 survives.
  WriteLog("emoji \xF0\x9F\x98\x80 and 税");
  EXPECT_EQ(Day("log_20240309.txt"),
            "2024-03-09 14:05:07 [invalid text] answer \\xFF\\xFE end\r\n"
            "2024-03-09 14:05:07 emoji ? and 税\r\n");
}

TEST_F(LogFileTest, SecretsAreMaskedInEveryEntry) {
  WriteLog("<input><skpbh>661</skpbh><skpkl>88888888</skpkl><keypwd>12345678</keypwd></input>", "", "请求:");
  const std::string text = Day("log_20240309.txt");
  EXPECT_EQ(text.find("88888888"), std::string::npos);
  EXPECT_EQ(text.find("12345678"), std::string::npos);
  EXPECT_NE(text.find("<skpbh>661</skpbh><skpkl>******</skpkl><keypwd>******</keypwd>"), std::string::npos);
}

// Whatever a caller hands over, an entry's part reaches the file as at most 64 KB: a longer one as
// its head (never half a character), its size and its checksum, its secrets masked even where the
// cut falls inside them; two long texts that differ only past the head are told apart.
TEST_F(LogFileTest, ALongPartIsWrittenAsItsHeadSizeAndChecksum) {
  const std::string head = "<business><skpkl>88888888</skpkl>";
  // The head and x's fill kLogPartMax - 1 bytes, so the three bytes of 税 straddle the limit; 1 MiB
  // of y follows, and b differs only in its last byte.
  std::string a = head + std::string(kLogPartMax - head.size() - 1, 'x') + "税" + std::string(1 << 20, 'y');
  std::string b = a;
  b.back() = 'z';
  WriteLog(a, "", "输入：");
  WriteLog(b);
  const std::string text = Day("log_20240309.txt");
  EXPECT_LT(text.size(), 2 * kLogPartMax + 1024);
  EXPECT_EQ(text.find("88888888"), std::string::npos);
  EXPECT_EQ(text.find("税"), std::string::npos);  // it would have crossed the cut
  // No '?' shows the cut left no half character to be replaced.
  EXPECT_EQ(text.find('?'), std::string::npos);
  const std::string size = "…(已截断，共" + std::to_string(a.size()) + "字节，校验码";
  const std::size_t first = text.find(size);
  ASSERT_NE(first, std::string::npos) << text.substr(0, 200);
  const std::size_t second = text.find(size, first + 1);
  ASSERT_NE(second, std::string::npos);
  // The 16 characters after the size text hold the start of the checksum, which differs between a
  // and b.
  EXPECT_NE(text.substr(first, size.size() + 16), text.substr(second, size.size() + 16));
  // Short texts are cut only beyond their limit.
  EXPECT_EQ(TextHead("税务", 6), "税务");
  // 税务 is 6 bytes; a limit of 5 keeps only 税, adds the marker with the whole size and gives no
  // checksum.
  EXPECT_EQ(TextHead("税务", 5), "税…(已截断，共6字节)");
}

TEST(MaskSecrets, Table) {
  // Names are matched in any case, in tags, in key=, key: and query pairs and as quoted JSON keys;
  // an empty value stays empty, and an unclosed tag is masked up to the next '<'.
  const std::pair<std::string, std::string> cases[] = {
      {"<REQUEST><TOKEN>abc.def</TOKEN><ACTION>x</ACTION></REQUEST>",
       "<REQUEST><TOKEN>******</TOKEN><ACTION>x</ACTION></REQUEST>"},
      {"<DATA><USER_LOGIN_NAME>u</USER_LOGIN_NAME><USER_PWD>p@ss</USER_PWD></DATA>",
       "<DATA><USER_LOGIN_NAME>u</USER_LOGIN_NAME><USER_PWD>******</USER_PWD></DATA>"},
      {"<Password>x</PASSWORD>", "<Password>******</PASSWORD>"},
      {"<TOKEN></TOKEN>", "<TOKEN></TOKEN>"},
      {"<TOKEN>unclosed <next>", "<TOKEN>******<next>"},
      {"fppwd=0A1B2C3D\r\nfpname=user", "fppwd=******\r\nfpname=user"},
      {"a?token=xyz&b=1", "a?token=******&b=1"},
      {"{\"pwd\":\"secret\",\"name\":\"n\"}", "{\"pwd\":\"******\",\"name\":\"n\"}"},
      {"{\"pwd\" : \"secret\"}", "{\"pwd\" : \"******\"}"},
      {"mqttpwd: wqzt", "mqttpwd: ******"},
      {"<input password='x y'/>", "<input password='******'/>"},
      // Names inside longer words are left alone.
      {"<skpkls>1</skpkls> tokens=2 mypwd=3", "<skpkls>1</skpkls> tokens=2 mypwd=3"},
      {"no secrets here: 税控盘", "no secrets here: 税控盘"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(MaskSecrets(in), out) << in;
  // The second argument adds literal values masked wherever they occur; the empty one changes
  // nothing.
  EXPECT_EQ(MaskSecrets("检测钥匙 88888888 twice 88888888", {"88888888", ""}), "检测钥匙 ****** twice ******");
}

TEST(MessageBoxes, GoThroughTheServiceAsPlainSystemBoxes) {
  plat::UiService::ClearRecorded();
  plat::UiService::SetAnswerer([](const plat::BoxRequest& r) {
    // Yes/no boxes get No and the rest OK, so no box waits for a person; each box is also
    // recorded.
    return r.buttons == plat::BoxButtons::YesNo ? plat::IDNO : plat::IDOK;
  });
  ErrorBox("错误", "标题");
  InfoBox("信息", "Caption");
  EXPECT_EQ(AskYesNo("关闭?", "问"), plat::IDNO);
  plat::UiService::SetAnswerer(nullptr);
  const auto boxes = plat::UiService::Recorded();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].text, "错误");
  EXPECT_EQ(boxes[0].caption, "标题");
  EXPECT_EQ(boxes[0].icon, plat::BoxIcon::Error);
  EXPECT_EQ(boxes[0].buttons, plat::BoxButtons::Ok);
  EXPECT_EQ(boxes[1].icon, plat::BoxIcon::Information);
  EXPECT_EQ(boxes[2].icon, plat::BoxIcon::None);
  EXPECT_EQ(boxes[2].buttons, plat::BoxButtons::YesNo);
  for (const auto& b : boxes) EXPECT_EQ(b.style, plat::BoxStyle::System);
}

}  // namespace
