#pragma once
// The temporary folder and private files inside it. Several users may share /tmp, so folders made
// here are private to this user and files are never opened through a symbolic link.
#include <filesystem>
#include <string>

namespace plat {

// $TMPDIR when set, not empty and an absolute path, else /tmp.
std::filesystem::path TempDir();

// Creates `folder` (and missing parents) for private files of this user: new folders get mode 0700.
// Returns false when it cannot be made, or when at its place stands a symbolic link, something other
// than a folder, or a folder of another user. An existing folder of this user is used as it is.
bool MakePrivateDir(const std::filesystem::path& folder);

// Opens a file for appending (or truncating) without following a symbolic link at its place;
// returns a file descriptor (close-on-exec, blocking) or -1. New files get mode 0600. Anything
// but a regular file at that place (a link, a folder, a FIFO, a device) gives -1.
int OpenNoFollow(const std::filesystem::path& file, bool append);

}  // namespace plat
