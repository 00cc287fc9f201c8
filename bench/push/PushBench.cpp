// bench_push: 1,000 pushed "01" requests at QoS 1 through the push client into job files, against
// mosquitto_sub -C 1000 -q 1 piped into push_store_each, which writes each message to a file of
// its own and syncs the file and its folder (the durable work the push client does before it
// acknowledges a push), on the same broker (a mosquitto on a free loopback port). Each consumer is connected with a persistent session before
// the clock starts; the clock runs from the start of mosquitto_pub, which sends the 1,000 pushes,
// until the consumer stored the last one (mosquitto_sub ends; the last job file appears). The runs
// are interleaved (the order alternates) and repeated; prints min / median / max of both and, last,
// "ratio push VALUE" = the baseline's median time / ours (higher is better).
//
//   bench_push [--messages N] [--runs R]      (defaults 1000 and 11)
//
// The push client runs as in the program with the run log on (timelog=1, four day-log entries per
// push) and its message journal in the data folder; day logs, journal and job folder all live in a
// temporary tree, removed at the end.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "AppContext.h"
#include "MqttClient.h"
#include "MqttTestUtil.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string Serial(int i) { return "BP" + std::to_string(1000000 + i); }

// The request fixture on one line with the serial of message i.
std::string Payload(const std::string& fixture, int i) {
  std::string body = fixture;
  body.erase(std::remove(body.begin(), body.end(), '\r'), body.end());
  std::replace(body.begin(), body.end(), '\n', ' ');
  const std::string open = "<FPQQLSH>", close = "</FPQQLSH>";
  const auto a = body.find(open), b = body.find(close);
  if (a != std::string::npos && b != std::string::npos) body.replace(a + open.size(), b - a - open.size(), Serial(i));
  return "01" + body;
}

