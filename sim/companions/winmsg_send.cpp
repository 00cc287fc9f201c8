// winmsg: finds a window of the system and sends or posts it a message from the command line.
//
//   winmsg (--class NAME [--title TEXT] | --title TEXT | --hwnd N)
//          (--find | --post MSG [WPARAM [LPARAM]] | --send MSG [WPARAM [LPARAM]]
//           | --copydata TEXT | --copydata-file FILE) [--dwdata N] [--timeout MS]
//
// Numbers are decimal or 0x-hexadecimal, negative allowed. --find prints the handle; --send and
// the copy-data forms print the receiver's answer. Exit code 0 on success, 1 when the window is
// not found or did not take the message, 2 for a bad command line.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "WinMsg.h"

namespace {

// Prints the reason and the usage to stderr and returns 2, so each caller can end `main` with
// `return Usage(...)` and give the exit code for a bad command line.
int Usage(const std::string& why) {
  std::cerr << "winmsg: " << why << "\n"
            << "usage: winmsg (--class NAME [--title TEXT] | --title TEXT | --hwnd N)\n"
               "              (--find | --post MSG [WPARAM [LPARAM]] | --send MSG [WPARAM [LPARAM]]\n"
               "               | --copydata TEXT | --copydata-file FILE) [--dwdata N] [--timeout MS]\n";
  return 2;
}

// Base 0 lets `strtoll` take decimal, 0x-hexadecimal and (with a leading 0) octal, with an
// optional sign: "0x10" gives 16 and "-1" gives -1. The empty check is needed because `strtoll` on
// "" consumes nothing, which would pass the end test as 0. Overflow (ERANGE) or trailing text such
// as "12abc" gives nullopt.
std::optional<long long> ParseNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

bool IsNumber(const std::string& text) { return ParseNumber(text).has_value(); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> className, title, copyText, copyFile;
  std::optional<long long> hwndArg;
  long long dwData = 0;
  int timeoutMs = plat::kDefaultSendTimeoutMs;
  enum class Action { None, Find, Post, Send, CopyData } action = Action::None;
  long long msg = 0, wParam = 0, lParam = 0;

  // Returns false once any action is set, so a second action is refused. `--copydata` and
  // `--copydata-file` share CopyData, so at most one of the two can be given.
  auto setAction = [&](Action a) {
    if (action != Action::None) return false;
    action = a;
    return true;
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument as this option's value and advances `i` past it. It returns false
    // when the option is the last argument.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--class") {
      if (!value(v)) return Usage("--class needs a name");
      className = v;
    } else if (a == "--title") {
      if (!value(v)) return Usage("--title needs a text");
      title = v;
    } else if (a == "--hwnd") {
      if (!value(v) || !IsNumber(v)) return Usage("--hwnd needs a number");
      hwndArg = *ParseNumber(v);
    } else if (a == "--find") {
      if (!setAction(Action::Find)) return Usage("one action only");
    } else if (a == "--post" || a == "--send") {
      if (!setAction(a == "--post" ? Action::Post : Action::Send)) return Usage("one action only");
      if (!value(v) || !IsNumber(v)) return Usage(a + " needs a message number");
      msg = *ParseNumber(v);
      // WPARAM and LPARAM are taken only while the next argument parses as a number. In "--send 16
      // --timeout 500", "--timeout" stops the scan and both stay 0. "--send 16 -1" takes -1 as
      // WPARAM.
      if (i + 1 < args.size() && IsNumber(args[i + 1])) wParam = *ParseNumber(args[++i]);
      if (i + 1 < args.size() && IsNumber(args[i + 1])) lParam = *ParseNumber(args[++i]);
    } else if (a == "--copydata") {
      if (!setAction(Action::CopyData)) return Usage("one action only");
      if (!value(v)) return Usage("--copydata needs a text");
      copyText = v;
    } else if (a == "--copydata-file") {
      if (!setAction(Action::CopyData)) return Usage("one action only");
      if (!value(v)) return Usage("--copydata-file needs a file");
      copyFile = v;
    } else if (a == "--dwdata") {
      if (!value(v) || !IsNumber(v)) return Usage("--dwdata needs a number");
      dwData = *ParseNumber(v);
    } else if (a == "--timeout") {
      if (!value(v) || !IsNumber(v)) return Usage("--timeout needs milliseconds");
      timeoutMs = static_cast<int>(*ParseNumber(v));
    } else {
      return Usage("unknown argument " + a);
    }
  }
  if (action == Action::None) return Usage("no action given");
  if (!hwndArg && !className && !title) return Usage("name the window with --class, --title or --hwnd");
  // The message number must fit the `uint32_t` it is cast to below. This is checked only after
  // parsing, because an absent `--post`/`--send` leaves `msg` at 0.
  if (msg < 0 || msg > 0xFFFFFFFFLL) return Usage("message number out of range");

  plat::HWND hwnd = 0;
  // An explicit handle takes precedence, and `--class`/`--title` are then ignored. A handle that
  // `IsWindow` rejects becomes 0, which is reported as not found.
  if (hwndArg) {
    hwnd = static_cast<plat::HWND>(*hwndArg);
    if (!plat::IsWindow(hwnd)) hwnd = 0;
  } else {
    // An option that was not given is passed as an empty string.
    hwnd = plat::FindWindow(className.value_or(""), title.value_or(""));
  }
  if (hwnd == 0) {
    std::cerr << "winmsg: window not found\n";
    return 1;
  }

  switch (action) {
    case Action::Find:
      std::cout << hwnd << "\n";
      return 0;
    // Posting only reports whether the message was queued; no answer exists to print.
    case Action::Post:
      if (!plat::PostMessage(hwnd, static_cast<uint32_t>(msg), static_cast<intptr_t>(wParam),
                             static_cast<intptr_t>(lParam))) {
        std::cerr << "winmsg: the message was not taken\n";
        return 1;
      }
      return 0;
    // Waits up to `timeoutMs` for the receiver. A timeout or a failed send exits with 1 and prints
    // nothing on stdout.
    case Action::Send: {
      intptr_t result = 0;
      if (!plat::SendMessageTimeout(hwnd, static_cast<uint32_t>(msg), static_cast<intptr_t>(wParam),
                                    static_cast<intptr_t>(lParam), timeoutMs, &result)) {
        std::cerr << "winmsg: no answer\n";
        return 1;
      }
      std::cout << result << "\n";
      return 0;
    }
    case Action::CopyData: {
      std::string bytes;
      // Exactly one of `copyText`/`copyFile` is set here, because CopyData can be chosen only
      // once.
      if (copyText) {
        bytes = *copyText;
      } else {
        std::ifstream in(*copyFile, std::ios::binary);
        if (!in) {
          std::cerr << "winmsg: cannot read " << *copyFile << "\n";
          // An unreadable file exits with 2, like a bad command line, not with 1.
          return 2;
        }
        // The whole file is read byte for byte, and no terminating zero is added.
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      // The bytes travel in `WinMessage::data` with `dwData`, through `SendWinMessage`, since
      // `SendMessageTimeout` carries only the two numbers.
      plat::WinMessage m;
      m.msg = plat::WM_COPYDATA;
      m.dwData = static_cast<intptr_t>(dwData);
      m.data = std::move(bytes);
      intptr_t result = 0;
      if (!plat::SendWinMessage(hwnd, m, timeoutMs, &result)) {
        std::cerr << "winmsg: no answer\n";
        return 1;
      }
      std::cout << result << "\n";
      return 0;
    }
    case Action::None:
      break;
  }
  // Not reached for a set action, because Action::None was already refused before the window
  // lookup.
  return 2;
}
