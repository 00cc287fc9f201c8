#pragma once
// Names and paths of the Windows installation mapped onto this system's files.
#include <exception>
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

// Makes the folder and every missing folder above it (mode `mode`, less the umask) and syncs the
// parent of each one it made, from the top down, so a power cut cannot take a folder, with the
// synced files that will be put into it, after this returned. With `syncExisting` the parent of
// a folder that was already there is synced too: a folder left by a program that died before its
// sync may still be only in memory. False when the folder is not there in the end or a sync failed.
bool MakeFolders(const std::filesystem::path& folder, bool syncExisting = false, unsigned mode = 0755);

// Gives the file `from` the name `to` without ever replacing a file there: 0, or the error (EEXIST
// when the name is taken). Where the file system refuses a rename that never replaces (EINVAL or
// ENOSYS: NFS, FUSE file systems built on libfuse 2, older kernels), the file takes the second
// name by a link, that name's folder is synced, and only then does the first name go: a power cut
// between the two leaves the file under both names, never under none. The folder of `from` is
// not synced here.
int RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// A system error number in the words the merchant reads: a short Chinese meaning of the common ones
// and the number itself, "磁盘空间不足（系统错误码28）". The system's own texts are English.
std::string SystemErrorWords(int error);

// What an exception says, in the same words: a system error (files, folders) by its number, a
// lack of memory as such, any other by its own text.
std::string ExceptionWords(const std::exception& e);

// Writes every byte to the descriptor, going on after short writes and interruptions. False on an
// error of the system.
bool WriteAll(int fd, std::string_view bytes);

}  // namespace plat
