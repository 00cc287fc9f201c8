#pragma once
// Names and paths of the Windows installation mapped onto this system's files.
#include <filesystem>
#include <string>
#include <string_view>

namespace plat {

// "X.exe" -> "X", "X.dll" -> "libX.so" (case of the extension ignored); other names unchanged.
// A leading folder part ("SKPLib\Wendle.exe") is kept and its "\" become "/".
std::string MapFileName(std::string_view windowsName);

// Joins a base folder and a relative path written with "\" or "/" separators.
// Empty parts (doubled or trailing separators) are skipped.
std::filesystem::path JoinPath(const std::filesystem::path& base, std::string_view relative);

// The folder of the running executable (from /proc/self/exe), and the executable itself.
std::filesystem::path ProgramDir();
std::filesystem::path ProgramFile();

// A folder path as text with a trailing "/", the form the programs' folder fields keep.
std::string WithTrailingSlash(const std::filesystem::path& folder);

// Makes the folder's list of names durable after a file was made, renamed or removed in it: a
// synced file is not safe until the entry that names it is. False when the folder cannot be synced.
bool SyncFolder(const std::filesystem::path& folder);

// Writes every byte to the descriptor, going on after short writes and interruptions. False on an
// error of the system.
bool WriteAll(int fd, std::string_view bytes);

}  // namespace plat
