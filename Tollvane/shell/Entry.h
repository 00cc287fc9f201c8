#pragma once
// The program's entry: the application object, the main window, the message loop.
#include <chrono>
#include <string>
#include <vector>

class QApplication;

namespace shell {

// Builds the main window (its FormCreate runs the start-up), the dialogs that live as long as the
// program, and runs the message loop unless the start-up ended the program. Returns 0.
int WinMain(QApplication& app, const std::vector<std::string>& args);

// When the environment names a file in TV_AUTOANSWER, every message box is answered without being
// shown and recorded in that file, one line per box: "<caption>\t<text>" (UTF-8, line breaks in
// the text written as "\n"). The answer is OK for a plain box; a question is refused unless
// TV_AUTOANSWER_ACCEPT is "1". For runs of the real program without a person (tests, the demo).
void InstallAutoAnswerFromEnvironment();

// Without a session bus address, every D-Bus look-up of the toolkit (tray icon, menus, theme) asks
// libdbus to launch a bus with dbus-launch, which costs an attempted program start each time and
// stalls the start-up. When the address is unset and dbus-launch is not installed (so no bus can be
// launched anyway), the address is set to one that fails at once, for this program and what it
// starts. Called before the application object is made; with an address, or with dbus-launch
// installed, nothing changes.
void AvoidSessionBusLaunch();

// SIGTERM, SIGINT and SIGHUP end the program like the terminate message: no question, the message
// loops end, the main window is freed. A thread of its own notices the signal, also while the
// window's thread is inside a disk call, and begins the leave at once.
void InstallTerminationSignals(QApplication& app);

// The one bound of every way out: from the moment the program begins to leave (a termination
// signal, an accepted close, the end of the message loop, a call of exit()) the process is gone
// within it. 30 s, long enough for a rebuild's batch and an upload in hand on a loaded machine;
// the program INI's [SETTING] exitwait (seconds, 5 to 600) sets it, read once at start.
inline constexpr std::chrono::seconds kLeaveBound{30};
std::chrono::milliseconds LeaveBound();
void ReadLeaveBound(const std::string& programIni);

// The program begins to leave: no disk call starts any more (CSKPMgr::BeginLeaving), and when the
// process still runs LeaveBound() after the first call, it ends at once with the latest `status`.
// Every day-log entry is written by then (each with one write of its own); no destructor runs, so
// nothing waits on the disk. A disk call in hand is abandoned as at a power cut: its attempt record
// stays open and is settled at the next start. Later calls only change the status. Any thread.
void BeginLeaving(int status);

// What the program's exit() does before the library's: a library that gives up calls exit() from
// anywhere (the toolkit does when its display goes away, as on a desktop logging out), and exit()
// destroys every static object while the program's threads may still use them. So the threads end
// first, each after the write in hand: the database's keeper and the ledger's read-through, the
// rows' rebuild, the ERP connections, the upload and push workers, MQTT. When they cannot end
// within `patience` (one waits for the very thread that called exit, or for the message loop that
// no longer runs), the process ends at once with `status` and destroys nothing under them: what
// they write is written whole or, as after a power cut, not at all. The patience is LeaveBound(),
// counted from the beginning of the leave (BeginLeaving).
void StopThreadsBeforeExit(int status);

}  // namespace shell
