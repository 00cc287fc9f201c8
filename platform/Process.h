#pragma once
// Processes with the Windows meaning: start a command line hidden or shown, list running
// programs by executable name, end one.
#include <filesystem>
#include <string>
#include <vector>

namespace plat {

enum class ShowMode { Hidden, Shown };

// Splits a command line the way Windows programs see their arguments (blanks separate,
// double quotes group, backslashes before a quote escape it: 2n backslashes and a quote give n
// backslashes and open or close a group, 2n+1 give n backslashes and a literal quote; other
// backslashes are plain characters). The first word is the program name: as on Windows it ends
// at the first blank, or, when it starts with a quote, at the next quote, without escapes.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

// Starts a command line whose first word is a program name as the system writes it
// ("Quellon.exe", "SKPLib\Wendle.exe", "Upgrade.exe"): the name is mapped with MapFileName
// and, when relative, resolved against `workDir` (or the current folder when empty); a bare
// name not found there is looked up in PATH. When `workDir` is given the child runs in it,
// otherwise it inherits the current folder.
// The child learns how it should show itself from the environment variable TV_SHOW
// ("hide" or "show"). It inherits no open files of the starter besides standard input, output
// and error. Returns the process id, or -1 when the program cannot be started (missing, not
// executable, not a program).
// The child is detached: it outlives its starter and is never left as a zombie.
int StartProcess(const std::string& commandLine, ShowMode mode,
                 const std::filesystem::path& workDir = {});

// The same with the program and its arguments already apart (the shell's "open" of a program
// with a parameter text: split the parameters with SplitCommandLine when they come as one text).
// `program` is mapped and resolved like the first word above.
int StartProgram(const std::string& program, const std::vector<std::string>& args, ShowMode mode,
                 const std::filesystem::path& workDir = {});

// True when this process was started to stay hidden (TV_SHOW=hide).
bool StartedHidden();

struct ProcessEntry {
  int pid = 0;
  std::string exeName;  // basename of /proc/PID/exe, falling back to argv[0]; never /proc/PID/comm
};

// Every process of this user that can be inspected, in process id order. Processes that have
// already ended (zombies) and kernel threads are left out.
std::vector<ProcessEntry> ListProcesses();

// True when a process with this id runs (an ended one that waits to be reaped does not count).
bool ProcessExists(int pid);

// Ends the process at once (SIGKILL; a Linux process cannot be given an exit code from
// outside, so `exitCode` is not used) and waits a short while (up to 2 s) until it has ended,
// so that what it held (named mutexes, sockets) is free when this returns.
// Returns false for a pid below 1, or when it does not exist or may not be signalled.
bool TerminateProcessById(int pid, int exitCode);

}  // namespace plat
