/*
 * Runs the tax-data upload for one given type, or for three fixed types in turn, holding the busy
 * flag for the whole run. UploadTaxData reads the server address from the context again, asks the
 * disk manager for the unuploaded and voided counts, and starts one upload per nonzero count.
 */
#include "UploadSJThread.h"

#include <utility>

#include "AppContext.h"
#include "LogFile.h"
#include "SKPMgr.h"
#include "UploadWorkers.h"

UploadSJThread::UploadSJThread(AppContext& ctx, std::atomic<bool>& busy, std::string fplxdm, std::string ip,
                               std::string port, const std::atomic<bool>* stop)
    : m_fplxdm(std::move(fplxdm)), m_ip(std::move(ip)), m_port(std::move(port)), ctx_(ctx), busy_(busy), stop_(stop) {}

void UploadSJThread::Execute() {
  upload::BusyScope scope(busy_);
  if (!m_fplxdm.empty()) {
    // A single given type is not wrapped in try, so its exception leaves Execute while the scope
    // still clears the flag.
    UploadTaxData(m_fplxdm);
    return;
  }
  for (const char* type : {"004", "007", "026"}) {
    if (stop_ && *stop_) break;
    // One type that raises does not stop the others.
    try {
      UploadTaxData(type);
    } catch (const std::exception& e) {
      WriteLog(std::string("UploadTaxData ") + type + " failed: " + e.what());
    }
  }
}

void UploadSJThread::UploadTaxData(const std::string& fplxdm) {
  const bool log = ctx_.m_timelog;
  m_ip = ctx_.m_sj_ip.get();
  m_port = ctx_.m_sj_port.get();
  const std::shared_ptr<CSKPMgr> mgr = ctx_.SkpMgr();
  if (!mgr) return;

  std::string count;
  std::string voidedCount;
  // A nonzero query result skips both uploads. The counts are compared as text, so only exactly
  // "0" means none.
  if (mgr->QueryUnuploadedCount(fplxdm, count, voidedCount, log) != 0) return;
  if (count != "0") mgr->UploadInvoices(m_ip, m_port, fplxdm, count, log);
  if (voidedCount != "0") mgr->UploadInvoices(m_ip, m_port, fplxdm, voidedCount, log);
}
