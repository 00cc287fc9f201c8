// Floods against the ERP port of the staged main program, each judged by what ordinary clients get
// meanwhile (served within seconds, however they send their request), by the program's memory and
// open files, and by the growth of its day log: clients that never read their reply to a request
// naming a file with a long name, requests of 2 MB, and connections that send an unfinished line
// and then a byte now and then, reconnecting when told busy, from the clients' own address or
// from many others. Also: the longest name the port takes still gives a reply that fits any
// socket's send buffer.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "ErpClient.h"
#include "ErpDispatch.h"
#include "IssueRun.h"

using namespace e2e;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif


using Ms = std::chrono::milliseconds;

long long ReadStatusKb(int pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key));
  return 0;
}
long long OpenFiles(int pid) {
  std::error_code ec;
  long long n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

// The program's resident memory and open files, sampled until stopped: the highest of each.
class Sampler {
 public:
  explicit Sampler(int pid) : pid_(pid) {
    thread_ = std::thread([this] {
      while (!stop_) {
        rssKb_ = std::max(rssKb_.load(), ReadStatusKb(pid_, "VmRSS:"));
        fds_ = std::max(fds_.load(), OpenFiles(pid_));
        std::this_thread::sleep_for(Ms(20));
      }
    });
  }
  ~Sampler() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long long PeakRssKb() const { return rssKb_; }
  long long PeakFds() const { return fds_; }

 private:
  int pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long long> rssKb_{0};
  std::atomic<long long> fds_{0};
  std::thread thread_;
};

// The element's text spread over lines of at most 16,000 bytes, which the port joins.
std::string SpreadOverLines(const std::string& text) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); at += 16000) out += text.substr(at, 16000) + "\r\n";
  return out;
}

class ErpFlood : public IssueRun {
 protected:
  fs::path Client() const { return tree_.Root() / "client"; }

  // A request of `id` naming a file under the id's own folder that does not exist, its name
  // `nameBytes` long (folders of 200-byte names), spread over many lines.
  std::string MissingFileRequest(const std::string& id, std::size_t nameBytes) const {
    const fs::path folder = id == "PushDzfpData" ? world_.fpFile / "dzfp_file" / "upload_cloud"
                            : id == "filekp"     ? world_.fpFile / "yun_file"
                                                 : world_.fpFile / "dzfp_file" / "upload";
    std::string name = (folder / "").string();
    while (name.size() + 4 < nameBytes) {
      const std::size_t part = std::min<std::size_t>(200, nameBytes - name.size() - 4);
      name += std::string(part, 'n');
      if (name.size() + 4 < nameBytes) name += "/";
    }
    name += ".txt";
    return Gbk("<business><id>" + id + "</id><filename>" + SpreadOverLines(name) + "</filename></business>\r\n");
  }
};

// What an ordinary client does: its request whole at once, a moment after connecting, in five
// pieces over three seconds, or line by line 5 ms apart.
enum class Pace { AtOnce, After50Ms, FivePiecesIn3s, LineByLine };
const char* Name(Pace p) {
  switch (p) {
    case Pace::AtOnce: return "at once";
    case Pace::After50Ms: return "50 ms after connecting";
    case Pace::FivePiecesIn3s: return "five pieces over 3 s";
    case Pace::LineByLine: return "line by line, 5 ms apart";
  }
  return "";
}

