/*
 * A dialog whose three pages share one place: pnlsel chooses the disk type, pnlVK takes the
 * tax-control disk passwords (with pnl_vk_set for the upload server), and pnlHT holds the
 * golden-tax-disk folders. FormCreate loads set.ini and picks the start page from keytype, unless
 * reChoose is set. FormShow then forces the password page whenever m_addjspmode is not 1.
 * btnjspClick finishes the golden-tax-disk path through the Pellmare configuration. btnOKClick
 * checks the passwords on the disk, asks for the server if the INI lacks one, and then stores
 * everything. Each non-empty hook replaces the matching default call over the context.
 */
#include "Frmsetpwd.h"

#include <memory>
#include <optional>

#include "PellmareBridge.h"
#include "AppContext.h"
#include "CloudLogin.h"
#include "Common.h"
#include "Ini.h"
#include "SKPMgr.h"
#include "TaxpayerSetIni.h"
#include "TdkBoxes.h"
#include "TdkUiCommon.h"

Tfrmsetpwd* frmsetpwd = nullptr;

using tdkui::Q;
using tdkui::S;

namespace {

// A VCL-style colour number; SetPanelColor converts it with ui::VclColor.
constexpr unsigned kPanelColor = 16380651;
// This text is shown as the disk message whenever the context has no disk manager.
constexpr const char* kNotInstalled = "插件没有安装";
// The typing limit for the six folder edits.
constexpr int kFolderMaxLength = 10000;

TFormDesign SetPwdDesign() {
  TFormDesign design;
  design.caption = "选择盘类别";
  design.clientWidth = 436;
  design.clientHeight = 347;
  design.borderIcons = biSystemMenu | biMinimize | biMaximize;
  return design;
}

// The disk initialisation when the window gives none: one monitoring query with the passwords.
int DefaultInitSKP(AppContext& ctx, const std::string& skpkl, const std::string& keypwd) {
  const std::shared_ptr<CSKPMgr> mgr = ctx.SkpMgr();
  // The result stays -1 when there is no manager, and callers treat any result other than 0 as a
  // refusal.
  int result = -1;
  if (mgr) {
    __SKPINFO info;
    info.nsrsbh = ctx.m_nsrsbh.get();
    info.skpbh = ctx.m_keyno.get();
    info.skpkl = skpkl;
    info.keypwd = keypwd;
    info.fplxdm = "026";
    result = mgr->QueryMonitorData(info);
  }
  // This is assigned on every call, so a failed attempt clears the flag that an earlier success
  // had set.
  ctx.m_IsIniSKP = result == 0;
  return result;
}

}  // namespace

