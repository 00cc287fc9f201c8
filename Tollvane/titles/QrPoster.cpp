/*
 * Builds the QR posters customers scan. Each poster text comes from the context's URLs, a DES code
 * of the key number and Base64 remarks. RenderQrBitmap turns the text into a one-pixel-per-module
 * image kept in the hidden imgEWM. Compose stretches that image into a rectangle of a background
 * picture shown in imgBack. SaveAndReport writes imgBack's picture to a chosen file and sends a
 * usage event. TfrmUserScan's two modes differ in background, rectangle, label texts and source of
 * the text. TfrmXCScan also draws a company name over the poster.
 */
#include "QrPoster.h"

#include <qrencode.h>

#include <QDir>
#include <QFileInfo>
#include <QFileDialog>
#include <QFontMetrics>
#include <QPainter>
#include <QStandardPaths>

#include <mutex>

#include "AppContext.h"
#include "Base64.h"
#include "BaseInfo.h"
#include "BrInvoice.h"
#include "ButtonSkin.h"
#include "Common.h"
#include "Pictures.h"
#include "TitleServices.h"

namespace titles {
namespace {

// Guards g_chooser, which may be replaced while a save reads it; an empty g_chooser means the real
// dialog is used.
std::mutex g_chooserMutex;
SaveFileChooser g_chooser;

// The folder the save dialog opens in: the user's pictures folder when there is one, else the home
// folder. Nothing is made before the merchant saves: a dialog that is cancelled leaves the home
// folder as it was.
QString PicturesFolder() {
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  if (!folder.isEmpty() && QFileInfo(folder).isDir()) return folder;
  return QDir::homePath();
}

// The chooser is copied under the lock and called outside it, so a slow chooser, or one that calls
// SetSaveFileChooser, never holds the mutex. Returns "" when cancelled or when nothing was
// selected.
std::string ChooseSaveFile(QWidget* window, const std::string& ext) {
  SaveFileChooser chooser;
  {
    std::lock_guard<std::mutex> lock(g_chooserMutex);
    chooser = g_chooser;
  }
  if (chooser) return chooser(ext);
  QFileDialog dialog(window, QStringLiteral("保存图片"), PicturesFolder(),
                     QStringLiteral("JPEG 图片 (*.jpg);;所有文件 (*)"));
  dialog.setObjectName(QStringLiteral("SavePictureDialog1"));
  // The toolkit's own dialog, whose texts the program translates; a desktop's dialog would speak
  // the desktop's language.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  // ".jpg" becomes "jpg", which the dialog appends to a name typed without a suffix.
  dialog.setDefaultSuffix(QString::fromStdString(ext).mid(1));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().first().toStdString();
}

// The background with the symbol stretched into its rectangle (right and bottom exclusive).
void Compose(TImage* imgBack, const TImage* imgEWM, const char* background, QRect rect) {
  // Converted to RGB32 so the painter can draw on it. With no symbol picture, the background is
  // shown alone.
  QImage back = ui::LoadPicture(background).convertToFormat(QImage::Format_RGB32);
  if (!imgEWM->Picture().isNull()) {
    QPainter p(&back);
    // Without smoothing, stretched modules stay hard-edged blocks rather than blurred edges.
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    p.drawImage(rect, imgEWM->Picture());
  }
  imgBack->SetPicture(back);
}

TFormDesign Design(const char* caption) {
  TFormDesign d;
  d.caption = caption;
  d.clientWidth = 683;
  d.clientHeight = 674;
  d.borderIcons = biSystemMenu;
  d.tolerateMissingPictures = true;
  return d;
}

void Skin(TMyButton* b) {
  b->SetTextAlign(alTextOnRight);
  try {
    ui::SkinButton(*b, 0);
  } catch (const std::exception&) {
  }
}

TMyButton* MakeButton(QWidget* parent, const char* name, const char* caption, QRect g) {
  auto* b = new TMyButton(parent);
  b->setObjectName(name);
  b->SetText(caption);
  b->setGeometry(g);
  Skin(b);
  return b;
}

// An empty name means cancelled: nothing is written and no usage event is sent. The event follows
// only a successful save.
void SaveAndReport(AppContext& ctx, QWidget* window, const TImage* imgBack, const char* usage) {
  const std::string file = ChooseSaveFile(window, ".jpg");
  if (file.empty()) return;
  // The picture's own (bitmap) content under the chosen name.
  if (!imgBack->Picture().save(QString::fromStdString(file), "BMP")) {
    ShowError("图片保存失败！");
    return;
  }
  SendUsageEvent(ctx, usage);
}

}  // namespace

// Passing an empty function brings back the real dialog.
void SetSaveFileChooser(SaveFileChooser chooser) {
  std::lock_guard<std::mutex> lock(g_chooserMutex);
  g_chooser = std::move(chooser);
}

// Only bit 0 of each byte in libqrencode's data marks a dark module; the other bits are ignored
// here. The image is width × width, e.g. 21×21 for the smallest version.
std::unique_ptr<QImage> RenderQrBitmap(const std::string& text) {
  if (text.empty()) return nullptr;
  QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1);
  if (!code) return nullptr;
  const int w = code->width;
  auto image = std::make_unique<QImage>(w, w, QImage::Format_ARGB32);
  for (int y = 0; y < w; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image->scanLine(y));
    for (int x = 0; x < w; ++x) line[x] = (code->data[y * w + x] & 1) ? 0xFF000000u : 0xFFFFFFFFu;
  }
  QRcode_free(code);
  return image;
}

