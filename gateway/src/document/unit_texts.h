// The texts of the units' documents (document/unit_document.h), made once
// per snapshot version and reused by every reader: a request for 255 units,
// an event, a publish costs copies and the age of each unit, not a JSON
// build. Safe from any thread.
//
//   gw::UnitTexts texts;
//   std::string body = texts.text(image.byName("press-1"));
//   texts.appendList(image.units(), &body);   // "{...},{...}"
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "image/image.h"
#include "model/totals.h"

namespace gw {

class UnitTexts {
 public:
  // Where the documents' totals come from (the history), set before any
  // text is made; without one they are unknown.
  using TotalsOf = std::function<UnitTotals(const UnitSnapshot&)>;
  void setTotals(TotalsOf totals) { totals_ = std::move(totals); }

  // The unit's whole document, its age taken now.
  std::string text(const UnitView& u);
  // Appends the document to out.
  void append(const UnitView& u, std::string* out);
  // Appends the documents of every unit, separated by commas (one lock for
  // all).
  void appendList(const std::vector<UnitView>& units, std::string* out);
  // The same text, shared: made at most once a millisecond for the same
  // snapshots (their ages are then the same), so that requests that come
  // together share one text instead of each making one.
  std::shared_ptr<const std::string> listText(const std::vector<UnitView>& units);
  // The part that changes only with the unit's version: two snapshots with
  // equal texts differ in nothing but their read time, counters and age.
  std::shared_ptr<const std::string> stable(const UnitView& u);

 private:
  struct Entry {
    UnitView view;                                // the snapshot readPart was made of
    std::uint64_t version = 0;                    // the version stable was made of
    std::shared_ptr<const std::string> stable;
    std::shared_ptr<const std::string> readPart;
  };
  // The entry of u's snapshot when it is cached; with lock_ held.
  const Entry* cached(const UnitView& u) const;
  // The entry of u's snapshot, made (outside the lock) when it is not cached.
  Entry entry(const UnitView& u);
  void prune(const UnitView& current);

  UnitTotals totalsOf(const UnitSnapshot& u) const { return totals_ ? totals_(u) : UnitTotals{}; }

  TotalsOf totals_;
  std::mutex lock_;
  std::unordered_map<std::uint32_t, Entry> cache_;
  unsigned calls_ = 0;
  // The last listText, of these snapshots, made in this millisecond.
  std::vector<UnitView> listUnits_;
  long long listMs_ = -1;
  std::shared_ptr<const std::string> listText_;
};

}  // namespace gw
