// Inside the history store: a unit's entry (what the recording side keeps
// per unit), the records on their way to the file, and one batch of them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "history/totals.h"
#include "history/types.h"

namespace gw::history {

constexpr int kCounters = 1 + kChannelCounters;  // [0] the pulse count, [1 + k] channel k
inline int counterSlot(int counter) { return counter + 1; }
inline int slotCounter(int slot) { return slot - 1; }

struct UnitEntry {
  std::string key;             // never changes
  std::mutex lock;             // the fields below, up to the store thread's
  std::string name;
  bool nameDirty = true;       // the file's name is not this one yet
  bool ioSeen = false;         // inputs and outputs of a read are known
  std::uint32_t inputs = 0, outputs = 0;
  int inputCount = 0, outputCount = 0;
  std::array<CounterState, kCounters> counters{};
  Millis first = 0;            // the first record's time (never changes)
  // The store's thread only: the unit's row in the file it has open.
  std::int64_t dbId = 0;
  std::uint64_t dbGeneration = 0;
};

struct Record {
  enum class Type : std::uint8_t { Event, Count, Audit };
  Type type = Type::Event;
  bool initial = false;        // event: the first value seen in a run
  bool provisional = false;    // count: its total waits for the stored part
  EventKind kind = EventKind::Input;
  UnitEntry* unit = nullptr;   // null: the gateway as a whole
  Millis t = 0;
  int ch = 0;                  // event: channel; count: counter
  std::int64_t value = 0;      // event: value; count: the unit's count
  std::uint64_t total = 0;     // count
  int code = 0;
  std::string text;
  std::unique_ptr<AuditEntry> audit;
};

// One transaction's worth: the units whose row must be written or renamed,
// the records, and the totals that changed.
struct Batch {
  struct Unit {
    UnitEntry* entry;
    std::string name;
    Millis first;
  };
  struct Total {
    UnitEntry* entry;
    int counter;
    StoredTotal value;
  };
  std::vector<Unit> units;
  std::vector<Record> records;
  std::vector<Total> totals;
  bool empty() const { return units.empty() && records.empty() && totals.empty(); }
};

}  // namespace gw::history
