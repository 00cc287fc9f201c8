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
  // thread (the thread of the QApplication) and the caller waits; on the GUI thread it is shown
  // directly. Every request is recorded first. No window is shown, and the answer is:
  //  - the answerer's, when one is installed (called on the caller's thread);
  //  - DefaultAnswer, when there is no QApplication (a program or test without a GUI), or when a
  //    worker asks after the application's event loop has ended.
  // A presenter that throws is replaced by the plain toolkit box, so the message still shows.
  // The GUI thread must keep its event loop running while workers may ask.
  static int ShowBox(const BoxRequest& request);

  // The answer of a box nobody saw: IDOK for an OK box, and the refusing answer of a question
  // (IDCANCEL, IDNO), so that nothing is agreed to without a person.
  static int DefaultAnswer(const BoxRequest& request);

  // Draws boxes of one style (the program installs its skinned box for BoxStyle::Program);
  // without one, a plain dialog of the toolkit (QMessageBox) is used; a Program box without its
  // own presenter uses the System one. Runs on the GUI thread. nullptr removes the presenter.
  using Presenter = std::function<int(const BoxRequest&)>;
  static void SetPresenter(BoxStyle style, Presenter presenter);

  // Tests: answer every box with this function instead of showing it (nullptr restores showing).
  using Answerer = std::function<int(const BoxRequest&)>;
  static void SetAnswerer(Answerer answerer);

  // Runs of the real programs without a person (tests, the demo): when the environment names a
  // file in TV_AUTOANSWER, every box is answered without being shown and its caption and text are
  // appended to that file as one line (caption, tab, text; line breaks written as \n). Questions
  // get the refusing answer unless TV_AUTOANSWER_ACCEPT is "1". Without the variable nothing changes.
  static void AnswerFromEnvironment();

  // Every box asked for since the last ClearRecorded, in order, whoever answered it.
  static std::vector<BoxRequest> Recorded();
  static void ClearRecorded();
};

// A text as one line of a record file: line feeds written as "\n", carriage returns dropped.
std::string OneLine(const std::string& text);

}  // namespace plat
