#include "document/unit_texts.h"

#include <chrono>

#include "document/unit_document.h"

namespace gw {

const UnitTexts::Entry* UnitTexts::cached(const UnitView& u) const {
  auto it = cache_.find(u->id);
  return it != cache_.end() && it->second.view == u ? &it->second : nullptr;
}

UnitTexts::Entry UnitTexts::entry(const UnitView& u) {
  Entry e;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (const Entry* hit = cached(u)) return *hit;
    auto it = cache_.find(u->id);
    if (it != cache_.end() && it->second.version == u->version) e.stable = it->second.stable;
  }
  // A new snapshot of the same version (a read that changed nothing but its
  // time and counters) keeps its stable text.
  if (!e.stable) e.stable = std::make_shared<const std::string>(stableText(*u));
  e.readPart = std::make_shared<const std::string>(readFields(*u));
  e.version = u->version;
  e.view = u;
  std::lock_guard<std::mutex> g(lock_);
  cache_[u->id] = e;
  // Now and then drop the entries of units that left the image.
  if (++calls_ % 4096 == 0) prune(u);
  return e;
}

void UnitTexts::prune(const UnitView& current) {
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (it->second.view.use_count() == 1 && it->second.view != current) {
      it = cache_.erase(it);
    } else {
      ++it;
    }
  }
}

std::shared_ptr<const std::string> UnitTexts::stable(const UnitView& u) { return entry(u).stable; }

void UnitTexts::append(const UnitView& u, std::string* out) {
  Entry e = entry(u);
  appendDocument(*u, *e.readPart, *e.stable, std::chrono::steady_clock::now(), totalsOf(*u), out);
}

void UnitTexts::appendList(const std::vector<UnitView>& units, std::string* out) {
  std::vector<Entry> entries(units.size());
  {
    std::lock_guard<std::mutex> g(lock_);
    for (std::size_t i = 0; i < units.size(); ++i) {
      if (const Entry* hit = cached(units[i])) entries[i] = *hit;
    }
  }
  std::size_t size = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (!entries[i].view) entries[i] = entry(units[i]);
    size += entries[i].readPart->size() + entries[i].stable->size() + 96;
  }
  auto now = std::chrono::steady_clock::now();
  out->reserve(out->size() + size);
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (i) *out += ',';
    appendDocument(*units[i], *entries[i].readPart, *entries[i].stable, now, totalsOf(*units[i]),
                   out);
  }
}

std::shared_ptr<const std::string> UnitTexts::listText(const std::vector<UnitView>& units) {
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now().time_since_epoch())
                     .count();
  {
    std::lock_guard<std::mutex> g(lock_);
    // Compares the snapshots' addresses only: no snapshot is read.
    if (ms == listMs_ && listText_ && units == listUnits_) return listText_;
  }
  auto text = std::make_shared<std::string>();
  appendList(units, text.get());
  std::lock_guard<std::mutex> g(lock_);
  listUnits_ = units;
  listMs_ = ms;
  listText_ = text;
  return text;
}

std::string UnitTexts::text(const UnitView& u) {
  std::string out;
  append(u, &out);
  return out;
}

}  // namespace gw
