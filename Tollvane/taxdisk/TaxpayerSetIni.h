#pragma once
// The taxpayer's settings file set.ini: a folder named after the taxpayer number inside the program
// folder, one section [SETTING] (disk kind, disk passwords, the golden tax disk's folders).
#include <string>
#include <utility>
#include <vector>

struct AppContext;

namespace tdk {

inline constexpr char kSetIniSection[] = "SETTING";

// m_appPath + m_nsrsbh + "/set.ini"; "" when the taxpayer number is empty or could leave the
// program folder (it comes from the certificate device and the cloud login).
std::string TaxpayerSetIniPath(const AppContext& ctx);

// Writes keys of [SETTING] in one atomic change, making the taxpayer's folder when it is missing.
// The file holds the disk passwords, so it is left readable by this user only. False (logged) when
// the path is refused or the file cannot be written.
bool WriteTaxpayerSettings(const AppContext& ctx, const std::vector<std::pair<std::string, std::string>>& values);

}  // namespace tdk
