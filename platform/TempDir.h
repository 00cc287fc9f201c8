#pragma once
#include <filesystem>
#include <string>

namespace plat {

// $TMPDIR when set and not empty, else /tmp.
std::filesystem::path TempDir();

// Creates `folder` (and missing parents) for private files of this user: new folders get mode 0700.
// Returns false when it cannot be made or exists as something other than a folder.
bool MakePrivateDir(const std::filesystem::path& folder);

// Opens a file for appending (or truncating) without following a symbolic link at its place;
// returns a file descriptor or -1. New files get mode 0600.
int OpenNoFollow(const std::filesystem::path& file, bool append);

}  // namespace plat
