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

// SIGTERM and SIGINT end the program like the terminate message: no question, the message loops
// end, the main window is freed.
void InstallTerminationSignals(QApplication& app);

// What the program's exit() does before the library's: a library that gives up calls exit() from
// anywhere (the toolkit does when its display goes away, as on a desktop logging out), and exit()
// destroys every static object while the program's threads may still use them. So the threads end
// first, each after the write in hand: the database's keeper and the ledger's read-through, the
// rows' rebuild, the ERP connections, the upload and push workers, MQTT. When they cannot end
// within `patience` (one waits for the very thread that called exit, or for the message loop that
// no longer runs), the process ends at once with `status` and destroys nothing under them: what
// they write is written whole or, as after a power cut, not at all.
void StopThreadsBeforeExit(int status, std::chrono::milliseconds patience);

}  // namespace shell
