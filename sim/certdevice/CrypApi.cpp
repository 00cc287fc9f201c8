// Simulated certificate device (libCRYP_API.so): one tax USB key described by the state file.
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "CertDevice.h"
#include "DeviceState.h"
#include "Gbk.h"

namespace {

// Each open handle points to one of these. It starts logged in because Crypt_OpenDevice creates it
// only after the PIN matched; the first Crypt_Logout clears the flag and any later one gives
// CRYP_ERR_NOT_LOGGED_IN.
struct Device {
  bool loggedIn = true;
};

std::mutex g_mutex;
// Every handle given out and not yet closed. Calls check membership here before using a handle, so
// a closed or unknown pointer is never dereferenced; g_mutex guards the set.
std::set<Device*> g_open;

const void* Anchor() { return reinterpret_cast<const void*>(&Crypt_OpenDevice); }

void Log(const std::string& line) { certdev::Journal(Anchor(), line); }

std::string Code(int code) { return std::to_string(code); }

// The caller must hold g_mutex.
bool IsOpen(Device* d) { return d && g_open.count(d) != 0; }

const char* MessageOf(int code) {
  switch (code) {
    case CRYP_OK: return "成功";
    case CRYP_ERR_NO_DEVICE: return "未找到设备";
    case CRYP_ERR_PIN: return "口令错误";
    case CRYP_ERR_HANDLE: return "无效的设备句柄";
    case CRYP_ERR_READ: return "读取设备失败";
    case CRYP_ERR_BUFFER: return "缓冲区太小";
    case CRYP_ERR_NO_CERT: return "设备中没有证书";
    case CRYP_ERR_BAD_CERT: return "证书格式错误";
    case CRYP_ERR_NO_ITEM: return "证书中没有该项";
    case CRYP_ERR_PARAM: return "参数错误";
    case CRYP_ERR_NOT_LOGGED_IN: return "未登录";
    default: return "未知错误";
  }
}

}  // namespace

extern "C" {

int Crypt_OpenDevice(CRYP_HANDLE* handle, const char* deviceName, const char* pin, int slot, int flags) {
  const std::string call = "Crypt_OpenDevice(" + certdev::Quote(deviceName) + "," + certdev::Quote(pin) + "," +
                           std::to_string(slot) + "," + std::to_string(flags) + ")";
  int rc = CRYP_OK;
  // On a parameter error *handle is left as it was; it is nulled only once the arguments pass.
  if (!handle || !deviceName || !pin || slot < 1) {
    rc = CRYP_ERR_PARAM;
  } else {
    *handle = nullptr;
    const certdev::DeviceState st = certdev::LoadState(Anchor());
    // Only slot 1 exists, and an empty deviceName matches any name. The checks run in order:
    // presence, the scenario's open error, then the PIN.
    if (!st.present || slot != 1 || (*deviceName && st.name != deviceName)) {
      rc = CRYP_ERR_NO_DEVICE;
    } else if (st.openError != 0) {
      rc = st.openError;
    } else if (st.pin != pin) {
      rc = CRYP_ERR_PIN;
    } else {
      // Allocated outside the lock, which is held only while the set is changed.
      auto* d = new Device;
      std::lock_guard<std::mutex> lock(g_mutex);
      g_open.insert(d);
      *handle = d;
    }
  }
  Log(call + " = " + Code(rc));
  return rc;
}

int Crypt_ReadCert(CRYP_HANDLE handle, int certKind, unsigned char* cert, int* certLen) {
  const std::string call = "Crypt_ReadCert(" + std::to_string(certKind) + "," +
                           (certLen ? std::to_string(*certLen) : std::string("null")) + ")";
  int rc = CRYP_OK;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The lock covers only the handle check; the state is read after it is released.
    if (!IsOpen(static_cast<Device*>(handle))) rc = CRYP_ERR_HANDLE;
  }
  const certdev::DeviceState st = certdev::LoadState(Anchor());
  if (rc != CRYP_OK) {
  } else if (!cert || !certLen || *certLen < 0) {
    rc = CRYP_ERR_PARAM;
  } else if (!st.present) {
    rc = CRYP_ERR_NO_DEVICE;  // pulled out after it was opened
  } else if (st.readError != 0) {
    rc = st.readError;
  } else if (certKind != 2 || !st.hasCert) {
    rc = CRYP_ERR_NO_CERT;
  } else {
    std::vector<unsigned char> bytes;
    if (st.corrupt) {
      // These bytes start like a DER SEQUENCE with a two-byte length of 256 but are far shorter,
      // so whatever parses them fails.
      const char junk[] = "\x30\x82\x01\x00 not a certificate";
      bytes.assign(junk, junk + sizeof junk - 1);
    } else {
      bytes = certdev::EncodeCert(st.items);
    }
    const int size = static_cast<int>(bytes.size());
    // With a 100-byte buffer and a 300-byte certificate this gives CRYP_ERR_BUFFER and *certLen
    // becomes 300, with nothing copied.
    if (*certLen < size) {
      rc = CRYP_ERR_BUFFER;
    } else {
      std::memcpy(cert, bytes.data(), bytes.size());
    }
    *certLen = size;
  }
  // The length is logged only on success, where certLen is known to be non-null.
  Log(call + " = " + Code(rc) + (rc == CRYP_OK ? " len=" + std::to_string(*certLen) : std::string()));
  return rc;
}

int Crypt_Logout(CRYP_HANDLE handle) {
  int rc = CRYP_OK;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto* d = static_cast<Device*>(handle);
    if (!IsOpen(d)) {
      rc = CRYP_ERR_HANDLE;
    } else if (!d->loggedIn) {
      rc = CRYP_ERR_NOT_LOGGED_IN;
    } else {
      d->loggedIn = false;
      // The result comes from the state file, so a scenario can make logout fail even though the
      // handle is already marked logged out.
      rc = certdev::LoadState(Anchor()).logoutCode;
    }
  }
  Log("Crypt_Logout() = " + Code(rc));
  return rc;
}

int Crypt_GetErrorMsg(int code, char* text, int size) {
  int rc = CRYP_OK;
  if (!text || size <= 0) {
    rc = CRYP_ERR_PARAM;
  } else {
    const std::string msg = plat::Utf8ToGbk(MessageOf(code));
    // Cut only between characters: a GBK lead byte always has its trail byte with it.
    std::size_t n = 0;
    while (n < msg.size()) {
      const std::size_t step = static_cast<unsigned char>(msg[n]) >= 0x81 ? 2 : 1;
      // Room is size-1 bytes, leaving one for the zero. With a two-character GBK message (4 bytes)
      // and size 4, the second character would end at byte 4 > 3, so n stays 2; with size 1 the
      // text is empty.
      if (n + step > static_cast<std::size_t>(size) - 1) break;
      n += step;
    }
    std::memcpy(text, msg.data(), n);
    text[n] = '\0';
  }
  Log("Crypt_GetErrorMsg(" + Code(code) + "," + std::to_string(size) + ") = " + Code(rc));
  return rc;
}

void Crypt_CloseDevice(CRYP_HANDLE handle) {
  bool closed = false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto* d = static_cast<Device*>(handle);
    if (IsOpen(d)) {
      // Removed before delete, so a repeated close with the same pointer is only logged as
      // ignored.
      g_open.erase(d);
      delete d;
      closed = true;
    }
  }
  Log(closed ? "Crypt_CloseDevice()" : "Crypt_CloseDevice() ignored");
}

}  // extern "C"
