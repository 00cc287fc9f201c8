// The exported entry of the simulated tax-control disk. Several threads and several processes
// (Tollvane, Quellon) may call it at once: a process-wide mutex and the state file's flock make the
// calls take their turn, the way a single USB device would, while the count of calls that are
// inside at the same moment is kept to show whether the callers serialise themselves.
#include <dlfcn.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Gbk.h"
#include "SkpDisk.h"
#include "SkpState.h"

extern "C" __attribute__((visibility("default"))) int OperateDisk(const char* request, char* answer);

namespace {

namespace fs = std::filesystem;
using namespace skpsim;

constexpr size_t kMaxAnswerBytes = 1023;  // the caller's area is 1024 bytes with the zero

std::mutex g_disk;
std::unique_ptr<StateStore> g_store;  // guarded by g_disk
std::atomic<int> g_active{0};
std::atomic<int> g_maxActive{0};

fs::path LibraryDir() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&OperateDisk), &info) != 0 && info.dli_fname)
    return fs::absolute(fs::path(info.dli_fname)).parent_path();
  return fs::current_path();
}

fs::path StatePath() {
  const char* env = std::getenv("KORRAND_SKPC_STATE");
  if (env && *env) return fs::path(env);
  return LibraryDir() / "skp_state.json";
}

fs::path JournalPath(const fs::path& state) {
  const char* env = std::getenv("KORRAND_SKPC_JOURNAL");
  if (env && *env) return fs::path(env);
  return JournalPathFor(state);
}

// The passwords never reach the journal; whether they were right is recorded beside them.
std::string MaskPasswords(std::string text) {
  for (const char* name : {"skpkl", "keypwd"}) {
    const std::string open = std::string("<") + name + ">";
    const std::string close = std::string("</") + name + ">";
    size_t pos = 0;
    while ((pos = text.find(open, pos)) != std::string::npos) {
      const size_t start = pos + open.size();
      const size_t end = text.find(close, start);
      if (end == std::string::npos) {
        text.replace(start, std::string::npos, "***");
        break;
      }
      if (end > start) text.replace(start, end - start, "***");
      pos = start;
    }
  }
  return text;
}

std::string NowText() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03d", buf, static_cast<int>(ms));
  return out;
}

void NoteActive(int active) {
  int seen = g_maxActive.load();
  while (active > seen && !g_maxActive.compare_exchange_weak(seen, active)) {
  }
}

std::string ToGbkAnswer(const Outcome& o) {
  if (o.rawGbk) return ClipGbk(o.answer, kMaxAnswerBytes);
  std::string gbk;
  if (!plat::Utf8ToGbk(o.answer, gbk))
    gbk = plat::Utf8ToGbk(ErrorAnswer(o.id, kCodeBadRequest, "应答文本不能转换为GBK"));
  if (gbk.size() > kMaxAnswerBytes)
    gbk = plat::Utf8ToGbk(ErrorAnswer(o.id, kCodeBadRequest, "应答数据超长"));
  return gbk;
}

int Serve(const char* request, char* answer, int active) {
  const std::string requestGbk = request ? request : "";
  std::lock_guard<std::mutex> guard(g_disk);
  const fs::path statePath = StatePath();
  FileLock lock(LockPathFor(statePath));
  // The issued list stays in memory between calls (the state file may change between tests).
  if (!g_store || g_store->File() != statePath) g_store = std::make_unique<StateStore>(statePath);
  StateStore& store = *g_store;

  DiskState state;
  std::string loadError;
  bool loaded;
  if (!fs::exists(statePath)) {
    state = DiskState::Default();
    loaded = true;
  } else {
    loaded = store.Load(state, &loadError);
  }

  Outcome o;
  std::string requestUtf8;
  if (!loaded) {
    o.id = BusinessId(GbkToUtf8Lossy(requestGbk));
    o.returncode = kCodeBadRequest;
    o.returnmsg = "税控盘状态文件错误";
    o.answer = ErrorAnswer(o.id, o.returncode, o.returnmsg);
  } else if (!plat::GbkToUtf8(requestGbk, requestUtf8)) {
    o.id = BusinessId(GbkToUtf8Lossy(requestGbk));
    o.returncode = kCodeBadRequest;
    o.returnmsg = "请求报文不是有效的GBK文本";
    o.answer = ErrorAnswer(o.id, o.returncode, o.returnmsg);
  } else {
    o = HandleRequest(state, requestUtf8, std::time(nullptr));
  }

  if (o.crashBefore || o.exitBefore) {
    // The fault is used up in the state before the host dies, so the next start goes on.
    store.Save(state);
    if (o.exitBefore) std::exit(1);  // as a library that gives up does, from the caller's thread
    ::kill(::getpid(), SIGKILL);
  }
  if (o.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.delayMs));
  if (loaded && o.otherAfterSet) IssueForOther(state, o.otherAfter, std::time(nullptr));

  long long seq = 0;
  if (loaded) {
    ++state.calls;
    state.maxConcurrent = std::max(state.maxConcurrent, g_maxActive.load());
    seq = state.calls;
    // What the answer reports must be on the disk first: an issue that is not would be issued
    // again, under the same number, by the next call.
    if (!store.Save(state) && o.stateChanged) {
      o.returncode = kCodeBadRequest;
      o.returnmsg = "税控盘状态文件写入失败";
      o.answer = ErrorAnswer(o.id, o.returncode, o.returnmsg);
      o.rawGbk = false;
      o.crashAfter = false;
    }
  }

  const std::string gbk = ToGbkAnswer(o);
  if (answer) {
    std::memcpy(answer, gbk.data(), gbk.size());
    answer[gbk.size()] = '\0';
  }

  JournalRecord r;
  r.seq = seq;
  r.time = NowText();
  r.pid = getpid();
  r.tid = static_cast<long long>(syscall(SYS_gettid));
  r.id = o.id;
  r.active = active;
  r.maxActive = g_maxActive.load();
  r.request = MaskPasswords(GbkToUtf8Lossy(requestGbk));
  r.answer = GbkToUtf8Lossy(gbk);
  r.answerBytes = static_cast<long long>(gbk.size());
  r.returncode = o.returncode;
  r.returnmsg = o.returnmsg;
  r.skpklOk = o.skpklOk;
  r.keypwdOk = o.keypwdOk;
  r.fault = o.fault;
  AppendJournal(JournalPath(statePath), r);
  // The issue is on the disk and in its journal; the caller never sees the answer.
  if (o.crashAfter) ::kill(::getpid(), SIGKILL);

  return (loaded && (o.returncode == state.successCode)) ? 0 : -1;
}

}  // namespace

extern "C" int OperateDisk(const char* request, char* answer) {
  const int active = ++g_active;
  NoteActive(active);
  int result = -1;
  try {
    result = Serve(request, answer, active);
  } catch (...) {
    // Nothing may cross the C boundary; the caller reads a refusal instead.
    if (answer) {
      const std::string gbk =
          plat::Utf8ToGbk(ErrorAnswer("", kCodeBadRequest, "模拟税控盘内部错误"));
      std::memcpy(answer, gbk.data(), gbk.size());
      answer[gbk.size()] = '\0';
    }
  }
  --g_active;
  return result;
}
