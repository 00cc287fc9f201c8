#pragma once
// What the issuing, the settling of open attempts and the rebuilding of rows share inside this
// library: the issuing turn, the forms an issued invoice is kept in (result file text, row, ledger
// record) and the answers that more than one of them gives. Not for callers outside the library.
#include <mutex>
#include <string>

#include "BrLocalData.h"
#include "IssuedLedger.h"

namespace issueshared {

// Issuing takes its turn through this lock, across every caller of the process.
std::recursive_mutex& IssueMutex();
bool Contains(const std::string& text, const char* part);
// The request as the result file keeps it: the disk and certificate passwords are not stored.
std::string WithoutPasswords(std::string text);
// The local time in a strftime format; NowText "yyyy-mm-dd hh:mm:ss", LocalTimeStamp "yyyymmddhhmmss".
std::string LocalTime(const char* format);
std::string NowText();
std::string LocalTimeStamp();
// Line feeds removed, Base64-decoded, UTF-8 checked: the request; "" when it is no UTF-8 text.
std::string DecodePayload(const std::string& payload);
// The result file's text of an issued invoice.
std::string IssuedContent(const std::string& request, const std::string& diskRequest, const std::string& answer);
// The t_invoice row of an issued invoice, from its result file's text.
__INVOICE RowOf(const IssuedRecord& record);
// The ledger record of an issued invoice from its result file's text, marked late: only the issuer's
// own call stores its invoice in turn (StoreIssued).
IssuedRecord RecordOf(const std::string& serial, const std::string& content, const std::string& skpNo);
// What the issuer answers when the disk issued but what it issued is not yet all stored.
std::string NotStoredText(const IssuedRecord& record);

// ... when the attempt could not be recorded: the disk was not asked.
inline constexpr const char* kRecordFailedText = "开具记录写入失败，未开具，请稍后重试";
// ... when the disk answered success without an invoice and confirms it issued none.
inline constexpr const char* kNoInvoiceText = "税控盘应答开具成功但没有发票代码和号码，未开具，请稍后重试";


}  // namespace issueshared
