#pragma once
// The list of issued invoices whose result file finished its road to the cloud (all steps taken,
// or handed to a retry worker), kept in the data folder beside the ledger. A result file lost with
// its folder is written again from the ledger at start-up; this list keeps an invoice that was
// uploaded already from being written, and so uploaded, a second time.
//
// The list starts with the time it was made: invoices recorded in the ledger before it existed
// were handled by a program that kept no list, and are taken as uploaded. A line is the serial
// number in Base64 closed by "|"; a line cut short by a crash has no "|" and counts for nothing.
#include <set>
#include <string>

struct AppContext;

namespace uploaded {

// The list's file.
std::string Path(const AppContext& ctx);

// Adds the serial number and syncs it: true once it is on the disk.
bool Mark(const AppContext& ctx, const std::string& serial);

struct Marks {
  bool readable = false;    // false: the list exists but cannot be read (nothing may be rebuilt)
  std::string since;        // "yyyy-mm-dd hh:mm:ss" the list was started ("" when it was just made)
  std::set<std::string> serials;
  // True when the invoice recorded at `recorded` ("yyyy-mm-dd hh:mm:ss") for the serial needs no upload.
  bool Done(const std::string& serial, const std::string& recorded) const {
    return !readable || since.empty() || recorded < since || serials.count(serial) != 0;
  }
};

// Reads the list; a missing list is started (synced) with the time of now, so that what is issued
// from here on is known.
Marks Load(const AppContext& ctx);

}  // namespace uploaded
