/*
 * Checks the upgrade server for a newer program version, asks the user and hands off to the
 * updater. UpdateHttpClient fetches Version.xml and upgradeinfo.xml through curl, using the
 * time-outs last given to SetUpdateCheckTimeouts. DecideUpdate takes the text between the version
 * tags and compares it with the running version, then reads the must and content tags.
 * RunMenuUpdateCheck shows TfrmUpgradeTips; on OK it writes the running version to the program
 * INI, starts Upgrade.exe with the main window's handle and ends the application. The time-outs
 * and the download exit hook are file-level globals that are read and written only under one
 * mutex.
 */
#include "UpdateCheck.h"

#include <signal.h>
#include <unistd.h>

#include <QCursor>
#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include "AppContext.h"
#include "Application.h"
#include "BaseInfo.h"
#include "ButtonSkin.h"
#include "Common.h"
#include "Config.h"
#include "CurlLibrary.h"
#include "Gbk.h"
#include "Ini.h"
#include "LogFile.h"
#include "Paths.h"
#include "Pictures.h"
#include "Process.h"
#include "Usage.h"

namespace shell {

namespace {

// Guards both g_timeouts and g_exitHook. Readers copy the value under the lock and use the copy
// after releasing it.
std::mutex g_mutex;
// GetOnce copies this at the start of each attempt, so a later SetUpdateCheckTimeouts changes only
// the attempts that follow.
UpdateCheckTimeouts g_timeouts;
// Empty until SetDownloadExitHook is called. While empty, btndownClick falls back to
// EndThisProgram.
std::function<void()> g_exitHook;

// The curl write callback appends each chunk to the std::string given as WRITEDATA and reports the
// whole chunk as consumed. A smaller return would make curl stop the transfer with a write error.
size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// "Expires: <RFC 1123 date of this time yesterday>".
std::string ExpiresHeader() {
  // Now minus 86400 seconds, broken down in UTC by gmtime_r and formatted by strftime as an HTTP
  // date.
  const std::time_t yesterday = std::time(nullptr) - 24 * 60 * 60;
  std::tm tm{};
  gmtime_r(&yesterday, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string("Expires: ") + text;
}

// The position of the first occurrence, 1-based; 0 when absent.
size_t Pos(const std::string& text, const std::string& what) {
  // The 1-based result lets 0 mean absent, which DecideUpdate's p1 <= 0 check relies on. For
  // example, "<version>" at index 0 gives 1.
  const size_t at = text.find(what);
  return at == std::string::npos ? 0 : at + 1;
}

bool Contains(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

void EndThisProgram() {
  // Only this process is ended, and only when it is the main program: another program that shows
  // the prompt, or another instance, is not touched.
  const std::string own = plat::ProgramFile().filename().string();
  // Compares the running executable's file name with the mapped main program name. Any other name
  // is logged and the process keeps running.
  if (own != plat::MapFileName("Tollvane.exe")) {
    WriteLog("已打开下载页面，" + own + "继续运行");
    return;
  }
  ::kill(::getpid(), SIGKILL);
}

}  // namespace

// ---- fetch ----

void SetUpdateCheckTimeouts(const UpdateCheckTimeouts& timeouts) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_timeouts = timeouts;
}

UpdateHttpClient::UpdateHttpClient() = default;
UpdateHttpClient::~UpdateHttpClient() = default;

bool UpdateHttpClient::GetOnce(const std::string& url, std::string& body, long& status) {
  UpdateCheckTimeouts timeouts;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    timeouts = g_timeouts;
  }
  // Both outputs are reset first, so every early return leaves an empty body.
  body.clear();
  status = 0;
  // A null API means the library could not be loaded. The reason goes to m_lastError and no
  // transfer is tried.
  const net::CurlApi* c = net::Curl();
  if (!c) {
    m_lastError = "网络组件无法加载";
    return false;
  }
  CURL* curl = c->easy_init();
  if (!curl) {
    m_lastError = "网络组件无法使用";
    return false;
  }
  // The header list must outlive easy_perform; it is freed only after the transfer.
  curl_slist* headers = c->slist_append(nullptr, ExpiresHeader().c_str());
  c->easy_setopt(curl, CURLOPT_URL, url.c_str());
  c->easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  c->easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Curl then uses no signals for its time-outs, which matters when other threads run beside this
  // one.
  c->easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  c->easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connectMs));
  // The read time-out: the transfer ends when nothing arrives for that long.
  c->easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Rounds readMs up to whole seconds. For example, 1500 gives (1500+999)/1000 = 2, and 1000 gives
  // 1.
  c->easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>((timeouts.readMs + 999) / 1000));
  c->easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
  c->easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode code = c->easy_perform(curl);
  // Read even when perform failed, so Get can still tell a 404 apart from other failures.
  c->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  c->slist_free_all(headers);
  c->easy_cleanup(curl);
  if (code != CURLE_OK) {
    m_lastError = "无法连接升级服务器（网络库错误码" + std::to_string(static_cast<int>(code)) + "）";
    body.clear();
    return false;
  }
  // Any non-2xx status counts as a failure, and the body is dropped so an error page never reaches
  // DecideUpdate.
  if (status < 200 || status >= 300) {
    m_lastError = "升级服务器返回HTTP状态" + std::to_string(status);
    body.clear();
    return false;
  }
  m_lastError.clear();
  return true;
}

