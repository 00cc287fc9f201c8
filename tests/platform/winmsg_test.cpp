/*
 * Tests plat window messaging between processes and inside this process. StartPeer launches
 * winmsg_peer in its own folder and waits for the handle the peer writes to "ready". Every message
 * the peer handles is appended to its log, so the tests compare that log line by line. SetUp
 * points XDG_RUNTIME_DIR at the test's scratch folder, which holds the registration files and
 * sockets, so windows of different tests never see each other. Later tests register windows in
 * this process through one shared QApplication and pump its events, send raw bytes to a listener
 * socket, or run the command-line sender through popen.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "NamedMutex.h"
#include "ProcTestUtil.h"
#include "Process.h"
#include "WinMsg.h"

namespace fs = std::filesystem;
using proctest::ScratchDir;
using proctest::WaitUntil;

namespace {

// WINMSG_PEER and WINMSG_TOOL are macros that give the paths of the helper programs.
const fs::path kPeer = WINMSG_PEER;
const fs::path kTool = WINMSG_TOOL;

// These values match the peer's switch: 0x7001 sleeps wParam ms, 0x7003 reports whether it is
// minimised, and 0x7004 takes the payload as its title.
constexpr uint32_t kHang = 0x7001;
constexpr uint32_t kIsMinimised = 0x7003;
constexpr uint32_t kSetTitle = 0x7004;
// 4000 falls into the peer's default case; for example 5 and 7 give 5*2+7 = 17.
constexpr uint32_t kPlain = 4000;  // answered with wParam * 2 + lParam

struct Peer {
  int pid = -1;
  plat::HWND hwnd = 0;
  fs::path dir;
  // The file is read again on each call, so the result covers every message handled so far.
  std::vector<std::string> Log() const { return proctest::Lines(proctest::ReadFile(dir / "log")); }
  bool Logged(const std::string& line) const {
    auto log = Log();
    return std::find(log.begin(), log.end(), line) != log.end();
  }
};

// Every test has its own runtime folder: windows of parallel tests never meet.
class WinMsgTest : public ::testing::Test {
 protected:
  ScratchDir scratch;
  std::vector<Peer> peers;

  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", scratch.path().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  void TearDown() override {
    // Kills each started peer, so none outlives the test, even when an assertion returned early.
    for (const auto& p : peers) plat::TerminateProcessById(p.pid, -9);
  }
  Peer StartPeer(const std::string& cls, const std::string& title) {
    Peer p;
    p.dir = scratch.path() / ("peer" + std::to_string(peers.size()));
    fs::create_directories(p.dir);
    p.pid = plat::StartProgram(kPeer.string(), {p.dir.string(), cls, title}, plat::ShowMode::Hidden);
    // Only started peers are recorded for TearDown; if "ready" never appears, hwnd stays 0 and the
    // callers' ASSERT_GT stops the test.
    if (p.pid > 0) peers.push_back(p);
    auto ready = proctest::WaitForFile(p.dir / "ready");
    if (ready) p.hwnd = std::stoll(*ready);
    return p;
  }
  // Registration files live here, one per window, named "<handle>.win".
  fs::path RunDir() const { return scratch.path() / "tv-runtime"; }
};

TEST_F(WinMsgTest, FindsByClassAndTitleSendsAndPosts) {
  Peer zdkp = StartPeer("TfrmZDKP", "自动开票");
  Peer main = StartPeer("TfrmMain", "Trelmark");
  ASSERT_GT(zdkp.hwnd, 0);
  ASSERT_GT(main.hwnd, 0);
  // Handles stay below 2^31, so they fit a 32-bit value.
  EXPECT_LT(zdkp.hwnd, plat::HWND{1} << 31);
  EXPECT_NE(zdkp.hwnd, main.hwnd);

  struct Find {
    const char* cls;
    const char* title;
    plat::HWND expected;
  };
  // Class names compare case-insensitively, titles compare exactly and in full (a lower-cased or
  // cut-short title fails), an empty string matches anything, and no match gives 0.
  const Find finds[] = {
      {"TfrmZDKP", "自动开票", zdkp.hwnd}, {"tfrmzdkp", "", zdkp.hwnd},  {"", "Trelmark", main.hwnd},
      {"TfrmMain", "Trelmark", main.hwnd}, {"TfrmZDKP", "Trelmark", 0}, {"TfrmZDKP", "自动", 0},
      {"TfrmZDKPX", "", 0},               {"", "trelmark", 0},
  };
  for (const auto& f : finds) EXPECT_EQ(plat::FindWindow(f.cls, f.title), f.expected) << f.cls << "/" << f.title;
  EXPECT_TRUE(plat::IsWindow(zdkp.hwnd));
  // Handle plus one names no window.
  EXPECT_FALSE(plat::IsWindow(zdkp.hwnd + 1));

  // WM_ZDKP_FILLTITLE arrives as 1130, which the peer answers with 1 only for wParam 1.
  EXPECT_EQ(plat::SendMessage(zdkp.hwnd, plat::WM_ZDKP_FILLTITLE, 1, 0), 1);
  EXPECT_EQ(plat::SendMessage(zdkp.hwnd, plat::WM_ZDKP_FILLTITLE, 2, 0), 0);
  EXPECT_EQ(plat::SendMessage(zdkp.hwnd, kPlain, 5, 7), 17);
  EXPECT_EQ(plat::SendMessage(zdkp.hwnd, kPlain, -5, -1), -11);
  // 2^40 goes through as a full 64-bit value and comes back as 2^41, with no cut to 32 bits.
  EXPECT_EQ(plat::SendMessage(zdkp.hwnd, kPlain, intptr_t{1} << 40, 0), intptr_t{1} << 41);

  EXPECT_TRUE(plat::PostMessage(zdkp.hwnd, plat::WM_ZDKP_AUTOISSUE, 3, 4));
  EXPECT_TRUE(plat::PostMessage(zdkp.hwnd, plat::WM_ZDKP_LOCALISSUE, 0, 0));
  // The send is answered after the two posts queued before it, which is why 1133 and 1135 come
  // before the last 4000 in the log.
  EXPECT_EQ(plat::SendMessage(zdkp.hwnd, kPlain, 1, 0), 2);  // handled after the posts before it
  const std::vector<std::string> expected = {
      "MSG=1130 W=1 L=0 GUI=1 DW=0 DATA=-",        "MSG=1130 W=2 L=0 GUI=1 DW=0 DATA=-",
      "MSG=4000 W=5 L=7 GUI=1 DW=0 DATA=-",        "MSG=4000 W=-5 L=-1 GUI=1 DW=0 DATA=-",
      "MSG=4000 W=1099511627776 L=0 GUI=1 DW=0 DATA=-",
      "MSG=1133 W=3 L=4 GUI=1 DW=0 DATA=-",        "MSG=1135 W=0 L=0 GUI=1 DW=0 DATA=-",
      "MSG=4000 W=1 L=0 GUI=1 DW=0 DATA=-"};
  EXPECT_EQ(zdkp.Log(), expected);
  EXPECT_TRUE(main.Log().empty());
}

TEST_F(WinMsgTest, CopyDataCarriesAnyBytes) {
  Peer viewer = StartPeer("TDebugView", "FERROWICK DEBUG");
  ASSERT_GT(viewer.hwnd, 0);
  // 300 * 1024 = 307200 bytes, about a quarter of them zero. The fixed seed keeps the data the
  // same on every run, and the embedded zeros show the payload is not handled as a C string.
  std::string payload(300 * 1024, '\0');
  std::mt19937 rng(7);
  for (auto& c : payload) c = static_cast<char>(rng() % 4 == 0 ? 0 : rng());
  // dwData -1 reaches the peer unchanged (DW=-1 below).
  EXPECT_EQ(plat::SendCopyData(viewer.hwnd, 0, -1, payload), static_cast<intptr_t>(payload.size()));
  EXPECT_EQ(proctest::ReadFile(viewer.dir / "copydata.bin"), payload);

  // A trace as the main window sends it: GBK text with its terminating zero; and an empty one.
  const std::string trace("\xBF\xAA\xC6\xB1\0", 5);
  // The terminating zero is part of the data and counts in the size 5.
  EXPECT_EQ(plat::SendCopyData(viewer.hwnd, 0, 0, trace), 5);
  EXPECT_EQ(proctest::ReadFile(viewer.dir / "copydata.bin"), trace);
  // An empty payload still arrives as data, logged as DATA=0 rather than "-".
  EXPECT_EQ(plat::SendCopyData(viewer.hwnd, 0, 0, std::string_view()), 0);

  // Bytes beside any other message (the updater's version buffer of 16 bytes).
  std::string version("1.2.3", 5);
  version.resize(16, '\0');
  // SendData attaches bytes to a message other than WM_COPYDATA; the peer's default case answers
  // 2*1 + 16 = 18.
  EXPECT_EQ(plat::SendData(viewer.hwnd, plat::WM_UPGRADE_NOTIFY, 1, 16, version), 2 * 1 + 16);

  auto log = viewer.Log();
  ASSERT_EQ(log.size(), 4u);
  // 74 is the number WM_COPYDATA arrives as, and 2088 the number WM_UPGRADE_NOTIFY arrives as.
  EXPECT_EQ(log[0], "MSG=74 W=0 L=0 GUI=1 DW=-1 DATA=307200");
  EXPECT_EQ(log[1], "MSG=74 W=0 L=0 GUI=1 DW=0 DATA=5");
  EXPECT_EQ(log[2], "MSG=74 W=0 L=0 GUI=1 DW=0 DATA=0");
  EXPECT_EQ(log[3], "MSG=2088 W=1 L=16 GUI=1 DW=0 DATA=16");
}

TEST_F(WinMsgTest, WindowOfAKilledProcessIsGone) {
  Peer peer = StartPeer("TfrmZDKP", "自动开票");
  ASSERT_GT(peer.hwnd, 0);
  const fs::path winFile = RunDir() / (std::to_string(peer.hwnd) + ".win");
  const fs::path sockFile = plat::winmsg_wire::SocketPathOf(peer.pid);
  ASSERT_TRUE(fs::exists(winFile));
  ASSERT_TRUE(fs::exists(sockFile));

  // A peer killed this way cannot remove its own files. The expectations below still need it to be
  // not found and its files gone once FindWindow has returned.
  ASSERT_TRUE(plat::TerminateProcessById(peer.pid, -9));
  EXPECT_EQ(plat::FindWindow("TfrmZDKP", "自动开票"), 0);
  EXPECT_FALSE(fs::exists(winFile));
  EXPECT_FALSE(fs::exists(sockFile));
  EXPECT_FALSE(plat::IsWindow(peer.hwnd));
  // Sending to the dead handle answers 0, and posting reports failure.
  EXPECT_EQ(plat::SendMessage(peer.hwnd, kPlain, 1, 1), 0);
  EXPECT_FALSE(plat::PostMessage(peer.hwnd, kPlain, 1, 1));

  // A new window of the same class is found, not the dead one.
  Peer again = StartPeer("TfrmZDKP", "自动开票");
  // An empty title matches the new window of that class.
  EXPECT_EQ(plat::FindWindow("TfrmZDKP", ""), again.hwnd);
}

TEST_F(WinMsgTest, HungReceiverCostsOnlyTheTimeLimit) {
  Peer peer = StartPeer("TfrmMain", "Trelmark");
  ASSERT_GT(peer.hwnd, 0);
  intptr_t result = 42;
  // The handler sleeps 1500 ms against a 200 ms limit; the call reports failure and overwrites
  // result with 0.
  EXPECT_FALSE(plat::SendMessageTimeout(peer.hwnd, kHang, 1500, 0, 200, &result));
  EXPECT_EQ(result, 0);
  // Posting does not wait for the busy GUI thread; the message is handled once it is free.
  EXPECT_TRUE(plat::PostMessage(peer.hwnd, kPlain, 8, 0));
  // The post queued behind the sleeping handler is handled before this send, so the log reads: the
  // hang, the post, then the send.
  EXPECT_EQ(plat::SendMessage(peer.hwnd, kPlain, 9, 0), 18);
  auto log = peer.Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1], "MSG=4000 W=8 L=0 GUI=1 DW=0 DATA=-");
}

TEST_F(WinMsgTest, TitleChangesAndBringToFront) {
  Peer peer = StartPeer("TfrmMain", "Trelmark");
  ASSERT_GT(peer.hwnd, 0);
  // Changing the title takes effect for lookups at once: the new title finds the window and the
  // old one no longer does.
  EXPECT_EQ(plat::SendData(peer.hwnd, kSetTitle, 0, 0, "税控盘 12345"), 1);
  EXPECT_EQ(plat::FindWindow("TfrmMain", "税控盘 12345"), peer.hwnd);
  EXPECT_EQ(plat::FindWindow("TfrmMain", "Trelmark"), 0);

  // The peer calls showMinimized at start, so it first reports 1, and BringToFront restores it.
  EXPECT_EQ(plat::SendMessage(peer.hwnd, kIsMinimised, 0, 0), 1);
  EXPECT_TRUE(plat::BringToFront(peer.hwnd));
  EXPECT_EQ(plat::SendMessage(peer.hwnd, kIsMinimised, 0, 0), 0);
}

// Raw connections to a listener, as a confused or hostile local program would make them.
int RawConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf cuts a path longer than sun_path instead of writing past it.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // The 15 s receive limit makes a listener that never answers or closes fail the test rather than
  // hang it.
  timeval tv{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// What comes back before the listener closes the connection.
std::string Exchange(const std::string& path, const std::string& bytes, bool closeWriteSide) {
  int fd = RawConnect(path);
  if (fd < 0) return "connect failed";
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  // Shutting the write side gives the listener end-of-file, so a short frame is seen as ended
  // rather than awaited.
  if (closeWriteSide) ::shutdown(fd, SHUT_WR);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return got;
}

TEST_F(WinMsgTest, GarbageAndBrokenFramesAreDropped) {
  Peer peer = StartPeer("TfrmMain", "Trelmark");
  ASSERT_GT(peer.hwnd, 0);
  const std::string sock = plat::winmsg_wire::SocketPathOf(peer.pid);
  plat::WinMessage m;
  m.msg = kPlain;
  m.wParam = 1;
  const std::string good = plat::winmsg_wire::EncodeRequest(plat::winmsg_wire::Kind::Send, peer.hwnd, m);
  std::string huge = good;
  // Offsets follow the encoded frame: byte 20 flags a payload and bytes 48..51 give its length,
  // 0x7f7f7f7f = 2139062143 bytes.
  huge[20] = 1;  // says a payload follows ...
  huge[48] = huge[49] = huge[50] = huge[51] = '\x7f';  // ... of nearly 2 GB
  std::string badKind = good;
  // Byte 5 holds the frame kind; 9 is not a kind EncodeRequest produces here.
  badKind[5] = 9;

  // Each malformed input must be answered by closing the connection with no bytes sent back.
  EXPECT_EQ(Exchange(sock, "GET / HTTP/1.0\r\n\r\n", false), "");
  EXPECT_EQ(Exchange(sock, huge, false), "");
  EXPECT_EQ(Exchange(sock, badKind, false), "");
  EXPECT_EQ(Exchange(sock, good.substr(0, 30), true), "");  // cut short
  EXPECT_EQ(Exchange(sock, std::string(1, 'T'), true), "");

  // A well-formed frame for a window that does not exist gets the "no window" answer.
  const std::string other = plat::winmsg_wire::EncodeRequest(plat::winmsg_wire::Kind::Send, peer.hwnd + 1, m);
  std::string answer = Exchange(sock, other, false);
  ASSERT_EQ(answer.size(), 16u);
  EXPECT_EQ(answer.substr(0, 4), "TVWR");
  // The "no window" answer is 16 bytes, starting with "TVWR" followed by a byte of 1.
  EXPECT_EQ(answer[4], 1);

  EXPECT_EQ(Exchange(sock, good, false).size(), 16u);
  EXPECT_EQ(plat::SendMessage(peer.hwnd, kPlain, 3, 0), 6);
  // The log holds two entries, from the good raw frame and the SendMessage, so no broken frame
  // reached the handler.
  EXPECT_EQ(peer.Log().size(), 2u);  // only the two good frames reached the handler
}

TEST_F(WinMsgTest, PeersOfAnotherUserAreRefused) {
  // Switching to another user needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Peer peer = StartPeer("TfrmMain", "Trelmark");
  ASSERT_GT(peer.hwnd, 0);
  const std::string sock = plat::winmsg_wire::SocketPathOf(peer.pid);
  plat::WinMessage m;
  m.msg = kPlain;
  const std::string frame = plat::winmsg_wire::EncodeRequest(plat::winmsg_wire::Kind::Post, peer.hwnd, m);
  // Open the folder and socket to everyone, so only the listener's own check stands in the way.
  ::chmod(scratch.path().c_str(), 0711);
  ::chmod(RunDir().c_str(), 0711);
  ::chmod(sock.c_str(), 0666);
  pid_t child = ::fork();
  if (child == 0) {
    // The group is dropped before the user, since after setuid the process may no longer change
    // its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = RawConnect(sock);
    if (fd < 0) ::_exit(11);
    ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    char buf[16];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::_exit(n <= 0 ? 0 : 12);  // closed (or reset) without an answer
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  plat::RuntimeDir();  // puts the folder's mode back
  EXPECT_EQ(plat::SendMessage(peer.hwnd, kPlain, 1, 0), 2);
  // One log entry, from the SendMessage just above, shows the other user's post was never handled.
  EXPECT_EQ(peer.Log().size(), 1u);
}

// Runs the command-line sender; returns its exit code and output.
std::pair<int, std::string> RunTool(const std::string& args) {
  // The tool path is quoted, and stderr is discarded, so out holds only standard output.
  std::string cmd = "'" + kTool.string() + "' " + args + " 2>/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return {-1, ""};
  std::string out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int status = ::pclose(f);
  // An abnormal end, such as a signal, is reported as -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST_F(WinMsgTest, CommandLineSender) {
  Peer zdkp = StartPeer("TfrmZDKP", "自动开票");
  ASSERT_GT(zdkp.hwnd, 0);
  const std::string h = std::to_string(zdkp.hwnd);
  fs::path payload = scratch.path() / "payload.bin";
  {
    std::ofstream f(payload, std::ios::binary);
    f.write("a\0b", 3);
  }
  struct Case {
    std::string args;
    int code;
    std::string out;
  };
  // Exit 0 means success, 1 means no such window, and 2 means a usage error (a missing number, two
  // actions, no target, an unknown option). Numbers may be hex: 0x0FA0 is 4000, and -3*2 + 0x10 =
  // 10. The two-character --copydata text is 6 bytes in UTF-8.
  const Case cases[] = {
      {"--class TfrmZDKP --title 自动开票 --find", 0, h + "\n"},
      {"--class TfrmZDKP --post 1133", 0, ""},
      {"--class TfrmZDKP --post 1130 0", 0, ""},
      {"--title 自动开票 --send 1130 1", 0, "1\n"},
      {"--hwnd " + h + " --post 537 7", 0, ""},
      {"--hwnd " + h + " --send 0x0FA0 -3 0x10", 0, "10\n"},
      {"--class TfrmZDKP --copydata-file '" + payload.string() + "' --dwdata 5", 0, "3\n"},
      {"--class TfrmZDKP --copydata 开票", 0, "6\n"},
      {"--class TfrmNope --find", 1, ""},
      {"--hwnd 12345 --post 1133", 1, ""},
      {"--class TfrmZDKP --send", 2, ""},
      {"--class TfrmZDKP --post 1133 --send 1134", 2, ""},
      {"--find", 2, ""},
      {"--class TfrmZDKP --bogus", 2, ""},
  };
  for (const auto& c : cases) {
    auto [code, out] = RunTool(c.args);
    EXPECT_EQ(code, c.code) << c.args;
    EXPECT_EQ(out, c.out) << c.args;
  }
  // Only the successful sending cases reach the handler; --post with no numbers sends 0 and 0, and
  // --find sends nothing.
  const std::vector<std::string> expected = {
      "MSG=1133 W=0 L=0 GUI=1 DW=0 DATA=-", "MSG=1130 W=0 L=0 GUI=1 DW=0 DATA=-",
      "MSG=1130 W=1 L=0 GUI=1 DW=0 DATA=-", "MSG=537 W=7 L=0 GUI=1 DW=0 DATA=-",
      "MSG=4000 W=-3 L=16 GUI=1 DW=0 DATA=-", "MSG=74 W=0 L=0 GUI=1 DW=5 DATA=3",
      "MSG=74 W=0 L=0 GUI=1 DW=0 DATA=6"};
  EXPECT_EQ(zdkp.Log(), expected);
}

// ---- windows of this process ---------------------------------------------------------------

QApplication& App() {
  static int argc = 1;
  static char name[] = "winmsg_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Runs the GUI thread's events until `done`.
template <typename Pred>
bool PumpUntil(Pred done) {
  return WaitUntil([&] {
    // Each round handles at most 5 ms of events before WaitUntil checks done again.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
  });
}

TEST_F(WinMsgTest, WorkerThreadSendRunsOnTheGuiThreadAndWaits) {
  QApplication& app = App();
  std::atomic<bool> onGui{false}, handlerDone{false};
  plat::MessageWindow window;
  ASSERT_TRUE(window.Register("TfrmMain", "Trelmark", [&](const plat::WinMessage& m) -> intptr_t {
    onGui = QThread::currentThread() == app.thread();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    handlerDone = true;
    return m.wParam + 1;
  }));
  std::atomic<bool> finished{false};
  intptr_t result = 0;
  bool doneWhenReturned = false;
  plat::HWND found = 0;
  std::thread worker([&] {
    found = plat::FindWindow("TfrmMain", "Trelmark");
    result = plat::SendMessage(found, plat::WM_ERP_REQUEST, 41, 0);
    // Reading handlerDone right after the return shows the send waited until the handler had
    // finished on the GUI thread.
    doneWhenReturned = handlerDone;
    finished = true;
  });
  // This thread is the GUI thread; without pumping its events the worker's send would never be
  // handled.
  ASSERT_TRUE(PumpUntil([&] { return finished.load(); }));
  worker.join();
  EXPECT_EQ(found, window.Handle());
  EXPECT_EQ(result, 42);
  EXPECT_TRUE(onGui);
  EXPECT_TRUE(doneWhenReturned);
}

TEST_F(WinMsgTest, GuiThreadSendRunsDirectlyAndMayNest) {
  App();
  plat::MessageWindow window;
  ASSERT_TRUE(window.Register("TfrmMain", "Trelmark", [&](const plat::WinMessage& m) -> intptr_t {
    if (m.msg == 1) throw std::runtime_error("handler fault");
    // A send from the GUI thread runs the handler directly, so nesting works: 3 gives 1+1+1+100 =
    // 103.
    if (m.wParam > 0) return 1 + plat::SendMessage(window.Handle(), m.msg, m.wParam - 1, 0);
    return 100;
  }));
  // No event loop runs here: the handler must run inside the call.
  EXPECT_EQ(plat::SendMessage(window.Handle(), kPlain, 3, 0), 103);
  // The exception does not escape SendMessage.
  EXPECT_EQ(plat::SendMessage(window.Handle(), 1, 0, 0), 0);  // a throwing handler answers 0
  // A post is only queued; it runs when the GUI thread takes its events.
  int posted = 0;
  plat::MessageWindow other;
  ASSERT_TRUE(other.Register("TfrmZDKP", "自动开票", [&](const plat::WinMessage&) -> intptr_t { return ++posted; }));
  EXPECT_TRUE(plat::PostMessage(other.Handle(), plat::WM_ZDKP_AUTOISSUE, 0, 0));
  // The post has not run yet because no events were taken.
  EXPECT_EQ(posted, 0);
  ASSERT_TRUE(PumpUntil([&] { return posted == 1; }));
}

TEST_F(WinMsgTest, WaitingSendersAreReleasedWhenTheWindowGoes) {
  App();
  auto window = std::make_unique<plat::MessageWindow>();
  ASSERT_TRUE(window->Register("TfrmUpLoad", "", [](const plat::WinMessage&) -> intptr_t { return 7; }));
  const plat::HWND h = window->Handle();
  std::atomic<bool> sending{false}, finished{false};
  intptr_t result = -1;
  std::thread worker([&] {
    sending = true;
    result = plat::SendMessage(h, kPlain, 0, 0);
    finished = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return sending.load(); }));
  // The short pause gives the worker's send time to be queued before the window is destroyed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  window.reset();  // without taking events: the queued message is dropped
  worker.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(plat::IsWindow(h));
  EXPECT_EQ(plat::FindWindow("TfrmUpLoad", ""), 0);
  // With its last window gone, the process removes its listener socket.
  EXPECT_FALSE(fs::exists(plat::winmsg_wire::SocketPathOf(::getpid())));  // no windows, no listener
}

TEST_F(WinMsgTest, AnotherProcessReachesAWindowHere) {
  QApplication& app = App();
  std::atomic<bool> onGui{false};
  plat::MessageWindow window;
  ASSERT_TRUE(window.Register("TfrmZDKP", "自动开票", [&](const plat::WinMessage& m) -> intptr_t {
    onGui = QThread::currentThread() == app.thread();
    return m.wParam == 1 ? 1 : 0;
  }));
  std::atomic<bool> finished{false};
  std::pair<int, std::string> out;
  // The tool runs on another thread, so this thread stays free to pump the events that answer the
  // tool's send.
  std::thread runner([&] {
    out = RunTool("--class TfrmZDKP --title 自动开票 --send 1130 1");
    finished = true;
  });
  ASSERT_TRUE(PumpUntil([&] { return finished.load(); }));
  runner.join();
  EXPECT_EQ(out.first, 0);
  EXPECT_EQ(out.second, "1\n");
  EXPECT_TRUE(onGui);
}

}  // namespace
