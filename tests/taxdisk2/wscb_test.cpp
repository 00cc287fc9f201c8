// The tax-bureau server settings: the disk maker's software found through the file registry, its
// system.ini, the program INI, and the settings box on real widgets.
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLineEdit>

#include <string>

#include "MyButton.h"
#include "Registry.h"
#include "TaxServerBox.h"
#include "Tdk2Support.h"
#include "WscbSettings.h"

namespace tdk2 {
namespace {

class WscbSettingsTest : public Tdk2Test {
 public:
  // Installs the disk maker's software: the registry entry and its system.ini.
  fs::path InstallSoftware(const std::string& systemIni) {
    const fs::path folder = root_ / "skpsoft";
    fs::create_directories(folder);
    EXPECT_TRUE(plat::Registry::WriteString(plat::RegRoot::LocalMachine, tdk::kSkpSoftTypeLibKey, "", folder.string()));
    if (!systemIni.empty()) WriteFile(folder / "system.ini", systemIni);
    return folder;
  }
  std::string Default(const std::string& key) { return Ini(ProgramIni(), "DEFAULT", key); }
  void Load() {
    tdk::LoadTaxServerSettings(ctx_, [this](const std::string& ip, const std::string& port, const std::string& cbdz) {
      edits_ = {ip, port, cbdz};
    });
  }

