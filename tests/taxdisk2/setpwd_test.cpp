// The disk set-up dialog on the offscreen platform, against the simulated disk and real INI files.
#include <QApplication>

#include <string>
#include <vector>

#include "Frmsetpwd.h"
#include "Tdk2Support.h"

namespace tdk2 {
namespace {

// Fixture for the disk set-up dialog: each test opens a Tfrmsetpwd on the shared context ctx_,
// then reads the outcome from the dialog's widgets, the set INI, the program INI and the recorded
// message boxes.
class SetPwdDialogTest : public Tdk2Test {
 public:
  void SetUp() override {
    Tdk2Test::SetUp();
    // Every test starts with a complete server address (ip, port and cbdz), so OK does not stop at
    // the server page unless a test overwrites this file, as
    // MissingServerAsksForItAndChecksTheDiskAgain does.
    WriteFile(ProgramIni(), "[DEFAULT]\r\nsj_ip=10.1.2.3\r\nsj_port=8001\r\nsj_cbdz=http://cb\r\n");
  }
  void TearDown() override {
    // The dialog is destroyed before the base teardown, while the context and files it was built
    // on still exist.
    dialog_.reset();
    Tdk2Test::TearDown();
  }
  // Assigning dialog_ destroys the dialog from any earlier Open in the same test, so a reference
  // returned earlier must not be used after the next Open (d, then failing, then working in
  // GoldenTaxDiskChoice). processEvents lets the show take effect before the caller checks
  // visibility.
  Tfrmsetpwd& Open(int reChoose = 0, TSetPwdHooks hooks = {}) {
    dialog_ = std::make_unique<Tfrmsetpwd>(nullptr, ctx_, reChoose, std::move(hooks));
    dialog_->AfterConstruction();
    dialog_->show();
    QApplication::processEvents();
    return *dialog_;
  }
  void WriteSetIni(const std::string& text) { WriteFile(SetIni(), text); }
  std::string Setting(const std::string& key) { return Ini(SetIni(), "SETTING", key); }
  // isVisible is true only when the widget and all its ancestors are shown, which is why Open
  // shows the dialog first.
  static bool Shown(QWidget* w) { return w->isVisible(); }

