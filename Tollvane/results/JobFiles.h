#pragma once
// Job files: work that waits or is tried again, one small text file per request serial number
// (FPQQLSH + ".txt") in the job folders, and the result files (".sk") of the issuer.
//
// Files are written whole or not at all: the text goes to a hidden temporary file in the same
// folder, which is then renamed over the target, so that a reader scanning the folder (Tollvane's
// workers, Quellon) never sees a half-written or empty file. Text is GBK on disk. A name made from
// outside text is checked first (IsSafeFileName) and refused with a log line, so nothing is written
// outside its folder.
#include <chrono>
#include <string>

struct AppContext;

// Writes `text` (UTF-8, stored as GBK), followed by CR LF when `endLine` and the text is not
// empty, as folder + name. The folder is made (one level) when `makeFolder`. 0 written, -1 not
// (logged): unsafe name, text without a GBK form, folder missing, write, rename or the sync of
// the file or its folder failed. Written means synced, folder entry included.
int WriteFileAtomic(const std::string& folder, const std::string& name, const std::string& text, bool endLine,
                    bool makeFolder);

// How long a writer's temporary file must have been left untouched before it can be taken for
// the leftover of a writer that died.
inline constexpr std::chrono::seconds kStaleTempFileAge = std::chrono::hours(6);

// Removes the temporary files that a writer left when it died before renaming them:
// WriteFileAtomic's (".<name>.tmp<pid>_<n>") and the push client's job files
// (".<serial>.<pid>-<n>.part"), each only when the process of the pid in its name is gone and the
// file was last changed kStaleTempFileAge ago or more. Nothing else is touched.
void RemoveStaleTempFiles(const std::string& folder);

// The folder of the issuer's attempt records (data/attempt/). An issued invoice's result file is
// written before its attempt record is closed; until then the record, not the result file, says
// what is done, so the uploads leave a result file alone while the record of its serial is open.
std::string AttemptFolder(const AppContext& ctx);
// True while the attempt record of `serial` exists (whether or not it reads); false only once its
// absence is synced to disk.
bool AttemptRecordOpen(const AppContext& ctx, const std::string& serial);

// The job kinds Tollvane writes.
enum JobKind {
  kJobUpload = 2,       // dzfp_file/upload: the FPSC upload document (request = disk request, data = answer)
  kJobUploadCloud = 3,  // dzfp_file/upload_cloud: data (an FPKJ result document)
  kJobGenCloud = 4,     // dzfp_file/upload_cloud/gen: data (an FPKJ result document without PDF addresses)
  kJobYunFile = 5,      // yun_file: request ("<data>" + Base64 + "</data>")
};

// Writes the job file folder(kind) + serial + ".txt"; a file of that name is replaced only when it
// holds the same serial, else the job takes the name serial + ".." + n + ".txt" (JobPlace.h). The content
// is followed by CR LF, an empty content leaves an empty file. Logs "创建文件成功！hd:" + path or
// "创建文件失败,hd:-1," + path (title "保存："). The folders are not made here. 0 written, -1 not.
int SaveSuccessFile(const AppContext& ctx, const std::string& request, const std::string& data,
                    const std::string& serial, int kind);

// Writes `content` as the job file folder(kind) + serial + ".txt" (kind 1 shares the folder of 2),
// put in place as SaveSuccessFile puts it, and logs as SaveSuccessFile does. 0 written, -1 not.
int WriteJobFile(const AppContext& ctx, int kind, const std::string& serial, const std::string& content);

namespace quellon {
// The service's job files: kinds 1 and 2 hold GetData_DZFPUpLoad(request, data, request, extra) of
// the service (request is the incoming invoice request; extra "1" for paper invoices, skptype
// else); kinds 3 to 5 as the main program's.
int SaveSuccessFile(const AppContext& app, const std::string& request, const std::string& data,
                    const std::string& serial, int kind, const std::string& extra);
}  // namespace quellon
