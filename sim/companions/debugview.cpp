// debugview: a debug viewer window titled "FERROWICK DEBUG" that shows the trace texts it receives
// by WM_COPYDATA and, when asked, records them.
//
//   debugview [--record FILE] [--hidden]
//
// --record appends one line per trace to FILE: dwData, a tab, the record's size in bytes (the
// terminating zero included), a tab and the text (UTF-8; line breaks written as "\n"). A text that
// is not GBK is recorded as "<invalid GBK>". --hidden registers the window without showing it.
// Runs until it is closed or interrupted; prints "debugview ready <handle>" once it can be found.
#include <QApplication>
#include <QPlainTextEdit>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "Gbk.h"
#include "UiService.h"
#include "WinMsg.h"

namespace {

int g_pipe[2] = {-1, -1};
void OnSignal(int) {
  const char b = 1;
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  std::string record;
  bool hidden = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--record" && i + 1 < argc) {
      record = argv[++i];
    } else if (arg == "--hidden") {
      hidden = true;
    } else {
      std::cerr << "usage: debugview [--record FILE] [--hidden]\n";
      return 2;
    }
  }

  QPlainTextEdit view;
  view.setReadOnly(true);
  view.setWindowTitle(QStringLiteral("FERROWICK DEBUG"));
  view.resize(640, 360);

  plat::MessageWindow window;
  const bool registered = window.Register("TDebugView", "FERROWICK DEBUG", [&](const plat::WinMessage& m) -> intptr_t {
    if (m.msg != plat::WM_COPYDATA) return 0;
    const std::string bytes = m.data.value_or(std::string());
    // The text ends at its terminating zero.
    const std::string gbk(bytes.c_str(), strnlen(bytes.c_str(), bytes.size()));
    std::string text;
    if (!plat::GbkToUtf8(gbk, text)) text = "<invalid GBK>";
    view.appendPlainText(QString::fromStdString(text));
    if (!record.empty()) {
      std::ofstream out(record, std::ios::app | std::ios::binary);
      out << m.dwData << '\t' << bytes.size() << '\t' << plat::OneLine(text) << '\n';
    }
    return 1;
  });
  if (!registered) {
    std::cerr << "debugview: cannot register the window\n";
    return 1;
  }

  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_pipe) == 0) {
    auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::exit(0); });
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
  }
  if (!hidden) view.show();
  std::cout << "debugview ready " << window.Handle() << std::endl;
  return app.exec();
}