// At most two attempts. A 404 stops at once, because asking again cannot help. Every failure
// yields "", and m_lastError keeps the reason from the last attempt.
std::string UpdateHttpClient::Get(const std::string& url) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string body;
    long status = 0;
    if (GetOnce(url, body, status)) return body;
    if (status == 404) return "";
  }
  return "";
}

UpdateFiles FetchUpdateFiles(UpdateHttpClient& client, const std::string& upgradeUrl) {
  UpdateFiles files;
  files.versionXml = client.Get(upgradeUrl + "/Version.xml");
  std::string info = client.Get(upgradeUrl + "/upgradeinfo.xml");
  // A non-UTF-8 upgradeinfo.xml is emptied, so DecideUpdate reads all of its tags from an empty
  // text.
  if (!info.empty() && !plat::IsValidUtf8(info)) {
    WriteLog("upgradeinfo.xml不是UTF-8文本，不予采用");
    info.clear();
  }
  files.upgradeInfo = std::move(info);
  return files;
}

// ---- decide ----

int CompareVersionText(const std::string& a, const std::string& b) {
  // Plain byte-wise comparison, not numeric. For example, "1.10" against "1.9" differs at the
  // third character ('1' < '9'), so "1.10" counts as the older one.
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

UpdateDecision DecideUpdate(const std::string& programVersion, const UpdateFiles& files) {
  UpdateDecision decision;
  const std::string& xml = files.versionXml;
  if (xml.empty()) return decision;
  const std::string nover = GetTagValue(files.upgradeInfo, "nover");
  long p1 = static_cast<long>(Pos(xml, "<version>"));
  const long p2 = static_cast<long>(Pos(xml, "</version>"));
  // This is a substring test: nover "2.3.10" also matches program version "2.3.1". An empty
  // programVersion is found in any nover, so no offer is ever made.
  if (Contains(nover, programVersion)) p1 = -1;
  if (p1 <= 0 || p2 <= p1) return decision;
  // Example: "<version>2.4</version>" gives p1 = 1 and p2 = 13. Then from = 0 + 9 = 9 and to = 12,
  // so substr(9, 3) is "2.4".
  const size_t from = static_cast<size_t>(p1 - 1) + std::strlen("<version>");
  const size_t to = static_cast<size_t>(p2 - 1);
  if (to < from) return decision;  // the tags overlap
  decision.serverVersion = xml.substr(from, to - from);
  // An offer needs a server version strictly greater than the running one. An equal version gives
  // no offer.
  decision.offer = CompareVersionText(decision.serverVersion, programVersion) > 0;
  if (!decision.offer) return decision;
  decision.must = GetTagValue(files.upgradeInfo, "must");
  // A mustver containing the running version overrides the must tag. FormShow shows the
  // must-upgrade line for any must other than "0", an empty one included.
  if (Contains(GetTagValue(files.upgradeInfo, "mustver"), programVersion)) decision.must = "1";
  decision.content = GetTagValue(files.upgradeInfo, "content");
  return decision;
}

// ---- the prompt ----

namespace {

// The prompt's ground, passed through ui::VclColor in FormPaint.
constexpr unsigned kTipsColor = 16644594;

TFormDesign TipsDesign() {
  TFormDesign design;
  design.caption = "升级提醒";
  design.clientWidth = 420;
  design.clientHeight = 300;
  design.borderIcons = biSystemMenu;
  return design;
}

}  // namespace

// ctx may be null. DownloadPageUrl then falls back to the built-in page.
TfrmUpgradeTips::TfrmUpgradeTips(QWidget* owner, const AppContext* ctx)
    : TfrmBaseForm(owner, TipsDesign()), m_ctx(ctx) {
  setObjectName(QStringLiteral("frmUpgradeTips"));
  Label2 = new QLabel(QStringLiteral("检测到更新，是否升级？"), this);
  Label2->setObjectName(QStringLiteral("Label2"));
  Label2->setGeometry(24, 40, 372, 22);
  mmInfo = new QTextEdit(this);
  mmInfo->setObjectName(QStringLiteral("mmInfo"));
  mmInfo->setReadOnly(true);
  mmInfo->setGeometry(24, 66, 372, 120);
  lblMust = new QLabel(QStringLiteral("此版本为重大更新，必须升级才能使用。"), this);
  lblMust->setObjectName(QStringLiteral("lblMust"));
  lblMust->setGeometry(24, 190, 372, 20);
  lblMust->setStyleSheet(QStringLiteral("color: red;"));
  lblMust->hide();

  // Three buttons on one row at y 218, each 100 wide. Their lefts of 40, 160 and 280 leave
  // 20-pixel gaps.
  auto makeButton = [this](const char* name, const char* caption, int left) {
    auto* button = new TMyButton(this);
    button->setObjectName(QString::fromLatin1(name));
    button->SetCaption(caption);
    button->setGeometry(left, 218, 100, 30);
    ui::SkinButton(*button, 0);
    return button;
  };
  btnOK = makeButton("btnOK", "确定", 40);
  btnCancel = makeButton("btnCancel", "取消", 160);
  btndown = makeButton("btndown", "下载最新版", 280);
  connect(btnOK, &TMyButton::clicked, this, [this] { btnOKClick(); });
  connect(btnCancel, &TMyButton::clicked, this, [this] { btnCancelClick(); });
  connect(btndown, &TMyButton::clicked, this, [this] { btndownClick(); });

  Label1 = new QLabel(QStringLiteral("提醒：如果在线升级失败，请到网站下载最新版本。"), this);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->setGeometry(24, 262, 372, 20);
  Label1->setStyleSheet(QStringLiteral("color: blue;"));
  Label1->setCursor(Qt::PointingHandCursor);
  // Label1 is a plain QLabel. This window filters its events, so a left-button release on it acts
  // like the download button.
  Label1->installEventFilter(this);

  // At the centre of the window that asked.
  if (owner) move(owner->geometry().center() - rect().center());
}

void TfrmUpgradeTips::FormCreate() {
  // Qt draws every widget double-buffered already.
  TfrmBaseForm::FormCreate();
}

void TfrmUpgradeTips::FormShow() {
  TfrmBaseForm::FormShow();
  // Reads m_must and m_content, which ShowUpgradeTips assigns after construction and before exec.
  if (m_must != "0") lblMust->show();
  if (m_content.empty()) m_content = "1,修复部分问题";
  mmInfo->clear();
  // Lines are separated by '+'. For example, "1,fix A+2,fix B" appends two lines. If SplitString
  // gives nothing, the box stays empty.
  if (const auto lines = SplitString(m_content, "+")) {
    for (const std::string& line : *lines) mmInfo->append(QString::fromStdString(line));
  }
}

void TfrmUpgradeTips::FormPaint(QPainter& canvas) {
  canvas.fillRect(QRect(0, 0, width(), height()), QColor(ui::VclColor(kTipsColor)));
  HideMinMaxForStyle();
}

bool TfrmUpgradeTips::eventFilter(QObject* watched, QEvent* event) {
  if (watched == Label1 && event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    btndownClick();
    return true;
  }
  return TfrmBaseForm::eventFilter(watched, event);
}

// RunMenuUpdateCheck treats only 1 as go-ahead; -1 and every other result mean no upgrade.
void TfrmUpgradeTips::btnOKClick() { done(1); }
void TfrmUpgradeTips::btnCancelClick() { done(-1); }

// The hook is copied under the lock and run outside it, so a hook that calls SetDownloadExitHook
// does not deadlock. The download page opens before the hook or EndThisProgram runs.
void TfrmUpgradeTips::btndownClick() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    hook = g_exitHook;
  }
  OpenUrl(DownloadPageUrl(m_ctx));
  if (hook) {
    hook();
  } else {
    EndThisProgram();
  }
}