// One request sent at the pace; the reply (UTF-8).
std::string SendAtPace(int port, const char* from, const std::string& gbk, Pace pace) {
  const int fd = erp_test::Connect(port, from);
  if (fd < 0) return "(no connection)";
  std::vector<std::string> pieces;
  Ms gap(0);
  switch (pace) {
    case Pace::AtOnce:
      pieces = {gbk};
      break;
    case Pace::After50Ms:
      std::this_thread::sleep_for(Ms(50));
      pieces = {gbk};
      break;
    case Pace::FivePiecesIn3s: {
      const std::size_t piece = (gbk.size() + 4) / 5;
      for (std::size_t at = 0; at < gbk.size(); at += piece) pieces.push_back(gbk.substr(at, piece));
      gap = Ms(750);
      break;
    }
    case Pace::LineByLine:
      for (std::size_t at = 0; at < gbk.size();) {
        const std::size_t lf = gbk.find('\n', at);
        const std::size_t end = lf == std::string::npos ? gbk.size() : lf + 1;
        pieces.push_back(gbk.substr(at, end - at));
        at = end;
      }
      gap = Ms(5);
      break;
  }
  bool sent = true;
  for (std::size_t i = 0; i < pieces.size() && sent; ++i) {
    if (i > 0) std::this_thread::sleep_for(gap);
    sent = plat::SendAll(fd, pieces[i]);
  }
  // One that could not send all of it reads what it was told (busy, when it came during a dispatch).
  const auto reply = erp_test::ReadToEnd(fd, std::chrono::seconds(sent ? 60 : 1));
  ::close(fd);
  if (reply && plat::GbkToUtf8(*reply) == kErpBusy) return kErpBusy;
  if (!sent) return "(closed while sending)";
  return reply ? plat::GbkToUtf8(*reply) : std::string("(reset or no reply)");
}

// An ordinary client: told busy (a request was being carried out when it came), it tries again a
// moment later, for at most 20 s. The last reply and how long it all took.
std::pair<std::string, long long> AskAtPace(int port, const char* from, const std::string& gbk, Pace pace) {
  const auto began = std::chrono::steady_clock::now();
  std::string reply;
  do {
    reply = SendAtPace(port, from, gbk, pace);
    if (reply != kErpBusy) break;
    std::this_thread::sleep_for(Ms(100));
  } while (std::chrono::steady_clock::now() - began < std::chrono::seconds(20));
  return {reply, std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - began).count()};
}

// A flood's connections: each from its address, sending `request` (or, for a trickler, 16,000
// bytes of an unfinished line and then a byte every `byteEvery`), never reading; a trickler whose
// connection is answered or closed connects again at once.
struct Flood {
  std::vector<std::string> from;  // one entry per connection
  std::string request;            // sent whole (a non-reading client); empty: a trickler
  Ms byteEvery{5000};
};

class FloodRun {
 public:
  FloodRun(int port, Flood flood) : port_(port), flood_(std::move(flood)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~FloodRun() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long long Connections() const { return connections_; }
  long long BytesSent() const { return bytes_; }

 private:
  int Open(const std::string& from) {
    const int fd = erp_test::Connect(port_, from.c_str());
    if (fd < 0) return -1;
    ++connections_;
    const std::string first = flood_.request.empty() ? std::string(16000, 'u') : flood_.request;
    // Non-blocking: a client that never reads must not block the flood on a full window.
    std::size_t at = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (at < first.size() && !stop_ && std::chrono::steady_clock::now() < until) {
      const ssize_t n = ::send(fd, first.data() + at, first.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        at += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 20);
      } else {
        break;
      }
    }
    bytes_ += static_cast<long long>(at);
    return fd;
  }
  void Run() {
    std::vector<int> fds;
    for (const auto& from : flood_.from) fds.push_back(Open(from));
    const bool trickle = flood_.request.empty();
    auto nextByte = std::chrono::steady_clock::now() + flood_.byteEvery;
    std::vector<pollfd> polls(fds.size());
    while (!stop_) {
      if (!trickle) {
        std::this_thread::sleep_for(Ms(20));
        continue;
      }
      const bool due = std::chrono::steady_clock::now() >= nextByte;
      if (due) nextByte += flood_.byteEvery;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] >= 0 && due && ::send(fds[i], "u", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
          ::close(fds[i]);
          fds[i] = -1;
        }
        if (fds[i] < 0) fds[i] = Open(flood_.from[i]);
        polls[i] = {fds[i], POLLIN, 0};
      }
      // Told busy or closed: connect again at once.
      if (::poll(polls.data(), polls.size(), 20) > 0)
        for (std::size_t i = 0; i < fds.size(); ++i)
          if (polls[i].revents != 0 && fds[i] >= 0) {
            ::close(fds[i]);
            fds[i] = Open(flood_.from[i]);
          }
    }
    for (const int fd : fds)
      if (fd >= 0) ::close(fd);
  }

  int port_;
  Flood flood_;
  std::atomic<bool> stop_{false};
  std::atomic<long long> connections_{0};
  std::atomic<long long> bytes_{0};
  std::thread thread_;
};

