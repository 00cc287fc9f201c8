#pragma once
// The text form the data folder's line files share (the ledger of issued invoices, the journal of
// asked numbers): fields joined by "|", each with "|", "%" and line ends written as %XX, and the
// line closed by the CRC-32 of what comes before it, as eight hexadecimal digits.
#include <functional>
#include <string>
#include <vector>

namespace linefields {

std::string Escape(const std::string& text);
// False when the text holds a "%" that is not one of the four codes Escape writes.
bool Unescape(const std::string& text, std::string& out);
std::string Checksum(const std::string& text);
// The fields of a line, split at every "|".
std::vector<std::string> Fields(const std::string& text);

// Appends whole lines to a file of the data folder and syncs them, and the folder when the file is
// new. A line a crash cut off stays as it is: what is appended starts on a line of its own. `text`
// is asked for the lines with whether the file is empty (a file that opens with a line of its own
// writes it then). 0 once the lines are on disk; -1 with nothing of them left in the file.
int AppendSynced(const std::string& path, const std::function<std::string(bool empty)>& text);

// Writes a file of the data folder anew (beside it, synced, renamed over it, the folder synced): 0
// once it is on disk; -1 with the old file left as it was.
int ReplaceSynced(const std::string& path, const std::string& text);

// Reads a file line by line from `from` (a byte offset at a line start), as bytes: no decoding, so
// a damaged byte costs only its own line. `each` gets the line's number (from `firstLine`), its
// offset and its bytes without the line end (a line longer than `longest` comes cut to it); it
// returns false to stop. False when the file could not be read through (a missing file reads as
// empty).
bool ForEachLine(const std::string& path, long long from, std::size_t firstLine, std::size_t longest,
                 const std::function<bool(std::size_t number, long long offset, const std::string& line)>& each);

}  // namespace linefields
