#pragma once
// The marks of issued invoices whose result file finished its road to the cloud (all steps taken,
// or handed to a retry worker), kept in the data folder beside the ledger. A result file lost with
// its folder is written again from the ledger at start-up; these marks keep an invoice that was
// uploaded already from being written, and so uploaded, a second time.
//
// Invariant: an invoice of the ledger is taken as uploaded only on a record that reads whole and
// passes its own check, so damage to any record can cost uploads sent again, never an upload not
// done; and no one damaged or lost file can hide more than kSegmentMarks finished uploads.
// - A mark is one line: the serial number in Base64, "|", and a checksum of that Base64 text. A
//   line whose checksum does not match (cut short by a crash, damaged on the disk) counts for
//   nothing: its invoice is uploaded again.
// - The marks are kept in segments of at most kSegmentMarks marks: the open one is uploaded.list,
//   the closed ones are uploaded/NNNNNN.list and are never written again. A segment that is
//   damaged, cut short, emptied, lost or unreadable hides only its own marks; the others still
//   say what was uploaded. A segment whose head no longer reads is closed and a new one started.
// - Invoices recorded before the program kept marks at all were uploaded by a program that kept
//   none: they are taken as uploaded by the time the first list was started ("since"). That time
//   is kept in every segment's head and in uploaded.since; a copy counts only when it is a
//   well-formed time not later than an hour from now, and the earliest copy that counts is taken
//   (a damaged copy can move it earlier, costing uploads again, never later). When no copy counts,
//   nothing is taken as uploaded by its time. Where no part of a list exists at all (no segment,
//   no copy of the time), the program before kept none: the list begins at the time of that load,
//   as it always did. A segment begun by marks alone, with no time anywhere, records "none".
//
// The list is shared by the main program and the service: every change is made under a lock on the
// segment folder (flock) and synced, folders included, before it is trusted.
#include <cstddef>
#include <set>
#include <string>

struct AppContext;

namespace uploaded {

// Marks in one segment at most: a year of 100,000 invoices makes 1,000 small segments.
inline constexpr std::size_t kSegmentMarks = 100;

// The open segment (data/uploaded.list), the folder of the closed ones (data/uploaded/) and the
// second copy of the start time (data/uploaded.since).
std::string Path(const AppContext& ctx);
std::string SegmentFolder(const AppContext& ctx);
std::string SincePath(const AppContext& ctx);

// Adds the serial number and syncs it: true once it is on the disk.
bool Mark(const AppContext& ctx, const std::string& serial);

struct Marks {
  // "yyyy-mm-dd hh:mm:ss": invoices recorded before it need no upload; "" when none do.
  std::string since;
  std::set<std::string> serials;
  // The list began at this load: everything recorded before it (in the same second too) was
  // handled by a program that kept no list.
  bool begun = false;
  // True when the invoice recorded at `recorded` ("yyyy-mm-dd hh:mm:ss") for the serial needs no upload.
  bool Done(const std::string& serial, const std::string& recorded) const {
    return begun || serials.count(serial) != 0 || (!since.empty() && recorded < since);
  }
};

// Reads every segment; what does not read is logged and counts for nothing. A missing or
// unusable uploaded.since is written again from the copies that count; where no part of a list
// exists, it is begun with the time of now.
Marks Load(const AppContext& ctx);

}  // namespace uploaded
