/*
 * Builds the program's own modal message box on the base form and routes the program's info, error
 * and question calls to it through plat::UiService. ShowInfo, ShowError and ShowQuestion send a
 * BoxStyle::Program request to the service. Once InstallProgramMessageBox has registered
 * PresentProgramBox, that function turns each request into a TfrmBaseInfo, sets m_message and
 * m_kind, runs the box modally and maps the dialog result back to a platform answer. The
 * constructor lays out the icon, memo and buttons. FormShow needs m_message and m_kind already
 * set; it fills the memo, sizes it by its wrapped line count, picks the icon and places the
 * buttons.
 */
#include "BaseInfo.h"

#include <QKeyEvent>
#include <QScrollBar>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QTextOption>

#include <cstdio>

#include "ButtonSkin.h"

namespace {

// The memo's full rectangle at its design position; FormShow restores it each time before
// shrinking it for a short message.
constexpr int kMemoLeft = 80;
constexpr int kMemoTop = 54;
constexpr int kMemoWidth = 309;
constexpr int kMemoHeight = 92;
// Lines the full-height memo shows; a message that needs more gets a vertical scroll bar.
constexpr int kMemoLines = 5;
// For each line short of kMemoLines, the memo's top moves down and its height shrinks by this many
// pixels, half the line pitch, so a short message sits centred. Two lines give 9 * 3 = 27: top 81,
// height 65.
constexpr int kLineStep = 9;
// Pixels between the OK button's right edge and the Cancel button's left edge when both are shown.
constexpr int kButtonGap = 30;
// The memo's design holds five lines of 18 pixels; the 16-pixel font keeps that pitch.
constexpr int kLineHeight = 18;
// MemoLineCount subtracts this margin on both sides, so its measuring width matches the memo's
// real text width.
constexpr int kMemoMargin = 1;

// The box has a fixed client size, and missing pictures are tolerated so the message can still be
// shown.
TFormDesign InfoDesign() {
  TFormDesign design;
  design.caption = "信息提示";
  design.clientWidth = 408;
  design.clientHeight = 216;
  design.tolerateMissingPictures = true;
  return design;
}

// Turns "\r\n" and lone '\r' into '\n', so the memo and MemoLineCount split the text into the same
// paragraphs. "\r\n" is replaced first so that it becomes one break rather than two.
QString MessageText(const std::string& message) {
  QString text = QString::fromStdString(message);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return text;
}

// A one-pixel image of one colour, used as a flat button background.
QImage ShadeImage(QRgb color) {
  QImage image(1, 1, QImage::Format_RGB32);
  image.fill(color);
  return image;
}

// Without its skin pictures a button would be a caption on nothing; plain shades keep it a button.
void PlainButtonLook(TMyButton& button) {
  TMyFont font;
  font.font = button.Font().font;
  font.font.setPointSize(10);
  font.color = Qt::white;
  button.SetFont(font);
  button.SetHotFont(font);
  button.SetBg(ShadeImage(qRgb(0x2A, 0x7B, 0xE0)));
  button.SetHoverBg(ShadeImage(qRgb(0x4B, 0x92, 0xEA)));
  button.SetActiveBg(ShadeImage(qRgb(0x1A, 0x5E, 0xB8)));
}

// Uses the installed skin with style 0, the ordinary button. Any std::exception, such as a missing
// picture, is reported on stderr and the flat-colour look is used instead.
void SkinOrPlain(TMyButton& button) {
  try {
    ui::SkinButton(button, 0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    PlainButtonLook(button);
  }
}

}  // namespace

// Places every widget at its design position. The Cancel button starts hidden; FormShow decides
// whether to show it.
TfrmBaseInfo::TfrmBaseInfo(QWidget* owner) : TfrmBaseForm(owner, InfoDesign()) {
  setObjectName(QStringLiteral("frmBaseInfo"));

  img = new TImage(this);
  img->setObjectName(QStringLiteral("img"));
  img->setGeometry(25, 77, 43, 43);
  img->SetTransparent(true);

  Memo1 = new QTextEdit(this);
  Memo1->setObjectName(QStringLiteral("Memo1"));
  Memo1->setGeometry(kMemoLeft, kMemoTop, kMemoWidth, kMemoHeight);
  Memo1->setFrameShape(QFrame::NoFrame);
  Memo1->setReadOnly(true);
  // With no focus and no text interaction the memo only displays text, so keys reach the form and
  // no caret or selection appears.
  Memo1->setFocusPolicy(Qt::NoFocus);
  Memo1->setTextInteractionFlags(Qt::NoTextInteraction);
  Memo1->viewport()->setCursor(Qt::ArrowCursor);
  Memo1->setFont(ui::DesignFont(QStringLiteral("MS Sans Serif"), 16));
  // Both scroll bars start off; FormShow turns the vertical one on only for messages longer than
  // kMemoLines.
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Memo1->setLineWrapMode(QTextEdit::WidgetWidth);
  Memo1->setAcceptRichText(false);
  Memo1->document()->setDocumentMargin(kMemoMargin);
  QPalette memoPalette = Memo1->palette();
  memoPalette.setColor(QPalette::Base, QColor(ui::kDialogBackground));
  memoPalette.setColor(QPalette::Text, Qt::black);
  Memo1->setPalette(memoPalette);

  btnOk = new TMyButton(this);
  btnOk->setObjectName(QStringLiteral("btnOk"));
  btnOk->setGeometry(120, 152, 78, 36);
  btnOk->SetCaption("确定");
  btnOk->SetTextAlign(alTextOnRight);
  btnCancel = new TMyButton(this);
  btnCancel->setObjectName(QStringLiteral("btnCancel"));
  btnCancel->setGeometry(216, 152, 78, 36);
  btnCancel->SetCaption("取消");
  btnCancel->SetTextAlign(alTextOnRight);
  btnCancel->hide();
  // Clicks go to the same handlers that FormKeyDown uses for the keyboard.
  connect(btnOk, &TMyButton::clicked, this, [this] { btnOkClick(); });
  connect(btnCancel, &TMyButton::clicked, this, [this] { btnCancelClick(); });

  // Each button is skinned separately, so one can fall back to the plain look without affecting
  // the other.
  SkinOrPlain(*btnOk);
  SkinOrPlain(*btnCancel);
}

// Style 2, as in the login form, leaves out the minimise and maximise buttons when FormShow calls
// HideMinMaxForStyle.
void TfrmBaseInfo::FormCreate() { m_style = 2; }

// Lays out each paragraph with the memo's font at the width left after the frame and both margins.
// It wraps the way the memo does (at word boundaries, or anywhere for an over-long word) and
// counts the lines that result.
int TfrmBaseInfo::MemoLineCount() const {
  const QString text = MessageText(m_message);
  const qreal margin = Memo1->document()->documentMargin();
  const qreal lineWidth = Memo1->width() - 2 * Memo1->frameWidth() - 2 * margin;
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  int lines = 0;
  // An empty message splits into one empty paragraph, and each empty paragraph still counts one
  // line: "a\n\nb" counts 3.
  for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
    QTextLayout layout(paragraph, Memo1->font());
    layout.setTextOption(option);
    layout.beginLayout();
    int paragraphLines = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(lineWidth);
      ++paragraphLines;
    }
    layout.endLayout();
    lines += paragraphLines > 0 ? paragraphLines : 1;
  }
  return lines > 0 ? lines : 1;
}

