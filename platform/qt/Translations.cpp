/*
 * Installs the toolkit's qtbase translations for Chinese (China), read from the toolkit's own
 * translations folder, into the running application at most once per process. A static flag
 * guarded by a mutex makes repeated or concurrent calls return at once, so a second translator is
 * never added.
 */
#include "Translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <mutex>

namespace plat {

std::string ToolkitTranslationsFolder() {
  return QLibraryInfo::path(QLibraryInfo::TranslationsPath).toStdString();
}

bool InstallToolkitTranslations() {
  static std::mutex mutex;
  static bool installed = false;
  std::lock_guard<std::mutex> lock(mutex);
  if (installed) return true;
  auto* app = QCoreApplication::instance();
  if (!app) return false;
  // Owned by the application: the texts are looked up for as long as it runs.
  auto* translator = new QTranslator(app);
  const QString folder = QString::fromStdString(ToolkitTranslationsFolder());
  // Both loading the file and installing it into the application must succeed for the flag to be
  // set.
  if (!translator->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"), QStringLiteral("_"),
                        folder) ||
      !QCoreApplication::installTranslator(translator)) {
    // A translator that failed is deleted at once, so nothing stays parented to the application;
    // `installed` stays false and a later call tries again.
    delete translator;
    return false;
  }
  installed = true;
  return true;
}

}  // namespace plat
