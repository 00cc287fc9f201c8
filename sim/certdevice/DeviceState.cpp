/*
 * Reads the simulated device's state from an INI-style file and turns it into a DeviceState, with
 * defaults for anything the file leaves out. StateFilePath picks the file and LoadState parses it.
 * Journal reloads the state before each append, so a journal setting changed between calls takes
 * effect at once. EncodeCert and DecodeCert convert item maps to and from the TVC1 byte form.
 */
#include "DeviceState.h"

#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace certdev {
namespace {

// ASCII only, so section names and keys compare without case while GBK bytes pass through
// unchanged.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Strips blanks and tabs only; a line holding nothing else becomes empty.
std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Base 0 reads "0x10" as 16 and "010" as 8. Trailing text after the number is ignored. Text that
// does not start with a number, or that overflows long long, gives 0.
int ToInt(const std::string& s) {
  try {
    return static_cast<int>(std::stoll(Trim(s), nullptr, 0));
  } catch (...) {
    return 0;
  }
}

}  // namespace

// A non-empty CERTDEVICE_STATE wins. Otherwise dladdr names the shared object containing anchor,
// and the file sits in its folder. Failing that, the name is relative to the working directory.
std::filesystem::path StateFilePath(const void* anchor) {
  if (const char* env = std::getenv("CERTDEVICE_STATE"); env && *env) return env;
  Dl_info info{};
  if (dladdr(anchor, &info) && info.dli_fname) {
    return std::filesystem::path(info.dli_fname).parent_path() / "CertDevice.ini";
  }
  return "CertDevice.ini";
}

DeviceState LoadState(const void* anchor) {
  DeviceState st;
  const auto path = StateFilePath(anchor);
  st.journal = path.string() + ".journal";
  std::ifstream in(path, std::ios::binary);
  // No file gives the defaults: present is false and there is no certificate.
  if (!in) return st;

  std::string section, line, journal;
  while (std::getline(in, line)) {
    // Drops the CR of CRLF line ends.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t.front() == '[' && t.back() == ']') {
      // Any [cert] header marks a certificate, even with no items under it.
      section = Lower(Trim(t.substr(1, t.size() - 2)));
      if (section == "cert") st.hasCert = true;
      continue;
    }
    // Splits on the first '=' of the raw line, so a value may itself hold '='. Keys before the
    // first header or in unknown sections are ignored.
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = Lower(Trim(line.substr(0, eq)));
    const std::string value = line.substr(eq + 1);  // kept as written: items may carry blanks
    if (section == "device") {
      if (key == "present") st.present = ToInt(value) != 0;
      else if (key == "name") st.name = Trim(value);
      else if (key == "pin") st.pin = Trim(value);
      else if (key == "open_error") st.openError = ToInt(value);
      else if (key == "read_error") st.readError = ToInt(value);
      else if (key == "logout_code") st.logoutCode = ToInt(value);
      else if (key == "corrupt") st.corrupt = ToInt(value) != 0;
      else if (key == "journal") journal = Trim(value);
    } else if (section == "cert") {
      const std::string k = Trim(key);
      // Digits only and at most five of them, so stoi cannot overflow. A repeated number keeps its
      // last value.
      if (!k.empty() && k.size() <= 5 && k.find_first_not_of("0123456789") == std::string::npos) {
        st.items[std::stoi(k)] = value;
      }
    }
  }
  // A relative journal setting resolves against the state file's folder.
  if (!journal.empty()) {
    std::filesystem::path j(journal);
    st.journal = j.is_absolute() ? j : path.parent_path() / j;
  }
  return st;
}

void Journal(const void* anchor, const std::string& line) {
  static std::mutex m;
  // The state is reread before locking, so each line goes to the journal named at that moment. The
  // static mutex serialises appends made through this function.
  const DeviceState st = LoadState(anchor);
  std::lock_guard<std::mutex> lock(m);
  std::ofstream out(st.journal, std::ios::binary | std::ios::app);
  if (out) out << line << '\n';
}

// Items go out in ascending number order, and each number keeps only its low 16 bits. A value
// longer than 65535 bytes is cut there. Example: item 71 with "AB" gives bytes 47 00 02 00 41 42.
std::vector<unsigned char> EncodeCert(const std::map<int, std::string>& items) {
  std::vector<unsigned char> out{'T', 'V', 'C', '1'};
  for (const auto& [item, value] : items) {
    const std::size_t len = value.size() > 0xFFFF ? 0xFFFF : value.size();
    out.push_back(static_cast<unsigned char>(item & 0xFF));
    out.push_back(static_cast<unsigned char>((item >> 8) & 0xFF));
    out.push_back(static_cast<unsigned char>(len & 0xFF));
    out.push_back(static_cast<unsigned char>((len >> 8) & 0xFF));
    out.insert(out.end(), value.begin(), value.begin() + static_cast<long>(len));
  }
  return out;
}

// Empties items first; on false, items may still hold what was read before decoding stopped.
// "TVC1" alone is a valid empty certificate, and a repeated number keeps its last value.
bool DecodeCert(const unsigned char* data, long size, std::map<int, std::string>& items) {
  items.clear();
  if (!data || size < 4 || data[0] != 'T' || data[1] != 'V' || data[2] != 'C' || data[3] != '1') {
    return false;
  }
  long pos = 4;
  while (pos < size) {
    // A cut-short item header fails here, and a length running past the end fails below.
    if (size - pos < 4) return false;
    const int item = data[pos] | (data[pos + 1] << 8);
    const long len = data[pos + 2] | (data[pos + 3] << 8);
    pos += 4;
    if (size - pos < len) return false;
    items[item].assign(reinterpret_cast<const char*>(data + pos), static_cast<std::size_t>(len));
    pos += len;
  }
  return true;
}

std::string Quote(const char* text) {
  if (!text) return "null";
  return std::string("\"") + text + "\"";
}

}  // namespace certdev
