/*
 * Gives the window's three server edits and three buttons their behaviour. Init must run before
 * use: it sets the typing limits and viewing mode, then connects the clicks. btnSave's Tag is the
 * only mode state. SetEditing writes it, and btnSaveClick chooses its action from it. The click
 * lambdas capture this, so the box must outlive the buttons' ability to be clicked.
 */
#include "TaxServerBox.h"

#include "AppContext.h"
#include "ManualUpload.h"
#include "TdkUiCommon.h"
#include "TypingLimit.h"
#include "WscbSettings.h"

using tdkui::Q;
using tdkui::S;

TTaxServerBox::TTaxServerBox(AppContext& ctx, QLineEdit* ip, QLineEdit* port, QLineEdit* cbdz, TMyButton* save,
                             TMyButton* cancel, TMyButton* upload)
    : m_ctx(ctx), edtSJIP(ip), edtSJPort(port), edtCBDZ(cbdz), btnSave(save), btnCancel(cancel), btnUploadSJ(upload) {}

void TTaxServerBox::Init() {
  // A limit for typing only: stored server addresses may be longer and load and save whole.
  for (QLineEdit* edit : {edtSJIP, edtSJPort, edtCBDZ}) ui::LimitTyping(edit, 20);
  // The viewing state is set before any click can arrive.
  SetEditing(false);
  // btnUploadSJ may be null, but every other pointer is used without a check.
  if (btnUploadSJ) {
    btnUploadSJ->SetText("手工上传发票");
    QObject::connect(btnUploadSJ, &TMyButton::clicked, btnUploadSJ, [this](TMyButton*) { btnUploadSJClick(); });
  }
  btnCancel->SetText("取消");
  QObject::connect(btnSave, &TMyButton::clicked, btnSave, [this](TMyButton*) { btnSaveClick(); });
  QObject::connect(btnCancel, &TMyButton::clicked, btnCancel, [this](TMyButton*) { btnCancelClick(); });
}

void TTaxServerBox::SetEditing(bool editing) {
  // btnSaveClick reads this Tag to choose between starting an edit and saving.
  btnSave->SetTag(editing ? 1 : 0);
  btnSave->SetText(editing ? "保存" : "编辑");
  btnCancel->setVisible(editing);
  for (QLineEdit* edit : {edtSJIP, edtSJPort, edtCBDZ}) edit->setEnabled(editing);
}

void TTaxServerBox::LoadTaxServerSettings() {
  tdk::LoadTaxServerSettings(m_ctx, [this](const std::string& ip, const std::string& port, const std::string& cbdz) {
    edtSJIP->setText(Q(ip));
    edtSJPort->setText(Q(port));
    edtCBDZ->setText(Q(cbdz));
    // A value wider than its box shows its beginning, not its end.
    for (QLineEdit* edit : {edtSJIP, edtSJPort, edtCBDZ}) edit->setCursorPosition(0);
  });
}

void TTaxServerBox::btnSaveClick() {
  switch (btnSave->Tag()) {
    case 0:
      SetEditing(true);
      break;
    case 1:
      SetEditing(false);
      // The result of the save is not checked: the box returns to viewing even when the INI write
      // fails.
      tdk::SaveTaxServerSettings(m_ctx, S(edtSJIP), S(edtSJPort), S(edtCBDZ));
      break;
    default:
      break;
  }
}

void TTaxServerBox::btnCancelClick() { SetEditing(false); }

void TTaxServerBox::btnUploadSJClick() {
  // A result of 1 moves the focus to the address edit, 2 moves it to the port edit, and any other
  // result leaves the focus where it is.
  switch (tdk::UploadSJ(m_ctx, S(edtSJIP), S(edtSJPort))) {
    case 1:
      edtSJIP->setFocus();
      break;
    case 2:
      edtSJPort->setFocus();
      break;
    default:
      break;
  }
}
