#pragma once
// The run-time state that the main window keeps for every part of the program. The window owns one
// AppContext; business classes take it (or the part they need) by reference, so they run and are
// tested without a window. Quellon fills its own, smaller instance.
//
// Texts are UTF-8. Folder fields end with "/". Fields written only during start-up (before any worker
// thread exists) are plain; fields that worker threads also write are Guarded or atomic.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class CSKPMgr;
class TWistrel;
class CVarnockMgr;
class TVeskDESComp;
struct sqlite3;

// A value that several threads read and write.
template <typename T>
class Guarded {
 public:
  Guarded() = default;
  Guarded(T v) : value_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  T get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  void set(T v) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = std::move(v);
  }
  operator T() const { return get(); }  // NOLINT(google-explicit-constructor)
  Guarded& operator=(T v) {
    set(std::move(v));
    return *this;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// What the window shows on behalf of business code (labels, prompts). Every hook may be empty;
// callers from worker threads expect the window to carry the call to its own thread.
struct AppUiHooks {
  std::function<void(const std::string&)> setUserText;      // lbluser
  std::function<void(const std::string&)> setTaxpayerName;  // lblNSRMC
  std::function<void(const std::string&)> setMqttTipText;   // lblzdkptips
  // The requests held for the merchant to check ("" when none), lblHeld.
  std::function<void(const std::string&)> setHeldText;
  // Why issuing waits for the local database ("" when it does not), lblDbState.
  std::function<void(const std::string&)> setDatabaseText;
};

struct AppContext {
  // Folders and files
  std::string m_appPath;
  std::string m_caLibPath;
  std::string m_varnockFile;
  std::string m_skpLibPath;
  std::string m_dataPath;
  std::string m_hxFilePath;
  std::string m_skFilePath;
  std::string m_dzfpUploadPath;
  std::string m_uploadCloudPath;
  std::string m_genCloudPath;
  std::string m_yunFilePath;

  // Identity, account and login
  Guarded<std::string> m_nsrsbh;
  Guarded<std::string> m_keyno;
  Guarded<std::string> m_last_user;
  std::string m_deviceCode;
  Guarded<std::string> m_nsrmc;
  Guarded<std::string> m_token;
  Guarded<std::string> m_taxpayer_id;
  Guarded<std::string> m_user_id;
  Guarded<std::string> m_is_batch_kp{std::string("0")};
  Guarded<std::string> m_fpname;
  Guarded<std::string> m_fppwd;
  std::atomic<bool> m_isLogin{false};
  std::string m_auto;

  // Addresses
  std::string m_requrl;
  std::string m_upurl;
  std::string m_kpurl;
  std::string m_wxurl;
  std::string m_xcurl;
  std::string m_buyurl;
  std::string m_shopUrl;
  std::string m_fpurl;
  std::string m_faqUrl;
  std::string m_regUrl;
  std::string m_forgetUrl;
  Guarded<std::string> m_bindUrl;
  Guarded<std::string> m_remarkQrUrl;
  std::string m_upgradeUrl;
  std::string m_version;
  std::string m_localip;
  std::string m_fp_mode;

  // MQTT client data
  std::string m_mqttname;
  std::string m_mqttpwd;
  Guarded<std::string> m_mqttId;
  Guarded<std::string> m_mqttClientId;
  Guarded<std::string> m_mqttPushTopic;
  Guarded<std::string> m_mqttOnlinePayload;
  Guarded<std::string> m_mqttWillPayload;
  Guarded<std::string> m_mqttUri;
  std::atomic<int> m_mqttState{-1};

  // Tax disk
  Guarded<std::string> m_keytype;
  Guarded<std::string> m_skp_kl;
  Guarded<std::string> m_skp_keypwd;
  std::atomic<bool> m_IsIniSKP{false};
  std::shared_ptr<CSKPMgr> m_pSKPMgr;  // read with SkpMgr() from worker threads
  std::string m_hx_path;
  std::string m_dp_in, m_dp_out, m_dp_back;
  Guarded<std::string> m_sj_ip, m_sj_port, m_sj_cbdz;

  // Program INI switches
  bool m_timelog = false;
  int m_checkkey = 1;
  std::string m_yuntitle = "0";
  bool m_setcopy = true;
  std::string m_htname, m_vkhead;
  int m_wistrel = 0;
  int m_checkup = 1;
  int m_delmode = 0;
  int m_killmode = 0;
  int m_fillserver = 0;
  int m_mqmode = 1;
  int m_addjspmode = 1;
  int m_uploadsj = 1;
  int m_upload_pdf = 0;
  int m_scantime = 5;

  // Run-time flags
  std::atomic<bool> m_is_zdkp_permin{false};
  std::atomic<bool> m_is_fill_permin{false};
  std::atomic<bool> m_formsCreated{false};
  std::atomic<bool> m_busy{false};
  std::atomic<bool> m_started{false};
  std::atomic<bool> m_fromTray{false};
  std::atomic<bool> m_askOnClose{false};
  std::atomic<bool> m_checkHeartTime{true};
  std::atomic<bool> m_zdkpRunning{false};
  std::string m_startError;
  // The outside debug viewer's window (0: none), looked up when the main window is shown.
  std::atomic<std::intptr_t> m_hDebugView{0};

  // Owned objects
  std::shared_ptr<TWistrel> m_pWistrel;
  std::shared_ptr<CVarnockMgr> m_pVarnockMgr;
  std::shared_ptr<TVeskDESComp> m_Des;
  sqlite3* m_db = nullptr;     // data3.db (conMain / qryMain), used under m_dbMutex
  std::recursive_mutex m_dbMutex;
  std::atomic<bool> m_dbDamaged{false};  // m_db reported damage and is not yet replaced

  AppUiHooks ui;

  // The disk manager and the network library, taken under a lock so that a worker keeps what it
  // uses alive while the window may free it.
  std::shared_ptr<CSKPMgr> SkpMgr() const {
    std::lock_guard<std::mutex> lock(ownedMutex_);
    return m_pSKPMgr;
  }
  void SetSkpMgr(std::shared_ptr<CSKPMgr> mgr) {
    std::lock_guard<std::mutex> lock(ownedMutex_);
    m_pSKPMgr = std::move(mgr);
  }
  std::shared_ptr<TWistrel> Wistrel() const {
    std::lock_guard<std::mutex> lock(ownedMutex_);
    return m_pWistrel;
  }
  void SetWistrel(std::shared_ptr<TWistrel> w) {
    std::lock_guard<std::mutex> lock(ownedMutex_);
    m_pWistrel = std::move(w);
  }

 private:
  mutable std::mutex ownedMutex_;
};
