#pragma once
// The background service's form of the result-file upload and of the documents and job files it
// needs. It differs from the main program's (SKUploadThread.h) in these points: the FPSC document
// is built from the incoming invoice request (with the result file's skptype as its extra text) and
// sent with the cloud action UploadInvoice (the service's DZFPUpload, handed in); the PDF-address
// request and the pushes are guarded and pushes log; paper invoices (any type but "026") are
// uploaded too; a push that raises in the paper or failure branch keeps the result file (-99).
//
// `app` is the service's view of the shared cloud code: m_nsrsbh (the service's taxpayer number),
// m_nsrmc, m_keyno (INI keyno, the document's JQBH), m_timelog and the job folders.
#include <functional>
#include <string>

struct AppContext;

namespace quellon {

// The service's FPSC upload: `text`, or the file at `path` when `text` is empty. 0 accepted.
using DzfpUploadFn = std::function<int(const std::string& path, const std::string& text)>;

// One result file: 0; -1 for an empty, unreadable or gone file (kept); -99 when a push raised in
// the paper or failure branch (kept). A result file is deleted only when every job file it needed
// was written.
int UploadSkFile(AppContext& app, const std::string& path, const DzfpUploadFn& dzfpUpload);

// The FPSC upload document from the incoming request REQUEST_COMMON_FPKJ (`request`, upper-case
// elements), the disk's answer, the text that gives FPQQLSH, FPLX and the channel identifiers
// (`incoming`) and the extra text (ISSCPDF; "3" gives "1" and, with KPLX "1", the red-invoice
// note "对应正数发票代码:" + YFP_DM + "号码:" + YFP_HM).
std::string GetData_DZFPUpLoad(const AppContext& app, const std::string& request, const std::string& answer,
                               const std::string& incoming, const std::string& extra);
// The invoice lines from REQUEST_COMMON_FPKJ/COMMON_FPKJ_XMXXS; "" when the request (behind the
// service's GBK declaration) does not load.
std::string GetDataItem_DZFP_UpLoad(const AppContext& app, const std::string& request);

// The service's job files, folder(kind) + serial + ".txt", replacing a file of that name:
//   1, 2  dzfp_file/upload/        GetData_DZFPUpLoad(request, data, request, extra): the same
//                                  document the failed upload carried (request is the incoming
//                                  invoice request; extra "1" for paper invoices, skptype else)
//   3     dzfp_file/upload_cloud/  data
//   4     dzfp_file/upload_cloud/gen/  data
//   5     yun_file/                request
// Logs "创建文件成功！hd:" / "创建文件失败,hd:-1," + path (title "保存："). 0 written, -1 not.
int SaveSuccessFile(const AppContext& app, const std::string& request, const std::string& data,
                    const std::string& serial, int kind, const std::string& extra);

}  // namespace quellon
