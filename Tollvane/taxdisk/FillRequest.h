#pragma once
// Title-fill requests for the invoicing component: a buyer title (name, taxpayer number, address
// and telephone, bank and account) is filled into the invoicing screen by a component outside this
// system. The requests are built by the fill operations of BrMakeDZFPSKP (FillWXTitle,
// FillScannedTitle, FillTitle, FillTitlePosition, SplitScannedTitle); this unit builds their texts
// and carries them to the component.
//
// How the component is reached belongs to the program that installs it (SetFillComponent): every
// request is written to the day log and handed, with the per-day access code, to that function,
// which returns the component's answer. Without one the answer is empty, which counts as a refusal.
#include <functional>
#include <string>

struct __FPTITLE;

namespace fill {

// The per-day access code given to the component with every request (and to the settings module):
// the same 32 upper-case hexadecimal characters as the per-day request key of the network library.
std::string GetDailyAccessCode();

// The component's transport. `request` is UTF-8 text that declares GBK (the transport converts at
// its edge); the answer is UTF-8 text read by plain tag search for returncode ("0" success) and
// returnmsg. Called on the thread of the fill operation.
using FillComponent = std::function<std::string(const std::string& request, const std::string& accessCode)>;
void SetFillComponent(FillComponent component);

// Logs the request, hands it over and returns the answer ("" without a component, or when the
// component throws: both logged).
std::string CallFillComponent(const std::string& request);

// The four title fields of a fill request.
struct FillTitleValues {
  std::string ghdwsbh;   // taxpayer number
  std::string ghdwmc;    // name
  std::string ghdwdzdh;  // address and telephone
  std::string ghdwyhzh;  // bank and account
};

// Business 1002 ("发票开具填充"); htname and vkhead are written only when `withHeader` is set.
std::string BuildFillRequest(const FillTitleValues& title, bool withHeader, const std::string& htname = {},
                             const std::string& vkhead = {});
// Business 1010: the title at a screen position, speed "2".
std::string BuildPositionRequest(const FillTitleValues& title, int x, int y, int offset);

// A title JSON (the cloud's WeChat title, the identity-card search): fkfMc is the name as it is;
// fkfSbh, fkfdz, telephone, bankname and bankcount read "" when they say "NULL" in any letter case;
// address = fkfdz + telephone, bank = bankname + bankcount. Keys missing or null stay "". False when
// the text is not a JSON object (the values are then all "").
bool ReadTitleJson(const std::string& json, FillTitleValues& title);

}  // namespace fill