Tfrmsetpwd::Tfrmsetpwd(QWidget* owner, AppContext& ctx, int reChoose, TSetPwdHooks hooks)
    : TfrmBaseForm(owner, SetPwdDesign()), m_reChoose(reChoose), m_ctx(ctx), m_hooks(std::move(hooks)) {
  using tdkui::MakeButton;
  using tdkui::MakeEdit;
  using tdkui::MakeLabel;
  setObjectName(QStringLiteral("frmsetpwd"));
  frmsetpwd = this;
  // This caption holds only until the first SetCaption call.
  baseForm_lblCaption->setText(QStringLiteral("请输入税控盘密码"));
  baseForm_lblCaption->adjustSize();

  // Choice page.
  pnlsel = new QWidget(this);
  pnlsel->setObjectName(QStringLiteral("pnlsel"));
  pnlsel->setGeometry(10, 40, 416, 240);
  Label13 = MakeLabel(pnlsel, "请选择您所使用的开票盘的类型", 70, 40, 16);
  btnskp = MakeButton(pnlsel, "btnskp", "税控盘", 40, 110, 150, 50);
  btnjsp = MakeButton(pnlsel, "btnjsp", "金税盘", 226, 110, 150, 50);

  // Tax-control disk page.
  pnlVK = new QWidget(this);
  pnlVK->setObjectName(QStringLiteral("pnlVK"));
  pnlVK->setGeometry(10, 40, 416, 240);
  pnl_vk_main = new QWidget(pnlVK);
  pnl_vk_main->setObjectName(QStringLiteral("pnl_vk_main"));
  pnl_vk_main->setGeometry(0, 0, 416, 240);
  Label2 = MakeLabel(pnl_vk_main, "请输入正确的税控盘口令和数字证书密码", 20, 20, 15);
  Label12 = MakeLabel(pnl_vk_main, "连续输错6次 税控盘将被锁定！", 20, 50);
  QPalette warn = Label12->palette();
  warn.setColor(QPalette::WindowText, Qt::red);
  Label12->setPalette(warn);
  Label1 = MakeLabel(pnl_vk_main, "税控盘口令：", 30, 100);
  edtSKPKL = MakeEdit(pnl_vk_main, 150, 95, 200, 50);
  edtSKPKL->setEchoMode(QLineEdit::Password);
  btnhelp = MakeButton(pnl_vk_main, "btnhelp", "", 360, 97, 22, 22);
  Label3 = MakeLabel(pnl_vk_main, "数字证书密码：", 30, 150);
  edtSZZSMM = MakeEdit(pnl_vk_main, 150, 145, 200, 50);
  edtSZZSMM->setEchoMode(QLineEdit::Password);

  pnl_vk_set = new QWidget(pnlVK);
  pnl_vk_set->setObjectName(QStringLiteral("pnl_vk_set"));
  pnl_vk_set->setGeometry(0, 0, 416, 240);
  Label11 = MakeLabel(pnl_vk_set, "服务器地址：", 30, 50);
  edtSJIP = MakeEdit(pnl_vk_set, 150, 45, 200, 100);
  btnhelp2 = MakeButton(pnl_vk_set, "btnhelp2", "", 360, 47, 22, 22);
  Label14 = MakeLabel(pnl_vk_set, "服务器端口：", 30, 100);
  edtSJPort = MakeEdit(pnl_vk_set, 150, 95, 200, 100);
  Label15 = MakeLabel(pnl_vk_set, "抄报地址：", 30, 150);
  edtCBDZ = MakeEdit(pnl_vk_set, 150, 145, 200, 100);
  // The server page sits in the same place as pnl_vk_main and starts hidden. btnOKClick swaps the
  // two when the INI has no server.
  pnl_vk_set->hide();

  // Golden-tax-disk folder page.
  pnlHT = new QWidget(this);
  pnlHT->setObjectName(QStringLiteral("pnlHT"));
  pnlHT->setGeometry(10, 40, 416, 240);
  pg = new QTabWidget(pnlHT);
  pg->setObjectName(QStringLiteral("pg"));
  pg->setGeometry(0, 0, 416, 240);
  // The tab page is created without a parent; addTab reparents it into pg.
  tbdp = new QWidget();
  Label10 = MakeLabel(tbdp, "导入文件路径：", 15, 40);
  edt_dp_in = MakeEdit(tbdp, 130, 35, 260, kFolderMaxLength);
  Label5 = MakeLabel(tbdp, "备份文件路径：", 15, 90);
  edt_dp_back = MakeEdit(tbdp, 130, 85, 260, kFolderMaxLength);
  Label6 = MakeLabel(tbdp, "回写文件路径：", 15, 140);
  edt_dp_out = MakeEdit(tbdp, 130, 135, 260, kFolderMaxLength);
  pg->addTab(tbdp, QStringLiteral("电票配置"));
  tbzp = new QWidget();
  Label7 = MakeLabel(tbzp, "导入文件路径：", 15, 40);
  edt_zp_in = MakeEdit(tbzp, 130, 35, 260, kFolderMaxLength);
  Label9 = MakeLabel(tbzp, "备份文件路径：", 15, 90);
  edt_zp_back = MakeEdit(tbzp, 130, 85, 260, kFolderMaxLength);
  Label8 = MakeLabel(tbzp, "回写文件路径：", 15, 140);
  edt_zp_out = MakeEdit(tbzp, 130, 135, 260, kFolderMaxLength);
  pg->addTab(tbzp, QStringLiteral("纸票配置"));

  // Buttons.
  btnUp = MakeButton(this, "btnUp", "上一步", 30, 295, 120, 36);
  btnCancel = MakeButton(this, "btnCancel", "取消", 158, 295, 120, 36);
  btnOK = MakeButton(this, "btnOK", "确定", 286, 295, 120, 36);
  // FormCreate hides every button again and decides which ones to show, so this hide matters only
  // before FormCreate runs.
  btnCancel->hide();

  tdkui::Skin(*btnOK, 0, m_hooks.setButtonSkin);
  tdkui::Skin(*btnCancel, 0, m_hooks.setButtonSkin);
  tdkui::Skin(*btnskp, 0, m_hooks.setButtonSkin);
  tdkui::Skin(*btnjsp, 2, m_hooks.setButtonSkin);
  tdkui::Skin(*btnUp, 2, m_hooks.setButtonSkin);
  // Help buttons take the named picture skin "help"; setNamedButtonSkin replaces it when the hook
  // is set.
  for (TMyButton* help : {btnhelp, btnhelp2}) {
    if (m_hooks.setNamedButtonSkin) m_hooks.setNamedButtonSkin(*help, "help");
    else tdkui::NamedSkin(*help, "help");
  }
  m_style = 2;
  HideMinMaxForStyle();

  connect(btnskp, &TMyButton::clicked, this, [this](TMyButton*) { btnskpClick(); });
  connect(btnjsp, &TMyButton::clicked, this, [this](TMyButton*) { btnjspClick(); });
  connect(btnUp, &TMyButton::clicked, this, [this](TMyButton*) { btnUpClick(); });
  connect(btnOK, &TMyButton::clicked, this, [this](TMyButton*) { btnOKClick(); });
  connect(btnCancel, &TMyButton::clicked, this, [this](TMyButton*) { btnCancelClick(); });
  connect(btnhelp, &TMyButton::clicked, this, [this](TMyButton*) { btnhelpClick(); });
  connect(btnhelp2, &TMyButton::clicked, this, [this](TMyButton*) { btnhelp2Click(); });
}