  std::vector<std::string> edits_;
};

const char kSystemIni[] = "[WSCB_HTTP]\r\nip=10.1.2.3\r\nPort=8001\r\nurl=http://cb.example/report\r\n";

TEST_F(WscbSettingsTest, SoftwareFolderAndItsServer) {
  EXPECT_EQ(tdk::GetSKPSoftPath(), "");
  __WSCBITEM none = tdk::GetWSCBItem();
  EXPECT_EQ(none.ip + none.Port + none.url, "");

  const fs::path folder = InstallSoftware(kSystemIni);
  EXPECT_EQ(tdk::GetSKPSoftPath(), folder.string() + "/");
  const __WSCBITEM item = tdk::GetWSCBItem();
  EXPECT_EQ(item.ip, "10.1.2.3");
  EXPECT_EQ(item.Port, "8001");
  EXPECT_EQ(item.url, "http://cb.example/report");

  // A system.ini without the section gives empty values.
  WriteFile(folder / "system.ini", "[OTHER]\r\nip=1\r\n");
  const __WSCBITEM empty = tdk::GetWSCBItem();
  EXPECT_EQ(empty.ip + empty.Port + empty.url, "");
}

TEST_F(WscbSettingsTest, OnlyMissingValuesAreFilledAndWrittenBack) {
  const fs::path folder = InstallSoftware(kSystemIni);
  WriteFile(ProgramIni(), "[DEFAULT]\r\nsj_ip=192.168.9.9\r\nsj_port=\r\n[SETTING]\r\ntimelog=1\r\n");
  ctx_.m_sj_ip = "192.168.9.9";  // as the INI loading set it
  Load();
  EXPECT_EQ(Default("sj_ip"), "192.168.9.9");
  EXPECT_EQ(Default("sj_port"), "8001");
  EXPECT_EQ(Default("sj_cbdz"), "http://cb.example/report");
  EXPECT_EQ(Default("kppath"), folder.string() + "/");
  EXPECT_EQ(ctx_.m_sj_ip.get(), "192.168.9.9");
  EXPECT_EQ(ctx_.m_sj_port.get(), "8001");
  EXPECT_EQ(ctx_.m_sj_cbdz.get(), "http://cb.example/report");
  EXPECT_EQ(edits_, (std::vector<std::string>{"192.168.9.9", "8001", "http://cb.example/report"}));
  EXPECT_EQ(Ini(ProgramIni(), "SETTING", "timelog"), "1");  // other keys stay
}

TEST_F(WscbSettingsTest, WithoutTheSoftwareEveryValueIsWrittenEmpty) {
  Load();
  for (const char* key : {"kppath", "sj_ip", "sj_port", "sj_cbdz"}) EXPECT_EQ(Default(key), "") << key;
  EXPECT_EQ(edits_, (std::vector<std::string>{"", "", ""}));
}

TEST_F(WscbSettingsTest, SettingsBoxEditsSavesAndCancels) {
  InstallSoftware(kSystemIni);
  QWidget page;
  auto* ip = new QLineEdit(&page);
  auto* port = new QLineEdit(&page);
  auto* cbdz = new QLineEdit(&page);
  auto* save = new TMyButton(&page);
  auto* cancel = new TMyButton(&page);
  auto* upload = new TMyButton(&page);
  TTaxServerBox box(ctx_, ip, port, cbdz, save, cancel, upload);
  box.Init();
  box.LoadTaxServerSettings();
  EXPECT_EQ(ip->text().toStdString(), "10.1.2.3");
  EXPECT_FALSE(ip->isEnabled());
  EXPECT_EQ(save->Caption(), "编辑");
  EXPECT_EQ(upload->Caption(), "手工上传发票");
  EXPECT_FALSE(cancel->isVisibleTo(&page));

  // Edit, then cancel: the box keeps the typed text, the INI and the context the saved address.
  box.btnSaveClick();
  EXPECT_EQ(save->Tag(), 1);
  EXPECT_EQ(save->Caption(), "保存");
  EXPECT_TRUE(ip->isEnabled());
  EXPECT_TRUE(cancel->isVisibleTo(&page));
  ip->setText("10.9.9.9");
  box.btnCancelClick();
  EXPECT_EQ(save->Tag(), 0);
  EXPECT_FALSE(ip->isEnabled());
  EXPECT_EQ(ip->text().toStdString(), "10.9.9.9");
  EXPECT_EQ(Default("sj_ip"), "10.1.2.3");
  EXPECT_EQ(ctx_.m_sj_ip.get(), "10.1.2.3");

  // Saving writes the texts as they are, empty ones too.
  box.btnSaveClick();
  ip->setText(" 10.7.7.7 ");
  port->clear();
  box.btnSaveClick();
  EXPECT_EQ(save->Caption(), "编辑");
  EXPECT_EQ(ctx_.m_sj_ip.get(), " 10.7.7.7 ");
  EXPECT_EQ(ctx_.m_sj_port.get(), "");
  EXPECT_EQ(Default("sj_port"), "");

  // At the next start the empty value is filled from system.ini again.
  box.LoadTaxServerSettings();
  EXPECT_EQ(Default("sj_port"), "8001");
  EXPECT_EQ(port->text().toStdString(), "8001");
}

void TypeInto(QLineEdit* edit, const QString& text) {
  for (const QChar ch : text) {
    QKeyEvent key(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
    QCoreApplication::sendEvent(edit, &key);
  }
}

// The 20-character limit is for typing: stored values longer than that load and save whole (a cut
// address would send the next tax-data upload elsewhere).
TEST_F(WscbSettingsTest, LongStoredValuesLoadAndSaveWholeAndTypingStopsAtTwenty) {
  const std::string ip = "fpsc.example-taxbureau.gov.cn";
  const std::string cbdz = "http://fpsc.example-taxbureau.gov.cn/cbdz/report.do";
  WriteFile(ProgramIni(), "[DEFAULT]\r\nkppath=/x/\r\nsj_ip=" + ip + "\r\nsj_port=8001\r\nsj_cbdz=" + cbdz + "\r\n");
  QWidget page;
  auto* edtIP = new QLineEdit(&page);
  auto* edtPort = new QLineEdit(&page);
  auto* edtCBDZ = new QLineEdit(&page);
  auto* save = new TMyButton(&page);
  auto* cancel = new TMyButton(&page);
  TTaxServerBox box(ctx_, edtIP, edtPort, edtCBDZ, save, cancel, new TMyButton(&page));
  box.Init();
  box.LoadTaxServerSettings();
  EXPECT_EQ(edtIP->text().toStdString(), ip);
  EXPECT_EQ(edtCBDZ->text().toStdString(), cbdz);

  // Saved untouched: the INI and the address in use keep the whole values.
  box.btnSaveClick();
  box.btnSaveClick();
  EXPECT_EQ(Default("sj_ip"), ip);
  EXPECT_EQ(Default("sj_cbdz"), cbdz);
  EXPECT_EQ(ctx_.m_sj_ip.get(), ip);

  // Typing stops at 20 characters, pasting included.
  box.btnSaveClick();
  edtPort->clear();
  TypeInto(edtPort, QString(25, QLatin1Char('9')));
  EXPECT_EQ(edtPort->text(), QString(20, QLatin1Char('9')));
  edtPort->clear();
  edtPort->insert(QString(25, QLatin1Char('7')));
  EXPECT_LE(edtPort->text().size(), 20);
  edtPort->clear();
  TypeInto(edtPort, "8002");
  box.btnSaveClick();
  EXPECT_EQ(Default("sj_port"), "8002");
  EXPECT_EQ(Default("sj_ip"), ip);
}

}  // namespace
}  // namespace tdk2
