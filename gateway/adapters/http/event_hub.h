// Server-Sent Events for every page: the image's events, turned into SSE
// text once on a thread of the hub's own and kept in a ring, from which each
// connected page's stream takes what it has not seen (the HTTP server's loop
// pulls, without waiting, when the page's connection can take more; the hub
// tells it when there is more). The engine's threads only queue an event (a
// listener returns at once), so no page can slow the scan; a page that falls
// behind the ring gets a fresh snapshot instead.
//
// Events (each with an increasing id):
//   snapshot  {"units": [unit...], "jobs": [job...], "searching": bool}
//   unit      a unit's state (documents.h)
//   removed   {"name": "..."}
//   job       a job's progress or result
//   search    {"searching": bool}
//
// A page that reconnects with Last-Event-ID gets the events it missed while
// they are still in the ring, else a snapshot.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "http/documents.h"
#include "image/image.h"

namespace gw::http {

class EventHub {
 public:
  struct Stream {
    std::uint64_t next = 0;     // id of the next event to send
    bool snapshot = true;       // send a snapshot first
    bool greeted = false;       // the retry line was sent
  };

  EventHub(Image& image, UnitTexts& texts, std::size_t ringSize = 4096);
  ~EventHub();

  // `more` runs on the hub's thread after new events are in the ring.
  void start(std::function<void()> more);
  // Ends every stream (pull returns false) and stops the hub's thread.
  void stop();

  // A new stream, or null when maxStreams are open. lastEventId: the
  // header's value ("" when none).
  std::shared_ptr<Stream> open(const std::string& lastEventId, int maxStreams);
  void close(const std::shared_ptr<Stream>& s);
  int openStreams() const;

  // Appends what the stream has not seen to *out as SSE text (nothing when
  // nothing new came); never waits. False when the hub has stopped.
  bool pull(Stream& s, std::string* out);

  std::uint64_t eventsSent() const;

 private:
  void run();
  std::string snapshotText(std::uint64_t id) const;

  Image& image_;
  UnitTexts& texts_;
  std::size_t ringSize_;
  Subscription subscription_;

  std::mutex inLock_;
  std::condition_variable inWake_;
  std::deque<Event> incoming_;
  bool stopping_ = false;
  std::thread thread_;
  std::function<void()> more_;

  mutable std::mutex ringLock_;
  std::deque<std::string> ring_;   // ring_[i] has id firstId_ + i
  std::uint64_t firstId_ = 1;
  std::uint64_t lastId_ = 0;       // 0: none yet
  bool ringStopping_ = false;
  int streams_ = 0;
  std::uint64_t sent_ = 0;
};

}  // namespace gw::http
