#include "TitleServices.h"

#include <mutex>
#include <thread>
#include <vector>

#include "AppContext.h"
#include "BrInvoice.h"
#include "LogFile.h"
#include "SharedTexts.h"
#include "UiService.h"

namespace titles {
namespace {

std::mutex g_mutex;
UsageSender g_usage;
DebugTrace g_trace;
std::string g_posterKey = "Rk3mQp8w";
std::string g_xcKey = tv::kXcPosterKeyDefault;
std::vector<std::thread> g_usageThreads;

}  // namespace

void SetUsageSender(UsageSender sender) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_usage = std::move(sender);
}

void SendUsageEvent(AppContext& ctx, const std::string& code) {
  UsageSender sender;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    sender = g_usage;
  }
  if (sender) {
    sender(ctx, code);
    return;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  g_usageThreads.emplace_back([&ctx, code] {
    try {
      BrInvoice invoice(ctx);
      if (invoice.AddUserOperateTj(code) != 0) WriteLog("addUserOperateTj " + code, invoice.GetErrorMsg());
    } catch (const std::exception& e) {
      WriteLog("addUserOperateTj " + code, e.what());
    }
  });
}

void WaitUsageEvents() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    threads.swap(g_usageThreads);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

void SetDebugTrace(DebugTrace trace) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_trace = std::move(trace);
}

void SendDebugTrace(int code, const std::string& text) {
  DebugTrace trace;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    trace = g_trace;
  }
  if (trace) trace(code, text);
}

std::string PosterKey() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_posterKey;
}
void SetPosterKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_posterKey = key;
}
std::string XcPosterKey() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_xcKey;
}
void SetXcPosterKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_xcKey = key;
}

void ShowMessage(const std::string& text) {
  plat::BoxRequest r;
  r.text = text;
  r.caption = tv::kProgramTitle;
  plat::UiService::ShowBox(r);
}

}  // namespace titles
