#pragma once
// The tax-data upload without a user: for each invoice type the disk is asked how many invoices
// (and voided invoices) it has not yet uploaded to the tax bureau, and told to upload them to the
// server of the settings (the main window's m_sj_ip and m_sj_port, read again before every type so
// that a changed setting takes effect at once). Failures are silent; the next run asks again.
#include <atomic>
#include <string>

struct AppContext;

class UploadSJThread {
 public:
  // `fplxdm` "" means the three types "004", "007" and "026" in this order. `busy` is the upload
  // form's m_uploadSJBusy; with `stop`, the run ends before the next type once it is set.
  UploadSJThread(AppContext& ctx, std::atomic<bool>& busy, std::string fplxdm, std::string ip, std::string port,
                 const std::atomic<bool>* stop = nullptr);

  // Sets the busy flag, uploads the type(s), clears the flag (also when a disk call raises).
  void Execute();
  // One type. Without a disk manager nothing is asked.
  void UploadTaxData(const std::string& fplxdm);

  std::string m_fplxdm;
  std::string m_ip;
  std::string m_port;

 private:
  AppContext& ctx_;
  std::atomic<bool>& busy_;
  const std::atomic<bool>* stop_;
};
