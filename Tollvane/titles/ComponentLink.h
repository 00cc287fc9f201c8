#pragma once
// The road of the title-fill requests to the invoicing component: a loopback TCP connection per
// request. The program INI [SETTING] fillcomponent names the component's address as
// "host:port" (default 127.0.0.1:12390). The sender writes the per-day access code, a line feed
// and the request in GBK, ends its half of the connection and reads the answer (GBK) until the
// component closes.
//
// A component that cannot be reached, fails or does not answer within the limit gives an answer
// without returncode (a refusal) whose returnmsg tells the user why.
#include <string>

struct AppContext;

namespace titles {

inline constexpr char kDefaultComponentAddress[] = "127.0.0.1:12390";
inline constexpr int kComponentTimeoutMs = 10000;

std::string ComponentAddress(const AppContext& ctx);

// One request to the component at `address`; the answer as UTF-8.
std::string CallComponent(const std::string& address, const std::string& request, const std::string& accessCode,
                          int timeoutMs = kComponentTimeoutMs);

// Makes every fill request of the program go to the component named by the program INI.
void InstallComponentLink(const AppContext& ctx);

}  // namespace titles
