/*
 * Builds the "关于" dialog. The constructor places fixed labels and a hidden picture, FormCreate
 * fills in the version and keeps the main caption in the hidden lblInfo, and FormShow adds the
 * taxpayer number when one is known.
 */
#include "FrmAbout.h"

#include "AppContext.h"

namespace {

// A 420 by 287 client area whose caption shows only the system menu.
TFormDesign AboutDesign() {
  TFormDesign design;
  design.caption = "关于";
  design.clientWidth = 420;
  design.clientHeight = 287;
  design.borderIcons = biSystemMenu;
  return design;
}

}  // namespace

TfrmAbout::TfrmAbout(QWidget* owner, const AppContext& ctx, std::string mainCaption)
    : TfrmBaseForm(owner, AboutDesign()), m_ctx(ctx), m_mainCaption(std::move(mainCaption)) {
  setObjectName(QStringLiteral("frmAbout"));
  // Every label shares the same left edge, width and height, so only its top differs.
  auto makeLabel = [this](const char* name, const QString& text, int top) {
    auto* label = new QLabel(text, this);
    label->setObjectName(QString::fromLatin1(name));
    label->setGeometry(40, top, 340, 24);
    return label;
  };
  lblVersion = makeLabel("lblVersion", QStringLiteral("版本号："), 90);
  lblNSRSBH = makeLabel("lblNSRSBH", QStringLiteral("税号"), 124);
  lblCopyright = makeLabel("lblCopyright", QStringLiteral("Trelmark 电子发票开票客户端  版权所有"), 200);
  lblInfo = makeLabel("lblInfo", QString(), 230);
  lblInfo->hide();
  Image1 = new QLabel(this);
  Image1->setObjectName(QStringLiteral("Image1"));
  Image1->setGeometry(40, 40, 40, 40);
  Image1->hide();
}

void TfrmAbout::FormCreate() {
  lblInfo->setText(QString::fromStdString(m_mainCaption));
  lblVersion->setText(QStringLiteral("版本号：") + QString::fromStdString(m_ctx.m_version));
  m_style = 2;  // only the close button
  TfrmBaseForm::FormCreate();
  HideMinMaxForStyle();
}

void TfrmAbout::FormShow() {
  TfrmBaseForm::FormShow();
  // The number is read again on each showing; when it is empty, the label keeps the constructor's
  // plain "税号".
  const std::string nsrsbh = m_ctx.m_nsrsbh.get();
  if (!nsrsbh.empty()) lblNSRSBH->setText(QStringLiteral("税号:") + QString::fromStdString(nsrsbh));
}