// The remark is Base64-encoded twice; code is the key number encrypted by GetDesEncrypt with
// PosterKey().
std::string CustomerQrText(AppContext& ctx, const std::string& remark) {
  BrInvoice invoice(ctx);
  const std::string code = invoice.GetDesEncrypt(ctx.m_keyno.get(), PosterKey());
  return ctx.m_wxurl + "/Halvex-wechat/weixin/" + "wyfp/vexa.html?remark=" + Base64Encode(Base64Encode(remark)) +
         "&code=" + code;
}

// Here the remark and the business name are each Base64-encoded once, with XcPosterKey() for the
// code.
std::string XcQrText(AppContext& ctx, const std::string& remark, const std::string& bizName) {
  BrInvoice invoice(ctx);
  const std::string code = invoice.GetDesEncrypt(ctx.m_keyno.get(), XcPosterKey());
  return ctx.m_xcurl + "?remark=" + Base64Encode(remark) + "&bizname=" + Base64Encode(bizName) + "&code=" + code;
}

// The form lives on the stack. Any std::exception from building or showing it yields the message
// and false.
bool OpenUserScan(AppContext& ctx, QWidget* owner, int mode, const std::string& qrText) {
  try {
    TfrmUserScan form(ctx, owner);
    form.mode = mode;
    form.qrText = qrText;
    form.exec();
    return true;
  } catch (const std::exception&) {
    ShowMessage("用户二维码窗口出现异常！");
    return false;
  }
}

bool OpenXCScan(AppContext& ctx, QWidget* owner) {
  try {
    TfrmXCScan form(ctx, owner);
    form.exec();
    return true;
  } catch (const std::exception&) {
    ShowMessage("用户携程二维码窗口出现异常！");
    return false;
  }
}

}  // namespace titles

// ---- TfrmUserScan ----

TfrmUserScan::TfrmUserScan(AppContext& ctx, QWidget* owner)
    : TfrmBaseForm(owner, titles::Design("客户开票二维码")), ctx_(ctx) {
  // imgEWM stays hidden; its size (217×185) sets the symbol rectangle in DrawPoster. imgBack
  // stretches the composed poster into its box.
  setObjectName("frmUserScan");
  m_style = 2;
  lblTitle = new QLabel(QStringLiteral("备注信息："), this);
  lblTitle->setGeometry(30, 50, 90, 30);
  edtSearch = new QLineEdit(this);
  edtSearch->setObjectName("edtSearch");
  edtSearch->setFont(ui::DesignFont("Tahoma", 16));
  edtSearch->setGeometry(120, 50, 300, 30);
  btnSearch = titles::MakeButton(this, "btnSearch", "更新二维码", QRect(430, 50, 110, 30));
  lblTitleSub2 = new QLabel(QStringLiteral("1，输入不同名称，生成不同的二维码。例如输入1号桌，101房，生成该名称的专属二维码；"), this);
  lblTitleSub2->setGeometry(30, 90, 630, 22);
  Label1 = new QLabel(QStringLiteral("2，下载并打印出不同的二维码，将其贴至相应位置供客户扫描；"), this);
  Label1->setGeometry(30, 114, 630, 22);
  Label2 = new QLabel(QStringLiteral("3，开票时，只需询问用户的桌号或者房号，根据备注即可找到相应的抬头信息；"), this);
  Label2->setGeometry(30, 138, 630, 22);
  imgEWM = new TImage(this);
  imgEWM->setGeometry(0, 0, 217, 185);
  imgEWM->hide();
  imgBack = new TImage(this);
  imgBack->setObjectName("imgBack");
  imgBack->SetStretch(true);
  imgBack->setGeometry(189, 168, 305, 467);
  btnOk = titles::MakeButton(this, "btnOk", "下载图片", QRect(286, 638, 110, 30));
  connect(btnSearch, &TMyButton::clicked, this, [this] { btnSearchClick(); });
  connect(btnOk, &TMyButton::clicked, this, [this] { btnOkClick(); });
}

