/*
 * Wraps each cloud business action as one XmlProtocol request: BeginRequest starts it, AddDataNode
 * adds fields, SendRequest sends it, and GetDataValue or GetResponseXml read the reply, so these
 * calls run in that order on one object. A nonzero send result goes through Fail, which keeps the
 * error text for GetErrorMsg; most actions first hand it to CheckRelogin, which logs in again on
 * expiry codes. Push and upload open the named document once through OpenDocumentFile, keep it in
 * file_, and delete it with RemoveDocumentFile only after the cloud accepts it.
 */
#include "BrInvoice.h"

#include <filesystem>
#include <mutex>

#include "AppContext.h"
#include "Base64.h"
#include "Common.h"
#include "Gbk.h"
#include "LogFile.h"
#include "Paths.h"

namespace {

// Guards g_desKey: CloudDesKey and SetCloudDesKey read and replace it only under this lock, so one
// thread can change the setting while others read it.
std::mutex g_desKeyMutex;
std::string g_desKey = "Rk3mQp8w";

}  // namespace

std::string CloudDesKey() {
  std::lock_guard<std::mutex> lock(g_desKeyMutex);
  // Returns a copy made under the lock, so the caller never holds a reference into the shared
  // string.
  return g_desKey;
}

void SetCloudDesKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(g_desKeyMutex);
  g_desKey = key;
}

// Line feeds are removed before decoding because Base64 reply fields can arrive wrapped over
// several lines; carriage returns are not removed here.
std::string DecodeCloudField(const std::string& field) {
  std::string joined;
  joined.reserve(field.size());
  for (char c : field)
    if (c != '\n') joined.push_back(c);
  std::string bytes = Base64Decode(joined);
  // Decoded bytes that are not valid UTF-8 give "", so callers cannot tell a refused field from an
  // empty one.
  if (!plat::IsValidUtf8(bytes)) {
    WriteLog("云端字段解码后不是有效的UTF-8文本，不予采用");
    return {};
  }
  return bytes;
}

// An account login that still holds (m_isLogin) always wins. Otherwise this is a device login only
// when the cloud user is set and equals m_keyno; an empty m_fpname never counts.
bool IsDeviceLogin(const AppContext& ctx) {
  if (ctx.m_isLogin) return false;
  const std::string user = ctx.m_fpname.get();
  return !user.empty() && user == ctx.m_keyno.get();
}

BrInvoice::BrInvoice(AppContext& ctx) : XmlProtocol(ctx) {}

BrInvoice::~BrInvoice() = default;

// Copies m_errorText into m_brError so that GetErrorMsg reports this failure, and returns the code
// unchanged so that callers can write "return Fail(code)".
int BrInvoice::Fail(int code) {
  m_brError = m_errorText;
  return code;
}

// An empty path gives "" without touching the file system, and a read or decoding exception from
// the free LoadTextFile is turned into "".
std::string BrInvoice::LoadTextFile(const std::string& path) {
  if (path.empty()) return {};
  try {
    return ::LoadTextFile(path);
  } catch (const std::exception&) {
    return {};
  }
}

bool BrInvoice::OpenDocumentFile(const std::string& path, std::string* text) {
  // Resets file_ so that a failed open never leaves the previous document to be deleted by
  // RemoveDocumentFile.
  file_ = NamedFile{};
  std::string why;
  switch (ReadNamedFile(path, file_, why, fileCheck_)) {
    case NamedFileResult::Read:
      // Without text the caller already has the document and only needs the file opened, so that
      // it can be deleted later.
      if (!text) return true;
      try {
        *text = DecodeTextFile(file_.bytes, path);
      } catch (const std::exception&) {
        // Said as it is: the file is there, but its bytes are no text this system reads.
        why = "不是GBK或UTF-8文本";
      }
      // A decoding failure leaves *text empty, so it falls through here with why already set; an
      // empty but readable file gets the "missing or empty" reason.
      if (!text->empty()) return true;
      if (why.empty()) why = "不存在或者为空";
      break;
    case NamedFileResult::Missing:
      // A document handed over with the request needs no file.
      if (!text) return true;
      why = "不存在或者为空";
      break;
    case NamedFileResult::Refused:
      // Neither sent nor deleted: said the way a refused job file is.
      m_brError = "文件名无效：" + path + " ," + why;
      WriteLog(m_brError);
      return false;
    default:
      break;
  }
  m_brError = "文件名： " + path + " ," + why;
  WriteLog(m_brError);
  return false;
}

