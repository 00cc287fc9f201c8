/*
 * A frameless progress window with a bar over a centred label, sized in dialog units and driven
 * through the IUpdateProgress calls. The bar starts at 0 within 0..100 until SetRange and SetPos
 * change it. ShowProgress recentres and raises the window each time it is called. PumpMessages
 * runs pending events so the window can repaint while its caller keeps the thread busy.
 */
#include "ProgressDlg.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>

#include "UpdaterArt.h"

namespace upd::ui {

CProgressDlg::CProgressDlg(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
  setObjectName("CProgressDlg");
  setFixedSize(DialogUnits(0, 0, 259, 43).size());
  m_progress = new QProgressBar(this);
  m_progress->setObjectName("progress1002");
  m_progress->setGeometry(DialogUnits(7, 9, 245, 14));
  m_progress->setRange(0, 100);
  m_progress->setValue(0);
  m_progress->setTextVisible(false);
  m_label = new QLabel("Static", this);
  m_label->setObjectName("label1003");
  // The label's 8-unit box is 15 pixels tall at y 52; the adjustment moves its top to 50 and makes
  // it 21 pixels tall.
  m_label->setGeometry(DialogUnits(7, 28, 245, 8).adjusted(0, -2, 0, 4));
  m_label->setAlignment(Qt::AlignCenter);
  setStyleSheet("QDialog#CProgressDlg { border: 1px solid #7a7a7a; }");
}

bool CProgressDlg::IsShown() const { return isVisible(); }

void CProgressDlg::ShowProgress() {
  // Centred over its parent, or on the screen without one.
  QRect area = parentWidget() && parentWidget()->isVisible() ? parentWidget()->frameGeometry()
               : screen()                                   ? screen()->availableGeometry()
                                                            : QRect();
  // With no visible parent and no screen the rectangle is invalid, so the window stays where it
  // is.
  if (area.isValid()) move(area.center() - rect().center());
  show();
  raise();
}

void CProgressDlg::HideProgress() { hide(); }

void CProgressDlg::SetLabel(const std::string& text) { m_label->setText(QString::fromStdString(text)); }

void CProgressDlg::SetRange(int lower, int upper) { m_progress->setRange(lower, upper); }

void CProgressDlg::SetPos(int pos) { m_progress->setValue(pos); }

void CProgressDlg::PumpMessages() { QCoreApplication::processEvents(); }

}  // namespace upd::ui
