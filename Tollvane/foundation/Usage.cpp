#include "Usage.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QString>
#include <QUrl>

#include <mutex>

#include "AppContext.h"
#include "Base64.h"
#include "BrInvoice.h"
#include "LogFile.h"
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

bool OpenWithDesktop(const std::string& url) {
  if (!QGuiApplication::instance()) return false;
  return QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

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
  if (!thread.Started()) WriteLog("usage event " + code + " not started");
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
    return opener ? opener(url) : OpenWithDesktop(url);
  } catch (...) {
    return false;
  }
}

std::string BuildRecordPageCode(const AppContext& ctx, const std::string& taxpayerNo, const std::string& user,
                                const std::string& page) {
  const std::string plain = taxpayerNo + "," + user + "," + ctx.m_fppwd.get() + "," + page;
  std::string code;
  // The code travels as a query value: the Base64 letters that mean something there are replaced.
  for (char c : Base64Encode(plain)) {
    if (c == '+') {
      code += '-';
    } else if (c == '/') {
      code += '_';
    } else if (c != '=' && c != '\r' && c != '\n') {
      code += c;
    }
  }
  return code;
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