// Nothing is deleted for an empty path or when no file was opened. RemoveNamedFile refusing is
// only logged, and the method still returns normally.
void BrInvoice::RemoveDocumentFile(const std::string& path) {
  if (path.empty() || !file_.opened) return;
  WriteLog(path + "上传成功，删除该文件");
  if (!RemoveNamedFile(file_)) WriteLog(path + "已被换成另一个文件或发送方已无权删除，不删除");
}

void BrInvoice::CheckRelogin(int code) {
  // Only 9000 and 9015 trigger a new login; any other code, including 0, returns at once. The
  // login's own result is discarded, and the caller still returns the original code.
  if (code != 9015 && code != 9000) return;
  const std::string taxNo = m_ctx.m_nsrsbh.get();
  if (IsDeviceLogin(m_ctx)) {
    // A device has no account to fall back on: it renews with today's device password.
    const std::string user = m_ctx.m_fpname.get();
    // The device password is whatever MakeDeviceCode yields for the tax number, the user and the
    // current time, so it changes with the clock rather than being stored.
    VexaLogin(taxNo, user, MakeDeviceCode(taxNo, user, NowDateTime()));
  } else {
    // An account login reuses the stored name and password from the context.
    UserLogin(taxNo, m_ctx.m_fpname.get(), m_ctx.m_fppwd.get());
  }
}

int BrInvoice::Login(const char* action, const std::string& taxNo, const std::string& user,
                     const std::string& password, bool showOnWindow) {
  BeginRequest(action);
  AddDataNode({}, "TAX_REGISTER_NO", taxNo);
  AddDataNode({}, "USER_LOGIN_NAME", user);
  AddDataNode({}, "USER_PWD", password);
  const int code = SendRequest(true);
  // On failure none of the context fields below are touched, so a failed login keeps the previous
  // token.
  if (code != 0) return Fail(code);
  m_ctx.m_token = GetDataValue("TOKEN");
  m_ctx.m_nsrmc = GetDataValue("TAXPAYER_NAME");
  m_ctx.m_taxpayer_id = GetDataValue("TAXPAYER_ID");
  m_ctx.m_user_id = GetDataValue("USER_ID");
  m_ctx.m_is_batch_kp = GetDataValue("IS_BATCH_KP");
  // UserLogin passes true and VexaLogin passes false, so only account logins update the window.
  // Each callback is called only when it is installed.
  if (showOnWindow) {
    if (m_ctx.ui.setUserText) m_ctx.ui.setUserText(user);
    if (m_ctx.ui.setTaxpayerName) m_ctx.ui.setTaxpayerName(m_ctx.m_nsrmc.get());
  }
  return 0;
}

int BrInvoice::UserLogin(const std::string& taxNo, const std::string& user, const std::string& password) {
  return Login("UserLogin", taxNo, user, password, true);
}

int BrInvoice::VexaLogin(const std::string& taxNo, const std::string& user, const std::string& password) {
  return Login("vexaLogin", taxNo, user, password, false);
}

int BrInvoice::GetWXTitle(bool log, std::string& key, std::string& invoice, int& kind) {
  // kind is set before the request, so it reads 2 even when the request fails or throws.
  kind = 2;
  try {
    BeginRequest("getWXTitle");
    const int code = SendRequest(log);
    CheckRelogin(code);
    if (code != 0) return Fail(code);
    const std::string raw = GetDataValue("INVOICE");
    // When the field does not decode to UTF-8 text, the raw field is kept as it came. For example,
    // plain XML that is not Base64 stays as it is, with kind 2.
    const std::string decoded = DecodeCloudField(raw);
    if (decoded.empty()) {
      invoice = raw;
    } else {
      invoice = decoded;
      kind = 1;
    }
    key = GetDataValue("KEY");
  } catch (const std::exception& e) {
    WriteLog("getWXTitle：" + plat::ExceptionWords(e));
  }
  return 0;
}

