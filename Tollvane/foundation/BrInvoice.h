#pragma once
// The cloud service's business actions, each one request of XmlProtocol, plus the plain upload of
// invoice documents. Make one per use on the calling thread; read GetErrorMsg() after a failure.
//
// Every method returns 0 on success, otherwise the result of XmlProtocol::SendRequest (the cloud's
// RESULT or -1, -2, -9) or -1 for a local failure. Out parameters are written only on success
// unless said otherwise. Methods marked "re-login" log in again at once when the cloud answers
// 9000 or 9015 (the token expired) and still return that code: the caller tries again later.
//
// Base64 reply fields are "decoded": line feeds removed, Base64-decoded, read as UTF-8 (text that
// is not valid UTF-8 is refused and gives "").
#include <string>
#include <utility>

#include "NamedFile.h"
#include "XmlProtocol.h"

class BrInvoice : public XmlProtocol {
 public:
  explicit BrInvoice(AppContext& ctx);
  ~BrInvoice() override;

  std::string GetErrorMsg() const { return m_brError; }

  // Account and device login. On success the context gets m_token, m_nsrmc, m_taxpayer_id,
  // m_user_id and m_is_batch_kp; UserLogin also shows the user and taxpayer name on the window.
  int UserLogin(const std::string& taxNo, const std::string& user, const std::string& password);
  int VexaLogin(const std::string& taxNo, const std::string& user, const std::string& password);

  // kind: 1 when the title came Base64-encoded (decoded into invoice), 2 when invoice holds the
  // text as it came. Never fails outwards: an error inside gives 0 with what was written. Re-login.
  int GetWXTitle(bool log, std::string& key, std::string& invoice, int& kind);
  // Re-login.
  int GetWaitTitle(bool log, std::string& key, std::string& invoice);
  // xml: the whole reply (GetResponseXml). Re-login.
  int GetHeaderByTaxNoAndCardId(const std::string& taxNo, const std::string& cardId, std::string& xml);
  int SearchTitles(const std::string& searchVal, std::string& xml);
  // The cloud's enciphering of text with key; "" on failure (no re-login).
  std::string GetDesEncrypt(const std::string& text, const std::string& key);
  // result: the pending invoice request as the cloud sends it (Base64 text). Re-login.
  int GetInvoiceData(std::string& result, bool log);
  // Sends an FPKJ result document (text, or the file at path when text is empty); deletes the
  // file after success. Re-login.
  int PushInvoiceData(const std::string& path, std::string text, bool log);
  // The PDF and picture addresses of an issued invoice (FPKJ result document). Re-login.
  int GenPdfUrl(const std::string& text, std::string& pdfUrl, std::string& spUrl);
  int GetWXQRCode(const std::string& attach, const std::string& bizName, std::string& qrCode);
  // A usage event ("02".."07"). Re-login.
  int AddUserOperateTj(const std::string& type);
  // Posts an FPSC upload document (text, or the file at path) to the upload address; deletes the
  // file after success. The reply's RETURNCODE decides (missing or not a number: -1).
  int DZFPUpload(const std::string& path, std::string text);
  // Quellon's actions: an FPSC document (already Base64) and an invoice PDF. Re-login.
  int UploadInvoice(const std::string& invoice);
  int UploadPdf(const std::string& nsrsbh, const std::string& keyno, const std::string& fpdm, const std::string& fphm,
                const std::string& content);

  // 9000 and 9015 log in again on this object (result not used). A device login renews itself
  // through vexaLogin with today's device password; an account login through UserLogin.
  void CheckRelogin(int code);

  // The whole file, every line ended by CR LF; "" when it cannot be read.
  static std::string LoadTextFile(const std::string& path);

  // A further check of the file that PushInvoiceData or DZFPUpload is named (an ERP request
  // names files of its own choice); a refused file is neither sent nor deleted.
  void SetFileCheck(NamedFileCheck check) { fileCheck_ = std::move(check); }

 private:
  int Login(const char* action, const std::string& taxNo, const std::string& user, const std::string& password,
            bool showOnWindow);
  int Fail(int code);
  // The named file of an upload or push, opened once (NamedFile.h); with `text`, its document
  // read from it. False with the error text set and logged: "文件名： " + path + " ," and why
  // (missing or empty, refused, unreadable, not GBK or UTF-8 text). Without `text` a missing file
  // is no failure.
  bool OpenDocumentFile(const std::string& path, std::string* text);
  // Deletes the file opened, when its name still leads to it.
  void RemoveDocumentFile(const std::string& path);

  std::string m_brError;
  NamedFileCheck fileCheck_;
  NamedFile file_;
};

// True when the login to renew is the device login: no account login holds and the cloud user is
// the tax-disk number (the device user).
bool IsDeviceLogin(const AppContext& ctx);

// The decoding of Base64 reply fields (see above).
std::string DecodeCloudField(const std::string& field);

// The key of the cloud's enciphering action used for the WeChat addresses (a setting; default
// "Rk3mQp8w").
std::string CloudDesKey();
void SetCloudDesKey(const std::string& key);
