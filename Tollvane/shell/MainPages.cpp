// The main window's page group (pnlbackground): the page buttons, the fill page, the tax-bureau
// server page and the tool pages. The small window keeps the group hidden; its controls work all
// the same.
#include "FrmMain.h"

#include <QGroupBox>

#include "ComponentLink.h"
#include "FillRequest.h"
#include "FrmZDKP.h"
#include "MainControls.h"
#include "Pictures.h"
#include "Process.h"
#include "TaxServerBox.h"
#include "TitlePage.h"
#include "TitleServices.h"
#include "Usage.h"
#include "WaitTitle.h"

using namespace mainui;

void TfrmMain::BuildPageGroup() {
  // The page group of the larger window: filled by the title pages and the settings page.
  pnlbackground = MakePanel(this, "pnlbackground", QRect(0, 60, 920, 600));
  pnlbackground->hide();
  imgbtngroup = new TImage(pnlbackground);
  imgbtngroup->setObjectName(QStringLiteral("imgbtngroup"));
  imgbtngroup->setGeometry(0, 0, 920, 90);
  btn_fill = MakeButton(pnlbackground, "btn_fill", "", QRect(55, 3, 87, 83));
  btn_pkzp = MakeButton(pnlbackground, "btn_pkzp", "", QRect(0, 3, 87, 83));
  btn_pkdp = MakeButton(pnlbackground, "btn_pkdp", "", QRect(0, 3, 87, 83));
  btn_plkzp = MakeButton(pnlbackground, "btn_plkzp", "", QRect(0, 3, 87, 83));
  btn_plkdp = MakeButton(pnlbackground, "btn_plkdp", "", QRect(0, 3, 87, 83));
  btn_zdkp = MakeButton(pnlbackground, "btn_zdkp", "", QRect(0, 3, 87, 83));
  btn_more = MakeButton(pnlbackground, "btn_more", "", QRect(0, 3, 87, 83));
  btn_setting = MakeButton(pnlbackground, "btn_setting", "", QRect(0, 3, 87, 83));
  const QRect page(0, 90, 920, 510);
  pnl_zdkp = MakePanel(pnlbackground, "pnl_zdkp", page);
  pnl_fill = MakePanel(pnlbackground, "pnl_fill", page);
  pnl_pkzp = MakePanel(pnlbackground, "pnl_pkzp", page);
  pnl_pkdp = MakePanel(pnlbackground, "pnl_pkdp", page);
  pnl_plkzp = MakePanel(pnlbackground, "pnl_plkzp", page);
  pnl_plkdp = MakePanel(pnlbackground, "pnl_plkdp", page);
  pnl_more = MakePanel(pnlbackground, "pnl_more", page);
  pnl_setting = MakePanel(pnlbackground, "pnl_setting", page);
  // The fill page: the pending-title list, the searches and the poster buttons.
  m_titlePage = new TTitlePage(m_ctx, pnl_fill);
  m_titlePage->setObjectName(QStringLiteral("titlePage"));
  m_titlePage->setGeometry(0, 0, page.width(), page.height());
  btnTab1 = m_titlePage->btnTab1;
  btnTab2 = m_titlePage->btnTab2;
  pnl_fill_tab1 = m_titlePage->pnl_fill_tab1;
  pnl_fill_tab2 = m_titlePage->pnl_fill_tab2;
  btnUser = m_titlePage->btnUser;
  btnUser2 = m_titlePage->btnUser2;
  btnWXUser = m_titlePage->btnWXUser;
  btnXC = m_titlePage->btnXC;
  edtSearch = m_titlePage->edtSearch;
  btnSearch = m_titlePage->btnSearch;
  pmList = m_titlePage->pmDel;
  mmiLook = m_titlePage->mmiLook;
  btnKPY = MakeButton(pnl_fill_tab1, "btnKPY", "", QRect(340, 60, 150, 40));
  // A poster window that fails closes the main window (its close question applies).
  m_titlePage->onPosterFailure = [this] { close(); };
  titles::SetDebugTrace([this](int code, const std::string& text) { SendDebugTrace(code, text, true); });
  titles::InstallComponentLink(m_ctx);
  btnConv = MakeButton(pnl_more, "btnConv", "立即使用", QRect(10, 10, 120, 40));
  btnZdkp_OK = MakeButton(pnl_zdkp, "btnZdkp_OK", "立即使用", QRect(10, 10, 120, 40));
  connect(btnZdkp_OK, &TMyButton::clicked, this, [this](TMyButton*) { Guard([this] { btnZdkp_OKClick(); }); });
  // The settings page: the tax-bureau server box. The page paints a light ground of its own, as
  // the fill page does, so the box's black texts stay readable on the window's dark blue.
  QPalette ground = pnl_setting->palette();
  ground.setColor(QPalette::Window, QColor(ui::kDialogBackground));
  pnl_setting->setPalette(ground);
  pnl_setting->setAutoFillBackground(true);
  grpServer = new QGroupBox(QStringLiteral("服务器信息"), pnl_setting);
  grpServer->setObjectName(QStringLiteral("grpServer"));
  grpServer->setGeometry(20, 20, 420, 240);
  MakeLabel(grpServer, "lblSJIP", QStringLiteral("服务器地址："), 20, 38);
  MakeLabel(grpServer, "lblSJPort", QStringLiteral("服务器端口："), 20, 73);
  MakeLabel(grpServer, "lblCBDZ", QStringLiteral("抄报地址："), 20, 108);
  edtSJIP = MakeEdit(grpServer, "edtSJIP", QRect(120, 34, 260, 24));
  edtSJPort = MakeEdit(grpServer, "edtSJPort", QRect(120, 69, 260, 24));
  edtCBDZ = MakeEdit(grpServer, "edtCBDZ", QRect(120, 104, 260, 24));
  // Their length limit and the rest of their state come from the box (TTaxServerBox::Init).
  for (QLineEdit* edit : {edtSJIP, edtSJPort, edtCBDZ}) edit->setEnabled(false);
  btnSave = MakeButton(grpServer, "btnSave", "编辑", QRect(120, 142, 78, 32));
  btnCancel = MakeButton(grpServer, "btnCancel", "取消", QRect(210, 142, 78, 32));
  btnCancel->hide();
  btnUploadSJ = MakeButton(grpServer, "btnUploadSJ", "手工上传发票", QRect(120, 186, 168, 40));
  m_taxServerBox = std::make_unique<TTaxServerBox>(m_ctx, edtSJIP, edtSJPort, edtCBDZ, btnSave, btnCancel, btnUploadSJ);
  m_taxServerBox->Init();
  connect(btnConv, &TMyButton::clicked, this, [this](TMyButton*) {
    // The spreadsheet converter; whether it started is not checked.
    Guard([this] { plat::StartProcess("app\\Gastrow.exe", plat::ShowMode::Shown, m_ctx.m_appPath); });
  });
}

