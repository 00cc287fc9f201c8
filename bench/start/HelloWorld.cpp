// The baseline of bench_start: the smallest Qt Widgets program with one window. It writes "shown"
// to its standard output when the window is shown, which is where the main program's window
// becomes findable.
#include <QApplication>
#include <QLabel>

#include <cstdio>

namespace {

class HelloWindow : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  void showEvent(QShowEvent* event) override {
    QLabel::showEvent(event);
    std::fputs("shown\n", stdout);
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  HelloWindow window(QStringLiteral("Hello, world"));
  window.resize(320, 120);
  window.show();
  return app.exec();
}
