// Shows each kind of message box, a dialog with its caption buttons and a row of image buttons,
// and saves what the screen shows: ui_screenshots <output folder>. Run under a real (virtual)
// X server by screenshots.sh.
#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QElapsedTimer>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QWindow>

#include <cstdio>
#include <string>

#include "BaseForm.h"
#include "BaseInfo.h"
#include "ButtonSkin.h"
#include "MyButton.h"
#include "Pictures.h"

namespace {

// main sets g_out once. g_failures counts images that could not be written and decides the exit
// status.
QString g_out;
int g_failures = 0;

// This waits up to 3 s for the native window to be exposed, pumping events in 20 ms slices, so a
// grab does not catch an unmapped window.
void Settle(QWidget& widget) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < 3000 && !(widget.windowHandle() && widget.windowHandle()->isExposed())) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  // A few more rounds so that every paint has reached the server.
  const qint64 until = timer.elapsed() + 300;
  while (timer.elapsed() < until) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

void Save(QWidget& widget, const char* name) {
  Settle(widget);
  QPixmap shot;
  // The screen grab reads what the display shows. widget.grab() re-renders the widget itself and
  // is used only when the screen grab yields a null pixmap.
  if (QScreen* screen = widget.screen()) shot = screen->grabWindow(widget.winId());
  if (shot.isNull()) shot = widget.grab();
  // The file is <folder>/<name>.png. Successful paths are printed so the caller can collect them.
  const QString path = g_out + QLatin1Char('/') + QString::fromLatin1(name) + QStringLiteral(".png");
  if (!shot.save(path)) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    ++g_failures;
  } else {
    std::printf("%s\n", qPrintable(path));
  }
}

// The box lives on the stack and is closed once its image is saved. main passes the kinds 'I',
// 'E', 'Q' and 'S'.
void ShotOfBox(char kind, const std::string& message, const char* name) {
  TfrmBaseInfo box;
  box.m_kind = kind;
  box.m_message = message;
  box.show();
  Save(box, name);
  box.close();
}

// A synthetic enter event with local, window and global positions gives the hovered look without
// moving the real pointer, which main parks at (0, 0).
void Hover(TMyButton* button) {
  const QPointF inside(5, 5);
  QEnterEvent enter(inside, button->mapTo(button->window(), inside), button->mapToGlobal(inside));
  QApplication::sendEvent(button, &enter);
}

// Only a press is sent, never a release, so the button stays in its pressed look for the shot.
void Press(TMyButton* button) {
  const QPointF inside(5, 5);
  QMouseEvent press(QEvent::MouseButtonPress, inside, button->mapToGlobal(inside), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(button, &press);
}

void ShotOfDialog() {
  TFormDesign design;
  design.caption = "PDF上传设置";
  design.clientWidth = 434;
  design.clientHeight = 200;
  TfrmBaseForm form(nullptr, design);
  form.show();
  Settle(form);
  // Hover is applied after Settle so the event reaches a shown widget.
  Hover(form.baseForm_btnClose);
  Save(form, "dialog_caption_buttons");
}

// Five style-0 buttons, 78 px wide on a 98 px pitch, start at x 20, 118, 216, 314 and 412. Below
// them sit two style-2 buttons and a style-0 button with an icon.
void ShotOfButtonRow() {
  TFormDesign design;
  design.caption = "按钮";
  design.clientWidth = 600;
  design.clientHeight = 170;
  design.borderIcons = biSystemMenu;
  TfrmBaseForm form(nullptr, design);
  struct Item {
    const char* caption;
    int style;
  };
  const Item items[] = {{"正常", 0}, {"悬停", 0}, {"按下", 0}, {"选中", 0}, {"取消", 0}};
  std::vector<TMyButton*> buttons;
  int x = 20;
  for (const Item& item : items) {
    // The form owns every button through Qt parenting, so the raw pointers need no deletion.
    auto* button = new TMyButton(&form);
    button->setGeometry(x, 50, 78, 36);
    button->SetCaption(item.caption);
    button->SetTextAlign(alTextOnRight);
    ui::SkinButton(*button, item.style);
    buttons.push_back(button);
    x += 98;
  }
  buttons[3]->SetChecked(true);
  auto* big = new TMyButton(&form);
  big->setGeometry(20, 110, 120, 36);
  big->SetCaption("更新二维码");
  big->SetTextAlign(alTextOnRight);
  ui::SkinButton(*big, 2);
  auto* bigHover = new TMyButton(&form);
  bigHover->setGeometry(160, 110, 120, 36);
  bigHover->SetCaption("悬停");
  bigHover->SetTextAlign(alTextOnRight);
  ui::SkinButton(*bigHover, 2);
  auto* withIcon = new TMyButton(&form);
  withIcon->setGeometry(300, 110, 120, 36);
  withIcon->SetCaption("带图标");
  withIcon->SetTextAlign(alTextOnRight);
  ui::SkinButton(*withIcon, 0);
  withIcon->SetIcon(ui::LoadPicture("images/icon_success.bmp"));
  form.show();
  Settle(form);
  // The second button is hovered, the third is hovered then pressed, and the fourth is already
  // checked, so each shows a different state.
  Hover(buttons[1]);
  Hover(buttons[2]);
  Press(buttons[2]);
  Hover(bigHover);
  Save(form, "button_row");
}

}  // namespace

int main(int argc, char** argv) {
  // The exit code is 2 for a usage error, 1 if any image failed to save, and 0 otherwise.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  QApplication app(argc, argv);
  QCursor::setPos(0, 0);  // the pointer away from every window: only the simulated states show
  g_out = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(g_out);
  // The program folder comes from TV_PROGRAM_FOLDER when it is set and non-empty, otherwise from
  // the compiled-in TV_STAGE_APP.
  const QByteArray folder = qgetenv("TV_PROGRAM_FOLDER");
  ui::SetProgramFolder(folder.isEmpty() ? std::string(TV_STAGE_APP) : folder.toStdString());

  ShotOfBox('I', "操作已完成。", "box_info");
  ShotOfBox('E', "数据库连接失败，请检查网络设置后重试。", "box_error");
  ShotOfBox('Q', "确定要退出登录吗？", "box_question");
  ShotOfBox('S', "发票开具成功！", "box_success");
  ShotOfBox('I', "第一行\n第二行\n第三行\n第四行\n第五行\n第六行\n第七行", "box_many_lines");
  ShotOfDialog();
  ShotOfButtonRow();
  return g_failures == 0 ? 0 : 1;
}