Tfrmsetpwd::~Tfrmsetpwd() {
  if (frmsetpwd == this) frmsetpwd = nullptr;
}

void Tfrmsetpwd::FormCreate() {
  TfrmBaseForm::FormCreate();
  const std::string path = tdk::TaxpayerSetIniPath(m_ctx);
  std::string keypwd, kl, dpIn, dpOut, dpBack;
  // With no set.ini path all values stay empty. If m_diskType was empty too, the choice page is
  // shown.
  if (!path.empty()) {
    const plat::TIniFile set(path);
    keypwd = set.ReadString(tdk::kSetIniSection, "skp_keypwd", "");
    kl = set.ReadString(tdk::kSetIniSection, "skp_kl", "");
    m_diskType = set.ReadString(tdk::kSetIniSection, "keytype", "");
    dpIn = set.ReadString(tdk::kSetIniSection, "dp_in", "");
    dpOut = set.ReadString(tdk::kSetIniSection, "dp_out", "");
    dpBack = set.ReadString(tdk::kSetIniSection, "dp_back", "");
  }
  edt_dp_in->setText(Q(dpIn));
  edt_dp_out->setText(Q(dpOut));
  edt_dp_back->setText(Q(dpBack));

  for (QWidget* w : {pnlsel, pnlHT, pnlVK}) w->hide();
  for (TMyButton* b : {btnUp, btnOK, btnCancel}) b->hide();

  // A non-zero reChoose only changes the page shown. For example, with a stored type of "0" and
  // reChoose 1, pnlsel appears, but m_diskType still holds "0".
  const std::string type = m_reChoose != 0 ? std::string() : m_diskType;
  if (type == "1") {
    // The folder page appears with no button, because all three were hidden above.
    pnlHT->show();
  } else if (type == "0") {
    pnlVK->show();
    btnOK->show();
    btnCancel->show();
    // btnUp, which leads back to the choice page, is offered only in add-jsp mode 1.
    if (m_ctx.m_addjspmode == 1) btnUp->show();
  } else {
    pnlsel->show();
  }
  // The stored passwords are put into the edits whichever page is shown.
  edtSKPKL->setText(Q(kl));
  edtSZZSMM->setText(Q(keypwd));
  pg->setCurrentIndex(0);
}

