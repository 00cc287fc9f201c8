#pragma once
// The work of the self-replacer Mendpost: put the new updater from UP_TEMP in place of the
// installed one, after checking it against the file list it came with.
#include <filesystem>
#include <string>

namespace upd {

// Copies ownFolder/UP_TEMP/<program> over ownFolder/<program> (through a temporary name and a
// rename). The new file must be listed in UP_TEMP/FileList.xml with its MD5. Returns true when
// replaced; false with the message to show.
bool ReplaceUpdater(const std::filesystem::path& ownFolder, const std::string& programName,
                    const std::string& tempFolderName, std::string& message);

// Mendpost's command line handed back to the updater.
std::string RestartCommandLine(const std::string& mendpostCommandLine);

}  // namespace upd
