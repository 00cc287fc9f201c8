#include "ComponentServer.h"

#include <QCryptographicHash>
#include <QDateTime>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>

#include "Gbk.h"
#include "Socket.h"

namespace sim {
namespace {

// Returns the text between the first opening tag and the next closing tag: for "<a>x</a>" and tag
// "a" it gives "x". It gives "" when either tag is missing, and attributes or nesting are not
// handled.
std::string TagValue(const std::string& text, const std::string& tag) {
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  const auto a = text.find(open);
  if (a == std::string::npos) return {};
  const auto b = text.find(close, a + open.size());
  if (b == std::string::npos) return {};
  return text.substr(a + open.size(), b - a - open.size());
}

// 14 is the length of `<business id="`, so `<business id="1002">` gives "1002". It gives ""
// without the opening or the closing quote.
std::string BusinessOf(const std::string& text) {
  const auto a = text.find("<business id=\"");
  if (a == std::string::npos) return {};
  const auto b = text.find('"', a + 14);
  return b == std::string::npos ? std::string() : text.substr(a + 14, b - a - 14);
}

// Keeps each journal record on one tab-separated line.
std::string OneLine(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return s;
}

}  // namespace

ComponentServer::ComponentServer() = default;

ComponentServer::~ComponentServer() { Stop(); }

// SO_REUSEADDR lets a fixed port be bound again just after a previous run. `getsockname` reads
// back the port actually bound when 0 was asked. On any failure the socket is closed, -1 is
// returned and no thread starts.
int ComponentServer::Start(int port) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return -1;
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    return -1;
  }
  port_ = ntohs(addr.sin_port);
  stop_ = false;
  thread_ = std::thread([this] { Serve(); });
  return port_;
}

// Joins before closing, so `Serve` never polls a closed descriptor. A second call finds nothing to
// join and `listenFd_` already -1.
void ComponentServer::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

void ComponentServer::SetMode(const std::string& mode, const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  mode_ = mode;
  message_ = message;
}

void ComponentServer::SetStateFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  stateFile_ = path;
}

void ComponentServer::SetJournalFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  journalFile_ = path;
}

void ComponentServer::SetSeed(const std::string& seed) {
  std::lock_guard<std::mutex> lock(mutex_);
  seed_ = seed;
}

// Upper-case hex MD5 of the seed followed by the local date as yyyyMMdd, 32 characters. It changes
// at local midnight, and the seed is copied under the lock so the hash runs outside it.
std::string ComponentServer::ExpectedCode() const {
  std::string seed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    seed = seed_;
  }
  const QByteArray digest =
      QCryptographicHash::hash(QByteArray::fromStdString(seed) + QDateTime::currentDateTime().toString("yyyyMMdd").toUtf8(),
                               QCryptographicHash::Md5)
          .toHex()
          .toUpper();
  return digest.toStdString();
}

std::vector<ComponentServer::Received> ComponentServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

void ComponentServer::Serve() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 100 ms poll lets `stop_` be seen. One connection is handled at a time, so a hanging one
    // delays the next.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Handle(fd);
    ::close(fd);
  }
}

void ComponentServer::Handle(int fd) {
  // Reads until the sender ends its half (or 10 s pass).
  std::string bytes;
  // Reading stops at end of stream, on a `recv` error, after 10 s or on `stop_`. Whatever arrived
  // by then is still handled.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buf[4096];
  while (std::chrono::steady_clock::now() < end && !stop_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  std::string mode, message;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mode = mode_;
    message = message_;
    // The state file is reread on every request, and its `mode=`/`msg=` lines override `SetMode`,
    // the last such line winning. A trailing CR is dropped for CRLF files, and a file that cannot
    // be opened leaves the `SetMode` values.
    if (!stateFile_.empty()) {
      std::ifstream in(stateFile_);
      std::string line;
      while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("mode=", 0) == 0) mode = line.substr(5);
        if (line.rfind("msg=", 0) == 0) message = line.substr(4);
      }
    }
  }
  Received r;
  // The text before the first LF is the access code and the rest is the GBK request. Without an LF
  // the whole input is the request and the code is empty, which never equals the 32-character
  // expected code.
  const auto lf = bytes.find('\n');
  const std::string code = lf == std::string::npos ? std::string() : bytes.substr(0, lf);
  const std::string gbk = lf == std::string::npos ? bytes : bytes.substr(lf + 1);
  r.request = plat::GbkToUtf8(gbk);
  r.business = BusinessOf(r.request);
  r.codeOk = code == ExpectedCode();

  // Journals first because SIGKILL ends the process at once; `received_` is not updated.
  if (mode == "crash") {
    Journal(r, mode);
    std::raise(SIGKILL);
  }
  // After the wait the request is recorded with an empty answer.
  if (mode == "hang") {
    Journal(r, mode);
    // The sender has already ended its half, so nothing tells when it gives up: the connection
    // stays open, unanswered, for a minute or until the stand-in stops.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!stop_ && std::chrono::steady_clock::now() < until) ::poll(nullptr, 0, 100);
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(r);
    return;
  }
  // In "fail" nothing is sent; `Serve` closes the connection after `Handle` returns.
  if (mode != "fail") {
    // The code is checked before the business and the business before the mode, so a bad code
    // gives 9001 even in "refuse". "mute", "refuse" and "accept" apply only to 1002 and 1010.
    if (!r.codeOk) {
      r.answer = "<returncode>9001</returncode><returnmsg>访问码错误</returnmsg>";
    } else if (r.business != "1002" && r.business != "1010") {
      r.answer = "<returncode>9002</returncode><returnmsg>不支持的业务" + r.business + "</returnmsg>";
    } else if (mode == "mute") {
      r.answer = "<returncode>1</returncode>";
    } else if (mode == "refuse") {
      r.answer = "<returncode>1</returncode><returnmsg>" + (message.empty() ? std::string("组件拒绝填充") : message) +
                 "</returnmsg>";
    } else {
      r.answer = "<returncode>0</returncode><returnmsg>" + (message.empty() ? std::string("填充成功") : message) +
                 "</returnmsg>";
    }
    plat::SendAll(fd, plat::Utf8ToGbk(r.answer));
  }
  Journal(r, mode);
  std::lock_guard<std::mutex> lock(mutex_);
  received_.push_back(r);
}

// The file name is copied under the lock and written outside it. The file is opened for each
// record in append mode, and an empty business is written as "-".
void ComponentServer::Journal(const Received& r, const std::string& mode) {
  std::string file;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    file = journalFile_;
  }
  if (file.empty()) return;
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out << QDateTime::currentDateTime().toString("yyyy-MM-dd HH:mm:ss").toStdString() << '\t' << (r.business.empty() ? "-" : r.business) << '\t' << (r.codeOk ? "code-ok" : "code-bad")
      << '\t' << mode << '\t' << OneLine(TagValue(r.request, "ghdwmc")) << '\t' << OneLine(r.request) << '\n';
}

}  // namespace sim
