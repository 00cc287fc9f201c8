// The QR symbol and the poster windows.
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>

#include "Base64.h"
#include "QrPoster.h"
#include "TitlePage.h"
#include "TitlesTestUtil.h"
#include "Translations.h"

using namespace titletest;

namespace {

bool Dark(const QImage& img, int x, int y) { return qGray(img.pixel(x, y)) < 128; }

// The three finder patterns: a 7x7 dark ring, a light ring, a 3x3 dark core.
void ExpectFinder(const QImage& img, int left, int top) {
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 7; ++x) {
      const bool ring = x == 0 || y == 0 || x == 6 || y == 6;
      const bool core = x >= 2 && x <= 4 && y >= 2 && y <= 4;
      EXPECT_EQ(Dark(img, left + x, top + y), ring || core) << left + x << "," << top + y;
    }
}

TEST(RenderQrBitmap, OnePixelPerModuleWithoutMargin) {
  auto img = titles::RenderQrBitmap("HELLO");
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->width(), 21);  // version 1
  EXPECT_EQ(img->height(), 21);
  EXPECT_EQ(img->depth(), 32);
  ExpectFinder(*img, 0, 0);
  ExpectFinder(*img, 14, 0);
  ExpectFinder(*img, 0, 14);
  // Bytes of a dark and a light module: blue, green, red, then 255.
  const uchar* dark = img->constScanLine(0);
  EXPECT_EQ(dark[0], 0);
  EXPECT_EQ(dark[1], 0);
  EXPECT_EQ(dark[2], 0);
  EXPECT_EQ(dark[3], 255);
  const uchar* light = img->constScanLine(7);  // separator row
  for (int i = 0; i < 4; ++i) EXPECT_EQ(light[i], 255);

  // A longer address needs a bigger version; the text is case-sensitive 8-bit data.
  auto url = titles::RenderQrBitmap("http://wx.test/Halvex-wechat/weixin/wyfp/vexa.html?remark=&code=ABCDEF0123456789");
  ASSERT_NE(url, nullptr);
  EXPECT_GT(url->width(), 21);
  EXPECT_EQ((url->width() - 17) % 4, 0);

  EXPECT_EQ(titles::RenderQrBitmap(""), nullptr);
  EXPECT_EQ(titles::RenderQrBitmap(std::string(8000, 'x')), nullptr);
}

class PosterTest : public TitlesTest {
 protected:
  void SetUp() override {
    TitlesTest::SetUp();
    ctx_.m_remarkQrUrl = "http://wx.test/Halvex-wechat/weixin/wyfp/vexa.html?remark=&code=FIRST";
  }
  void TearDown() override {
    titles::SetSaveFileChooser(nullptr);
    TitlesTest::TearDown();
  }
  std::string Code(const std::string& key) { return sim::CloudServer::DesEncryptOf(kKeyNo, key); }
};

TEST_F(PosterTest, CustomerPosterAddresses) {
  TfrmUserScan form(ctx_, nullptr);
  form.mode = 1;
  form.qrText = ctx_.m_remarkQrUrl.get();
  form.show();
  EXPECT_EQ(form.qrText, ctx_.m_remarkQrUrl.get());

  form.edtSearch->setText(" 1号桌 ");
  form.btnSearchClick();
  EXPECT_EQ(form.qrText, "http://wx.test/Halvex-wechat/weixin/wyfp/vexa.html?remark=" +
                             Base64Encode(Base64Encode("1号桌")) + "&code=" + Code("Rk3mQp8w"));
  form.edtSearch->clear();
  form.btnSearchClick();
  EXPECT_EQ(form.qrText, ctx_.m_remarkQrUrl.get());

  form.edtSearch->setText("   ");
  form.btnSearchClick();
  EXPECT_EQ(form.qrText, "http://wx.test/Halvex-wechat/weixin/wyfp/vexa.html?remark=&code=" + Code("Rk3mQp8w"));

  // The symbol sits in the poster's rectangle: its top-left finder corner is dark.
  const QImage& poster = form.imgBack->Picture();
  ASSERT_FALSE(poster.isNull());
  EXPECT_TRUE(Dark(poster, 287, 807));
  EXPECT_FALSE(Dark(poster, 283, 803)) << "nothing drawn outside the rectangle";
  form.close();
}

TEST_F(PosterTest, TooLongATextKeepsThePreviousSymbol) {
  TfrmUserScan form(ctx_, nullptr);
  form.qrText = ctx_.m_remarkQrUrl.get();
  form.show();
  const QImage before = form.imgEWM->Picture();
  form.edtSearch->setText(QString(3000, QChar(u'长')));
  form.btnSearchClick();
  EXPECT_EQ(form.imgEWM->Picture(), before);
  form.close();
}