// firstQrText keeps the caller's text so an empty remark in mode 1 can restore it. Mode 2 rewrites
// the labels and fetches its text from the server with an empty name, showing the error on
// failure.
void TfrmUserScan::FormShow() {
  firstQrText = qrText;
  if (mode == 2) {
    lblTitleSub2->move(lblTitleSub2->x(), lblTitleSub2->y() + 6);
    Label1->hide();
    Label2->hide();
    lblTitle->setText(QStringLiteral("企业名称："));
    lblTitleSub2->setText(QStringLiteral("注：输入的企业名称，在客户的手机开票页面显示；不填则显示【电票服务平台】"));
    BrInvoice invoice(ctx_);
    if (invoice.GetWXQRCode(ctx_.m_keyno.get(), "", qrText) != 0) ShowError(invoice.GetErrorMsg());
  } else {
    lblTitle->setText(QStringLiteral("备注信息："));
    lblTitleSub2->setText(QStringLiteral("1，输入不同名称，生成不同的二维码。例如输入1号桌，101房，生成该名称的专属二维码；"));
  }
  DrawPoster();
}

// Mode 2 fetches again with the trimmed name. In mode 1 the emptiness test uses the untrimmed
// text, so a remark of only spaces still goes to CustomerQrText, trimmed to "".
void TfrmUserScan::btnSearchClick() {
  if (mode == 2) {
    BrInvoice invoice(ctx_);
    if (invoice.GetWXQRCode(ctx_.m_keyno.get(), TrimText(edtSearch->text().toStdString()), qrText) != 0) {
      ShowError(invoice.GetErrorMsg());
      qrText = "test";
    }
  } else if (edtSearch->text().isEmpty()) {
    qrText = firstQrText;
  } else {
    qrText = titles::CustomerQrText(ctx_, TrimText(edtSearch->text().toStdString()));
  }
  DrawPoster();
}

// A failed render keeps imgEWM's earlier picture. With 217×185, mode 2 covers x 285–885 and y
// 565–1178 (601×614); mode 1 covers the same width at y 805–1418.
void TfrmUserScan::DrawPoster() {
  if (auto symbol = titles::RenderQrBitmap(qrText)) imgEWM->SetPicture(*symbol);
  const int w = imgEWM->width(), h = imgEWM->height();
  if (mode == 2)
    titles::Compose(imgBack, imgEWM, "images//wx.bmp",
                    QRect(QPoint(285, 565), QPoint(3 * w + 235 - 1, 674 + 3 * h - 50 - 1)));
  else
    titles::Compose(imgBack, imgEWM, "images//vx.bmp",
                    QRect(QPoint(285, 805), QPoint(3 * w + 235 - 1, 674 + 3 * h + 190 - 1)));
}

// Mode 2 is reported as usage "04", every other mode as "03".
void TfrmUserScan::btnOkClick() { titles::SaveAndReport(ctx_, this, imgBack, mode == 2 ? "04" : "03"); }

// Fills the whole client area with a VCL colour value, behind every widget.
void TfrmUserScan::FormPaint(QPainter& canvas) { canvas.fillRect(rect(), QColor(ui::VclColor(16448250))); }

// ---- TfrmXCScan ----

