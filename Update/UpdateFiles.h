#pragma once
// File and folder routines of the updater, the package format of the update files and the MD5 text
// by which every downloaded and installed file is checked.
//
// Package format (each file on the server, named after the file with ".zip" appended, yet no ZIP
// archive): 4 bytes unpacked length (unsigned, little-endian), then one zlib stream (RFC 1950).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace upd {

// The running program's folder and file name.
std::filesystem::path AppDir();
std::string OwnExeName();

// Creates base/name (one level) when nothing of that name exists; false only when that failed.
bool EnsureDir(const std::filesystem::path& base, const std::string& name);
// Creates every missing level of a "\"- or "/"-separated relative path below base (the last part
// too). An empty relative path succeeds. A path that is absolute or holds ".." is refused (false).
bool CreatePath(const std::filesystem::path& base, const std::string& relative);
bool FileExists(const std::filesystem::path& path);
// True when nothing is there or the file was deleted.
bool DeleteFileIfExists(const std::filesystem::path& path);
// Removes the folder's content, then the folder itself; a folder written with a final separator
// stays, emptied. Links are removed, never followed. The first entry that cannot be removed stops
// the whole removal (what is left stays). Returns false when anything stayed that should have gone.
bool DeleteTree(const std::string& folder);

// MD5 of the whole file as 32 lower-case hexadecimal characters; nullopt when it cannot be read.
std::optional<std::string> FileMd5(const std::filesystem::path& path);
// The same; an empty text when the file cannot be read.
std::string FileMd5W(const std::filesystem::path& path);
std::string Md5Text(std::string_view bytes);

// Unpacks a package file into `unpacked` (replacing it). 1 unpacked, 0 failed (unreadable or short
// package, length 0, a declared length the stream cannot hold or the disk has no room for, broken
// or cut stream, more output than declared, output that cannot be written). The package is read
// and the output written block by block; a failed unpack leaves no output behind.
int UnpackZip(const std::filesystem::path& packed, const std::filesystem::path& unpacked);
// The same for a package held in memory.
int UnpackZipBytes(std::string_view packed, const std::filesystem::path& unpacked);

// True for a file that runs as a program: an ELF image or a script starting with "#!".
bool LooksExecutable(const std::filesystem::path& file);

}  // namespace upd