// The prompt lives on the stack and is modal; the result is exec's return value.
int ShowUpgradeTips(QWidget* owner, const AppContext* ctx, const std::string& must, const std::string& content) {
  TfrmUpgradeTips tips(owner, ctx);
  tips.m_must = must;
  tips.m_content = content;
  return tips.exec();
}

// The built-in page is used when ctx is null or when the INI has no SETTING/downurl entry.
std::string DownloadPageUrl(const AppContext* ctx) {
  const std::string builtin = std::string(kBuiltinSiteUrl) + "/dzfp-web/vexaInfo.html?vexa";
  if (!ctx) return builtin;
  return plat::TIniFile(ProgramIniPath(*ctx)).ReadString("SETTING", "downurl", builtin);
}

void SetDownloadExitHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_exitHook = std::move(hook);
}

// ---- the updater ----

std::string UpgradeCommandLine(plat::HWND hwnd) {
  // Example: hwnd 12345 gives "Upgrade.exe action=update;hwnd=12345".
  return std::string("Upgrade.exe") + " action=update;hwnd=" + std::to_string(hwnd);
}

// Passes on WriteString's result. Only std::exception is caught; it is logged and reported as
// false.
bool WriteRunningVersion(const AppContext& ctx) {
  try {
    return plat::TIniFile(ProgramIniPath(ctx)).WriteString("INFO", "VER", ctx.m_version);
  } catch (const std::exception&) {
    WriteLog("当前版本号未能写入程序配置文件");
    return false;
  }
}

