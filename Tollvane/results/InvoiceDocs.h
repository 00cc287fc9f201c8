#pragma once
// The documents that carry an issued invoice onwards: the FPKJ result document (for the cloud and
// the ERP replies), its short form (for ERP raw requests) and the FPSC upload document (for the
// cloud's upload address), in the main program's form and in the service's. They are joined from fixed pieces and values read by plain tag search,
// without XML escaping, and fail on nothing. Texts are UTF-8 (GBK once they leave the program).
#include <string>

struct AppContext;

// fpqqlsh is `serial`, or the answer's fpqqlsh when `serial` is empty; nsrsbh and nsrmc are the
// window's; the invoice fields and returncode / returnmsg come from the answer; ewm stays empty.
std::string MakeFPKJResult(const AppContext& ctx, const std::string& serial, const std::string& answer,
                           const std::string& pdfUrl, const std::string& spUrl);
// The same with the taxpayer given directly (a program whose context holds them elsewhere).
std::string MakeFPKJResult(const std::string& nsrsbh, const std::string& nsrmc, const std::string& serial,
                           const std::string& answer, const std::string& pdfUrl, const std::string& spUrl);

// The answer's fplxdm, fpdm, fphm, kprq, hjje, skm, jym, returncode and returnmsg; a non-empty
// fplxdm, returncode or returnmsg argument replaces the answer's value.
std::string MakeFPKJShortResult(const std::string& answer, const std::string& fplxdm,
                                const std::string& returncode, const std::string& returnmsg);

// The FPSC upload document from the disk issue request, the disk's answer and the incoming
// REQUEST_COMMON_FPKJ text (which gives the ordering-channel identifiers).
std::string GetData_DZFPUpLoad(const AppContext& ctx, const std::string& request, const std::string& answer,
                               const std::string& incoming);
// The invoice lines of the upload document, one COMMON_FPSC_XMXX per group of the request; "" when
// the request does not load or lacks business/body/input/fyxm.
std::string GetDataItem_DZFP_UpLoad(const AppContext& ctx, const std::string& request);

namespace quellon {
// The service's FPSC upload document from the incoming request REQUEST_COMMON_FPKJ (`request`,
// upper-case elements), the disk's answer, the text that gives FPQQLSH, FPLX and the channel
// identifiers (`incoming`) and the extra text (ISSCPDF; "3" gives "1" and, with KPLX "1", the
// red-invoice note "对应正数发票代码:" + YFP_DM + "号码:" + YFP_HM).
std::string GetData_DZFPUpLoad(const AppContext& app, const std::string& request, const std::string& answer,
                               const std::string& incoming, const std::string& extra);
// The invoice lines from REQUEST_COMMON_FPKJ/COMMON_FPKJ_XMXXS; "" when the request (behind the
// service's GBK declaration) does not load.
std::string GetDataItem_DZFP_UpLoad(const AppContext& app, const std::string& request);
}  // namespace quellon
