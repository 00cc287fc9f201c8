#pragma once
// The one walk over a job folder that every folder-scanning worker shares (the invoicing, upload
// and service workers), each with its own per-file step.
#include <functional>
#include <string>

// The extension of a file name as the system compares it: the text from the last dot of the last
// path component ("a.b.TXT" -> ".TXT", ".sk" -> ".sk"); "" when that component has no dot.
std::string FileExtension(const std::string& path);

// Hands every plain file of `folder` (not of its sub-folders, not links) whose extension equals
// `extension` without regard to ASCII letter case to `step`, in listing order, as folder + "/" +
// name (a "\" in the folder text is a separator; no second separator when the folder already ends
// with one). A folder that does not exist, or an empty folder text, gives nothing.
//
// The listing is taken before the first step runs, so a step may delete or add files; a file that
// is gone by its turn is still handed over (the step finds it missing). An exception leaving a step
// is written to the day log and the walk goes on with the next file, so one bad file never stops a
// scan. `stop`, when given, is asked before each file; true ends the walk.
void ScanFolder(const std::string& folder, const std::string& extension,
                const std::function<void(const std::string& path)>& step,
                const std::function<bool()>& stop = {});
