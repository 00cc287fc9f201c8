#include "TestSupport.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <netinet/in.h>
#include <fcntl.h>

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "Gbk.h"

namespace tvtest {

namespace {

std::atomic<int> modalPatienceMs{30000};

// A modal box that nobody answers would hold its test until the runner's limit and hide every
// other result of the run. Every test application gets a watch: a modal window still up after the
// patience is a failure of the running test, and is closed so the test goes on to its end.
void WatchModals() {
  auto* app = QCoreApplication::instance();
  auto* timer = new QTimer(app);
  timer->setInterval(250);
  auto since = std::make_shared<std::chrono::steady_clock::time_point>();
  auto seen = std::make_shared<QPointer<QWidget>>();
  QObject::connect(timer, &QTimer::timeout, app, [since, seen] {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    QWidget* modal = QApplication::activeModalWidget();
    const auto now = std::chrono::steady_clock::now();
    if (modal != seen->data()) {
      *seen = modal;
      *since = now;
      return;
    }
    if (!modal || now - *since < std::chrono::milliseconds(modalPatienceMs.load())) return;
    ADD_FAILURE() << "a modal window waited for an answer nobody gives: " << modal->metaObject()->className()
                  << " \"" << modal->windowTitle().toStdString() << "\"";
    *seen = nullptr;
    if (auto* dialog = qobject_cast<QDialog*>(modal)) {
      dialog->reject();
    } else {
      modal->close();
    }
  });
  timer->start();
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(WatchModals)

void SetModalPatience(std::chrono::milliseconds patience) { modalPatienceMs = static_cast<int>(patience.count()); }

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& file, const std::string& bytes) {
  std::error_code ec;
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void WriteGbk(const fs::path& file, const std::string& utf8) {
  std::string gbk;
  if (!plat::Utf8ToGbk(utf8, gbk)) throw std::runtime_error("no GBK form");
  WriteFile(file, gbk);
}

std::string ReadGbk(const fs::path& file) {
  std::string utf8;
  if (!plat::GbkToUtf8(ReadFile(file), utf8)) return "<not GBK>";
  return utf8;
}

std::string ReadGbkFiles(const fs::path& folder) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
    if (!e.is_regular_file()) continue;
    const std::string bytes = ReadFile(e.path());
    std::string utf8;
    all += plat::GbkToUtf8(bytes, utf8) ? utf8 : bytes;
  }
  return all;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

fs::path BaseTemp() {
  static const fs::path base = fs::temp_directory_path();
  return base;
}

ScratchFolder::ScratchFolder(const std::string& prefix) {
  std::string pattern = (BaseTemp() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no scratch folder below " + BaseTemp().string());
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  if (::testing::Test::HasFailure()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void EnvOverride::Remember(const std::string& name) {
  for (const auto& [saved, value] : saved_)
    if (saved == name) return;
  const char* value = std::getenv(name.c_str());
  saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
}

void EnvOverride::Set(const std::string& name, const std::string& value) {
  Remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void EnvOverride::Unset(const std::string& name) {
  Remember(name);
  ::unsetenv(name.c_str());
}

void EnvOverride::Restore() {
  for (const auto& [name, value] : saved_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  saved_.clear();
}

void UsePrivateFolders(const fs::path& root, EnvOverride& env) {
  fs::create_directories(root / "tmp");
  fs::create_directories(root / "run");
  ::chmod((root / "run").c_str(), 0700);
  env.Set("TMPDIR", (root / "tmp").string());
  env.Set("XDG_RUNTIME_DIR", (root / "run").string());
}

MachineLock::MachineLock(const std::string& name) {
  const fs::path folder = BaseTemp() / "tv-test-locks";
  std::error_code ec;
  fs::create_directories(folder, ec);
  fd_ = ::open((folder / (name + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

MachineLock::~MachineLock() {
  if (fd_ >= 0) ::close(fd_);
}

int CountIn(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

int ReservedLoopbackPort() {
  // A port picked by binding port 0 comes from the range the kernel also gives outgoing
  // connections: on a busy machine some client's socket takes it before the program under test
  // binds it. So ports come from below that range, and each is reserved for the life of this
  // process by a lock file that every test process checks (the lock goes with the process).
  static std::mutex mutex;
  static std::vector<int> held;  // lock descriptors, kept open on purpose
  std::lock_guard<std::mutex> lock(mutex);
  const fs::path folder = BaseTemp() / "tv-test-ports";
  std::error_code ec;
  fs::create_directories(folder, ec);
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  const unsigned span = static_cast<unsigned>(std::max(low, 11000) - 10000);
  static unsigned next = static_cast<unsigned>(::getpid()) * 7919u;
  for (int tries = 0; tries < 4000; ++tries) {
    const int port = 10000 + static_cast<int>(next++ % span);
    const std::string name = (folder / (std::to_string(port) + ".lock")).string();
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);  // free on every address: a test may listen on all of them
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) ::close(probe);
    if (!free) {
      ::close(fd);
      continue;
    }
    held.push_back(fd);
    return port;
  }
  return -1;
}

}  // namespace tvtest
