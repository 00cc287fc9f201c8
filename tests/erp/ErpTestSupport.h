#pragma once
// A per-test world for the ERP service: the disk world of the tax-disk tests (temporary program
// tree, data3.db, the simulated disk with its own state file), an offscreen application whose GUI
// thread runs the dispatcher, the service on a free loopback port, and a plain socket client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "ErpClient.h"
#include "ErpService.h"
#include "Gbk.h"
#include "Socket.h"
#include "TdkTestSupport.h"

namespace erp_test {

using namespace tdk_test;

inline void EnsureApplication() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "erp_tests";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
}

inline std::string Gbk(const std::string& utf8) {
  std::string out;
  EXPECT_TRUE(plat::Utf8ToGbk(utf8, out)) << utf8;
  return out;
}

// Runs `work` on a thread of its own while this (GUI) thread handles its events, and returns its
// result.
template <class F>
auto WhilePumping(F work) -> decltype(work()) {
  auto future = std::async(std::launch::async, std::move(work));
  while (future.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return future.get();
}

// Handles events until the condition holds (at most `limit`).
inline bool PumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A request as an ERP program writes it: a declaration and one element a line, indented, CR LF.
inline std::string Request(const std::string& id, const std::string& elements = {}) {
  return Gbk("<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<business>\r\n   <id>" + id + "</id>\r\n" + elements +
             "\r\n</business>\r\n");
}
inline std::string FilekpRequest(const std::string& path) {
  return Request("filekp", "\t<filename>" + path + "</filename>");
}
// The raw disk request coded as the opapi element carries it, broken into lines of 76 characters.
inline std::string OpapiRequest(const std::string& raw) {
  const std::string coded = Base64Encode(raw);
  std::string lines;
  for (std::size_t i = 0; i < coded.size(); i += 76) lines += coded.substr(i, 76) + "\r\n";
  return Request("opapi", "  <filename>" + lines + "</filename>");
}

inline std::string FilekpReply(int n, const std::string& e = {}) {
  return Gbk("<business><id>filekp</id><result>" + std::to_string(n) + "</result><errormsg>" + e +
             "</errormsg></business>");
}

class ErpTest : public TaxdiskTest {
 public:
  void SetUp() override {
    TaxdiskTest::SetUp();
    if (HasFatalFailure()) return;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    hadRuntime_ = runtime != nullptr;
    oldRuntime_ = runtime ? runtime : "";
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    EnsureApplication();
    ctx_.m_busy = false;
    plat::UiService::SetAnswerer([](const plat::BoxRequest& r) { return plat::UiService::DefaultAnswer(r); });
  }

  void TearDown() override {
    if (service_) service_->Deactivate();
    service_.reset();
    plat::UiService::SetAnswerer(nullptr);
    if (hadRuntime_) setenv("XDG_RUNTIME_DIR", oldRuntime_.c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
    TaxdiskTest::TearDown();
  }

  // Starts the service on a free loopback port.
  int Start(ErpServiceOptions options = {}) {
    options.port = 0;
    options.bindAddress = "127.0.0.1";
    service_ = std::make_unique<ErpService>(ctx_, options);
    EXPECT_EQ(service_->Activate(), 0) << service_->LastError();
    return service_->Port();
  }

  // One request over the socket while the GUI thread dispatches.
  std::optional<std::string> Ask(const std::string& bytes) {
    const int port = service_->Port();
    return WhilePumping([port, bytes] { return Exchange(port, bytes); });
  }

  // A job file in yun_file holding the fixture request with this serial number.
  fs::path Job(const std::string& serial, const std::string& name = {}) {
    const fs::path job = YunFile((name.empty() ? serial : name) + ".txt");
    WriteFile(job, JobContent(FixtureRequest(serial)));
    return job;
  }

  // The disk takes `ms` over its next invoice issue: a dispatch that runs while the test acts.
  void SlowNextIssue(int ms) {
    EditState([ms](skpsim::DiskState& s) {
      skpsim::Fault slow;
      slow.ids = {"FPKJ"};
      slow.kind = "delay";
      slow.delayMs = ms;
      s.faults.push_back(slow);
    });
  }

  std::unique_ptr<ErpService> service_;

 private:
  bool hadRuntime_ = false;
  std::string oldRuntime_;
};

}  // namespace erp_test
