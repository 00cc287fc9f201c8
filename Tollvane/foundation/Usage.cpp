#include "Usage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "AppContext.h"
#include "Base64.h"
#include "BrInvoice.h"
#include "LogFile.h"
#include "TempDir.h"
#include "UrlOpener.h"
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

std::string HtmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A private folder of this user: the runtime folder, else the temporary folder.
std::filesystem::path PrivateFolder() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) return run;
  return plat::TempDir();
}

// Writes the file whole, readable by this user only, never through a link. False on failure.
bool WritePrivateFile(const std::filesystem::path& file, const std::string& text) {
  const int fd = plat::OpenNoFollow(file, false);
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::close(fd) == 0 && ok;
  return ok;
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
    return opener ? opener(url) : plat::OpenUrl(url);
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

std::string WriteRecordPageForm(const AppContext& ctx, const std::string& page) {
  const std::string code = BuildRecordPageCode(ctx, ctx.m_nsrsbh.get(), ctx.m_fpname.get(), page);
  const std::string html =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>发票记录</title></head>"
      "<body onload=\"document.forms[0].submit()\"><form method=\"post\" action=\"" +
      HtmlEscape(ctx.m_buyurl + "/third.do") +
      "\"><input type=\"hidden\" name=\"method\" value=\"vexaEnt\">"
      "<input type=\"hidden\" name=\"code\" value=\"" + HtmlEscape(code) +
      "\"><noscript><input type=\"submit\" value=\"发票记录\"></noscript></form></body></html>\n";
  const std::filesystem::path file = PrivateFolder() / "tollvane-record-page.html";
  if (!WritePrivateFile(file, html)) {
    WriteLog("record page form not written: " + file.string());
    return {};
  }
  return file.string();
}

void OpenRecordPage(const AppContext& ctx, const std::string& page) {
  // The code carries the cloud password: the browser posts it from a private local form, so it
  // never stands in an address (process lists, browser history, server logs).
  const std::string file = WriteRecordPageForm(ctx, page);
  if (!file.empty()) OpenUrl("file://" + file);
}

void OpenHelpPage(const AppContext& ctx) { OpenUrl(ctx.m_faqUrl); }

void OpenScannerShopLink(const AppContext& ctx, const std::string& origin) { OpenUrl(ctx.m_shopUrl + "&by=" + origin); }

void OpenRegisterPage(const AppContext& ctx) { OpenUrl(ctx.m_regUrl); }

std::string GetDailyAccessCode() { return GetDailyRequestKey(); }
