#pragma once
// The settings page's "手工上传发票": the tax disk uploads its not yet uploaded invoices of each type
// to the tax bureau's server at once, after the user confirmed the count. Runs on the GUI thread;
// every outcome is shown in a box.
#include <string>

struct AppContext;

namespace tdk {

// "004" 增值税专票, "007" 增值税普票, "026" 增值税电子发票, in this order.
inline constexpr const char* kUploadTypes[] = {"004", "007", "026"};
// The type's name in the messages ("" for another code).
std::string InvoiceTypeName(const std::string& type);

// One type: counts the invoices not yet uploaded (and voided ones), asks, and uploads each count
// that is not "0" to m_sj_ip / m_sj_port.
void UploadTypeToTaxBureau(AppContext& ctx, const std::string& type);

// The button: the address and port texts of the settings box are only tested for emptiness
// ("请输入税局地址！" -> 1, "请输入地址端口！" -> 2, the caller focuses that edit); otherwise every
// type is uploaded in turn (0).
int UploadSJ(AppContext& ctx, const std::string& ipText, const std::string& portText);

}  // namespace tdk