// A negative pid means the start failed; it is logged together with the command line.
int StartUpgradeProcess(const AppContext& ctx, plat::HWND hwnd) {
  const std::string commandLine = UpgradeCommandLine(hwnd);
  const int pid = plat::StartProcess(commandLine, plat::ShowMode::Shown, ctx.m_appPath);
  if (pid < 0) WriteLog("升级程序未能启动：" + commandLine);
  return pid;
}

void RunMenuUpdateCheck(AppContext& ctx, QWidget* mainWindow, plat::HWND mainHandle) {
  UpdateDecision decision;
  {
    // Scoped so the client is destroyed before the prompt appears. The fetch runs in the calling
    // thread.
    UpdateHttpClient client;
    decision = DecideUpdate(ctx.m_version, FetchUpdateFiles(client, ctx.m_upgradeUrl));
  }
  // A failed fetch, an empty Version.xml, a nover match and a version that is not newer all end in
  // this same "latest version" message.
  if (!decision.offer) {
    ShowInfo("当前版本为" + ctx.m_version + "，此版本已经是最新版本！");
    return;
  }
  try {
    if (ShowUpgradeTips(mainWindow, &ctx, decision.must, decision.content) != 1) return;
    TApplication::ProcessMessages();
    // Here a failed write does not hold the update back.
    if (!WriteRunningVersion(ctx)) WriteLog("升级前当前版本号未能写入程序配置文件");
    // A failed start throws, so the catch below logs it, reports it and closes the main window,
    // instead of the application terminating.
    if (StartUpgradeProcess(ctx, mainHandle) < 0) throw std::runtime_error("updater not started");
    // The application is ended only once the updater is running.
    Application.ShowMainForm = false;
    Application.Terminate();
  } catch (const std::exception&) {
    WriteLog("升级提示出现异常");
    ShowMessage("升级提示窗口出现异常！");
    if (mainWindow) mainWindow->close();
  }
}

}  // namespace shell