TfrmXCScan::TfrmXCScan(AppContext& ctx, QWidget* owner)
    : TfrmBaseForm(owner, titles::Design("携程客户开票二维码")), ctx_(ctx) {
  // imgEWM is hidden at 123×148. btnaddtext is a hidden, zero-use-by-click button whose handler
  // runs only from btnSearchClick.
  setObjectName("frmXCScan");
  m_style = 2;
  auto* l1 = new QLabel(QStringLiteral("企业名称："), this);
  l1->setGeometry(30, 46, 90, 28);
  edtMC = new QLineEdit(this);
  edtMC->setObjectName("edtMC");
  edtMC->setGeometry(120, 46, 300, 28);
  auto* l2 = new QLabel(QStringLiteral("备注信息："), this);
  l2->setGeometry(30, 80, 90, 28);
  edtSearch = new QLineEdit(this);
  edtSearch->setObjectName("edtSearch");
  edtSearch->setGeometry(120, 80, 300, 28);
  btnSearch = titles::MakeButton(this, "btnSearch", "更新二维码", QRect(430, 80, 110, 28));
  const char* help[] = {"1，输入企业名称，生成带该名称的专属二维码。扫描二维码，提交抬头页面将显示该企业名称",
                        "2，输入备注信息，例如1号桌，生成带该备注信息的专属二维码。用户扫描该二维码提交至待",
                        "开列表的抬头，备注栏内会显示相应的备注信息。"};
  for (int i = 0; i < 3; ++i) {
    auto* l = new QLabel(QString::fromUtf8(help[i]), this);
    l->setGeometry(30, 114 + i * 18, 640, 18);
  }
  btnaddtext = titles::MakeButton(this, "btnaddtext", "addtext", QRect(0, 0, 10, 10));
  btnaddtext->hide();
  imgEWM = new TImage(this);
  imgEWM->setGeometry(0, 0, 123, 148);
  imgEWM->hide();
  imgBack = new TImage(this);
  imgBack->setObjectName("imgBack");
  imgBack->SetStretch(true);
  // Between the help lines and "下载图片", overlapping neither.
  imgBack->setGeometry(157, 170, 369, 467);
  btnOk = titles::MakeButton(this, "btnOk", "下载图片", QRect(286, 640, 110, 30));
  connect(btnSearch, &TMyButton::clicked, this, [this] { btnSearchClick(); });
  connect(btnaddtext, &TMyButton::clicked, this, [this] { btnaddtextClick(); });
  connect(btnOk, &TMyButton::clicked, this, [this] { btnOkClick(); });
}

// Builds the text from the current edits; at the first show both edits are empty.
void TfrmXCScan::FormShow() {
  qrText = titles::XcQrText(ctx_, TrimText(edtSearch->text().toStdString()), TrimText(edtMC->text().toStdString()));
  DrawPoster();
}

// The order matters: DrawPoster replaces imgBack's picture, erasing any earlier name, so the name
// is drawn afterwards.
void TfrmXCScan::btnSearchClick() {
  FormShow();
  btnaddtextClick();
}

// With width 123 the rectangle is x 139–458 and y 220–539, a 320×320 square.
void TfrmXCScan::DrawPoster() {
  if (auto symbol = titles::RenderQrBitmap(qrText)) imgEWM->SetPicture(*symbol);
  titles::Compose(imgBack, imgEWM, "images//xc.bmp",
                  QRect(QPoint(139, 220), QPoint(3 * imgEWM->width() + 90 - 1, 540 - 1)));
}

// The name is centred on a 683-wide poster and shifted left by 35; e.g. a 200-pixel name gives x =
// 483/2 − 35 = 206. The box y 30–69 is filled, and text starting at y 25 is clipped to it. A
// poster with no picture is left alone.
void TfrmXCScan::btnaddtextClick() {
  QImage back = imgBack->Picture();
  if (back.isNull()) return;
  QFont font = ui::DesignFont("", 10, true);
  font.setPointSize(26);
  font.setBold(true);
  const QString name = edtMC->text();
  const int w = QFontMetrics(font).horizontalAdvance(name);
  const int x = (683 - w) / 2 - 35;
  const QRect box(QPoint(x, 30), QPoint(x + w - 1, 70 - 1));
  QPainter p(&back);
  p.fillRect(box, QColor(ui::VclColor(16774898)));
  p.setClipRect(box);
  p.setFont(font);
  p.setPen(QColor(ui::VclColor(12751130)));
  p.drawText(QRect(x, 25, w, 45), Qt::AlignLeft | Qt::AlignTop, name);
  p.end();
  imgBack->SetPicture(back);
}

void TfrmXCScan::btnOkClick() { titles::SaveAndReport(ctx_, this, imgBack, "05"); }

void TfrmXCScan::FormPaint(QPainter& canvas) { canvas.fillRect(rect(), QColor(ui::VclColor(16448250))); }
