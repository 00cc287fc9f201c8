/*
 * Builds two settings dialogs over the program INI and the functions that show them modally.
 * Tfrmhxset reads pdf_path each time it is shown, and TfrmSet reads scantime once when it is
 * built. Each dialog writes its value back only when OK is pressed with valid input, and only then
 * closes with mrOk. Any invalid input or failed write shows a message and leaves the dialog open.
 * Each constructor records its dialog in a global pointer, which the destructor clears.
 */
#include "Frmhxset.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>

#include "AppContext.h"
#include "CloudLogin.h"
#include "Common.h"
#include "Ini.h"
#include "LogFile.h"
#include "TdkBoxes.h"
#include "TdkUiCommon.h"

Tfrmhxset* frmhxset = nullptr;
TfrmSet* frmSet = nullptr;

using tdkui::Q;
using tdkui::S;

namespace {

TFormDesign HxsetDesign() {
  TFormDesign design;
  design.caption = "PDF上传设置";
  design.clientWidth = 434;
  design.clientHeight = 328;
  design.borderIcons = biSystemMenu | biMinimize;
  return design;
}

}  // namespace

Tfrmhxset::Tfrmhxset(QWidget* owner, AppContext& ctx) : TfrmBaseForm(owner, HxsetDesign()), m_ctx(ctx) {
  setObjectName(QStringLiteral("frmhxset"));
  frmhxset = this;
  Label1 = tdkui::MakeLabel(this, "PDF路径：", 30, 124, 16);
  edtPDF = new QLineEdit(this);
  edtPDF->setObjectName(QStringLiteral("edtPDF"));
  edtPDF->setFont(ui::DesignFont(QStringLiteral("宋体"), 16));
  edtPDF->setGeometry(120, 118, 280, 28);
  btnOK = tdkui::MakeButton(this, "btnOK", "确定", 157, 230, 120, 36);
  tdkui::Skin(*btnOK, 0, {});
  connect(btnOK, &TMyButton::clicked, this, [this](TMyButton*) { btnOKClick(); });
}

Tfrmhxset::~Tfrmhxset() {
  // The pointer is cleared only while it still names this dialog, so a Tfrmhxset made after this
  // one stays registered.
  if (frmhxset == this) frmhxset = nullptr;
}

void Tfrmhxset::FormShow() {
  TfrmBaseForm::FormShow();
  // The value is read again on every show, so the edit reflects the INI as it is at that moment. A
  // missing key gives an empty edit.
  edtPDF->setText(Q(plat::TIniFile(ProgramIniFile(m_ctx)).ReadString("SETTING", "pdf_path", "")));
}

void Tfrmhxset::btnOKClick() {
  // This tests the raw text. A text that trims to nothing passes here, then fails folder.empty()
  // below and is reported as a missing folder.
  if (edtPDF->text().isEmpty()) {
    tdk::ShowMessage("pdf路径不能为空");
    return;
  }
  const std::string folder = TrimText(S(edtPDF));
  std::error_code ec;
  // This overload of is_directory does not throw. If the path cannot be examined, it returns
  // false, so the path is reported as missing.
  if (folder.empty() || !std::filesystem::is_directory(folder, ec)) {
    tdk::ShowMessage("pdf路径不存在");
    return;
  }
  // The trimmed folder is stored, not the text as typed.
  if (!plat::TIniFile(ProgramIniFile(m_ctx)).WriteString("SETTING", "pdf_path", folder)) {
    tdk::ShowMessage("保存设置失败，请检查程序目录是否可写！");
    return;
  }
  done(mrOk);
}

TfrmSet::TfrmSet(QWidget* owner, AppContext& ctx) : QDialog(owner), m_ctx(ctx) {
  setObjectName(QStringLiteral("frmSet"));
  setWindowTitle(QStringLiteral("系统设置"));
  resize(300, 130);
  Label1 = tdkui::MakeLabel(this, "扫描时间：", 30, 34);
  edtTime = new QLineEdit(this);
  edtTime->setObjectName(QStringLiteral("edtTime"));
  edtTime->setGeometry(115, 28, 100, 26);
  Label2 = tdkui::MakeLabel(this, "秒", 225, 34);
  btnOK = new QPushButton(QStringLiteral("确定"), this);
  btnOK->setObjectName(QStringLiteral("btnOK"));
  btnOK->setGeometry(110, 80, 80, 30);
  connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
  frmSet = this;
  // This call must follow the creation of edtTime, which it fills. The value is read only here,
  // not on later shows.
  FormCreate();
}

TfrmSet::~TfrmSet() {
  if (frmSet == this) frmSet = nullptr;
}

void TfrmSet::FormCreate() {
  // If the key is absent, the edit shows 5.
  edtTime->setText(QString::number(plat::TIniFile(ProgramIniFile(m_ctx)).ReadInteger("SETTING", "scantime", 5)));
}

void TfrmSet::btnOKClick() {
  if (edtTime->text().isEmpty()) {
    tdk::ShowMessage("扫描时间不能为空");
    return;
  }
  int value = 0;
  // ParseIniInteger alone decides what counts as a whole number. No range is applied, so 0 or -3
  // is stored if it parses.
  if (!plat::ParseIniInteger(S(edtTime), value)) {
    tdk::ShowMessage("扫描时间必须是整数");
    return;
  }
  if (!plat::TIniFile(ProgramIniFile(m_ctx)).WriteInteger("SETTING", "scantime", value)) {
    tdk::ShowMessage("保存设置失败，请检查程序目录是否可写！");
    return;
  }
  done(mrOk);
}

namespace tdkui {

int ShowPdfSettingsDialog(AppContext& ctx, QWidget* owner) {
  auto dialog = std::make_unique<Tfrmhxset>(owner, ctx);
  // The unique_ptr frees the dialog when exec returns. An exception from the constructor reaches
  // the caller, because nothing catches it here.
  return dialog->exec();
}

int ShowScanTimeDialog(AppContext& ctx, QWidget* owner) {
  try {
    auto dialog = std::make_unique<TfrmSet>(owner, ctx);
    return dialog->exec();
  } catch (const std::exception& e) {
    // Errors from construction or exec are logged only if they are std::exception; other
    // exceptions are dropped silently. Both kinds fall through to the message and the -1 result.
    WriteLog(std::string("TfrmSet: ") + e.what());
  } catch (...) {
  }
  tdk::ShowMessage("系统设置窗口出现异常！");
  return -1;
}

}  // namespace tdkui