  std::unique_ptr<Tfrmsetpwd> dialog_;
};

// Empty set INI gives the choice page, keytype 0 the password page, keytype 1 pnlHT; reChoose 1
// returns to the choice page whatever keytype says, and an unknown keytype such as 7 also falls
// back to it.
TEST_F(SetPwdDialogTest, StartPageFollowsSetIni) {
  struct Case {
    std::string setIni;
    int reChoose;
    const char* page;
  };
  const std::vector<Case> cases = {
      {"", 0, "pnlsel"},
      {"[SETTING]\r\nkeytype=0\r\n", 0, "pnlVK"},
      {"[SETTING]\r\nkeytype=1\r\n", 0, "pnlHT"},
      {"[SETTING]\r\nkeytype=0\r\n", 1, "pnlsel"},
      {"[SETTING]\r\nkeytype=7\r\n", 0, "pnlsel"},
  };
  for (const Case& c : cases) {
    WriteSetIni(c.setIni);
    Tfrmsetpwd& d = Open(c.reChoose);
    // The first visible page names the case; if none is shown the name is "", which matches no
    // row.
    const std::string page = Shown(d.pnlsel) ? "pnlsel" : Shown(d.pnlVK) ? "pnlVK" : Shown(d.pnlHT) ? "pnlHT" : "";
    EXPECT_EQ(page, c.page) << c.setIni << " reChoose " << c.reChoose;
    // OK, Cancel and Up belong to the password page only; the choice page and pnlHT show none of
    // them.
    const bool buttons = page == "pnlVK";
    EXPECT_EQ(Shown(d.btnOK), buttons);
    EXPECT_EQ(Shown(d.btnCancel), buttons);
    EXPECT_EQ(Shown(d.btnUp), buttons);
  }
}

TEST_F(SetPwdDialogTest, PagesForwardAndBack) {
  WriteSetIni("[SETTING]\r\nskp_kl=111\r\nskp_keypwd=222\r\n");
  Tfrmsetpwd& d = Open();
  EXPECT_EQ(d.Caption(), "选择盘类别");
  EXPECT_EQ(d.edtSKPKL->text().toStdString(), "111");
  EXPECT_EQ(d.edtSZZSMM->echoMode(), QLineEdit::Password);
  // Choosing the tax-control disk sets type "0" and moves to pnlVK; Up clears the type and goes
  // back.
  d.btnskpClick();
  EXPECT_EQ(d.m_diskType, "0");
  EXPECT_TRUE(Shown(d.pnlVK) && Shown(d.btnUp) && Shown(d.btnOK));
  EXPECT_FALSE(Shown(d.pnlsel));
  EXPECT_EQ(d.Caption(), "激活功能");
  d.btnUpClick();
  EXPECT_EQ(d.m_diskType, "");
  EXPECT_TRUE(Shown(d.pnlsel));
  EXPECT_FALSE(Shown(d.pnlVK) || Shown(d.btnUp) || Shown(d.btnOK));
  EXPECT_EQ(d.Caption(), "选择盘类别");

  d.btnCancelClick();
  // Cancel ends with mrNo, not 0.
  EXPECT_EQ(d.ModalResult(), mrNo);
}

TEST_F(SetPwdDialogTest, WithoutGoldenTaxDiskModeOnlyThePasswordPage) {
  // With m_addjspmode 0 there is no choice: the dialog opens on the password page, the OK button
  // centred, e.g. a 400-wide dialog and an 80-wide button give x = 200 - 40 = 160.
  ctx_.m_addjspmode = 0;
  Tfrmsetpwd& d = Open();
  EXPECT_TRUE(Shown(d.pnlVK));
  EXPECT_TRUE(Shown(d.btnOK));
  EXPECT_FALSE(Shown(d.btnUp) || Shown(d.pnlsel) || Shown(d.pnlHT));
  EXPECT_EQ(d.btnOK->x(), d.width() / 2 - d.btnOK->width() / 2);
  EXPECT_EQ(d.Caption(), "激活功能");
  d.edtSKPKL->setText("88888888");
  d.edtSZZSMM->setText("12345678");
  d.btnOKClick();
  EXPECT_EQ(d.ModalResult(), mrOk);
  // keytype "0" is stored although no disk type was picked by hand.
  EXPECT_EQ(Setting("keytype"), "0");
}

TEST_F(SetPwdDialogTest, AcceptedPasswordsAreStoredAtOnce) {
  // dp_in is re-stored trimmed (" /data/in " becomes "/data/in"), as is the typed password "
  // 88888888 ".
  WriteSetIni("[SETTING]\r\ndp_in= /data/in \r\ndp_out=/data/out\r\nzp_in=/old/zp\r\n");
  Tfrmsetpwd& d = Open(1);
  d.btnskpClick();
  d.edtSKPKL->setText(" 88888888 ");
  d.edtSZZSMM->setText("12345678");
  d.btnOKClick();
  EXPECT_EQ(d.ModalResult(), mrOk);
  EXPECT_TRUE(Boxes().empty());
  EXPECT_FALSE(d.pnl_vk_set->isVisibleTo(&d));
  EXPECT_EQ(Calls("JKSJCX"), 2);  // the initialisation, then the check of the dialog
  EXPECT_TRUE(ctx_.m_IsIniSKP);
  EXPECT_EQ(Setting("skp_kl"), "88888888");
  EXPECT_EQ(Setting("skp_keypwd"), "12345678");
  EXPECT_EQ(Setting("keytype"), "0");
  EXPECT_EQ(Setting("dp_in"), "/data/in");
  EXPECT_EQ(Setting("dp_out"), "/data/out");
  EXPECT_EQ(Setting("dp_back"), "");
  EXPECT_EQ(Setting("zp_in"), "");  // the paper-invoice boxes are not read, so stored empty
  EXPECT_EQ(Setting("zp_back"), "");
  EXPECT_EQ(ctx_.m_skp_kl.get(), "88888888");
  EXPECT_EQ(ctx_.m_keytype.get(), "0");
  // Only this user may read the file holding the passwords.
  EXPECT_EQ(fs::status(SetIni()).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  // The accepted password must not reach the day log.
  EXPECT_EQ(DayLog().find("12345678"), std::string::npos);
}

TEST_F(SetPwdDialogTest, EmptyAndRefusedPasswordsStoreNothing) {
  Tfrmsetpwd& d = Open();
  d.btnskpClick();
  // Each empty box gets its own message, disk password first, then the certificate password once
  // the first is filled; neither press reaches the disk.
  d.btnOKClick();
  d.edtSKPKL->setText("88888888");
  d.btnOKClick();
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"税控盘口令不能为空", "数字证书密码不能为空"}));
  EXPECT_TRUE(Journal().empty());

  // A password of blanks passes the empty test and is checked as "", which the disk manager refuses
  // without asking the disk.
  plat::UiService::ClearRecorded();
  d.edtSKPKL->setText("   ");
  d.edtSZZSMM->setText("12345678");
  d.btnOKClick();
  EXPECT_EQ(Boxes().size(), 1u);
  EXPECT_TRUE(Journal().empty());

