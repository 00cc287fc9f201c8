// Simulated certificate decoder (libdecodecert.so): items of a certificate read by libCRYP_API.so.
#include <cstring>
#include <map>
#include <string>

#include "CertDevice.h"
#include "DeviceState.h"

namespace {
// Returns an address inside this library, so StateFilePath finds the state file beside it.
const void* Anchor() { return reinterpret_cast<const void*>(&GetCertInfo); }
}  // namespace

extern "C" int GetCertInfo(int certLen, const unsigned char* cert, int item, int* encoding, int* outSize, char* out) {
  int rc = CRYP_OK;
  std::map<int, std::string> items;
  // Only encoding 0 is accepted. *outSize is the buffer capacity including the terminating NUL,
  // and it is never written back.
  if (!cert || certLen <= 0 || !encoding || !outSize || !out || *outSize <= 0 || *encoding != 0) {
    rc = CRYP_ERR_PARAM;
  } else if (!certdev::DecodeCert(cert, certLen, items)) {
    rc = CRYP_ERR_BAD_CERT;
  } else if (auto it = items.find(item); it == items.end()) {
    rc = CRYP_ERR_NO_ITEM;
  } else if (it->second.size() + 1 > static_cast<std::size_t>(*outSize)) {
    rc = CRYP_ERR_BUFFER;
  } else {
    std::memcpy(out, it->second.c_str(), it->second.size() + 1);
  }
  // Every call is journaled with its result, failures included; out is left untouched on any
  // error.
  certdev::Journal(Anchor(), "GetCertInfo(" + std::to_string(certLen) + "," + std::to_string(item) + "," +
                                 (encoding ? std::to_string(*encoding) : std::string("null")) + "," +
                                 (outSize ? std::to_string(*outSize) : std::string("null")) + ") = " +
                                 std::to_string(rc));
  return rc;
}