std::vector<std::string> Addresses(int first, int count, int each) {
  std::vector<std::string> out;
  for (int a = first; a < first + count; ++a)
    for (int i = 0; i < each; ++i) out.push_back("127.0.0." + std::to_string(a));
  return out;
}

// Each flood shape, one after another on one program: every ordinary client (each pace, from the
// flood's own address and from another; one that is told busy tries again) is served within
// seconds; memory stays within a few times
// what the flood sent, open files bounded, and the day log grows by a bounded entry per
// connection.
TEST_F(ErpFlood, OrdinaryClientsAreServedUnderEachFloodAndItsCostStaysBounded) {
  Start();
  const int pid = ProgramPid(tree_.App());
  ASSERT_GT(pid, 0);
  struct Row {
    std::string name;
    Flood flood;
  };
  const std::string padding = [] {
    std::string p;
    while (p.size() < (2u << 20)) p += "<pad>" + std::string(8000, 'p') + "</pad>\r\n";
    return p;
  }();
  const std::vector<Row> rows = {
      {"64 non-reading clients of 8 addresses naming a missing file of a 20 KB name",
       {Addresses(2, 8, 8), MissingFileRequest("PushDzfpData", 20 * 1024)}},
      {"64 non-reading clients of 8 addresses naming a missing file of a 1 MB name",
       {Addresses(2, 8, 8), MissingFileRequest("DZFPUpload_SKP", 1 << 20)}},
      {"64 non-reading clients of 8 addresses sending 2 MB requests",
       {Addresses(2, 8, 8),
        Gbk("<business><id>filekp</id>\r\n" + padding + "<filename>" + (Client() / "none.txt").string() +
            "</filename></business>\r\n")}},
      {"8 tricklers of an unfinished line from the clients' own address", {Addresses(1, 1, 8), {}}},
      {"one trickler of an unfinished line from each of 70 other addresses", {Addresses(10, 70, 1), {}}},
  };
  const std::vector<Pace> paces = {Pace::AtOnce, Pace::After50Ms, Pace::FivePiecesIn3s, Pace::LineByLine};
  int serial = 0;
  int issued = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string logPath = (tree_.Tmp() / "Veltranelog" / ("log_" + FormatYyyymmdd(NowDateTime()) + ".txt")).string();
    const auto logBefore = fs::exists(logPath) ? fs::file_size(logPath) : 0;
    const long long rssBefore = ReadStatusKb(pid, "VmRSS:");
    const long long fdsBefore = OpenFiles(pid);
    Sampler sampler(pid);
    FloodRun flood(erpPort_, row.flood);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // every place is taken by now

    // The ordinary clients, all at once: every pace, from the flood's own first address and from
    // one of their own.
    std::vector<std::future<std::pair<std::string, long long>>> asked;
    std::vector<std::string> what;
    for (const char* from : {row.flood.from.front().c_str(), "127.0.0.250"})
      for (const Pace pace : paces) {
        const fs::path job = Job("FLD" + std::to_string(++serial));
        const std::string request =
            Gbk("<business>\r\n  <id>filekp</id>\r\n  <filename>" + job.string() + "</filename>\r\n</business>\r\n");
        what.push_back(std::string(Name(pace)) + " from " + from);
        asked.push_back(std::async(std::launch::async, [this, from = std::string(from), request, pace] {
          return AskAtPace(erpPort_, from.c_str(), request, pace);
        }));
      }
    long long slowest = 0;
    for (std::size_t i = 0; i < asked.size(); ++i) {
      const auto [reply, ms] = asked[i].get();
      EXPECT_EQ(reply, "<business><id>filekp</id><result>0</result><errormsg></errormsg></business>") << what[i];
      EXPECT_LT(ms, 25000) << what[i];
      slowest = std::max(slowest, ms);
      if (reply.find("<result>0</result>") != std::string::npos) ++issued;
    }
    flood.Stop();
    // The flood's connections are closed and the program gives their places back.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    sampler.Stop();
    const auto logAfter = fs::exists(logPath) ? fs::file_size(logPath) : 0;
    const long long grewKb = sampler.PeakRssKb() - rssBefore;
    const long long sentKb = flood.BytesSent() / 1024;
    const long long connections = flood.Connections() + static_cast<long long>(asked.size());
    std::printf("%s: slowest ordinary client %lld ms; memory %lld -> peak %lld MB (flood sent %lld MB); open files "
                "%lld -> peak %lld; day log +%llu KB for %lld connections\n",
                row.name.c_str(), slowest, rssBefore / 1024, sampler.PeakRssKb() / 1024, sentKb / 1024, fdsBefore,
                sampler.PeakFds(), static_cast<unsigned long long>((logAfter - logBefore) / 1024), connections);
    // A sanitizer's shadow memory and held-back frees multiply what the program holds; the bound
    // speaks of the program itself.
    if (!kSanitized) EXPECT_LT(grewKb, 3 * sentKb + 128 * 1024);
    EXPECT_LT(sampler.PeakFds() - fdsBefore, 1000);
    EXPECT_LT(logAfter - logBefore, static_cast<std::uintmax_t>(connections) * 16 * 1024);
  }
  EXPECT_EQ(Calls("FPKJ"), issued);
}

