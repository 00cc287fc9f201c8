#pragma once
// Usage events sent to the cloud service in the background, the web pages the program opens in the
// user's browser, and the per-day access code handed to the invoicing component.
#include <functional>
#include <string>

struct AppContext;

// Sends one usage event (addUserOperateTj with the two-digit code) on the caller's thread. The
// result is not used and nothing is thrown: an event that does not reach the cloud is lost.
void SendUsageStatistics(AppContext& ctx, const std::string& code);

// One usage event on a thread of its own; nobody waits for it.
class TjsjThread {
 public:
  // Starts running at once. False from Started() when no thread could be made.
  TjsjThread(AppContext& ctx, std::string code);
  bool Started() const { return m_started; }
  // The thread's work: SendUsageStatistics with the code.
  void Execute(AppContext& ctx) const;

 private:

  std::string m_code;
  bool m_started = false;
};

// Starts a TjsjThread with the code and returns at once.
void SendUsageEvent(AppContext& ctx, const std::string& code);

// Waits until every usage event started so far has ended; the program calls this before it frees
// the context the events read.
void WaitForUsageEvents();

// ---- web links ----

// How a page is opened in the user's browser (the shell's "open"). The default is the platform's
// opener (plat::OpenUrl: xdg-open, or the recording file of TV_URL_RECORD); tests may install a
// recorder. The result is not checked by the callers.
using UrlOpener = std::function<bool(const std::string& url)>;
void SetUrlOpener(UrlOpener opener);  // nullptr: back to the desktop
bool OpenUrl(const std::string& url);

// The key of the invoice-record page's code: the program INI's [SETTING] recordkey, read with the
// configuration; its default is the key every installation shares with the record server.
inline constexpr char kDefaultRecordPageKey[] = "Tv7rPg3q";
std::string RecordPageKey();
void SetRecordPageKey(const std::string& key);
// The code of the invoice-record page: taxpayerNo + "," + user + "," + m_fppwd + "," + page,
// Base64-encoded, then enciphered with the DES component and RecordPageKey() (upper-case hex).
std::string BuildRecordPageCode(const AppContext& ctx, const std::string& taxpayerNo, const std::string& user,
                                const std::string& page);
// m_buyurl + "/" + "third.do?method=vexaEnt&code=" + the code for m_nsrsbh and m_fpname.
std::string GetRecordPageUrl(const AppContext& ctx, const std::string& page);
// Opens GetRecordPageUrl in the browser.
void OpenRecordPage(const AppContext& ctx, const std::string& page);
void OpenHelpPage(const AppContext& ctx);
// m_shopUrl + "&by=" + origin.
void OpenScannerShopLink(const AppContext& ctx, const std::string& origin);
void OpenRegisterPage(const AppContext& ctx);

// The per-day access code: the same text as the per-day request key of the cloud requests.
std::string GetDailyAccessCode();