void Tfrmsetpwd::FormShow() {
  HideMinMaxForStyle();
  for (QWidget* panel : {pnlsel, pnlHT, pnlVK}) tdkui::SetPanelColor(panel, kPanelColor);
  // Outside add-jsp mode 1 no choice is offered, and the password page replaces whatever
  // FormCreate showed. btnOK is centred: for a width of 436 and a button width of 120, x = 218 -
  // 60 = 158.
  if (m_ctx.m_addjspmode != 1) {
    btnOK->move(width() / 2 - btnOK->width() / 2, btnOK->y());
    btnUp->hide();
    pnlsel->hide();
    pnlHT->hide();
    pnlVK->show();
    btnOK->show();
    SetCaption("激活功能");
  }
}

void Tfrmsetpwd::btnskpClick() {
  pnlsel->hide();
  // "0" is recorded before OK is pressed, and btnUpClick clears it again.
  m_diskType = "0";
  pnlVK->show();
  btnUp->show();
  btnOK->show();
  pnlHT->hide();
  SetCaption("激活功能");
}

void Tfrmsetpwd::btnjspClick() {
  // The type is set before the checks, so it stays "1" even when a check below fails.
  m_diskType = "1";
  if (m_ctx.m_hx_path.empty()) {
    tdk::ShowMessage("请检测航信开票软件是否安装！");
    return;
  }
  // Only a read result of 0 leads to the write, and only a final 1 counts as success. For example,
  // a read of 1 succeeds without a write, a read of 0 followed by a write of 1 succeeds, and a
  // read of 0 followed by a write of 0 fails.
  int result = m_hooks.readPellmareConfig ? m_hooks.readPellmareConfig() : tdk::ReadPellmareConfig(m_ctx);
  if (result == 0) result = m_hooks.writePellmareConfig ? m_hooks.writePellmareConfig() : tdk::WritePellmareConfig(m_ctx);
  if (result != 1) {
    tdk::ShowMessage("读取或者设置金税盘路径配置错误！");
    return;
  }
  // Only keytype goes into set.ini on this path; the folder edits are not stored.
  if (!tdk::WriteTaxpayerSettings(m_ctx, {{"keytype", "1"}})) {
    tdk::ShowMessage("保存设置失败，请检查程序目录是否可写！");
    return;
  }
  m_ctx.m_keytype = "1";
  done(mrOk);
}

void Tfrmsetpwd::btnUpClick() {
  m_diskType.clear();
  pnlsel->show();
  pnlVK->hide();
  btnUp->hide();
  btnOK->hide();
  SetCaption("选择盘类别");
}

// Cancel closes with mrNo, which is distinct from the mrOk that follows a store.
void Tfrmsetpwd::btnCancelClick() { done(mrNo); }

void Tfrmsetpwd::btnhelpClick() {
  if (m_hooks.openHelpPage) m_hooks.openHelpPage();
  else tdkui::OpenUrl(m_ctx.m_faqUrl);
}

void Tfrmsetpwd::btnhelp2Click() { btnhelpClick(); }

void Tfrmsetpwd::ShowDiskMessage(const std::string& lastMsg) {
  std::string message = lastMsg;
  // A message that reports a missing USB key gets the hint to plug one in appended.
  if (message.find("未插USBKEY") != std::string::npos) message += "请先插上钥匙";
  tdk::ShowMessage(message);
}

int Tfrmsetpwd::InitSKP(const std::string& skpkl, const std::string& keypwd, std::string& lastMsg) {
  const std::shared_ptr<CSKPMgr> mgr = m_ctx.SkpMgr();
  // The initialisation and the message it left belong together.
  std::optional<TdkLock> unit;
  // The optional holds the unit only when a manager exists, and the unit lasts until return, past
  // GetLastMsg.
  if (mgr) unit.emplace(mgr->Unit());
  const int result = m_hooks.initSKP ? m_hooks.initSKP(skpkl, keypwd) : DefaultInitSKP(m_ctx, skpkl, keypwd);
  // The message comes from the manager even when the initSKP hook did the work.
  lastMsg = mgr ? mgr->GetLastMsg() : kNotInstalled;
  return result;
}

