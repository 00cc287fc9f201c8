#pragma once
// The golden-tax-disk bridge. With a golden tax disk (set.ini keytype "1") the invoices are issued
// by the golden-tax-disk program installed on the same PC, which imports invoice files from a
// folder on its own ("自动导入"). This program finds that program (its App Paths "Path"), points
// its automatic import at three folders of this installation (hx_file/dp_in, dp_out, dp_back),
// keeps those folders in the taxpayer's set.ini, and every 50 s warns the user when the program is
// not running or its automatic-import window is not open.
//
// The program's Config.xml (m_hx_path + "//Config//Common//Config.xml") has the root element
// Config with the children DZFPDJ_DRPATH (import), DZFPDJ_HXPATH (write-back), DZFPDJ_BFPATH
// (backup) and DZFPDJ_INTERVAL, each value in the attribute value, in the wide Base64 form
// (EncodeWideBase64 / DecodeWideBase64). The file is rewritten atomically, so the program never
// reads half a file.
//
// Everything here runs on the GUI thread.
#include <functional>
#include <string>

struct AppContext;

namespace tdk {

// The golden-tax-disk program's process and the title of its automatic-import window.
inline constexpr char kPellmareProcess[] = "Pellmare.Framework.Startup.exe";
inline constexpr char kAutoImportTitle[] = "自动导入";

// m_hx_path + "//Config//Common//Config.xml".
std::string PellmareConfigPath(const AppContext& ctx);

// m_hx_path := the program's folder ("" when not installed); when found, ReadPellmareConfig.
// (The window sets its own size first.)
void LocatePellmareSoftware(AppContext& ctx);

// Reads the three folders of Config.xml into m_dp_in, m_dp_out, m_dp_back (left as they were when
// Config.xml names no import folder) and stores each in set.ini where set.ini holds none yet.
// 1 when the import, write-back and backup folders are all named (the automatic import is already
// set up), 0 otherwise: no Config.xml, a file that does not load, no root element Config, or a
// folder missing.
int ReadPellmareConfig(AppContext& ctx);

// Points Config.xml at this installation's folders: a running golden-tax-disk program is first
// ended (after a box saying so), the three folders are made, Config.xml gets the encoded folders
// and the interval "5" (elements appended where missing), set.ini gets the folders. 1 done, 0 not
// done (no Config.xml, a file that does not load or has no root element Config, a folder without a
// GBK form, or a file that could not be written).
int WritePellmareConfig(AppContext& ctx);

// 0 when a window titled "自动导入" exists (any class), else -1.
int FindAutoImportWindow();

// The 50 s timer's handler (tmcheckKPSoft): with a golden tax disk, a box when the program is not
// running or its automatic-import window is not open. `setTimer` switches the timer off while the
// box is open and on again afterwards.
void tmcheckKPSoftTimer(const AppContext& ctx, const std::function<void(bool on)>& setTimer);

}  // namespace tdk
