/*
 * Shows a modal window with the four fields of one title record, taken by tag from m_titleText,
 * and a copy button beside each that puts the trimmed field text on the clipboard. FormShow fills
 * the edits and lays out the bottom buttons. When m_fillserver is 1, it also offers the two
 * position fills and the settings button, and creates the CQuarnel settings module from the
 * library path kept under g_libMutex. FormClose releases that module, and both closeEvent and done
 * call it. btnSetClick opens the module and starts Timer1, whose one tick re-reads zp_show to show
 * or hide the ZP fill. OpenTitleInfo keeps the form on its stack and publishes it through
 * frmTitleInfo while exec runs.
 */
#include "TitleInfo.h"

#include <QCloseEvent>
#include <QLabel>

#include <mutex>

#include "AppContext.h"
#include "BrMakeDZFPSKP.h"
#include "ButtonSkin.h"
#include "Common.h"
#include "FillRequest.h"
#include "LogFile.h"
#include "Publicfunc.h"
#include "Quarnel.h"
#include "SharedTexts.h"
#include "TitleFill.h"
#include "TitleServices.h"

// Points at the form only while OpenTitleInfo's exec runs; it is cleared after exec and in the
// exception path, so it never outlives the stack form.
TfrmTitleInfo* frmTitleInfo = nullptr;

namespace {

// Guards g_quarnelLibrary, which SetQuarnelLibrary writes and FormShow reads.
std::mutex g_libMutex;
std::string g_quarnelLibrary = "Quarnel.dll";

TFormDesign Design() {
  TFormDesign d;
  d.caption = "抬头详细信息";
  d.clientWidth = 436;
  d.clientHeight = 311;
  d.borderIcons = biSystemMenu;
  d.tolerateMissingPictures = true;
  return d;
}

// A skin failure is swallowed, so the button still shows its own text and the form still builds.
void Skin(TMyButton* b) {
  b->SetTextAlign(alTextOnRight);
  try {
    ui::SkinButton(*b, 0);
  } catch (const std::exception&) {
  }
}

}  // namespace

void TfrmTitleInfo::SetQuarnelLibrary(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_libMutex);
  g_quarnelLibrary = path;
}

// The four rows stand 52 pixels apart from y 52: row i's label, edit and copy button all sit at 52
// + i*52, e.g. row 3 at 208. The edits are disabled, so text leaves them only through the copy
// buttons.
TfrmTitleInfo::TfrmTitleInfo(AppContext& ctx, QWidget* owner) : TfrmBaseForm(owner, Design()), ctx_(ctx) {
  setObjectName("frmTitleInfo");
  m_style = 2;
  const QFont font = ui::DesignFont("宋体", 16);
  const char* captions[] = {"单位名称：", "纳税人识别号：", "地址电话：", "银行帐号："};
  QLineEdit** edits[] = {&edtMC, &edtSBH, &edtDZDH, &edtYHZH};
  TMyButton** copies[] = {&btnCopyMC, &btnCopyNSR, &btnCopyDZDH, &btnCopyYHZH};
  const char* editNames[] = {"edtMC", "edtSBH", "edtDZDH", "edtYHZH"};
  const char* copyNames[] = {"btnCopyMC", "btnCopyNSR", "btnCopyDZDH", "btnCopyYHZH"};
  for (int i = 0; i < 4; ++i) {
    auto* label = new QLabel(QString::fromUtf8(captions[i]), this);
    label->setGeometry(14, 52 + i * 52, 110, 28);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    *edits[i] = new QLineEdit(this);
    (*edits[i])->setObjectName(editNames[i]);
    (*edits[i])->setFont(font);
    (*edits[i])->setEnabled(false);
    (*edits[i])->setGeometry(126, 52 + i * 52, 230, 28);
    *copies[i] = new TMyButton(this);
    (*copies[i])->setObjectName(copyNames[i]);
    (*copies[i])->SetText("复制");
    (*copies[i])->setGeometry(364, 52 + i * 52, 60, 28);
  }
  auto make = [this](const char* name, const char* caption, int left) {
    auto* b = new TMyButton(this);
    b->setObjectName(name);
    b->SetText(caption);
    b->setGeometry(left, 266, 110, 32);
    return b;
  };
  // btnClose is created at left 147, the same place as btnFillZP; FormShow moves it to 266
  // whenever the position fills are offered.
  btnFillPP = make("btnFillPP", "极速填充", 28);
  btnFillZP = make("btnFillZP", "填充(石基专票)", 147);
  // "设置" sits right of the place "关闭" takes when the position fills are offered, so both
  // stay reachable.
  btnset = make("btnset", "设置", 385);
  // At width 45 the button spans 385 to 430, inside the client width of 436.
  btnset->resize(45, btnset->height());
  btnClose = make("btnClose", "关闭", 147);
  for (TMyButton* b : {btnCopyMC, btnCopyNSR, btnCopyDZDH, btnCopyYHZH, btnFillPP, btnFillZP, btnset, btnClose})
    Skin(b);
  Timer1 = new QTimer(this);
  // 500 ms is the delay between opening the settings module and re-reading zp_show in Timer1Timer.
  Timer1->setInterval(500);
  connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
  connect(btnCopyMC, &TMyButton::clicked, this, [this] { btnCopyMCClick(); });
  connect(btnCopyNSR, &TMyButton::clicked, this, [this] { btnCopyNSRClick(); });
  connect(btnCopyDZDH, &TMyButton::clicked, this, [this] { btnCopyDZDHClick(); });
  connect(btnCopyYHZH, &TMyButton::clicked, this, [this] { btnCopyYHZHClick(); });
  connect(btnFillPP, &TMyButton::clicked, this, [this] { btnFillPPClick(); });
  connect(btnFillZP, &TMyButton::clicked, this, [this] { btnFillZPClick(); });
  connect(btnset, &TMyButton::clicked, this, [this] { btnSetClick(); });
  connect(btnClose, &TMyButton::clicked, this, [this] { btnCloseClick(); });
}

