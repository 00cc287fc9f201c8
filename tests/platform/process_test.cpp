/*
 * Tests the process helpers of Process.h. SplitCommandLine is checked against a table of
 * Windows-style quoting cases. StartProcess and StartProgram launch the plat_probe helper, whose
 * report shows the arguments it got, TV_SHOW, its working folder and any leaked descriptors. Other
 * tests cover mapping Windows program names to files, a result of -1 for lines that cannot run,
 * detachment from this process, naming in ListProcesses, and the ids TerminateProcessById refuses.
 * The fixture kills every pid it started.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "ProcTestUtil.h"
#include "Process.h"

namespace fs = std::filesystem;
using proctest::ScratchDir;
using proctest::Values;
using proctest::WaitForFile;

namespace {

const fs::path kProbe = PLAT_PROBE;

// Wraps the path in double quotes so blanks stay inside one argument; nothing inside the path is
// escaped.
std::string Quote(const fs::path& p) { return "\"" + p.string() + "\""; }

// The command name in /proc/<pid>/stat may itself hold blanks or ')', so the last ')' is searched;
// after it come a blank, the one-letter state and the parent pid. For "123 (a b) S 1 ...", close
// is 8, so the text from 10 gives state 'S' and ppid 1; the result is -1 if there is no ')'.
int ParentOf(int pid) {
  std::string stat = proctest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  char state;
  int ppid = -1;
  in >> state >> ppid;
  return ppid;
}

// Only an entry matching both the pid and the exact executable name counts.
bool Listed(int pid, const std::string& exeName) {
  auto list = plat::ListProcesses();
  return std::any_of(list.begin(), list.end(),
                     [&](const plat::ProcessEntry& e) { return e.pid == pid && e.exeName == exeName; });
}

TEST(SplitCommandLine, WindowsRules) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  };
  // Quotes toggle grouping in the middle of a word, so the pieces join ("a"b"c d" gives "abc d").
  // An unclosed quote runs to the end, an empty pair makes an empty argument, and backslashes
  // count only right before a quote.
  const Case cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"Quellon.exe", {"Quellon.exe"}},
      {"SKPLib\\Wendle.exe", {"SKPLib\\Wendle.exe"}},
      {"Upgrade.exe  action=update;hwnd=123", {"Upgrade.exe", "action=update;hwnd=123"}},
      {"p a\tb   c ", {"p", "a", "b", "c"}},
      {"p \"two words\" x", {"p", "two words", "x"}},
      {"p \"\"", {"p", ""}},
      {"p \"a\"b\"c d\"", {"p", "abc d"}},
      {"p \"open end", {"p", "open end"}},
      {"p a\\\"b", {"p", "a\"b"}},                  // 1 backslash + quote: literal quote
      {"p a\\\\\"b c\"", {"p", "a\\b c"}},          // 2 backslashes + quote: one backslash, group
      {"p a\\\\\\\"b", {"p", "a\\\"b"}},            // 3 backslashes + quote: one backslash, quote
      {"p a\\\\b c\\", {"p", "a\\\\b", "c\\"}},     // backslashes before no quote stay as they are
      {"p \"c:\\dir\\\\\" next", {"p", "c:\\dir\\", "next"}},
      // The program name takes no escapes: a folder ending in a backslash inside quotes is fine.
      {"\"C:\\Program Files\\app\\\" arg", {"C:\\Program Files\\app\\", "arg"}},
      {"\"my prog\"x y", {"my progx", "y"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plat::SplitCommandLine(c.line), c.args) << "line: " << c.line;
  }
}

class ProcessTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::vector<int> started;
  void TearDown() override {
    for (int pid : started) plat::TerminateProcessById(pid, -9);
  }
  // Only positive pids are recorded, so TearDown never passes -1 on to TerminateProcessById.
  int Start(const std::string& line, plat::ShowMode mode, const fs::path& work = {}) {
    int pid = plat::StartProcess(line, mode, work);
    if (pid > 0) started.push_back(pid);
    return pid;
  }
};

TEST_F(ProcessTest, StartsHiddenOrShownWithItsArgumentsAndNothingInherited) {
  // A descriptor without close-on-exec must still not reach the child.
  int leaky = ::open((dir.path() / "leak").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(leaky, 0);
  struct Case {
    plat::ShowMode mode;
    const char* show;
  };
  for (const Case& c : {Case{plat::ShowMode::Hidden, "hide"}, Case{plat::ShowMode::Shown, "show"}}) {
    fs::path out = dir.path() / (std::string("out-") + c.show);
    // In the command text, a\"b becomes a"b by the one-backslash rule, and "" becomes an empty
    // argument; OUTFILE is not reported as an ARG.
    std::string line = Quote(kProbe) + " " + Quote(out) + " \"two words\" a\\\"b \"\" 开票";
    int pid = Start(line, c.mode, dir.path());
    ASSERT_GT(pid, 0) << c.show;
    auto text = WaitForFile(out);
    ASSERT_TRUE(text) << c.show;
    EXPECT_EQ(Values(*text, "ARG"), (std::vector<std::string>{"two words", "a\"b", "", "开票"}));
    EXPECT_EQ(Values(*text, "TV_SHOW"), std::vector<std::string>{c.show});
    // The scratch path may run through symlinks, and getcwd in the probe reports the resolved
    // folder, so the comparison uses the canonical path.
    EXPECT_EQ(Values(*text, "CWD"), std::vector<std::string>{fs::canonical(dir.path()).string()});
    EXPECT_EQ(Values(*text, "EXTRA_FDS"), std::vector<std::string>{"0"});
  }
  ::close(leaky);
}

TEST_F(ProcessTest, WindowsNamesAreMappedAndResolvedAgainstTheWorkFolder) {
  fs::create_directories(dir.path() / "app" / "SKPLib");
  fs::copy_file(kProbe, dir.path() / "app" / "SKPLib" / "Wendle");
  fs::copy_file(kProbe, dir.path() / "app" / "Quellon");
  fs::path out1 = dir.path() / "wendle.txt";
  fs::path out2 = dir.path() / "quellon.txt";
  // The backslash is read as a folder separator and ".exe" is dropped, so the program found is
  // app/SKPLib/Wendle under the work folder.
  ASSERT_GT(Start("SKPLib\\Wendle.exe " + Quote(out1), plat::ShowMode::Hidden, dir.path() / "app"), 0);
  ASSERT_GT(Start("Quellon.exe " + Quote(out2) + " x", plat::ShowMode::Hidden, dir.path() / "app"), 0);
  ASSERT_TRUE(WaitForFile(out1));
  auto text = WaitForFile(out2);
  ASSERT_TRUE(text);
  EXPECT_EQ(Values(*text, "ARG"), std::vector<std::string>{"x"});

  // A relative work folder: the program is found in it although the child runs there.
  fs::path out4 = dir.path() / "relative.txt";
  fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  int rel = Start("Quellon.exe " + Quote(out4) + " rel", plat::ShowMode::Hidden, "app");
  // No work folder: found in the current folder, which the child inherits.
  fs::current_path(dir.path() / "app");
  fs::path out5 = dir.path() / "current.txt";
  int cur = Start("Quellon.exe " + Quote(out5) + " cur", plat::ShowMode::Hidden);
  fs::current_path(cwd);
  ASSERT_GT(rel, 0);
  ASSERT_GT(cur, 0);
  text = WaitForFile(out4);
  ASSERT_TRUE(text);
  EXPECT_EQ(Values(*text, "ARG"), std::vector<std::string>{"rel"});
  text = WaitForFile(out5);
  ASSERT_TRUE(text);
  EXPECT_EQ(Values(*text, "ARG"), std::vector<std::string>{"cur"});
  EXPECT_EQ(Values(*text, "CWD"), std::vector<std::string>{fs::canonical(dir.path() / "app").string()});

  // StartProgram: program and arguments apart, a folder with a blank in its name.
  fs::create_directories(dir.path() / "with blank");
  fs::copy_file(kProbe, dir.path() / "with blank" / "Upgrade");
  fs::path out3 = dir.path() / "upgrade.txt";
  // StartProgram takes the program and its arguments apart, so the argument containing ';' and '='
  // arrives as one ARG and the blank in the folder needs no quoting.
  int pid = plat::StartProgram((dir.path() / "with blank" / "Upgrade.exe").string(),
                               {out3.string(), "restart=true;action=update;hwnd=5"}, plat::ShowMode::Shown);
  ASSERT_GT(pid, 0);
  // StartProgram bypasses Start, so its pid is recorded by hand for TearDown.
  started.push_back(pid);
  text = WaitForFile(out3);
  ASSERT_TRUE(text);
  EXPECT_EQ(Values(*text, "ARG"), std::vector<std::string>{"restart=true;action=update;hwnd=5"});
}

TEST_F(ProcessTest, ProgramsThatCannotRunGiveMinusOne) {
  std::ofstream(dir.path() / "plain") << "not a program\n";
  // The literal is split after \x7f because a hex escape would otherwise swallow the following
  // "E", which is a hex digit.
  std::ofstream(dir.path() / "garbage") << "\x7f" "ELF nonsense";
  fs::permissions(dir.path() / "garbage", fs::perms::owner_all);
  const std::string cases[] = {
      "",
      "   ",
      "Missing.exe",
      (dir.path() / "missing").string(),
      Quote(dir.path() / "plain"),    // not executable
      Quote(dir.path() / "garbage"),  // executable but no program: exec itself fails
      Quote(dir.path()),              // a folder
  };
  for (const auto& line : cases) {
    EXPECT_EQ(plat::StartProcess(line, plat::ShowMode::Hidden, dir.path()), -1) << line;
  }
  // A valid program with a missing work folder also gives -1, so that failure reaches the caller.
  EXPECT_EQ(plat::StartProcess(Quote(kProbe) + " x", plat::ShowMode::Hidden, dir.path() / "no-such-folder"), -1);
}

TEST_F(ProcessTest, ChildIsDetachedAndNotOurs) {
  fs::path out = dir.path() / "out";
  int pid = Start(Quote(kProbe) + " " + Quote(out) + " --sleep", plat::ShowMode::Hidden);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitForFile(out));
  int status = 0;
  // ECHILD means the pid is not a child of this process, so nothing here has to reap it; a
  // different session id shows it was also moved out of this session.
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_NE(ParentOf(pid), ::getpid());
  EXPECT_NE(::getsid(pid), ::getsid(0));
}

TEST_F(ProcessTest, ListsByFullExecutableNameAndKills) {
  // Longer than the 15 characters of the kernel's short name.
  fs::path exe = dir.path() / "Pellmare.Framework.Startup";
  fs::copy_file(kProbe, exe);
  fs::path out = dir.path() / "out";
  int pid = Start(Quote(exe) + " " + Quote(out) + " --sleep", plat::ShowMode::Shown);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitForFile(out));
  EXPECT_TRUE(Listed(pid, "Pellmare.Framework.Startup"));
  EXPECT_TRUE(plat::ProcessExists(pid));

  // A program whose file was replaced or removed while it runs keeps its name.
  fs::remove(exe);
  EXPECT_TRUE(Listed(pid, "Pellmare.Framework.Startup"));

  // The checks right after the kill expect the process gone at once, with no waiting.
  EXPECT_TRUE(plat::TerminateProcessById(pid, -9));
  EXPECT_FALSE(plat::ProcessExists(pid));
  EXPECT_FALSE(Listed(pid, "Pellmare.Framework.Startup"));

  // The list holds this process too, under its own executable name.
  EXPECT_TRUE(Listed(::getpid(), fs::read_symlink("/proc/self/exe").filename().string()));
}

TEST(Terminate, RefusesProcessGroupsAndUnknownIds) {
  // Zero and negative ids would address process groups or every process if passed on as signal
  // targets; each is refused, as is an id with no process.
  EXPECT_FALSE(plat::TerminateProcessById(0, -9));
  EXPECT_FALSE(plat::TerminateProcessById(-1, -9));
  EXPECT_FALSE(plat::TerminateProcessById(-12345, -9));
  EXPECT_FALSE(plat::TerminateProcessById(0x3FFFFFFF, -9));
  EXPECT_FALSE(plat::ProcessExists(0));
}

}  // namespace