// The longest name the port takes (and longer ones) gives a reply far inside a socket's smallest
// send buffer, the name cut and marked so, for every id that names a file; the day log takes
// each such request and reply by a bounded entry.
TEST_F(ErpFlood, TheReplyToTheLongestNameFitsAnySendBuffer) {
  Start();
  constexpr std::size_t kSmallestSendBuffer = 4096;
  for (const char* id : {"filekp", "PushDzfpData", "DZFPUpload_SKP"})
    for (const std::size_t length : {kErpMaxFileName, kErpMaxFileName + 1, std::size_t(1) << 20}) {
      SCOPED_TRACE(std::string(id) + " " + std::to_string(length));
      const std::string logPath =
          (tree_.Tmp() / "Veltranelog" / ("log_" + FormatYyyymmdd(NowDateTime()) + ".txt")).string();
      const auto before = fs::exists(logPath) ? fs::file_size(logPath) : 0;
      const auto reply = Exchange(erpPort_, MissingFileRequest(id, length));
      ASSERT_TRUE(reply.has_value());
      EXPECT_LT(plat::Utf8ToGbk(*reply).size(), kSmallestSendBuffer / 2) << reply->substr(0, 300);
      EXPECT_NE(reply->find("<result>-1</result>"), std::string::npos) << reply->substr(0, 300);
      if (length > kErpMaxFileName) {
        EXPECT_NE(reply->find("已截断"), std::string::npos) << reply->substr(0, 300);
        EXPECT_NE(reply->find("文件名过长"), std::string::npos) << reply->substr(0, 300);
      }
      const auto after = fs::exists(logPath) ? fs::file_size(logPath) : 0;
      EXPECT_LT(after - before, 32u * 1024);
    }
  EXPECT_EQ(Calls("FPKJ"), 0);
}

}  // namespace
