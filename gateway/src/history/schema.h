// The history file's layout, and what opening one involves: a new file gets
// the schema; an existing one must be ours (its application id) and not
// newer than this program; a corrupt one is moved aside.
//
//   units(id, key, name, first_ms)                one row per unit key
//   events(t, unit, kind, ch, value, initial, code, text)   index (unit, t)
//   counts(unit, ch, t, raw, total)               steps; key (unit, ch, t)
//   totals(unit, ch, total, raw, t)               the latest step per counter
//   audit(id, asked, finished, side, client, topic, modbus_unit, unit,
//         command, outcome, code, message)        indexes (asked), (unit, asked)
//
// Times are epoch milliseconds; units(id) is what the other tables' unit
// holds (NULL or 0: the gateway as a whole).
#pragma once

#include <string>

#include "history/db.h"
#include "history/types.h"

namespace gw::history::schema {

constexpr int kApplicationId = 0x51564831;  // "QVH1"
constexpr int kVersion = 1;

// Opens path for writing: WAL, full sync, the schema created when the file is
// new. An existing file of another program (or of a newer version) is left
// as it is (Kind::NotOurs); a damaged one gives Kind::Corrupt.
bool openForWriting(db::Connection& c, const std::string& path, db::Error* error);
// Opens path read-only and checks it is a history file.
bool openForReading(db::Connection& c, const std::string& path, db::Error* error);

// "ok", or what PRAGMA quick_check found (or the error running it).
std::string quickCheck(db::Connection& c);

// Whether path begins as a SQLite file does (or is empty, or does not exist).
bool sqliteOrEmpty(const std::string& path);

// Moves path (with its -wal and -shm files) aside as
// path.corrupt-YYYYMMDDTHHMMSSZ; returns the new name ("" and why when the
// rename failed).
std::string moveAside(const std::string& path, Millis now, std::string* error);

}  // namespace gw::history::schema