TEST_F(PosterTest, WeChatPosterUsesTheCloudsCode) {
  TfrmUserScan form(ctx_, nullptr);
  form.mode = 2;
  form.show();
  EXPECT_EQ(form.qrText, server_.BaseUrl() + "/qr/" + kKeyNo);
  EXPECT_EQ(form.lblTitle->text(), "企业名称：");
  EXPECT_FALSE(form.Label1->isVisible());
  server_.Script("getWXQRCode", sim::CloudServer::Code(9999, "无此企业"));
  form.edtSearch->setText(" 西湖小店 ");
  form.btnSearchClick();
  EXPECT_EQ(form.qrText, "test");
  ASSERT_EQ(BoxTexts().size(), 1u);
  EXPECT_NE(BoxTexts()[0].find("无此企业"), std::string::npos);
  EXPECT_EQ(server_.Requests("getWXQRCode").back().Data("BIZ_NAME"), "西湖小店");
  form.close();
}

TEST_F(PosterTest, CtripPosterWithEmptyBoxes) {
  TfrmXCScan form(ctx_, nullptr);
  form.show();
  EXPECT_EQ(form.qrText, "http://xc.test/h5?remark=&bizname=&code=" + Code(titles::XcPosterKey()));
  EXPECT_EQ(titles::XcPosterKey(), "9f14e07b25c8d36a0b7e41f92c5d8a63");
  form.edtMC->setText("西湖饭店");
  form.edtSearch->setText("8号");
  form.btnSearchClick();
  EXPECT_EQ(form.qrText, "http://xc.test/h5?remark=" + Base64Encode("8号") + "&bizname=" + Base64Encode("西湖饭店") +
                             "&code=" + Code(titles::XcPosterKey()));
  form.close();
}

TEST_F(PosterTest, SavedPictureIsABitmapUnderTheChosenName) {
  const std::string file = (dir_ / "poster.jpg").string();
  std::string askedExt;
  titles::SetSaveFileChooser([&](const std::string& ext) {
    askedExt = ext;
    return file;
  });
  TfrmUserScan form(ctx_, nullptr);
  form.qrText = ctx_.m_remarkQrUrl.get();
  form.show();
  form.btnOkClick();
  EXPECT_EQ(askedExt, ".jpg");
  const std::string bytes = ReadFile(file);
  ASSERT_GT(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "BM");
  QImage back(QString::fromStdString(file), "BMP");
  EXPECT_EQ(back.size(), form.imgBack->Picture().size());
  EXPECT_EQ(Usage(), std::vector<std::string>{"03"});

  // Cancelled: nothing saved, nothing reported.
  titles::SetSaveFileChooser([](const std::string&) { return std::string(); });
  form.btnOkClick();
  EXPECT_EQ(Usage(), std::vector<std::string>{"03"});
  form.close();
}

// A text of the toolkit's dialogs in Chinese: CJK characters and no Latin letters besides the
// keyboard letter of a shortcut, "(&S)".
bool SpeaksChinese(QString text) {
  text.remove(QRegularExpression(QStringLiteral("\\(&.\\)")));
  bool cjk = false;
  for (const QChar c : text) {
    if (c.unicode() < 0x80 && c.isLetter()) return false;
    if (c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF) cjk = true;
  }
  return cjk;
}

// What the save dialog showed while it was open.
struct SeenDialog {
  bool seen = false;
  bool ownDialog = false;
  QString folder;
  QStringList texts;  // its labels and buttons
  int polls = 0;
};

