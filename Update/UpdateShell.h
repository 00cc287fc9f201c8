#pragma once
// Starting programs and opening documents or web addresses the way the shell's "open" verb does,
// and the updater's own log of refusals and failures.
#include <filesystem>
#include <functional>
#include <string>

namespace upd {

// Starts a program shown, with its parameters (one text, passed as the program's command line
// after its name) and working folder. Returns the process id, or -1.
int ShellStart(const std::filesystem::path& program, const std::string& params,
               const std::filesystem::path& workDir);

// Opens a web address or a document with the desktop's default handler. The program installs the
// handler (the desktop services of the toolkit); tests install a recorder. Without one, nothing is
// opened and the request is logged.
using OpenHandler = std::function<bool(const std::string& target)>;
void SetOpenHandler(OpenHandler handler);
bool ShellOpen(const std::string& target);

// Appends one line to the updater's day log (folder "Upgradelog" under the temporary folder,
// GBK text, CR LF) and to standard error.
void UpdateLog(const std::string& text);

}  // namespace upd
