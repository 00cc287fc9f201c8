/*
 * Bridge to the golden-tax-disk program's Config.xml. ReadPellmareConfig loads the three import
 * folders from it, decodes them and fills any set.ini keys that are missing. WritePellmareConfig
 * ends the running program, points the folders at this installation, stores them in set.ini and
 * rewrites Config.xml through SerializeDocument and ReplaceFileAtomically. The file keeps its
 * values in the wide Base64 form, while the context keeps plain paths.
 */
#include "PellmareBridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "AppContext.h"
#include "Common.h"
#include "Gbk.h"
#include "Ini.h"
#include "LogFile.h"
#include "Publicfunc.h"
#include "RunLog.h"
#include "TaxpayerSetIni.h"
#include "TdkBoxes.h"
#include "WinMsg.h"
#include "XmlEX.h"
#include "Paths.h"

namespace fs = std::filesystem;

namespace tdk {
namespace {

constexpr const char* kImport = "DZFPDJ_DRPATH";
constexpr const char* kWriteBack = "DZFPDJ_HXPATH";
constexpr const char* kBackup = "DZFPDJ_BFPATH";
constexpr const char* kInterval = "DZFPDJ_INTERVAL";

std::string ValueOf(const pugi::xml_node& config, const char* element) {
  const pugi::xml_node node = config.child(element);
  // A missing element or a missing attribute reads as "".
  return node ? node.attribute("value").value() : std::string();
}

void SetValue(pugi::xml_node config, const char* element, const std::string& value) {
  pugi::xml_node node = config.child(element);
  // The element and its attribute are appended when missing, so a Config without them gains them
  // at its end.
  if (!node) node = config.append_child(element);
  pugi::xml_attribute attribute = node.attribute("value");
  if (!attribute) attribute = node.append_attribute("value");
  attribute.set_value(value.c_str());
}

// Writes the bytes as the whole file: a temporary file in the same folder, flushed to disk, then
// renamed over the file, keeping the file's permissions.
bool ReplaceFileAtomically(const fs::path& file, const std::string& bytes, std::string& error) {
  // The temporary sits in the same folder, so the rename stays within one file system and replaces
  // the file in one step; the leading dot hides it.
  std::string pattern = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    error = "无法创建临时文件：" + plat::SystemErrorWords(errno);
    return false;
  }
  struct stat st {};
  // mkstemp creates the file readable by its owner only; the old file's mode bits are copied over,
  // and a file that did not exist keeps those of mkstemp.
  if (::stat(file.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
  std::size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(pattern.c_str(), file.c_str()) != 0) ok = false;
  if (!ok) {
    error = plat::SystemErrorWords(errno);
    ::unlink(pattern.c_str());
  }
  return ok;
}

// The document in the encoding its declaration names (UTF-8 when none), indented.
bool SerializeDocument(const pugi::xml_document& doc, std::string& bytes, std::string& error) {
  std::ostringstream os;
  // pugixml always saves UTF-8 here; only a declaration that names gbk, gb2312 or cp936 (in any
  // case) turns the bytes into GBK afterwards, so the bytes match what the declaration says.
  doc.save(os, "  ", pugi::format_default, pugi::encoding_utf8);
  bytes = os.str();
  const pugi::xml_node decl = doc.first_child();
  std::string encoding;
  if (decl.type() == pugi::node_declaration) encoding = decl.attribute("encoding").value();
  for (char& c : encoding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (encoding == "gbk" || encoding == "gb2312" || encoding == "cp936") {
    std::string gbk;
    // A character with no GBK form fails the whole save, and nothing is written.
    if (!plat::Utf8ToGbk(bytes, gbk)) {
      error = "characters without a GBK form";
      return false;
    }
    bytes.swap(gbk);
  }
  return true;
}

}  // namespace

std::string PellmareConfigPath(const AppContext& ctx) { return ctx.m_hx_path + "//Config//Common//Config.xml"; }

void LocatePellmareSoftware(AppContext& ctx) {
  ctx.m_hx_path = GetPmkpPath();
  if (!ctx.m_hx_path.empty()) ReadPellmareConfig(ctx);
}

int ReadPellmareConfig(AppContext& ctx) {
  const std::string path = PellmareConfigPath(ctx);
  std::error_code ec;
  // With no installation folder or no Config.xml the result is 0 and the context is left
  // untouched.
  if (ctx.m_hx_path.empty() || !fs::is_regular_file(path, ec)) return 0;
  WriteRunLog(ctx, "m_hx_path:" + path);

  {
    XmlEX xml;
    if (!xml.LoadFromFile(path)) {
      WriteLog("Config.xml读取失败：" + xml.GetErrorMsg());
      return 0;
    }
    const pugi::xml_node config = xml.Document().child("Config");
    if (!config) {
      WriteLog("Config.xml: 没有Config节点");
      return 0;
    }
    // Without an import element the three fields keep what they held; with one, a missing
    // write-back or backup element reads as "" and makes the result 0.
    if (config.child(kImport)) {
      ctx.m_dp_in = ValueOf(config, kImport);
      ctx.m_dp_out = ValueOf(config, kWriteBack);
      ctx.m_dp_back = ValueOf(config, kBackup);
    }
  }
  for (std::string* field : {&ctx.m_dp_in, &ctx.m_dp_out, &ctx.m_dp_back}) {
    if (!field->empty()) *field = DecodeWideBase64(*field);
  }

  const std::string setIni = TaxpayerSetIniPath(ctx);
  const plat::TIniFile ini(setIni);
  // The stored dp_in is read only for the run log.
  const std::string storedIn = setIni.empty() ? std::string() : ini.ReadString(kSetIniSection, "dp_in", "");
  WriteRunLog(ctx, "filename:" + setIni);
  WriteRunLog(ctx, "dp_in:" + ctx.m_dp_in);
  WriteRunLog(ctx, "sin:" + storedIn);
  if (!setIni.empty()) {
    std::vector<std::pair<std::string, std::string>> fill;
    const std::pair<const char*, const std::string*> keys[] = {
        {"dp_in", &ctx.m_dp_in}, {"dp_out", &ctx.m_dp_out}, {"dp_back", &ctx.m_dp_back}};
    for (const auto& [key, field] : keys) {
      // Only keys that are empty in set.ini are filled, so folders already set there are not
      // overwritten here.
      if (ini.ReadString(kSetIniSection, key, "").empty()) fill.emplace_back(key, *field);
    }
    if (!fill.empty()) WriteTaxpayerSettings(ctx, fill);
  }
  return !ctx.m_dp_in.empty() && !ctx.m_dp_out.empty() && !ctx.m_dp_back.empty() ? 1 : 0;
}

int WritePellmareConfig(AppContext& ctx) {
  if (IsProcessRunning(kPellmareProcess)) {
    ShowMessage("检测到金税开票软件正在运行，必须先关闭，请单击确认关闭软件");
    KillProcessByName(kPellmareProcess);
  }
  const std::string path = PellmareConfigPath(ctx);
  std::error_code ec;
  if (ctx.m_hx_path.empty() || !fs::is_regular_file(path, ec)) return 0;

  // The context gets the new folders before any check, so they stay in it even when 0 is returned
  // below.
  ctx.m_dp_in = ctx.m_hxFilePath + "dp_in";
  ctx.m_dp_out = ctx.m_hxFilePath + "dp_out";
  ctx.m_dp_back = ctx.m_hxFilePath + "dp_back";
  const std::string in = EncodeWideBase64(ctx.m_dp_in);
  const std::string out = EncodeWideBase64(ctx.m_dp_out);
  const std::string back = EncodeWideBase64(ctx.m_dp_back);
  const std::string interval = EncodeWideBase64("5");
  // An empty encoding stops everything before any folder is made or any file is touched.
  if (in.empty() || out.empty() || back.empty()) {
    WriteLog("Config.xml未修改: 文件夹路径含有不能转换为GBK的字符");
    return 0;
  }
  for (const std::string* folder : {&ctx.m_dp_in, &ctx.m_dp_out, &ctx.m_dp_back}) {
    plat::MakeFolders(*folder);
  }

  XmlEX xml;
  if (!xml.LoadFromFile(path)) {
    WriteLog("Config.xml读取失败：" + xml.GetErrorMsg());
    return 0;
  }
  pugi::xml_node config = xml.Document().child("Config");
  if (!config) {
    WriteLog("Config.xml: 没有Config节点, 未修改");
    return 0;
  }
  SetValue(config, kImport, in);
  SetValue(config, kWriteBack, out);
  SetValue(config, kBackup, back);
  SetValue(config, kInterval, interval);

  // set.ini is written before Config.xml, so a failed save below still leaves set.ini holding the
  // new folders.
  WriteTaxpayerSettings(ctx, {{"dp_in", ctx.m_dp_in}, {"dp_out", ctx.m_dp_out}, {"dp_back", ctx.m_dp_back}});

  std::string bytes, error;
  if (!SerializeDocument(xml.Document(), bytes, error) || !ReplaceFileAtomically(path, bytes, error)) {
    WriteLog("Config.xml写入失败: " + error);
    return 0;
  }
  return 1;
}

int FindAutoImportWindow() { return plat::FindWindow({}, kAutoImportTitle) != 0 ? 0 : -1; }

void tmcheckKPSoftTimer(const AppContext& ctx, const std::function<void(bool)>& setTimer) {
  if (ctx.m_keytype.get() != "1") return;
  const char* message = nullptr;
  // The window is looked for only when the process runs, so a stopped program always gets the
  // first message.
  if (!IsProcessRunning(kPellmareProcess)) {
    message = "检测到金税开票软件没有启动！";
  } else if (FindAutoImportWindow() == -1) {
    message = "检测到没有进入自动导入界面！";
  }
  if (!message) return;
  // The timer is off while the box is shown, so no tick comes to open another box behind it.
  if (setTimer) setTimer(false);
  ShowInfoBox(message);
  if (setTimer) setTimer(true);
}

}  // namespace tdk
