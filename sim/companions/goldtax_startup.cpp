// Stand-in of the golden-tax-disk invoicing program, for tests and the demo: a process whose
// executable is named "Pellmare.Framework.Startup" and that, while its automatic import is open,
// shows a window titled "自动导入" (registered with the window-message layer, class
// "AutoImportForm").
//
//   Pellmare.Framework.Startup [--no-window] [--home DIR] [--report FILE]
//
// --no-window  run without the automatic-import window (the user has not opened that screen)
// --home DIR   the installation folder whose Config/Common/Config.xml names the import folders
//              (default: the program's own folder)
// --report F   write the import, write-back and backup folders read from Config.xml (decoded from
//              their wide Base64 form) and the interval to F, one "NAME=value" line each, then
//              "ready"; written once the window (if any) is registered
//
// The program runs until it is killed or its window receives WM_CLOSE.
#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QXmlStreamReader>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "Gbk.h"
#include "Paths.h"
#include "WinMsg.h"

namespace {

// Base64, every second byte (the zero of the wide form) dropped, read as GBK.
std::string DecodeWide(const QString& value) {
  const QByteArray bytes = QByteArray::fromBase64(value.toLatin1());
  std::string narrow;
  for (int i = 0; i < bytes.size(); i += 2) narrow.push_back(bytes[i]);
  std::string utf8;
  if (!plat::GbkToUtf8(narrow, utf8)) return "<invalid>";
  return utf8;
}

std::map<std::string, std::string> ReadConfig(const std::string& home) {
  std::map<std::string, std::string> values;
  QFile file(QString::fromStdString(home + "/Config/Common/Config.xml"));
  if (!file.open(QIODevice::ReadOnly)) return values;
  QXmlStreamReader reader(&file);
  while (!reader.atEnd()) {
    if (reader.readNext() != QXmlStreamReader::StartElement) continue;
    const std::string name = reader.name().toString().toStdString();
    if (name.rfind("DZFPDJ_", 0) == 0) {
      values[name] = DecodeWide(reader.attributes().value(QStringLiteral("value")).toString());
    }
  }
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  bool window = true;
  std::string home = plat::ProgramDir().string();
  std::string report;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--no-window") {
      window = false;
    } else if (arg == "--home" && i + 1 < argc) {
      home = argv[++i];
    } else if (arg == "--report" && i + 1 < argc) {
      report = argv[++i];
    } else {
      std::fprintf(stderr, "usage: Pellmare.Framework.Startup [--no-window] [--home DIR] [--report FILE]\n");
      return 2;
    }
  }

  plat::MessageWindow importWindow;
  if (window && !importWindow.Register("AutoImportForm", "自动导入", [&app](const plat::WinMessage& m) -> intptr_t {
        if (m.msg == plat::WM_CLOSE) app.quit();
        return 0;
      })) {
    std::fprintf(stderr, "Pellmare.Framework.Startup: cannot register the window\n");
    return 1;
  }

  if (!report.empty()) {
    std::ofstream out(report, std::ios::binary | std::ios::trunc);
    for (const auto& [name, value] : ReadConfig(home)) out << name << "=" << value << "\n";
    out << "ready\n";
  }
  return app.exec();
}