void Tfrmsetpwd::btnOKClick() {
  // Outside add-jsp mode the choice page never appears, so the type is fixed to the tax-control
  // disk here.
  if (m_ctx.m_addjspmode != 1) m_diskType = "0";
  // These empty tests look at the raw text, while the trimmed values are the ones checked on the
  // disk and stored.
  if (edtSKPKL->text().isEmpty()) {
    tdk::ShowMessage("税控盘口令不能为空");
    edtSKPKL->setFocus();
    return;
  }
  if (edtSZZSMM->text().isEmpty()) {
    tdk::ShowMessage("数字证书密码不能为空");
    edtSZZSMM->setFocus();
    return;
  }
  const std::string kl = TrimText(S(edtSKPKL));
  const std::string keypwd = TrimText(S(edtSZZSMM));

  std::string message;
  if (InitSKP(kl, keypwd, message) != 0) {
    ShowDiskMessage(message);
    return;
  }
  int result = -1;
  // A second query, run under its own unit after a successful initialisation. Without a manager
  // the result stays -1 and the not-installed text is shown.
  if (const std::shared_ptr<CSKPMgr> mgr = m_ctx.SkpMgr()) {
    __SKPINFO info;
    info.nsrsbh = m_ctx.m_nsrsbh.get();
    info.skpbh = m_ctx.m_keyno.get();
    info.skpkl = kl;
    info.keypwd = keypwd;
    info.fplxdm = "026";
    auto unit = mgr->Unit();
    result = mgr->QueryMonitorData(info);
    message = mgr->GetLastMsg();
  } else {
    message = kNotInstalled;
  }
  if (result != 0) {
    ShowDiskMessage(message);
    return;
  }

  plat::TIniFile ini(ProgramIniFile(m_ctx));
  // All three keys must be non-empty; a single missing one sends the user to the server page.
  const bool serverKnown = !ini.ReadString("DEFAULT", "sj_ip", "").empty() &&
                           !ini.ReadString("DEFAULT", "sj_port", "").empty() &&
                           !ini.ReadString("DEFAULT", "sj_cbdz", "").empty();
  // The server edits are hidden and unfilled until now, so the first OK press stops at
  // "服务器地址不能为空". The next press runs the disk checks above again before reaching the typed values.
  if (!serverKnown) {
    pnl_vk_set->show();
    pnl_vk_main->hide();
    SetCaption("配置上传服务器地址");
    if (edtSJIP->text().isEmpty()) {
      tdk::ShowMessage("服务器地址不能为空");
      return;
    }
    if (edtSJPort->text().isEmpty()) {
      tdk::ShowMessage("服务器端口不能为空");
      return;
    }
    if (edtCBDZ->text().isEmpty()) {
      tdk::ShowMessage("抄报地址不能为空");
      return;
    }
    const std::string ip = TrimText(S(edtSJIP));
    const std::string port = TrimText(S(edtSJPort));
    const std::string cbdz = TrimText(S(edtCBDZ));
    // The server values are written before set.ini, so a later set.ini failure leaves them stored.
    if (!ini.WriteStrings("DEFAULT", {{"sj_ip", ip}, {"sj_port", port}, {"sj_cbdz", cbdz}})) {
      tdk::ShowMessage("保存设置失败，请检查程序目录是否可写！");
      return;
    }
    m_ctx.m_sj_ip = ip;
    m_ctx.m_sj_port = port;
    m_ctx.m_sj_cbdz = cbdz;
  }

  // The zp_* edits are never filled by FormCreate, so they store only what was typed in this
  // session.
  const bool stored = tdk::WriteTaxpayerSettings(m_ctx, {{"skp_keypwd", keypwd},
                                                         {"skp_kl", kl},
                                                         {"dp_in", TrimText(S(edt_dp_in))},
                                                         {"dp_out", TrimText(S(edt_dp_out))},
                                                         {"dp_back", TrimText(S(edt_dp_back))},
                                                         {"zp_in", TrimText(S(edt_zp_in))},
                                                         {"zp_out", TrimText(S(edt_zp_out))},
                                                         {"zp_back", TrimText(S(edt_zp_back))},
                                                         {"keytype", "0"}});
  if (!stored) {
    tdk::ShowMessage("保存设置失败，请检查程序目录是否可写！");
    return;
  }
  // The context changes only after set.ini was written, so a failed store leaves the context
  // unchanged.
  m_ctx.m_skp_keypwd = keypwd;
  m_ctx.m_skp_kl = kl;
  m_ctx.m_keytype = "0";
  done(mrOk);
}
