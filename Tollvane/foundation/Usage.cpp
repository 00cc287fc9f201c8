#include "Usage.h"

#include <mutex>

#include "AppContext.h"
#include "Base64.h"
#include "BrInvoice.h"
#include "LogFile.h"
#include "UrlOpener.h"
#include "VeskDESComp.h"
#include "WorkerThreads.h"
#include "XmlProtocol.h"

namespace {

WorkerThreads& UsageWorkers() {
  // Never destroyed: an event may still be ending while static objects go away at exit.
  static WorkerThreads* workers = new WorkerThreads();
  return *workers;
}

std::mutex g_openerMutex;
UrlOpener g_opener;

std::mutex g_recordKeyMutex;
std::string g_recordKey = kDefaultRecordPageKey;

}  // namespace

void SendUsageStatistics(AppContext& ctx, const std::string& code) {
  try {
    BrInvoice invoice(ctx);
    invoice.AddUserOperateTj(code);
  } catch (...) {
    // A lost usage event is of no consequence to the user.
  }
}

TjsjThread::TjsjThread(AppContext& ctx, std::string code) : m_code(std::move(code)) {
  AppContext* context = &ctx;
  std::string eventCode = m_code;
  m_started = UsageWorkers().Start([context, eventCode] { SendUsageStatistics(*context, eventCode); });
}

void TjsjThread::Execute(AppContext& ctx) const { SendUsageStatistics(ctx, m_code); }

void SendUsageEvent(AppContext& ctx, const std::string& code) {
  TjsjThread thread(ctx, code);
  if (!thread.Started()) WriteLog("使用统计事件" + code + "未能启动");
}

void WaitForUsageEvents() { UsageWorkers().JoinAll(); }

void SetUrlOpener(UrlOpener opener) {
  std::lock_guard<std::mutex> lock(g_openerMutex);
  g_opener = std::move(opener);
}

bool OpenUrl(const std::string& url) {
  UrlOpener opener;
  {
    std::lock_guard<std::mutex> lock(g_openerMutex);
    opener = g_opener;
  }
  try {
    return opener ? opener(url) : plat::OpenUrl(url);
  } catch (...) {
    return false;
  }
}

std::string RecordPageKey() {
  std::lock_guard<std::mutex> lock(g_recordKeyMutex);
  return g_recordKey;
}

void SetRecordPageKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(g_recordKeyMutex);
  g_recordKey = key;
}

std::string BuildRecordPageCode(const AppContext& ctx, const std::string& taxpayerNo, const std::string& user,
                                const std::string& page) {
  const std::string plain = taxpayerNo + "," + user + "," + ctx.m_fppwd.get() + "," + page;
  // The text carries the cloud password and the address goes to the browser (its history, the
  // process list, server logs): Base64 alone would show it to anyone, so the Base64 text is
  // enciphered with the record page's key. The hexadecimal form needs no escaping in an address.
  return TVeskDESComp().EncryStrHex(Base64Encode(plain), RecordPageKey());
}

std::string GetRecordPageUrl(const AppContext& ctx, const std::string& page) {
  return ctx.m_buyurl + "/" + "third.do?method=vexaEnt&code=" +
         BuildRecordPageCode(ctx, ctx.m_nsrsbh.get(), ctx.m_fpname.get(), page);
}

void OpenRecordPage(const AppContext& ctx, const std::string& page) { OpenUrl(GetRecordPageUrl(ctx, page)); }

void OpenHelpPage(const AppContext& ctx) { OpenUrl(ctx.m_faqUrl); }

void OpenScannerShopLink(const AppContext& ctx, const std::string& origin) { OpenUrl(ctx.m_shopUrl + "&by=" + origin); }

void OpenRegisterPage(const AppContext& ctx) { OpenUrl(ctx.m_regUrl); }

std::string GetDailyAccessCode() { return GetDailyRequestKey(); }
