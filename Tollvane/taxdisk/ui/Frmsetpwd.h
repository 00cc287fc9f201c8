#pragma once
// The disk set-up dialog "选择盘类别": which invoicing disk the merchant uses (tax-control disk
// "0" or golden tax disk "1"), the tax-control disk's two passwords checked on the disk itself, the
// tax-bureau upload server when the program INI has none, all stored in the taxpayer's set.ini.
// Shown modally; mrOk after a store, mrNo after Cancel.
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QWidget>

#include <functional>
#include <string>

#include "BaseForm.h"

struct AppContext;

// What the dialog asks of the main window. Every hook may be empty: the default then does the same
// over the context (the monitoring query of the disk initialisation, the golden-tax-disk bridge,
// the desktop's browser for m_faqUrl, the default skins).
struct TSetPwdHooks {
  std::function<int(const std::string& skpkl, const std::string& keypwd)> initSKP;  // TfrmMain::InitSKP
  std::function<int()> readPellmareConfig;                                           // TfrmMain::ReadPellmareConfig
  std::function<int()> writePellmareConfig;                                          // TfrmMain::WritePellmareConfig
  std::function<void()> openHelpPage;                                              // OpenHelpPage
  std::function<void(TMyButton& button, int style)> setButtonSkin;                 // TfrmMain::SetButtonSkin
  std::function<void(TMyButton& button, const std::string& name)> setNamedButtonSkin;
};

class Tfrmsetpwd : public TfrmBaseForm {
  Q_OBJECT

 public:
  // reChoose not 0: start on the choice page whatever set.ini says. Throws ui::EPictureError when a
  // base picture is missing.
  Tfrmsetpwd(QWidget* owner, AppContext& ctx, int reChoose, TSetPwdHooks hooks = {});
  ~Tfrmsetpwd() override;

  // Buttons.
  TMyButton* btnOK = nullptr;      // "确定"
  TMyButton* btnCancel = nullptr;  // "取消"
  TMyButton* btnUp = nullptr;      // "上一步"
  // Choice page.
  QWidget* pnlsel = nullptr;
  QLabel* Label13 = nullptr;
  TMyButton* btnskp = nullptr;  // "税控盘"
  TMyButton* btnjsp = nullptr;  // "金税盘"
  // Tax-control disk page: passwords, or the upload server.
  QWidget* pnlVK = nullptr;
  QWidget* pnl_vk_main = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* Label12 = nullptr;
  QLabel* Label1 = nullptr;
  QLineEdit* edtSKPKL = nullptr;
  QLabel* Label3 = nullptr;
  QLineEdit* edtSZZSMM = nullptr;
  TMyButton* btnhelp = nullptr;
  QWidget* pnl_vk_set = nullptr;
  QLabel* Label11 = nullptr;
  QLineEdit* edtSJIP = nullptr;
  QLabel* Label14 = nullptr;
  QLineEdit* edtSJPort = nullptr;
  QLabel* Label15 = nullptr;
  QLineEdit* edtCBDZ = nullptr;
  TMyButton* btnhelp2 = nullptr;
  // Golden-tax-disk folder page.
  QWidget* pnlHT = nullptr;
  QTabWidget* pg = nullptr;
  QWidget* tbdp = nullptr;  // "电票配置"
  QLabel* Label10 = nullptr;
  QLineEdit* edt_dp_in = nullptr;
  QLabel* Label5 = nullptr;
  QLineEdit* edt_dp_back = nullptr;
  QLabel* Label6 = nullptr;
  QLineEdit* edt_dp_out = nullptr;
  QWidget* tbzp = nullptr;  // "纸票配置"
  QLabel* Label7 = nullptr;
  QLineEdit* edt_zp_in = nullptr;
  QLabel* Label9 = nullptr;
  QLineEdit* edt_zp_back = nullptr;
  QLabel* Label8 = nullptr;
  QLineEdit* edt_zp_out = nullptr;

  // The disk type being chosen ("0", "1" or "") and the re-choose flag.
  std::string m_diskType;
  int m_reChoose = 0;

  void btnskpClick();
  void btnjspClick();
  void btnUpClick();
  void btnOKClick();
  void btnCancelClick();
  void btnhelpClick();
  void btnhelp2Click();

 protected:
  void FormCreate() override;
  void FormShow() override;

 private:
  // The disk's refusal as the user sees it.
  void ShowDiskMessage(const std::string& lastMsg);
  int InitSKP(const std::string& skpkl, const std::string& keypwd, std::string& lastMsg);

  AppContext& m_ctx;
  TSetPwdHooks m_hooks;
};

// The dialog made last by its caller (null once it is gone).
extern Tfrmsetpwd* frmsetpwd;