  // The disk's own message; "未插USBKEY" gets the hint appended.
  plat::UiService::ClearRecorded();
  // "wrong" is refused by the simulated disk with a message of its own; the fault then makes the
  // next check refuse even the right password.
  d.edtSKPKL->setText("wrong");
  d.btnOKClick();
  AddFault("JKSJCX", "refuse", "未插USBKEY");
  d.edtSKPKL->setText("88888888");
  d.btnOKClick();
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_FALSE(boxes[0].empty());
  EXPECT_EQ(boxes[1], "未插USBKEY请先插上钥匙");
  // A refusal leaves ModalResult at 0, writes no set INI and leaves m_IsIniSKP false.
  EXPECT_EQ(d.ModalResult(), 0);
  EXPECT_FALSE(fs::exists(SetIni()));
  EXPECT_FALSE(ctx_.m_IsIniSKP);
}

TEST_F(SetPwdDialogTest, MissingServerAsksForItAndChecksTheDiskAgain) {
  // sj_port is empty, so after the disk check the dialog turns to the server page instead of
  // finishing.
  WriteFile(ProgramIni(), "[DEFAULT]\r\nsj_ip=10.1.2.3\r\nsj_port=\r\nsj_cbdz=http://cb\r\n");
  Tfrmsetpwd& d = Open();
  d.btnskpClick();
  d.edtSKPKL->setText("88888888");
  d.edtSZZSMM->setText("12345678");
  d.btnOKClick();
  EXPECT_TRUE(d.pnl_vk_set->isVisible());
  EXPECT_FALSE(d.pnl_vk_main->isVisible());
  EXPECT_EQ(d.Caption(), "配置上传服务器地址");
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"服务器地址不能为空"}));
  EXPECT_FALSE(fs::exists(SetIni()));
  // The count so far is kept to check that the two later OK presses check the disk again.
  const int checks = Calls("JKSJCX");

  d.edtSJIP->setText(" 10.9.9.9 ");
  d.edtSJPort->setText("8002");
  d.btnOKClick();
  EXPECT_EQ(Boxes().back(), "抄报地址不能为空");
  d.edtCBDZ->setText("http://cb2 ");
  d.btnOKClick();
  EXPECT_EQ(d.ModalResult(), mrOk);
  EXPECT_EQ(Calls("JKSJCX"), checks + 4);
  // Typed server values are trimmed before being written to the program INI and the context.
  EXPECT_EQ(Ini(ProgramIni(), "DEFAULT", "sj_ip"), "10.9.9.9");
  EXPECT_EQ(Ini(ProgramIni(), "DEFAULT", "sj_port"), "8002");
  EXPECT_EQ(ctx_.m_sj_cbdz.get(), "http://cb2");
  EXPECT_EQ(Setting("keytype"), "0");
}

TEST_F(SetPwdDialogTest, GoldenTaxDiskChoice) {
  // Without the golden-tax-disk program nothing is stored, though the dialog's type is "1".
  Tfrmsetpwd& d = Open();
  // The type is set to "1" before the golden-tax program is found missing.
  d.btnjspClick();
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"请检测航信开票软件是否安装！"}));
  EXPECT_EQ(d.m_diskType, "1");
  EXPECT_FALSE(fs::exists(SetIni()));

  // Installed: read, then write when reading found nothing.
  ctx_.m_hx_path = (root_ / "goldtax").string();
  std::vector<std::string> calls;
  TSetPwdHooks hooks;
  // A hook returning 0 counts as failure: a failed read leads to the write, and a failed write
  // shows the configuration error and leaves ModalResult at 0.
  hooks.readPellmareConfig = [&] { calls.push_back("read"); return 0; };
  hooks.writePellmareConfig = [&] { calls.push_back("write"); return 0; };
  Tfrmsetpwd& failing = Open(0, hooks);
  failing.btnjspClick();
  EXPECT_EQ(calls, (std::vector<std::string>{"read", "write"}));
  EXPECT_EQ(Boxes().back(), "读取或者设置金税盘路径配置错误！");
  EXPECT_EQ(failing.ModalResult(), 0);

  // A write returning 1 lets the choice finish, storing keytype "1" in the set INI and the
  // context.
  hooks.writePellmareConfig = [&] { calls.push_back("write"); return 1; };
  Tfrmsetpwd& working = Open(0, hooks);
  working.btnjspClick();
  EXPECT_EQ(working.ModalResult(), mrOk);
  EXPECT_EQ(Setting("keytype"), "1");
  EXPECT_EQ(ctx_.m_keytype.get(), "1");
}

TEST_F(SetPwdDialogTest, HelpButtonsOpenTheHelpPage) {
  int opened = 0;
  TSetPwdHooks hooks;
  hooks.openHelpPage = [&] { ++opened; };
  Tfrmsetpwd& d = Open(0, hooks);
  d.btnhelpClick();
  d.btnhelp2Click();
  EXPECT_EQ(opened, 2);
  // The global frmsetpwd points at the open dialog.
  EXPECT_EQ(frmsetpwd, &d);
}

}  // namespace
}  // namespace tdk2
