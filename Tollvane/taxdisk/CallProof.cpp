#include "CallProof.h"

#include <cstdlib>

#include "AppContext.h"
#include "LogFile.h"
#include "SKPMgr.h"

namespace callproof {

namespace {

// Whole seconds of a measured duration, rounded down or up (a duration is never negative here).
long long FloorSeconds(std::chrono::steady_clock::duration d) {
  return std::max<long long>(0, std::chrono::floor<std::chrono::seconds>(d).count());
}
long long CeilSeconds(std::chrono::steady_clock::duration d) {
  return std::max<long long>(0, std::chrono::ceil<std::chrono::seconds>(d).count());
}

bool Digits(const std::string& t) {
  return !t.empty() && t.size() <= 18 && t.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

Window WindowOf(long long c, Steady t0, Steady t1, Steady t2, Steady t3) {
  // ceil(C + 1 - x) = C + 1 - floor(x) and floor(C - x) = C - ceil(x) for a whole C: the sums stay
  // whole numbers, and each rounding goes the doubting way.
  Window w;
  w.first = c + 1 - FloorSeconds(t2 - t0);     // the latest the call can have begun
  w.last = c - CeilSeconds(t3 - t1) - 1;       // a whole second before the earliest it can have ended
  w.beforeLast = c - CeilSeconds(t3 - t0) - 1;  // a whole second before the earliest it can have begun
  w.afterFirst = c + 1 - FloorSeconds(t2 - t1);  // the latest it can have ended
  return w;
}

std::string WindowText(const Window& w) {
  return ClockText(w.beforeLast) + "~" + ClockText(w.first) + "~" + ClockText(w.last) + "~" + ClockText(w.afterFirst);
}

bool ParseWindow(const std::string& text, Window& w) {
  long long* into[] = {&w.beforeLast, &w.first, &w.last, &w.afterFirst};
  std::size_t from = 0;
  for (int i = 0; i < 4; ++i) {
    const std::size_t to = i < 3 ? text.find('~', from) : text.size();
    if (to == std::string::npos || !ClockSeconds(text.substr(from, to - from), *into[i])) return false;
    from = to + 1;
  }
  return true;
}

std::string EndCall(const AppContext& ctx, CSKPMgr& mgr, const IssueAttempt& attempt, const std::string& answer,
                    Steady t0, Steady t1) {
  const std::string fpdm = CSKPMgr::GetTagValue(answer, "fpdm");
  const std::string fphm = CSKPMgr::GetTagValue(answer, "fphm");
  if (CSKPMgr::CodeToInt(CSKPMgr::GetTagValue(answer, "returncode")) == 0 && !fpdm.empty() && !fphm.empty()) {
    // The clean answer names its invoice: that is the proof, and it costs no clock reading.
    const std::string clock = mgr.ClockAt(t1);
    asked::EndCall(ctx, attempt, clock, fpdm, fphm);
    return clock.empty() ? std::string("-") : clock;
  }
  // The disk's clock at once, before anything else: the call is placed back from this reading.
  const Steady t2 = std::chrono::steady_clock::now();
  std::string dqsz;
  const int read = mgr.QueryClock(dqsz);
  const Steady t3 = std::chrono::steady_clock::now();
  long long c = 0;
  std::string window;
  if (read == 0 && ClockSeconds(dqsz, c)) {
    long long carried = 0;
    if (ClockSeconds(mgr.ClockAt(t3), carried) && std::llabs(c - carried) > kClockDisagreementSeconds)
      WriteLog("税控盘时钟" + dqsz + "与按本机计时推算的" + ClockText(carried) + "相差" +
               std::to_string(std::llabs(c - carried)) + "秒（只以开具请求后读取的税控盘时钟为准）");
    mgr.NoteReading(true, c, t3);
    window = WindowText(WindowOf(c, t0, t1, t2, t3));
  } else {
    mgr.NoteReading(false, 0, t3);
    WriteLog("开具请求未成功，税控盘没有提供时钟，无法确认请求期间开具的发票：" + attempt.serial);
  }
  if (asked::Append(ctx, {"span", attempt.serial, attempt.kind, attempt.fplxdm, attempt.fpdm, attempt.fphm, window}) != 0)
    WriteLog("开具请求记录写入失败（请求结束）:" + attempt.serial);
  return window;
}

CallPlace PlaceInCall(const AskedLine* end, const std::string& kprq) {
  if (!end) return CallPlace::Died;
  if (end->what != "span") return CallPlace::Carried;
  Window w;
  long long k = 0;
  if (!ParseWindow(end->clock, w) || !ClockSeconds(kprq, k)) return CallPlace::NoClock;
  if (k >= w.first && k <= w.last) return CallPlace::Inside;
  if (k < w.first && k > w.last) return CallPlace::Short;
  return k < w.first ? CallPlace::Before : CallPlace::After;
}

std::string NotInsideWords(CallPlace place, const AskedLine* end, const std::string& number,
                           const std::string& issuedAt) {
  const std::string unsure = "，无法确认是本请求开具的，还是";
  switch (place) {
    case CallPlace::Inside:
      return {};
    case CallPlace::Before:
      return number + issuedAt + "，不晚于开具请求开始的那一秒（按请求后读取的税控盘时钟）" + unsure +
             "请求开始前其他软件开具的";
    case CallPlace::After:
      return number + issuedAt + "，不早于开具请求结束的那一秒（按请求后读取的税控盘时钟）" + unsure +
             "请求结束后其他软件开具的";
    case CallPlace::Short:
      return number + issuedAt + "，开具请求太短，按税控盘时钟的整秒无法确认在请求之内" + unsure + "请求前后其他软件开具的";
    case CallPlace::Died:
      return "本程序在开具过程中退出（未能在请求后读取税控盘时钟），" + number + issuedAt + unsure +
             "本程序退出期间其他软件开具的";
    case CallPlace::Carried:
      return "开具请求的结束时间是旧格式的记录（按本机计时推算的税控盘时钟，不能作为证明），" + number + issuedAt + unsure +
             "其他软件开具的";
    case CallPlace::NoClock:
      break;
  }
  return end && end->what == "span" && end->clock.empty()
             ? "无法比对" + number + "的开票时间与开具请求的时间（请求后税控盘没有提供时钟）"
             : "无法比对" + number + "的开票时间与开具请求的时间（税控盘没有提供时钟）";
}

std::vector<Later> LaterNumbers(CSKPMgr& mgr, const IssueAttempt& attempt, const std::string& code,
                                const std::string& current, const asked::Journal& journal, const AskedLine& ask,
                                const AskedLine* end) {
  std::vector<Later> out;
  Window w;
  if (!end || end->what != "span" || !ParseWindow(end->clock, w)) return out;
  if (code != attempt.fpdm || !Digits(current) || !Digits(attempt.fphm)) return out;
  const long long from = std::stoll(attempt.fphm) + 1;
  const long long to = std::min(std::stoll(current) - 1, from + kLaterNumbers - 1);
  for (long long n = from; n <= to; ++n) {
    std::string fphm = std::to_string(n);
    if (fphm.size() < attempt.fphm.size()) fphm.insert(0, attempt.fphm.size() - fphm.size(), '0');
    // Asked for again after the call: the disk still offered it then.
    if (const AskedLine* again = journal.LastAsk(code, fphm); again && again > &ask) continue;
    Later later{fphm, {}, {}, CallPlace::NoClock};
    long long k = 0;
    // A number the disk cannot account for may be the call's all the same: it stays in doubt.
    if (mgr.QueryInvoice(attempt.fplxdm, code, fphm, later.info, later.fpcx) == 0 && ClockSeconds(later.info.kprq, k)) {
      if (k <= w.beforeLast || k >= w.afterFirst) continue;  // certainly before or after the call
      later.place = PlaceInCall(end, later.info.kprq);
    }
    out.push_back(std::move(later));
  }
  return out;
}

}  // namespace callproof