void TfrmMain::LoadTopSkin() {
  imgbtngroup->SetPicture(ui::LoadPicture("images/top_center.bmp"));
  LayoutPageButtons();
}

void TfrmMain::LayoutPageButtons() {
  const std::pair<TMyButton*, const char*> buttons[] = {
      {btn_zdkp, "btn_zdkp"},   {btn_fill, "btn_fill"}, {btn_pkzp, "btn_pkzp"}, {btn_pkdp, "btn_pkdp"},
      {btn_plkzp, "btn_plkzp"}, {btn_plkdp, "btn_plkdp"}, {btn_more, "btn_more"}, {btn_setting, "btn_setting"}};
  for (const auto& [button, name] : buttons) SetNamedButtonSkin(*button, name);
  for (QWidget* panel : {pnl_zdkp, pnl_fill, pnl_pkzp, pnl_pkdp, pnl_plkzp, pnl_plkdp, pnl_more, pnl_setting}) {
    panel->hide();
  }
  TMyButton* order[] = {btn_fill, btn_pkzp, btn_pkdp, btn_plkzp, btn_plkdp, btn_zdkp, btn_more, btn_setting};
  for (std::size_t i = 1; i < std::size(order); ++i) PlaceRightOf(order[i - 1], order[i], 15);
}

void TfrmMain::PlaceRightOf(QWidget* reference, QWidget* control, int gap) {
  control->setGeometry(reference->x() + reference->width() + gap, reference->y(), reference->width(),
                       reference->height());
}

void TfrmMain::AddPendingTitle(const std::string& name, const std::string& remark, const std::string& record,
                               bool save) {
  m_titlePage->AddPendingTitle(name, remark, record, save);
}

void TfrmMain::mmiLookClick() { m_titlePage->mmiLookClick(); }

ZDKPHooks TfrmMain::WorkerFormHooks() {
  ZDKPHooks hooks;
  // The worker form's threads end before this window's page goes (ShutdownWorkers).
  hooks.waitTitleWork = titles::MakeWaitTitleWork<TfrmZDKP>(
      m_ctx, [this](const std::string& name, const std::string& remark, const std::string& record, bool save) {
        AddPendingTitle(name, remark, record, save);
      });
  return hooks;
}

void TfrmMain::SendUsageEvent(const std::string& code) { ::SendUsageEvent(m_ctx, code); }

TfrmMain::TitleRoadGuard::~TitleRoadGuard() {
  WaitForUsageEvents();
  fill::SetFillComponent(nullptr);
  titles::SetDebugTrace(nullptr);
}
