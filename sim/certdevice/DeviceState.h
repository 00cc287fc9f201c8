#pragma once
// What the simulated certificate device looks like, read from its state file at every call, and
// the journal in which both simulated libraries record the calls they receive.
//
// State file: $CERTDEVICE_STATE, else "CertDevice.ini" beside the library. 8-bit text (GBK).
//   [device]
//   present=1        device attached (a missing file means no device)
//   name=TAXKEY      device name; Crypt_OpenDevice's name "" matches any
//   pin=             PIN the device accepts; Crypt_OpenDevice's PIN must equal it ("" = default PIN)
//   open_error=0     non-zero: Crypt_OpenDevice fails with this code although the device is there
//   read_error=0     non-zero: Crypt_ReadCert fails with this code
//   logout_code=0    what Crypt_Logout returns after a successful open
//   corrupt=0        1: the certificate read from the device cannot be decoded
//   journal=         journal file (relative to the state file's folder); default "<state file>.journal"
//   [cert]
//   71=...           certificate items by number (71 taxpayer number, 69 key number, any others);
//                    the value is everything after "=", blanks included; no [cert] means no certificate
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace certdev {

struct DeviceState {
  bool present = false;
  std::string name;
  std::string pin;
  int openError = 0;
  int readError = 0;
  int logoutCode = 0;
  bool corrupt = false;
  bool hasCert = false;
  std::map<int, std::string> items;
  std::filesystem::path journal;
};

// `anchor` is any function of the calling library; its folder holds the default state file.
std::filesystem::path StateFilePath(const void* anchor);
DeviceState LoadState(const void* anchor);

// Appends one line to the journal named by the current state.
void Journal(const void* anchor, const std::string& line);

// The simulated certificate: "TVC1", then per item its number and length (16-bit little endian
// each) and its bytes.
std::vector<unsigned char> EncodeCert(const std::map<int, std::string>& items);
bool DecodeCert(const unsigned char* data, long size, std::map<int, std::string>& items);

// A text argument for the journal: quoted, or "null".
std::string Quote(const char* text);

}  // namespace certdev
