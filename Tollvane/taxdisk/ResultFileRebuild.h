#pragma once
// Result files that went with a lost sk_file folder, written again from the ledger at start-up.
struct AppContext;

// When sk_file does not carry the mark of a check (it is new: made at this start, or lost and
// made again), writes the result file of every invoice in the ledger that has none, no open
// attempt and no mark of a finished upload (UploadedMarks.h), then marks the folder as checked.
// Nothing is written when the ledger cannot be read; what of the upload marks does not read counts
// as not uploaded. The number of files written, or -1.
int RebuildResultFiles(AppContext& ctx);
