// bench_start: how long the staged Tollvane takes from exec until its main window is findable
// (FindWindow of class "TfrmMain" with the disk caption, which the window carries from the moment it
// is shown), against a minimal Qt Widgets program until its window is shown, on the same display.
// The two are started in turn (the order alternates), several times each, after one warm-up start
// of each. Ends with "ratio start VALUE": the baseline's median / Tollvane's median.
//
//   bench_start [--runs N]      (N counted starts of each, default 9)
//
// Tollvane runs from a copy of the staged tree with the stand-ins (certificate device, tax disk),
// the cloud stand-in (device login) and the update-server stand-in (nothing newer published), both
// on loopback inside this process. Without DISPLAY both programs run on the offscreen platform;
// scripts/bench provides a virtual X display when it can. Each start is ended with SIGTERM as soon
// as its window is there: the device login leaves Tollvane waiting at its login dialog, so it never
// opens its ERP port or starts its companions here.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchStats.h"
#include "TreeEnvironment.h"
#include "CloudServer.h"
#include "UpdateServer.h"
#include "WinMsg.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The demonstration certificate of the certificate-device stand-in.
constexpr char kTaxNo[] = "91330100MA2KTEST01";
constexpr char kKeyNo[] = "661700000001";
constexpr char kCaption[] = "税控盘661700000001";
constexpr auto kStartLimit = std::chrono::seconds(60);

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A started program: its process, and optionally the read end of its standard output.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& cwd,
        const fs::path& output, bool pipeStdout) {
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipeFds[2] = {-1, -1};
    if (pipeStdout) {
      if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
      posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, 2, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (pipeStdout) {
      ::close(pipeFds[1]);
      out_ = pipeFds[0];
    }
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  ~Child() {
    Stop();
    if (out_ >= 0) ::close(out_);
  }

  bool Exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return false;
  }

  // True once the program wrote "shown" (the baseline's signal).
  bool WaitForShown(Clock::time_point limit) {
    std::string got;
    while (Clock::now() < limit) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char buffer[256];
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n <= 0) return false;
        got.append(buffer, static_cast<size_t>(n));
        if (got.find("shown\n") != std::string::npos) return true;
      }
    }
    return false;
  }

  // SIGTERM, then SIGKILL when it has not ended after a while.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto limit = Clock::now() + std::chrono::seconds(10);
    while (!Exited() && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// The copy of the staged tree, the stand-in servers and the environment of both programs.
class World {
 public:
  World() {
    std::string pattern = (fs::temp_directory_path() / "bst-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
    root_ = pattern;
    fs::copy(TV_STAGE_APP, App(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (const char* sub : {"tmp", "run", "reg"}) fs::create_directories(root_ / sub);
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    // FindWindow of this process looks where Tollvane registers its window.
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);

    if (cloud_.Start() <= 0) throw std::runtime_error("the cloud stand-in did not start");
    sim::CloudServer::Device device;
    device.taxNo = kTaxNo;
    device.keyNo = kKeyNo;
    cloud_.AddDevice(device);
    updates_.SetBasePath("/fp_upgrade/tollvane/");
    if (updates_.Start() <= 0) throw std::runtime_error("the update-server stand-in did not start");
    sim::UpdateServer::Release release;
    release.version = "1.0.0000";  // older than the program: nothing is offered
    release.must = "0";
    updates_.Publish(release);

    WriteAll(App() / "SERVER.INI", "[CONNECT]\r\nREQURL=" + cloud_.BaseUrl() + "\r\nUPURL=" + cloud_.UploadUrl() + "\r\n");
    std::string xml = ReadAll(App() / "Upgrade.xml");
    const size_t from = xml.find("<url>"), to = xml.find("</url>");
    if (from == std::string::npos || to == std::string::npos) throw std::runtime_error("Upgrade.xml has no <url>");
    xml.replace(from + 5, to - from - 5, updates_.BaseUrl() + "fp_upgrade/tollvane/");
    WriteAll(App() / "Upgrade.xml", xml);

    env_ = bench::TreeEnvironment(root_, {"CERTDEVICE_STATE", "KORRAND_SKPC_STATE"});
    const char* display = std::getenv("DISPLAY");
    offscreen_ = !display || !*display;
  }
  ~World() {
    cloud_.Stop();
    updates_.Stop();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path App() const { return root_ / "app"; }
  bool Offscreen() const { return offscreen_; }

  // Seconds from exec until Tollvane's main window is findable.
  double StartTollvane() {
    const fs::path output = root_ / "tollvane.out";
    const auto t0 = Clock::now();
    Child child({(App() / "Tollvane").string()}, env_, root_, output, false);
    const auto limit = t0 + kStartLimit;
    for (;;) {
      if (plat::FindWindow("TfrmMain", kCaption) != 0) break;
      if (child.Exited() || Clock::now() > limit)
        throw std::runtime_error("Tollvane's window did not appear; its output:\n" + ReadAll(output) +
                                 "\nmessage boxes:\n" + ReadAll(root_ / "boxes.txt"));
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    child.Stop();
    return seconds;
  }

  // Seconds from exec until the baseline's window is shown.
  double StartHello() {
    const fs::path output = root_ / "hello.err";
    const auto t0 = Clock::now();
    Child child({TV_BENCH_HELLO}, env_, root_, output, true);
    if (!child.WaitForShown(t0 + kStartLimit))
      throw std::runtime_error("the Qt hello world did not show its window: " + ReadAll(output));
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    child.Stop();
    return seconds;
  }

 private:
  fs::path root_;
  sim::CloudServer cloud_;
  sim::UpdateServer updates_;
  std::vector<std::string> env_;
  bool offscreen_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 9;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
  }
  try {
    World world;
    std::printf("start-up until the main window is findable, %s, %d starts each (alternating)\n",
                world.Offscreen() ? "offscreen platform (no DISPLAY)" : "X display", runs);
    world.StartHello();  // warm-up: libraries, fonts, the first data folders and databases
    world.StartTollvane();
    std::vector<double> hello, ours;
    for (int r = 0; r < runs; ++r) {
      if (r % 2 == 0) {
        hello.push_back(world.StartHello());
        ours.push_back(world.StartTollvane());
      } else {
        ours.push_back(world.StartTollvane());
        hello.push_back(world.StartHello());
      }
    }
    for (double& v : hello) v *= 1000;
    for (double& v : ours) v *= 1000;
    const bench::Spread base = bench::SpreadOf(hello), tv = bench::SpreadOf(ours);
    bench::PrintSpread("Qt Widgets hello world (baseline)", base, "ms");
    bench::PrintSpread("Tollvane", tv, "ms");
    bench::PrintRatio("start", base.median, tv.median);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_start: %s\n", e.what());
    return 1;
  }
  return 0;
}
