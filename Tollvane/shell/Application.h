#pragma once
// What the program keeps about itself as an application: whether the main window is shown when the
// message loop starts, whether the program is ending, its title; the plain message box and the
// box for an exception that nobody caught.
#include <atomic>
#include <exception>
#include <mutex>
#include <string>

class TApplication {
 public:
  // Shown by the entry point once the main window is built; start-up failures clear it.
  std::atomic<bool> ShowMainForm{true};

  bool Terminated() const { return m_terminated; }
  // Ends the program: every running message loop (also a modal dialog's) ends, and a modal loop
  // started afterwards ends at once, so open dialogs close with a result that is not OK.
  void Terminate();

  std::string Title() const;
  void SetTitle(const std::string& title);

  // Lets the window system handle what is waiting (painting, timers, messages).
  static void ProcessMessages();

  // The box for an exception that reached the top of a handler; nothing else happens.
  void ShowException(const std::exception* e);

  // Tests: back to the state of a new process.
  void Reset();

 private:
  std::atomic<bool> m_terminated{false};
  mutable std::mutex m_mutex;
  std::string m_title;
};

extern TApplication Application;

namespace shell {

// The system's plain message box: no icon, an OK button, the application title as caption.
void ShowMessage(const std::string& text);

}  // namespace shell
