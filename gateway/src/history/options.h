// The [history] section of the configuration: where the history store keeps
// its file and how much it keeps. Plain values, read by config/config.cpp
// and given to history::Store.
#pragma once

#include <string>

namespace gw {

struct HistoryConfig {
  bool enabled = true;         // enabled
  std::string path;            // path; default: $STATE_DIRECTORY/history.db under systemd,
                               // else history.db beside the configuration file
  int flushMs = 1000;          // flush_ms, 10..60000: one transaction per period
  int retentionDays = 90;      // retention_days, 0..36500 (0: no age limit)
  int maxMb = 1024;            // max_mb, 0..1048576: used pages of the file (0: no size limit)
  int queueSize = 100000;      // queue_size, 1000..10000000: records held while the file is slow
  int auditWaitMs = 2000;      // audit_wait_ms, 0..60000: how long a command's answer waits
                               // for its audit row to be committed
  bool operator==(const HistoryConfig& o) const {
    return enabled == o.enabled && path == o.path && flushMs == o.flushMs &&
           retentionDays == o.retentionDays && maxMb == o.maxMb && queueSize == o.queueSize &&
           auditWaitMs == o.auditWaitMs;
  }
  bool operator!=(const HistoryConfig& o) const { return !(*this == o); }
};

}  // namespace gw
