#pragma once
// The toolkit's own texts (file dialogs, standard buttons, edit menus) in the language of the
// programs' own texts: Chinese, whatever the language of the desktop.
#include <string>

namespace plat {

// Installs the toolkit's Chinese translations into the running application, once. False when
// they are not installed on this system (the caller logs it); the dialogs then speak the
// toolkit's English. Call after the application object exists.
bool InstallToolkitTranslations();

// The folder whose translation files are read (the toolkit's own translations folder).
std::string ToolkitTranslationsFolder();

}  // namespace plat