void TfrmBaseInfo::FormShow() {
  // Uses the same wrap mode as MemoLineCount, so the count matches what is drawn.
  Memo1->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  Memo1->setPlainText(MessageText(m_message));
  // Gives every block a fixed 18-pixel line height, keeping the pitch that kMemoHeight and
  // kLineStep assume.
  QTextCursor all(Memo1->document());
  all.select(QTextCursor::Document);
  QTextBlockFormat pitch;
  pitch.setLineHeight(kLineHeight, QTextBlockFormat::FixedHeight);
  all.mergeBlockFormat(pitch);
  const int n = MemoLineCount();
  // Returns to the full size first, so an earlier shrink never carries over.
  Memo1->setGeometry(kMemoLeft, kMemoTop, kMemoWidth, kMemoHeight);
  // More than five lines: full height with a scroll bar. Exactly five: full height without one.
  // Fewer: the memo shrinks from the top.
  if (n > kMemoLines) {
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  } else {
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    if (n < kMemoLines) {
      const int d = kLineStep * (kMemoLines - n);
      Memo1->setGeometry(kMemoLeft, kMemoTop + d, kMemoWidth, kMemoHeight - d);
    }
  }

  // Kinds other than these four leave the icon empty.
  const char* icon = nullptr;
  switch (m_kind) {
    case 'E': icon = "images/icon_warning.bmp"; break;
    case 'I': icon = "images/icon_info.bmp"; break;
    case 'Q': icon = "images/icon_question.bmp"; break;
    case 'S': icon = "images/icon_success.bmp"; break;
    default: break;
  }
  // An empty QImage clears the icon when there is no kind or the picture fails to load; a failed
  // load is only reported.
  QImage picture;
  if (icon) {
    try {
      picture = ui::LoadPicture(icon);
    } catch (const ui::EPictureError& e) {
      std::fprintf(stderr, "%s\n", e.what());
    }
  }
  img->SetPicture(picture);

  // For a question, Cancel keeps its design place and OK moves 30 pixels to its left: 216 - 78 -
  // 30 = 108. For any other kind, OK alone is centred in the form's width.
  if (m_kind == 'Q') {
    btnCancel->show();
    btnOk->move(btnCancel->x() - btnOk->width() - kButtonGap, btnOk->y());
  } else {
    btnCancel->hide();
    btnOk->move((width() - btnOk->width()) / 2, btnOk->y());
  }

  Memo1->clearFocus();
  HideMinMaxForStyle();
  // Sets the memo's background to the dialog colour again, after the show-time steps above.
  QPalette memoPalette = Memo1->palette();
  memoPalette.setColor(QPalette::Base, QColor(ui::kDialogBackground));
  Memo1->setPalette(memoPalette);
}