int BrInvoice::GetWaitTitle(bool log, std::string& key, std::string& invoice) {
  BeginRequest("getWaitTitle");
  AddDataNode({}, "ATTACH", m_ctx.m_keyno.get());
  AddDataNode({}, "TYPE", "2");
  AddDataNode({}, "SERIAL_NO", "");
  const int code = SendRequest(log);
  CheckRelogin(code);
  if (code != 0) return Fail(code);
  // Unlike GetWXTitle there is no raw fallback: a field that fails decoding leaves invoice empty,
  // and the call still returns 0.
  invoice = DecodeCloudField(GetDataValue("INVOICE"));
  key = GetDataValue("KEY");
  return 0;
}

int BrInvoice::GetHeaderByTaxNoAndCardId(const std::string& taxNo, const std::string& cardId, std::string& xml) {
  BeginRequest("getHeaderByTaxNoAndCardId");
  AddDataNode({}, "TAX_REGISTER_NO", taxNo);
  AddDataNode({}, "CARDID", cardId);
  const int code = SendRequest(true);
  CheckRelogin(code);
  if (code != 0) return Fail(code);
  xml = GetResponseXml();
  return 0;
}

int BrInvoice::SearchTitles(const std::string& searchVal, std::string& xml) {
  BeginRequest("searchTitles");
  AddDataNode({}, "SEARCHVAL", searchVal);
  const int code = SendRequest(true);
  CheckRelogin(code);
  if (code != 0) return Fail(code);
  xml = GetResponseXml();
  return 0;
}

std::string BrInvoice::GetDesEncrypt(const std::string& text, const std::string& key) {
  BeginRequest("getDesEncrypt");
  AddDataNode({}, "ENCRYPT", text);
  AddDataNode({}, "KEY", key);
  const int code = SendRequest(true);
  // Callers cannot tell a failure from an empty cipher text except through GetErrorMsg, because
  // both give "".
  if (code != 0) {
    Fail(code);
    return {};
  }
  return GetDataValue("ENCRYPT");
}

int BrInvoice::GetInvoiceData(std::string& result, bool log) {
  BeginRequest("getInvoiceData");
  const int code = SendRequest(log);
  CheckRelogin(code);
  if (code != 0) return Fail(code);
  result = GetDataValue("RESULT");
  return 0;
}

int BrInvoice::PushInvoiceData(const std::string& path, std::string text, bool log) {
  // The named file is opened even when the document came with the call: it is the file deleted
  // after success, and what it is decides whether anything is sent.
  if (!path.empty() && !OpenDocumentFile(path, text.empty() ? &text : nullptr)) return -1;
  // Reached with an empty text when path is empty too, or when the caller passed an empty text
  // without a file.
  if (text.empty()) {
    m_brError = "文件名： " + path + " ,不存在或者为空";
    WriteLog(m_brError);
    return -1;
  }
  // The three tags are read from the plain document, while the whole document is sent
  // Base64-encoded as INVOICE.
  const std::string returncode = GetTagValue(text, "returncode");
  const std::string returnmsg = GetTagValue(text, "returnmsg");
  const std::string fpqqlsh = GetTagValue(text, "fpqqlsh");
  if (log) {
    WriteLog("pushInvoiceData(fpqqlsh)" + fpqqlsh);
    CloudTrace("pushInvoiceData(fpqqlsh)" + fpqqlsh);
  }
  BeginRequest("pushInvoiceData");
  AddDataNode({}, "CODE", returncode);
  AddDataNode({}, "MSG", returnmsg);
  AddDataNode({}, "INVOICE", Base64Encode(text));
  const int code = SendRequest(log);
  CheckRelogin(code);
  if (code != 0) return Fail(code);
  // The file is deleted only after the cloud returned 0, so a failed push leaves it in place for a
  // later retry.
  RemoveDocumentFile(path);
  return 0;
}

int BrInvoice::GenPdfUrl(const std::string& text, std::string& pdfUrl, std::string& spUrl) {
  const std::string fpdm = GetTagValue(text, "fpdm");
  const std::string fphm = GetTagValue(text, "fphm");
  const std::string jym = GetTagValue(text, "jym");
  BeginRequest("genpdfurl");
  // The serial field is the invoice code and number joined with no separator; for example, fpdm
  // "1234" and fphm "5678" give "12345678".
  AddDataNode({}, "FPQQLSH", fpdm + fphm);
  AddDataNode({}, "NSRSBH", m_ctx.m_nsrsbh.get());
  AddDataNode({}, "JYM", jym);
  AddDataNode({}, "FPDM", fpdm);
  AddDataNode({}, "FPHM", fphm);
  const int code = SendRequest(true);
  CheckRelogin(code);
  if (code != 0) return Fail(code);
  const std::string pdf = GetDataValue("PDFURL");
  const std::string sp = GetDataValue("SPURL");
  // Each output is replaced only when the reply carries that field, so a missing address leaves
  // the caller's earlier value untouched.
  if (!pdf.empty()) pdfUrl = DecodeCloudField(pdf);
  if (!sp.empty()) spUrl = DecodeCloudField(sp);
  return 0;
}

