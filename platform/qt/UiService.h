#pragma once
// Every message box and modal question of the programs goes through this one service, so that a
// call from a worker thread is carried to the GUI thread (and waits for the answer there), and tests
// can answer and record every box without a person.
#include <functional>
#include <string>
#include <vector>

namespace plat {

enum class BoxIcon { None, Information, Warning, Error, Question };
enum class BoxButtons { Ok, OkCancel, YesNo };
// Windows button identifiers, which callers compare against.
enum BoxAnswer { IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7 };
// Which look the box takes: the system's plain message box, or the program's own skinned box.
enum class BoxStyle { System, Program };

struct BoxRequest {
  std::string text;     // UTF-8
  std::string caption;  // UTF-8
  BoxIcon icon = BoxIcon::None;
  BoxButtons buttons = BoxButtons::Ok;
  BoxStyle style = BoxStyle::System;
};

class UiService {
 public:
  // Shows a box and returns the button identifier. From any thread: the box is shown on the GUI
  // thread (the thread of the QApplication) and the caller waits. Without a QApplication, or with
  // an answerer installed, no window is shown.
  static int ShowBox(const BoxRequest& request);

  // Draws boxes of one style (the program installs its skinned box for BoxStyle::Program);
  // without one, a plain dialog of the toolkit is used. Runs on the GUI thread.
  using Presenter = std::function<int(const BoxRequest&)>;
  static void SetPresenter(BoxStyle style, Presenter presenter);

  // Tests: answer every box with this function instead of showing it (nullptr restores showing).
  using Answerer = std::function<int(const BoxRequest&)>;
  static void SetAnswerer(Answerer answerer);

  // Every box asked for since the last ClearRecorded, in order, whoever answered it.
  static std::vector<BoxRequest> Recorded();
  static void ClearRecorded();
};

}  // namespace plat
