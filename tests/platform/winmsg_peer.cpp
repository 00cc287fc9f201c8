// Test helper: a Qt program (offscreen) with one registered window that answers messages.
//   winmsg_peer DIR CLASS TITLE
// Writes DIR/ready (the window handle) once registered. Every message reaching the handler is
// appended to DIR/log as "MSG=m W=w L=l GUI=0|1 DW=d DATA=n|-". Answers:
//   WM_COPYDATA    the payload goes to DIR/copydata.bin; result = its size
//   1130           1 for wParam 1, else 0 (the worker window's "are you there")
//   0x7001         blocks the GUI thread for wParam ms; result 1
//   0x7003         1 while the window is minimised, else 0
//   0x7004         the payload becomes the title; result 1
//   WM_CLOSE       ends the program
//   anything else  wParam * 2 + lParam
#include <unistd.h>

#include <QApplication>
#include <QThread>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "WinMsg.h"

namespace {
void WriteWhole(const std::string& path, const std::string& data) {
  {
    std::ofstream f(path + ".tmp", std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  std::rename((path + ".tmp").c_str(), path.c_str());
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const std::string dir = argv[1];
  QWidget widget;
  widget.showMinimized();

  plat::MessageWindow window;
  auto handler = [&](const plat::WinMessage& m) -> intptr_t {
    {
      std::ofstream log(dir + "/log", std::ios::app);
      log << "MSG=" << m.msg << " W=" << m.wParam << " L=" << m.lParam
          << " GUI=" << (QThread::currentThread() == app.thread() ? 1 : 0) << " DW=" << m.dwData
          << " DATA=" << (m.data ? std::to_string(m.data->size()) : std::string("-")) << "\n";
    }
    switch (m.msg) {
      case plat::WM_COPYDATA:
        WriteWhole(dir + "/copydata.bin", m.data.value_or(""));
        return static_cast<intptr_t>(m.data ? m.data->size() : 0);
      case 1130:
        return m.wParam == 1 ? 1 : 0;
      case 0x7001:
        std::this_thread::sleep_for(std::chrono::milliseconds(m.wParam));
        return 1;
      case 0x7003:
        return widget.isMinimized() ? 1 : 0;
      case 0x7004:
        window.SetTitle(m.data.value_or(""));
        return 1;
      case plat::WM_CLOSE:
        app.quit();
        return 0;
      default:
        return m.wParam * 2 + m.lParam;
    }
  };
  if (!window.Register(argv[2], argv[3], handler, &widget)) return 3;
  WriteWhole(dir + "/ready", std::to_string(window.Handle()));
  return app.exec();
}
