#pragma once
// The settings page's group box "服务器信息" of the main window: the tax-bureau server address,
// port and report address (edtSJIP, edtSJPort, edtCBDZ, at most 20 characters, disabled while
// viewing), btnSave ("编辑" / "保存", its Tag the mode: 0 viewing, 1 editing), btnCancel ("取消",
// hidden while viewing) and btnUploadSJ ("手工上传发票"). The window keeps the controls; this
// object gives them their behaviour.
#include <QLineEdit>

#include "MyButton.h"

struct AppContext;

class TTaxServerBox {
 public:
  TTaxServerBox(AppContext& ctx, QLineEdit* edtSJIP, QLineEdit* edtSJPort, QLineEdit* edtCBDZ, TMyButton* btnSave,
                TMyButton* btnCancel, TMyButton* btnUploadSJ);

  // The state at start: captions, limits, edits disabled, Tag 0, btnCancel hidden; the buttons'
  // clicks connected to the handlers below.
  void Init();

  // Start-up, right after the program INI loading: fills missing server values from the disk
  // maker's software and shows the three values in the edits.
  void LoadTaxServerSettings();

  // Tag 0: editing starts. Tag 1: the texts as they are into the INI and the context; viewing again.
  void btnSaveClick();
  // Viewing again; the edits keep what was typed, the INI and the context the saved values.
  void btnCancelClick();
  // The manual upload; the edits are only tested for emptiness (focus goes to the empty one).
  void btnUploadSJClick();

 private:
  void SetEditing(bool editing);

  AppContext& m_ctx;
  QLineEdit* edtSJIP;
  QLineEdit* edtSJPort;
  QLineEdit* edtCBDZ;
  TMyButton* btnSave;
  TMyButton* btnCancel;
  TMyButton* btnUploadSJ;
};