TfrmTitleInfo::~TfrmTitleInfo() = default;

void TfrmTitleInfo::FormShow() {
  struct {
    QLineEdit* edit;
    const char* tag;
  } fields[] = {{edtMC, "ghdwmc"}, {edtSBH, "ghdwsbh"}, {edtDZDH, "ghdwdzdh"}, {edtYHZH, "ghdwyhzh"}};
  for (auto& f : fields) {
    // m_titleText must be set before the window shows; OpenTitleInfo sets it before exec.
    const QString v = QString::fromStdString(GetTagValue(m_titleText, f.tag));
    f.edit->setText(v);
    f.edit->setCursorPosition(0);  // a long value shows its start; the hint holds all of it
    f.edit->setToolTip(v);
  }
  // Each show starts from the layout without position fills, so visibility from an earlier show
  // does not carry over.
  btnClose->move(147, btnClose->y());
  btnFillPP->hide();
  btnFillZP->hide();
  btnset->hide();
  if (ctx_.m_fillserver == 1) {
    btnClose->move(266, btnClose->y());
    btnFillPP->show();
    btnset->show();
    if (titles::ReadPositionSettings(ctx_).zpShow == 1) btnFillZP->show();
    titles::SendDebugTrace(0, "CQuarnel...");
    std::string lib;
    {
      std::lock_guard<std::mutex> lock(g_libMutex);
      lib = g_quarnelLibrary;
    }
    // Created only once per open window. The library path is copied under the lock so the
    // constructor runs without holding the mutex. FormClose resets the pointer, so the next
    // FormShow creates a fresh module.
    if (!m_quarnel) m_quarnel = std::make_unique<CQuarnel>(lib);
  }
}

// A modal dialog can end through close or through done, so both call this; resetting an empty
// pointer does nothing, and a second call is harmless.
void TfrmTitleInfo::FormClose() { m_quarnel.reset(); }

void TfrmTitleInfo::closeEvent(QCloseEvent* event) {
  FormClose();
  TfrmBaseForm::closeEvent(event);
}

void TfrmTitleInfo::done(int r) {
  FormClose();
  TfrmBaseForm::done(r);
}

void TfrmTitleInfo::btnCloseClick() { close(); }

static void CopyEdit(QLineEdit* e) { CopyToClipboard(TrimText(e->text().toStdString())); }
void TfrmTitleInfo::btnCopyMCClick() { CopyEdit(edtMC); }
void TfrmTitleInfo::btnCopyNSRClick() { CopyEdit(edtSBH); }
void TfrmTitleInfo::btnCopyDZDHClick() { CopyEdit(edtDZDH); }
void TfrmTitleInfo::btnCopyYHZHClick() { CopyEdit(edtYHZH); }

// Settings are read at each click, so a change made in the settings module applies without
// reopening the window; the whole record is filled at pp_title_x/y with pp_offset.
void TfrmTitleInfo::btnFillPPClick() {
  const auto s = titles::ReadPositionSettings(ctx_);
  BrMakeDZFPSKP maker(ctx_);
  maker.FillTitlePosition(m_titleText, s.ppX, s.ppY, s.ppOffset);
}

void TfrmTitleInfo::btnFillZPClick() {
  const auto s = titles::ReadPositionSettings(ctx_);
  BrMakeDZFPSKP maker(ctx_);
  maker.FillTitlePosition(m_titleText, s.zpX, s.zpY, s.zpOffset);
}

void TfrmTitleInfo::btnSetClick() {
  // No module exists when m_fillserver was not 1 at show time, and none is usable when its
  // LoadModuleLib is empty.
  if (!m_quarnel || !m_quarnel->LoadModuleLib) {
    ErrorBox("设置模块不存在，请联系软件开发商！", tv::kProgramTitle);
    return;
  }
  // The code is passed as the module's second argument, with an empty first argument.
  const std::string code = fill::GetDailyAccessCode();
  m_quarnel->LoadModuleLib("", code.c_str());
  Timer1->start();
}

void TfrmTitleInfo::Timer1Timer() {
  // Stopped first, so the zp_show check runs once per opening of the settings module.
  Timer1->stop();
  btnFillZP->setVisible(titles::ReadPositionSettings(ctx_).zpShow == 1);
}

void OpenTitleInfo(AppContext& ctx, QWidget* owner, const std::string& record, bool topmost) {
  try {
    TfrmTitleInfo form(ctx, owner);
    frmTitleInfo = &form;
    form.m_titleText = record;
    // The search results open the window with topmost so it stays above their list.
    if (topmost) form.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    form.exec();
    frmTitleInfo = nullptr;
  } catch (const std::exception&) {
    frmTitleInfo = nullptr;
    titles::ShowMessage("抬头查找窗口出现异常！");
  }
}
