#include "history/query_params.h"

#include <cstdlib>

#include "history/time_text.h"

namespace gw::history {
namespace {

const std::string* find(const Params& p, const char* key) {
  auto it = p.find(key);
  return it == p.end() ? nullptr : &it->second;
}

bool range(const Params& p, const std::string& prefix, Millis* from, Millis* to, QueryError* e) {
  std::string error;
  *to = nowMs();
  if (const std::string* t = find(p, "to"); t && !parseTime(*t, to, &error)) {
    return e->badRequest(prefix + "to: " + error);
  }
  *from = *to - kDefaultSpanMs;
  if (const std::string* t = find(p, "from"); t && !parseTime(*t, from, &error)) {
    return e->badRequest(prefix + "from: " + error);
  }
  return true;
}

bool number(const Params& p, const std::string& prefix, const char* key, int* out,
            QueryError* e) {
  const std::string* t = find(p, key);
  if (!t) return true;
  char* end = nullptr;
  long v = std::strtol(t->c_str(), &end, 10);
  if (t->empty() || *end != '\0' || v < -1000000000L || v > 1000000000L) {
    return e->badRequest(prefix + key + " needs a number (got \"" + *t + "\")");
  }
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

bool parseEventQuery(const Params& p, const std::string& prefix, EventQuery* q, QueryError* e) {
  int channel = -1;
  if (!range(p, prefix, &q->from, &q->to, e) || !number(p, prefix, "limit", &q->limit, e) ||
      !number(p, prefix, "channel", &channel, e)) {
    return false;
  }
  if (find(p, "channel")) q->channel = channel;
  return true;
}

bool parseCountQuery(const Params& p, const std::string& prefix, CountQuery* q, QueryError* e) {
  if (!range(p, prefix, &q->from, &q->to, e)) return false;
  if (const std::string* t = find(p, "counter"); t && !parseCounter(*t, &q->counter)) {
    return e->badRequest(prefix + "counter needs pulse or a channel 0.." +
                      std::to_string(kChannelCounters - 1) + " (got \"" + *t + "\")");
  }
  std::string error;
  if (const std::string* t = find(p, "step"); t && !parseDuration(*t, &q->step, &error)) {
    return e->badRequest(prefix + "step: " + error);
  }
  return true;
}

bool parseAuditQuery(const Params& p, const std::string& prefix, AuditQuery* q, QueryError* e) {
  return range(p, prefix, &q->from, &q->to, e) && number(p, prefix, "limit", &q->limit, e);
}

}  // namespace gw::history
