// Varnock: reads the taxpayer number and the key number from the certificate device.
#include "Varnock.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "Base64.h"
#include "CertDevice.h"
#include "Gbk.h"

namespace {

constexpr int kCertBufferSize = 4096;
constexpr int kItemBufferSize = 2000;
constexpr int kErrorTextSize = 200;

std::mutex g_callMutex;
std::string g_reply;  // the text handed out by the last call

std::filesystem::path FindLibraryFolder() {
  try {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&Get_CAInfo), &info) && info.dli_fname) {
      // Made absolute now: the loader may have used a path relative to a folder it leaves again.
      return std::filesystem::absolute(info.dli_fname).parent_path();
    }
  } catch (...) {
  }
  return {};
}

const std::filesystem::path g_libraryFolder = FindLibraryFolder();

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool SameName(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The access constant from Varnock.ini, or the built-in default when the setting is absent or empty.
std::string AccessConstant() {
  std::ifstream in(g_libraryFolder / VARNOCK_SETTINGS_FILE, std::ios::binary);
  std::string line;
  bool inSection = false;
  while (in && std::getline(in, line)) {
    const std::string t = Trim(line);
    if (t.empty() || t[0] == ';') continue;
    if (t.front() == '[' && t.back() == ']') {
      inSection = SameName(Trim(t.substr(1, t.size() - 2)), VARNOCK_SETTINGS_SECTION);
      continue;
    }
    const auto eq = t.find('=');
    if (inSection && eq != std::string::npos && SameName(Trim(t.substr(0, eq)), VARNOCK_SETTINGS_KEY)) {
      const std::string value = Trim(t.substr(eq + 1));
      if (!value.empty()) return value;
    }
  }
  return VARNOCK_DEFAULT_ACCESS_CONSTANT;
}

std::string Gbk(const char* utf8) { return plat::Utf8ToGbk(utf8); }

std::string Reply(const char* retcode, const std::string& retmsg, const std::string& nsrsbh,
                  const std::string& keyno) {
  return "<resp><retcode>" + std::string(retcode) + "</retcode><retmsg>" + retmsg + "</retmsg><nsrsbh>" + nsrsbh +
         "</nsrsbh><keyno>" + keyno + "</keyno></resp>";
}

std::string Failure(const char* utf8Message) { return Reply("001", Gbk(utf8Message), "", ""); }

// The rejection names no part of the expected constant: whoever asks must not learn it.
constexpr const char* kKeyError = "Key ERROR";
constexpr const char* kOpenFailed = "密码设备打开失败";
constexpr const char* kReadFailed = "证书读取失败";

bool AccessKeyAccepted(const char* key) {
  if (!key || !*key) return false;
  std::string decoded = Base64Decode(std::string_view(key));
  decoded.resize(std::strlen(decoded.c_str()));  // up to the first zero byte
  return decoded == AccessConstant();
}

// One certificate item as the decoder wrote it, empty text included; false when the decoder
// failed (no such item, a certificate it cannot decode) or wrote no GBK text.
bool ReadItem(int certLen, const unsigned char* cert, int item, int* encoding, int* outSize, std::string& value) {
  std::vector<char> out(kItemBufferSize, '\0');  // cleared: a missing item must not show an earlier one
  const int rc = GetCertInfo(certLen, cert, item, encoding, outSize, out.data());
  value.assign(out.data(), strnlen(out.data(), out.size()));
  std::string utf8;
  return rc == CRYP_OK && plat::GbkToUtf8(value, utf8);
}

std::string ReadCertificateInfo(const char* key) {
  if (!AccessKeyAccepted(key)) return Failure(kKeyError);

  CRYP_HANDLE device = nullptr;
  if (Crypt_OpenDevice(&device, "", "", 1, 0) != CRYP_OK) return Failure(kOpenFailed);
  struct CloseOnExit {
    CRYP_HANDLE& h;
    ~CloseOnExit() {
      if (h) Crypt_CloseDevice(h);
    }
  } guard{device};

  std::vector<unsigned char> cert(kCertBufferSize, 0);
  int certLen = kCertBufferSize;
  // A length outside the buffer is taken as a failed read rather than trusted.
  if (Crypt_ReadCert(device, 2, cert.data(), &certLen) != CRYP_OK || certLen <= 0 || certLen > kCertBufferSize) {
    return Failure(kReadFailed);
  }

  int encoding = 0;
  int outSize = kItemBufferSize;
  std::string nsrsbh, keyno;
  const bool haveNsrsbh = ReadItem(certLen, cert.data(), CERT_ITEM_TAXPAYER_NO, &encoding, &outSize, nsrsbh);
  const bool haveKeyno = ReadItem(certLen, cert.data(), CERT_ITEM_KEY_NO, &encoding, &outSize, keyno);

  const int logoutCode = Crypt_Logout(device);
  std::vector<char> msg(kErrorTextSize, '\0');
  Crypt_GetErrorMsg(logoutCode, msg.data(), kErrorTextSize);
  msg.back() = '\0';
  std::fputs("Crypt_Logout--", stdout);
  std::fputs(msg.data(), stdout);
  std::fputs("\n", stdout);
  std::fflush(stdout);

  Crypt_CloseDevice(device);
  device = nullptr;

  // An item the certificate holds empty is returned as it is; what to make of an empty number is
  // the caller's choice.
  if (!haveNsrsbh || !haveKeyno) return Failure(kReadFailed);
  return Reply("000", Gbk("成功"), nsrsbh, keyno);
}

}  // namespace

extern "C" const char* Get_CAInfo(const char* accessKey) {
  std::lock_guard<std::mutex> lock(g_callMutex);
  try {
    g_reply = ReadCertificateInfo(accessKey);
  } catch (...) {
    try {
      g_reply = Failure(kReadFailed);
    } catch (...) {
      g_reply.clear();
    }
  }
  return g_reply.c_str();
}