int Run(const std::vector<std::string>& argv, const fs::path& out) {
  const pid_t pid = mqtest::Spawn(argv, out);
  int status = -1;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The messages sent to the topic, each acknowledged by the broker.
bool Push(const mqtest::Broker& broker, const std::string& topic, const fs::path& lines, const fs::path& log) {
  const std::string cmd = std::string(TV_MOSQUITTO_PUB) + " -h 127.0.0.1 -p " + std::to_string(broker.port()) +
                          " -q 1 -t " + topic + " -l < '" + lines.string() + "' >>'" + log.string() + "' 2>&1";
  return std::system(cmd.c_str()) == 0;
}

struct Stats {
  double min, median, max;
};
Stats Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  int messages = 1000;
  int runs = 11;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--messages") == 0) messages = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }

  const fs::path root = fs::temp_directory_path() / ("bench_push." + std::to_string(::getpid()));
  fs::create_directories(root / "fp_file" / "yun_file");
  fs::create_directories(root / "data");
  ::setenv("TMPDIR", root.c_str(), 1);  // the day logs
  const fs::path yun = root / "fp_file" / "yun_file";

  std::ifstream in(PUSH_BENCH_REQUEST, std::ios::binary);
  const std::string fixture((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const fs::path lines = root / "messages.txt";
  {
    std::ofstream out(lines, std::ios::binary);
    for (int i = 0; i < messages; ++i) out << Payload(fixture, i) << "\n";
  }

  mqtest::Broker broker(root / "broker",
                        "allow_anonymous true\nmax_queued_messages " + std::to_string(messages * 2) + "\n");
  if (!broker.Start()) {
    std::fprintf(stderr, "the broker did not start: %s\n", broker.log().c_str());
    return 1;
  }
  const std::string port = std::to_string(broker.port());
  const std::string baseTopic = "kpts_BASELINE";
  const fs::path baseOut = root / "baseline.txt";
  // The baseline's persistent session, subscribed once.
  Run({TV_MOSQUITTO_SUB, "-h", "127.0.0.1", "-p", port, "-c", "-i", "bench_baseline", "-q", "1", "-t", baseTopic, "-E"},
      root / "sub.log");

  static AppContext ctx;
  ctx.m_yunFilePath = yun.string() + "/";
  ctx.m_dataPath = (root / "data").string() + "/";
  ctx.m_timelog = true;
  InitMQTT(ctx, "BENCH", broker.address());
  StartMQTT();  // the client's persistent session
  if (ctx.m_mqttState != 0) {
    std::fprintf(stderr, "the push client did not connect\n");
    return 1;
  }
  StopMQTT();
  const std::string ourTopic = ctx.m_mqttPushTopic.get();
  const fs::path last = yun / (Serial(messages - 1) + ".txt");

  // The pushes go out while the consumer is connected; its session is persistent, so a push that
  // comes before the connection is made waits at the broker and nothing is missed.
  auto push = [&](const std::string& topic) { return Push(broker, topic, lines, root / "pub.log"); };
  const fs::path baseDir = root / "baseline";
  auto baseline = [&]() -> double {
    static int round = 0;
    if (fs::exists(baseDir)) fs::rename(baseDir, root / ("baseline." + std::to_string(++round)));
    fs::create_directory(baseDir);
    const std::string pipeline = std::string("'") + TV_MOSQUITTO_SUB + "' -h 127.0.0.1 -p " + port +
                                 " -c -i bench_baseline -q 1 -t " + baseTopic + " -C " + std::to_string(messages) +
                                 " | '" + TV_PUSH_STORE_EACH + "' '" + baseDir.string() + "'";
    const pid_t sub = mqtest::Spawn({"/bin/sh", "-c", pipeline}, baseOut);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // connected
    const auto t0 = Clock::now();
    const bool pushed = push(baseTopic);
    int status = -1;
    ::waitpid(sub, &status, 0);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    fs::remove(baseOut);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(baseDir)) ++files;
    return pushed && WIFEXITED(status) && WEXITSTATUS(status) == 0 && files == static_cast<std::size_t>(messages) ? ms
                                                                                                                : -1;
  };
  auto ours = [&]() -> double {
    // The files of the run before are moved away, not removed: the file system would spend the
    // run looking past the inodes just freed. They are removed at the end.
    static int round = 0;
    fs::rename(yun, root / ("stored." + std::to_string(++round)));
    fs::create_directory(yun);
    StartMQTT();
    if (ctx.m_mqttState != 0) return -1;
    // Told by the system when the last job file is put in place: no polling that would take the
    // cores from the program while it works (the baseline's clock is stopped by waitpid).
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, yun.c_str(), IN_MOVED_TO | IN_CREATE) < 0) return -1;
    const auto t0 = Clock::now();
    const bool pushed = push(ourTopic);
    while (!fs::exists(last)) {
      if (Clock::now() - t0 > std::chrono::seconds(120)) break;
      pollfd p{watch, POLLIN, 0};
      if (::poll(&p, 1, 1000) > 0) {
        char events[16384];
        [[maybe_unused]] const ssize_t n = ::read(watch, events, sizeof events);
      }
    }
    ::close(watch);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    StopMQTT();
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(yun)) ++files;
    return pushed && files == static_cast<std::size_t>(messages) ? ms : -1;
  };

  std::vector<double> base, our;
  for (int r = 0; r < runs; ++r) {
    double b, o;
    if (r % 2 == 0) {
      b = baseline();
      o = ours();
    } else {
      o = ours();
      b = baseline();
    }
    if (b < 0 || o < 0) {
      std::fprintf(stderr, "run %d failed (baseline %.1f, ours %.1f)\n", r + 1, b, o);
      return 1;
    }
    std::printf("run %d: mosquitto_sub %.1f ms, push client %.1f ms\n", r + 1, b, o);
    base.push_back(b);
    our.push_back(o);
  }
  ShutdownMQTT();
  broker.Stop();
  std::error_code ec;
  fs::remove_all(root, ec);

  const Stats sb = Of(base), so = Of(our);
  std::printf("%d messages, %d runs\n", messages, runs);
  std::printf("mosquitto_sub | a synced file each: min %.1f ms, median %.1f ms, max %.1f ms\n", sb.min,
              sb.median, sb.max);
  std::printf("push client into job files:    min %.1f ms, median %.1f ms, max %.1f ms\n", so.min, so.median,
              so.max);
  std::printf("ratio push %.2f\n", sb.median / so.median);
  return 0;
}