// "下载图片" asks with the toolkit's own file dialog, in the program's language (the translations
// the program installs at start), opened in the user's pictures folder, or in the home folder
// while there is none (which the dialog does not make); the file the merchant confirms there is
// written and the window's usage event sent.
TEST_F(PosterTest, SaveDialogSpeaksChineseAndOpensInThePicturesFolderOrHome) {
  ASSERT_TRUE(plat::InstallToolkitTranslations()) << "no toolkit translations in " << plat::ToolkitTranslationsFolder();
  const std::filesystem::path home = dir_ / "home";
  std::filesystem::create_directories(home);
  const std::string savedHome = getenv("HOME") ? getenv("HOME") : "";
  const char* savedConfig = getenv("XDG_CONFIG_HOME");
  const std::string config = savedConfig ? savedConfig : "";
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);  // no user-dirs.dirs: ~/Pictures
  const std::filesystem::path pictures = home / "Pictures";  // missing at first

  struct Case {
    const char* window;
    int mode;
    const char* usage;
    bool picturesFolder;  // the merchant has one
  } cases[] = {{"customer", 1, "03", false}, {"WeChat", 2, "04", true}, {"Ctrip", 0, "05", true}};
  std::vector<std::string> expectedUsage;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    if (c.picturesFolder) std::filesystem::create_directories(pictures);
    const std::filesystem::path opensIn = c.picturesFolder ? pictures : home;
    const QString file = QString::fromStdString((opensIn / (std::string(c.window) + ".jpg")).string());
    SeenDialog seen;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!dialog) return;
      if (!seen.seen) {
        seen.seen = true;
        seen.ownDialog = dialog->objectName() == "SavePictureDialog1" &&
                         dialog->testOption(QFileDialog::DontUseNativeDialog);
        seen.folder = dialog->directory().absolutePath();
        for (const char* name : {"lookInLabel", "fileNameLabel", "fileTypeLabel"})
          if (auto* label = dialog->findChild<QLabel*>(name)) seen.texts << label->text();
        if (auto* box = dialog->findChild<QDialogButtonBox*>("buttonBox"))
          for (QAbstractButton* b : box->buttons()) seen.texts << b->text();
        if (c.mode == 1) {  // a picture for a person to look at (not compared)
          QDir().mkpath(QString(TV_BINARY_DIR) + "/screenshots");
          dialog->grab().save(QString(TV_BINARY_DIR) + "/screenshots/poster_save_dialog.png");
        }
      }
      // The merchant types the name into the dialog's name box and presses its Save button.
      if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit")) name->setText(file);
      if (dialog->selectedFiles().value(0) == file) static_cast<QDialog*>(dialog)->accept();
      // A dialog that never takes the name is closed rather than left to hang the test; the
      // missing file fails it below.
      if (++seen.polls > 1000) dialog->reject();
    });
    poll.start(20);
    if (c.mode > 0) {
      TfrmUserScan form(ctx_, nullptr);
      form.mode = c.mode;
      form.qrText = ctx_.m_remarkQrUrl.get();
      form.show();
      form.btnOkClick();
    } else {
      TfrmXCScan form(ctx_, nullptr);
      form.show();
      form.btnOkClick();
    }
    poll.stop();
    ASSERT_TRUE(seen.seen);
    EXPECT_TRUE(seen.ownDialog);
    EXPECT_EQ(seen.folder.toStdString(), opensIn.string());
    EXPECT_EQ(std::filesystem::exists(pictures), c.picturesFolder) << "the dialog made the pictures folder";
    ASSERT_EQ(seen.texts.size(), 5) << seen.texts.join('|').toStdString();
    for (const QString& t : seen.texts) EXPECT_TRUE(SpeaksChinese(t)) << t.toStdString();
    EXPECT_EQ(ReadFile(file.toStdString()).substr(0, 2), "BM");
    expectedUsage.push_back(c.usage);
  }
  std::vector<std::string> usage = Usage();
  std::sort(usage.begin(), usage.end());
  EXPECT_EQ(usage, expectedUsage);
  setenv("HOME", savedHome.c_str(), 1);
  if (savedConfig) setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  else unsetenv("XDG_CONFIG_HOME");
}

// Pictures of the fill page and of a poster for a person to look at (not compared).
TEST_F(PosterTest, Screenshots) {
  const QString folder = QString(TV_BINARY_DIR) + "/screenshots";
  QDir().mkpath(folder);
  TTitlePage page(ctx_, nullptr);
  page.resize(760, 560);
  page.AddPendingTitle("杭州甲科技有限公司", "1号桌", titles::TitleRecordText({"杭州甲科技有限公司", "91A", "", ""}), false);
  page.AddPendingTitle("上海乙贸易有限公司", "", titles::TitleRecordText({"上海乙贸易有限公司", "91B", "", ""}), false);
  page.show();
  FlushDeletes();
  EXPECT_TRUE(page.grab().save(folder + "/fill_page.png"));
  TfrmXCScan form(ctx_, nullptr);
  form.edtMC->setText("西湖饭店");
  form.show();
  form.btnSearchClick();
  FlushDeletes();
  EXPECT_TRUE(form.grab().save(folder + "/poster_xc.png"));
  EXPECT_TRUE(form.imgBack->Picture().save(folder + "/poster_xc_picture.png"));
  form.close();
}

}  // namespace
