#pragma once
// The file of the local invoice database, data3.db, and what happens when it is damaged.
//
// Invariant: the database is a copy of what the ledger of issued invoices (IssuedLedger.h) holds,
// so a database that the library reports damaged (SQLITE_CORRUPT, SQLITE_NOTADB), at start or in
// any read or write during work, is never worked around and never repaired in place: it is set
// aside under a name of its own (data3.db.damaged-<local time>[_n], with its journal), a new one
// takes its name, and its rows come back from the ledger beside the window. Issuing waits only
// while no sound database is open, and the window says so in red. Of the set-aside copies the two
// newest are kept; only regular files of this user in the data folder whose names this program
// gives are ever removed.
//
// Every user of AppContext::m_db tells this unit of a failed call (Notice); the outermost
// operation of BrLocalData then replaces the file at once (Recover) and does its work again.
#include <filesystem>
#include <string>

struct AppContext;

namespace InvoiceDatabase {

// Opens data3.db of the data folder into ctx.m_db (closing one that is open), replacing a file that
// is no database or whose schema is damaged, and makes sure the invoice table exists. Copies
// beyond the two newest are removed. 1 opened, 0 not.
int Open(AppContext& ctx);
void Close(AppContext& ctx);

// Copies `from` to `to` unless `to` exists; never overwrites, also when another process makes `to`
// meanwhile. The copy is synced, and its folder. False when nothing was copied.
bool CopyTemplate(const std::filesystem::path& from, const std::filesystem::path& to);

// A result code of a call on ctx.m_db: true (and the database marked damaged) when it says the
// file is damaged.
bool Notice(AppContext& ctx, int rc);
// True while the database is known damaged and not yet replaced.
bool Damaged(const AppContext& ctx);
// Replaces a database marked damaged: true once a sound one is open (also when nothing was
// damaged). Takes the database lock; callers must hold no statement of the old connection.
bool Recover(AppContext& ctx);

// Removes the set-aside copies of `file` beyond the two newest (never `keep`). Only regular files
// of this user whose names follow the set-aside pattern are touched.
void PruneSetAside(const std::filesystem::path& file, const std::string& keep = {});

// The start's check of the whole database beside the window (every row with its overflow pages,
// and both indexes, in short turns) and then of every line of the ledger of issued invoices, and
// the rows' rebuild from the ledger again after the file was replaced. Start does nothing while it
// runs; Stop ends it and waits (before the context goes).
void StartKeeper(AppContext& ctx);
void StopKeeper();

}  // namespace InvoiceDatabase
