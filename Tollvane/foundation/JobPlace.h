#pragma once
// Putting a written job file in its place without ever replacing one that holds another request.
// Job files are named after their request's serial number, and names meet: a message handed over
// again, a name an ERP program chose for its own job, two refused serials reported in the same
// second. A job is put in place by a rename that never replaces (plat::RenameNoReplace, which
// also serves file systems without such a rename). When the name is taken, the file there is read: one
// of the same serial is replaced (the later write stays, as two writes of one serial always did);
// any other, or one that does not read, stays, and the job takes the next name stem + ".." + n +
// ext, a name no serial can take (a serial holding ".." is refused), so it never takes the name of
// a serial still to come.
#include <functional>
#include <string>

// The serial a job file's text belongs to ("" when none can be read: such a file is never taken
// for the same request's).
using JobSerialOf = std::function<std::string(const std::string& text)>;

// The serial of a queued invoice request ("<data>" + Base64 of the request + "</data>"): its
// FPQQLSH.
std::string QueuedRequestSerial(const std::string& text);

// Puts the file `temp` (written and synced, in `folder`) in place as folder + stem + ext, or under
// the next free name as above. The path it took, or "" (errno set; the temporary file is removed).
// The folder itself is not synced here.
std::string PlaceJobFile(const std::string& temp, const std::string& folder, const std::string& stem,
                         const std::string& ext, const JobSerialOf& serialOf);

// Puts a job file that can never be issued out of its folder, into the folder "bad" beside it,
// under its own name or, when that is taken, name + "." + stamp + "_" + n: a name that replaces
// nothing. Both names are synced. False (logged) when the job stays where it is.
bool SetJobAside(const std::string& path, const std::string& stamp);

// Where the file system refuses a rename that never replaces, a set-aside job takes its new name
// by a link before its old name goes (plat::RenameNoReplace): a kill or power cut between the two
// leaves the job under both, and the job reader refuses a file of two names on every scan. True
// when `path` is such a job, its set-aside finished now: a plain file of exactly two names whose
// other name is in the folder "bad" beside it, in a form SetJobAside gives (its own name, or that
// name + "." + 14 digits + "_" + n), same device and inode; the name `path` is then removed and its
// folder synced. Any other file of several names is left as it is.
bool FinishJobSetAside(const std::string& path);
