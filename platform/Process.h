#pragma once
// Processes with the Windows meaning: start a command line hidden or shown, list running
// programs by executable name, end one.
#include <filesystem>
#include <string>
#include <vector>

namespace plat {

enum class ShowMode { Hidden, Shown };

// Splits a command line the way Windows programs see their arguments (blanks separate,
// double quotes group, backslashes before a quote escape it).
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

// Starts a command line whose first word is a program name as the system writes it
// ("Quellon.exe", "SKPLib\Wendle.exe", "Upgrade.exe"): the name is mapped with MapFileName
// and, when relative, resolved against `workDir` (or the current folder when empty).
// The child learns how it should show itself from the environment variable TV_SHOW
// ("hide" or "show"). Returns the process id, or -1 when the program cannot be started.
// The child is detached: it outlives its starter and is never left as a zombie.
int StartProcess(const std::string& commandLine, ShowMode mode,
                 const std::filesystem::path& workDir = {});

// True when this process was started to stay hidden (TV_SHOW=hide).
bool StartedHidden();

struct ProcessEntry {
  int pid = 0;
  std::string exeName;  // basename of /proc/PID/exe, falling back to argv[0]; never /proc/PID/comm
};

// Every process of this user that can be inspected, in process id order.
std::vector<ProcessEntry> ListProcesses();

// Ends the process. Returns false when it does not exist or may not be signalled.
bool TerminateProcessById(int pid, int exitCode);

}  // namespace plat
