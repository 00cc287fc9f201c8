#pragma once
// The one disk request manager of the program: it owns the binding of the disk library, keeps the
// disk's last message and offers one operation per disk request the program needs, plus the raw
// pass-through that issuing uses.
//
// Texts are UTF-8 here; the manager converts to GBK for the library and back. Requests carry the
// window's disk values (m_nsrsbh, m_keyno, m_skp_kl, m_skp_keypwd) read at the moment the request
// is built. The passwords never reach a log in the clear.
//
// One disk request at a time, across all threads: every operation holds the manager's lock.
// A caller that must read GetLastMsg (or send several requests) without another thread's request
// in between holds Unit() around them:
//   auto unit = mgr.Unit();
//   if (mgr.CheckKey(pwd, log) != 0) msg = mgr.GetLastMsg();
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "BrLocalData.h"
#include "OpDiskDll.h"
#include "TaxdiskLock.h"

struct AppContext;

inline constexpr char kDiskLeavingText[] = "程序正在退出，请稍后重试";

// The disk data handed to two of the queries, ten texts: taxpayer number, disk number, disk
// password, certificate password, invoice type code, five spare.
struct __SKPINFO {
  std::string nsrsbh;
  std::string skpbh;
  std::string skpkl;
  std::string keypwd;
  std::string fplxdm;
  std::string spare5, spare6, spare7, spare8, spare9;
};

class CSKPMgr {
 public:
  // Loads the library from the folder (m_skpLibPath); `ctx` gives the disk values of the requests
  // and must outlive the manager.
  CSKPMgr(const std::string& libFolder, const AppContext& ctx);
  ~CSKPMgr();
  CSKPMgr(const CSKPMgr&) = delete;
  CSKPMgr& operator=(const CSKPMgr&) = delete;

  // Holds the manager for a sequence of requests and reads (recursive: operations inside take it
  // again).
  TdkLock Unit() const { return TdkLock(mutex_); }

  std::string GetLastMsg() const;

  // Once the program is leaving, no disk call starts any more, on any thread: each is refused with
  // the answer "<returncode>4</returncode><returnmsg>" kDiskLeavingText "</returnmsg>" (4: ask
  // again later), so a way out never waits for a call begun after it. Checked after the manager's
  // lock is taken, so a caller that waited for the lock is refused too. For the whole process;
  // never undone.
  static void BeginLeaving();
  static bool Leaving();

  // The request text as it is (UTF-8) to the library; the answer (UTF-8), or "" when the library
  // is not usable (last message and message box "插件没有安装"), when the request has no GBK form
  // or when the answer is not GBK text (both logged).
  std::string OperateDisk(const std::string& request);

  // Plain tag search in an answer; "" when absent.
  static std::string GetTagValue(const std::string& answer, const std::string& name);
  // 0 for "00000000" or "0", otherwise -1.
  static int CodeToInt(const std::string& code);

  int CheckKey(const std::string& skpkl, bool log);
  int QueryCurrentNo(const std::string& fplxdm, std::string& fpdm, std::string& fphm,
                     std::string* answerOut = nullptr);
  // The disk's clock (dqsz of the disk check SKPXXCX), "yyyyMMddHHmmss": 0, or -1 (left empty).
  int QueryClock(std::string& dqsz);
  // The disk's clock carried between readings by this computer's steady clock, so that an issue
  // pays no call of its own for it. It dates the ask lines and the records for a person to read, and
  // proves nothing (CallProof.h): the disk's clock may have been set since. KeepClock reads it only
  // when there is no reading: at the first use, after ForgetClock, and when the computer's clock
  // stepped since the reading (its wall clock against the steady clock). A disk that gives no clock
  // is not asked again until ForgetClock.
  void KeepClock();
  void ForgetClock();
  // A reading the caller took itself (after a faulted call): the disk's `seconds`, answered at
  // `answered`, is carried on from here; without one (`have` false) the disk counts as giving none.
  void NoteReading(bool have, long long seconds, std::chrono::steady_clock::time_point answered);
  // The least whole second the disk's clock can show at `at` (a moment after the reading), as
  // "yyyyMMddHHmmss"; "" without a reading. It never asks the disk.
  std::string ClockAt(std::chrono::steady_clock::time_point at) const;
  int QueryMonitorData(const __SKPINFO& info);
  int QueryPurchaseInfo(const __SKPINFO& info, std::string& zsyfs);
  int QueryUnuploadedCount(const std::string& fplxdm, std::string& count, std::string& voidedCount, bool log);
  int UploadInvoices(const std::string& svrIp, const std::string& svrPort, const std::string& fplxdm,
                     const std::string& count, bool log);
  int QueryInvoice(const std::string& fplxdm, const std::string& fpdm, const std::string& fphm,
                   __FPINFO& info, std::string& answer);

  // Whether the library and its entry were found.
  bool IsUsable() const;

 private:
  void SetLastMsg(const std::string& text);
  void SetLastMsgFrom(const std::string& answer);

  const AppContext& ctx_;
  std::unique_ptr<COpDiskDll> dll_;
  std::string lastMsg_;
  std::string libFolder_;
  // The last reading of the disk's clock: its seconds, and when the answer was back on the steady
  // and the wall clock (the disk read it at or before then).
  struct ClockReading {
    bool tried = false;  // asked since the last ForgetClock
    bool have = false;   // and it answered a clock
    long long seconds = 0;
    std::chrono::steady_clock::time_point steady{};
    std::chrono::system_clock::time_point wall{};
  } clock_;
  mutable std::recursive_mutex mutex_;
};