int BrInvoice::GetWXQRCode(const std::string& attach, const std::string& bizName, std::string& qrCode) {
  BeginRequest("getWXQRCode");
  AddDataNode({}, "ATTACH", attach);
  AddDataNode({}, "BIZ_NAME", bizName);
  const int code = SendRequest(true);
  CheckRelogin(code);
  if (code != 0) return Fail(code);
  qrCode = DecodeCloudField(GetDataValue("QRCODE"));
  return 0;
}

int BrInvoice::AddUserOperateTj(const std::string& type) {
  BeginRequest("addUserOperateTj");
  AddDataNode({}, "NSRSBH", m_ctx.m_nsrsbh.get());
  AddDataNode({}, "KEYNO", m_ctx.m_keyno.get());
  AddDataNode({}, "TYPE", type);
  AddDataNode({}, "SERIAL_NO", "");
  const int code = SendRequest(true);
  CheckRelogin(code);
  if (code != 0) return Fail(code);
  return 0;
}

int BrInvoice::DZFPUpload(const std::string& path, std::string text) {
  if (!path.empty() && !OpenDocumentFile(path, text.empty() ? &text : nullptr)) return -1;
  if (text.empty()) {
    m_brError = "文件名： " + path + " ,不存在或者为空";
    WriteLog(m_brError);
    return -1;
  }
  std::string postError;
  // The document goes as plain text to m_upurl through HttpPostText, not through the XmlProtocol
  // request used by the other actions.
  const std::string reply = HttpPostText(m_ctx, text, m_ctx.m_upurl, postError);
  // Stays -1 when the reply carries no RETURNCODE, including when the post itself failed and the
  // reply is empty.
  int code = -1;
  const std::string returncode = TrimText(GetTagValue(reply, "RETURNCODE"));
  if (!returncode.empty()) {
    // A code that is no number is a failed upload: the file stays for the next try.
    const int parsed = SafeStrToInt(returncode);
    // SafeStrToInt answers -9 for text that is not a number, so -9 is trusted only when the text
    // really is "-9". For example, "abc" gives -1, "-9" gives -9 and "0" gives 0.
    code = (parsed == -9 && returncode != "-9") ? -1 : parsed;
  }
  if (code != 0) {
    // An empty reply means the post itself failed, so the post error explains it; otherwise the
    // cloud's RETURNMSG does.
    m_brError = reply.empty() ? postError : GetTagValue(reply, "RETURNMSG");
    WriteLog(path + "上传失败：" + m_brError);
    return code;
  }
  RemoveDocumentFile(path);
  return 0;
}

int BrInvoice::UploadInvoice(const std::string& invoice) {
  BeginRequest("UploadInvoice");
  AddDataNode({}, "INVOICE", invoice);
  const int code = SendRequest(true);
  CheckRelogin(code);
  if (code != 0) return Fail(code);
  return 0;
}

int BrInvoice::UploadPdf(const std::string& nsrsbh, const std::string& keyno, const std::string& fpdm,
                         const std::string& fphm, const std::string& content) {
  BeginRequest("uploadpdf");
  AddDataNode({}, "NSRSBH", nsrsbh);
  AddDataNode({}, "JQBH", keyno);
  AddDataNode({}, "FP_DM", fpdm);
  AddDataNode({}, "FP_HM", fphm);
  AddDataNode({}, "PDF_CONTENT", content);
  const int code = SendRequest(true);
  CheckRelogin(code);
  if (code != 0) {
    // Fail runs first so that m_brError holds the cloud's message that the check below searches.
    Fail(code);
    // A PDF the cloud already has counts as uploaded.
    if (code == 1002 && m_brError.find("发票pdf已存在") != std::string::npos) return 0;
    return code;
  }
  return 0;
}