// PresentProgramBox maps mrOk to IDOK, or to IDYES for a Yes/No request.
void TfrmBaseInfo::btnOkClick() { done(mrOk); }

// The Cancel button closes with mrNo, which PresentProgramBox maps to IDNO.
void TfrmBaseInfo::btnCancelClick() { done(mrNo); }

// Enter always acts as OK. Escape closes a question with mrCancel; for other kinds, which show
// only OK, Escape acts as OK. Other keys are ignored so they pass on.
void TfrmBaseInfo::FormKeyDown(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      btnOkClick();
      break;
    case Qt::Key_Escape:
      if (m_kind == 'Q') {
        done(mrCancel);
      } else {
        btnOkClick();
      }
      break;
    default:
      event->ignore();
      break;
  }
}

namespace {

// The service sends a Program-style request to whichever presenter is registered for that style.
int ShowProgramBox(const std::string& text, plat::BoxIcon icon, plat::BoxButtons buttons) {
  plat::BoxRequest request;
  request.text = text;
  request.caption = "信息提示";
  request.icon = icon;
  request.buttons = buttons;
  request.style = plat::BoxStyle::Program;
  return plat::UiService::ShowBox(request);
}

// Any request whose buttons are not Ok alone is a question, whatever its icon. Otherwise the icon
// picks the kind, and no icon gives ' ', which FormShow draws without a picture.
char KindOf(const plat::BoxRequest& request) {
  if (request.buttons != plat::BoxButtons::Ok) return 'Q';
  switch (request.icon) {
    case plat::BoxIcon::Error:
    case plat::BoxIcon::Warning: return 'E';
    case plat::BoxIcon::Information: return 'I';
    case plat::BoxIcon::Question: return 'Q';
    case plat::BoxIcon::None: break;
  }
  return ' ';
}

}  // namespace

void ShowInfo(const std::string& text) {
  ShowProgramBox(text, plat::BoxIcon::Information, plat::BoxButtons::Ok);
}

void ShowError(const std::string& text) { ShowProgramBox(text, plat::BoxIcon::Error, plat::BoxButtons::Ok); }

bool ShowQuestion(const std::string& text) {
  // Only IDOK counts as yes.
  return ShowProgramBox(text, plat::BoxIcon::Question, plat::BoxButtons::OkCancel) == plat::IDOK;
}

namespace ui {

int PresentProgramBox(const plat::BoxRequest& request) {
  TfrmBaseInfo box(nullptr);
  // An empty caption keeps the design caption.
  if (!request.caption.empty()) box.SetCaption(request.caption);
  box.m_message = request.text;
  box.m_kind = KindOf(request);
  const int result = box.exec();
  // For Yes/No requests only mrOk is yes; the Cancel button, Escape and closing all give IDNO.
  if (request.buttons == plat::BoxButtons::YesNo) return result == mrOk ? plat::IDYES : plat::IDNO;
  // Any other result, such as mrCancel from Escape or the close button, gives IDCANCEL.
  switch (result) {
    case mrOk: return plat::IDOK;
    case mrNo: return plat::IDNO;
    default: return plat::IDCANCEL;
  }
}

void InstallProgramMessageBox() { plat::UiService::SetPresenter(plat::BoxStyle::Program, PresentProgramBox); }

}  // namespace ui
