/*
 * Carries out the file, text and settings helpers declared in the header. Text arrives as UTF-8
 * and is converted to GBK before any folder is made or file opened, so text that is refused leaves
 * the disk as it was. Both file writers pass the path through Slashes and make at most one missing
 * folder with EnsureFolder before they open the file. The wide Base64 pair runs GBK conversion,
 * WidenBytes and Base64 in opposite orders.
 */
#include "Publicfunc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QString>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "Base64.h"
#include "Gbk.h"
#include "LogFile.h"
#include "Paths.h"
#include "Registry.h"
#include "TempDir.h"

namespace fs = std::filesystem;

namespace {

// Turns Windows separators into "/", so "a\\b" becomes "a/b" before std::filesystem splits it into
// folder and name.
std::string Slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Makes the folder when it is missing: that one level only, as the job folders expect their
// parent to exist already.
bool EnsureFolder(const fs::path& folder) {
  if (folder.empty()) return true;
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return true;
  fs::path dir = folder;
  if (!dir.has_filename()) dir = dir.parent_path();  // "sk_file/": the folder is "sk_file"
  if (dir.has_parent_path() && !fs::is_directory(dir.parent_path(), ec)) return false;
  return plat::MakeFolders(dir);
}

}  // namespace

int SaveUtf8TextFile(const std::string& text, const std::string& path) {
  try {
    std::string gbk;
    if (!plat::Utf8ToGbk(text, gbk)) {
      WriteLog("SaveUtf8TextFile：内容无法转为GBK编码，未写入：" + path);
      return -1;
    }
    const fs::path file(Slashes(path));
    if (!EnsureFolder(file.parent_path())) return -1;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return -1;
    out.write(gbk.data(), static_cast<std::streamsize>(gbk.size()));
    // Closing before the stream is tested lets a failed final flush set failbit, so a write that
    // never reached the disk still gives -1.
    out.close();
    return out ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

int WriteTextLine(int fd, std::string_view bytes) {
  if (fd < 0) return -1;
  if (!plat::WriteAll(fd, bytes)) return -1;
  return plat::WriteAll(fd, "\r\n") ? 2 : -1;
}

bool IsSafeFileName(std::string_view name) {
  // The view is given length 3 so that the zero byte is one of the searched characters; a plain
  // literal would end at that byte.
  return !name.empty() && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

std::string Fnv1aHex(std::string_view bytes) {
  // This is the FNV-1a 64-bit offset basis. Each byte is XORed in and then multiplied by the FNV
  // prime, wrapping modulo 2^64.
  std::uint64_t h = 14695981039346656037ull;
  for (const unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // Room for 16 digits and the terminator; %016llx keeps leading zeros, so every result is exactly
  // 16 characters long.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

std::string RefusedSerialJobName(std::string_view serial) { return "FPQQLSH.." + Fnv1aHex(serial); }

std::string VisibleText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      // Room for "\xNN" and its terminator: the byte 0x0a becomes the four characters \x0a.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

int WriteTextFile(const std::string& folder, const std::string& name, const std::string& text) {
  try {
    if (!IsSafeFileName(name)) {
      WriteLog("WriteTextFile：文件名无效，未写入：" + name);
      return -1;
    }
    std::string gbk;
    if (!text.empty() && !plat::Utf8ToGbk(text, gbk)) {
      WriteLog("WriteTextFile：内容无法转为GBK编码，未写入：" + folder + name);
      return -1;
    }
    const fs::path dir(Slashes(folder));
    if (!EnsureFolder(dir)) return -1;
    const fs::path file = dir / name;
    // O_CLOEXEC keeps the descriptor out of child processes; the mode 0644, less the umask,
    // applies only when the file is newly created.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    // Stays -1 when the text is empty, so the emptied file is reported as a failure; a failed
    // close below also turns it into -1.
    int result = -1;
    if (!text.empty()) result = WriteTextLine(fd, gbk) == -1 ? -1 : 0;
    if (::close(fd) != 0) result = -1;
    return result;
  } catch (...) {
    return -1;
  }
}

std::string GetPmkpPath() {
  try {
    return plat::Registry::ReadString(plat::RegRoot::LocalMachine,
                                      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\pmkp.exe", "Path")
        .value_or("");
  } catch (...) {
    return {};
  }
}

void CopyToClipboard(const std::string& text) {
  // QGuiApplication::clipboard needs a live application object, so that is checked first.
  if (QGuiApplication::instance() == nullptr) return;
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(QString::fromUtf8(text));
}

std::string GetTempDir(const std::string& subFolder) {
  fs::path root = plat::TempDir();
  std::error_code ec;
  if (!fs::is_directory(root, ec)) root = "/tmp";
  std::string out = root.string();
  // Exactly one trailing slash is added, so "/tmp" gives "/tmp/", and with sub-folder "x" it gives
  // "/tmp/x/".
  if (out.empty() || out.back() != '/') out.push_back('/');
  if (!subFolder.empty()) out += subFolder + "/";
  return out;
}

std::string WidenBytes(const void* data, std::size_t length) {
  const auto* p = static_cast<const char*>(data);
  std::string out(length * 2, '\0');
  // The odd positions keep the zeros the constructor filled in, so "AB" becomes 'A', 0, 'B', 0.
  for (std::size_t i = 0; i < length; ++i) out[2 * i] = p[i];
  return out;
}

std::string WidenBytes(std::string_view bytes) { return WidenBytes(bytes.data(), bytes.size()); }

std::string EncodeWideBase64(const std::string& text) {
  std::string gbk;
  if (!plat::Utf8ToGbk(text, gbk)) return {};
  return Base64Encode(WidenBytes(gbk));
}

std::string DecodeWideBase64(const std::string& base64) {
  std::size_t length = 0;
  const auto buffer = Base64Decode(base64, length);
  std::string narrow;
  // The widened text is twice its narrow size, so about half of the decoded bytes are kept.
  narrow.reserve(length / 2 + 1);
  for (std::size_t i = 0; i < length; ++i) {
    if (buffer[i] != 0) narrow.push_back(static_cast<char>(buffer[i]));
  }
  std::string text;
  if (!plat::GbkToUtf8(narrow, text)) return {};
  return text;
}
