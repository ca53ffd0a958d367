// The MQTT side's queue on its own: what a newer value replaces, what room
// for a newer message costs, and what is never dropped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mqtt/queue.h"

namespace gw::mqtt {
namespace {

Message msg(const std::string& topic, const std::string& payload) {
  Message m;
  m.topic = topic;
  m.payload = payload;
  return m;
}

// Empties the queue as it reads, front first, so it comes after the checks that need the queue
// filled.
std::vector<std::string> drain(Queue* q) {
  std::vector<std::string> out;
  Message m;
  while (q->pop(&m)) out.push_back(m.topic + "=" + m.payload);
  return out;
}

struct Push {
  const char* key;
  const char* payload;
  // True for a message that must not be dropped to make room.
  bool keep;
};

struct Case {
  const char* what;
  std::size_t cap;
  std::vector<Push> pushes;
  std::vector<std::string> left;  // what pops, in order
  // superseded counts queued values replaced by a different one, overflow the messages lost to a
  // full queue; both are totals over all pushes of the case.
  std::uint64_t superseded, overflow;
  bool evicted;
};

// In the last row, a stays one to keep after its value becomes 2. With a and b the queue is full,
// so c pushes out b, the only one that may go, and a=2 and c=1 remain.
TEST(MqttQueue, SupersedeEvictAndKeep) {
  const std::vector<Case> cases = {
      {"a newer value replaces the queued one in its place; an equal one is no drop",
       8,
       {{"a", "1", false}, {"b", "1", false}, {"a", "2", false}, {"b", "1", false}},
       {"a=2", "b=1"},
       1, 0, false},
      {"full: the oldest that may go makes room",
       2,
       {{"a", "1", false}, {"b", "1", true}, {"c", "1", false}},
       {"b=1", "c=1"},
       0, 1, true},
      {"full of messages to keep: the newer one that may go is dropped",
       2,
       {{"a", "1", true}, {"b", "1", true}, {"c", "1", false}},
       {"a=1", "b=1"},
       0, 1, true},
      {"full: a message to keep goes in all the same",
       2,
       {{"a", "1", false}, {"b", "1", false}, {"c", "1", true}},
       {"a=1", "b=1", "c=1"},
       0, 0, false},
      {"once to keep, a key stays kept when a newer value may go",
       2,
       {{"a", "1", true}, {"a", "2", false}, {"b", "1", false}, {"c", "1", false}},
       {"a=2", "c=1"},
       1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Queue q(c.cap);
    Queue::Drops drops;
    for (const Push& p : c.pushes) q.push(p.key, msg(p.key, p.payload), p.keep, &drops);
    EXPECT_EQ(drops.superseded, c.superseded);
    EXPECT_EQ(drops.overflow, c.overflow);
    // takeEvicted() clears what it reports, so the second call must give false.
    EXPECT_EQ(q.takeEvicted(), c.evicted);
    EXPECT_FALSE(q.takeEvicted());
    EXPECT_EQ(drain(&q), c.left);
    EXPECT_TRUE(q.empty());
  }
}

TEST(MqttQueue, AMessageThatCouldNotBeHandedOverGoesBackInFrontUnlessANewerOneIsQueued) {
  Queue q(2);
  Queue::Drops drops;
  q.push("a", msg("a", "1"), false, &drops);
  q.push("b", msg("b", "1"), false, &drops);
  Message first;
  ASSERT_TRUE(q.pop(&first));
  q.unpop(first);  // back in front, and kept even when full
  q.push("c", msg("c", "1"), false, &drops);
  // The returned a may not be evicted, so with room for two, c displaces b although a stands in
  // front of it.
  EXPECT_EQ(drain(&q), (std::vector<std::string>{"a=1", "c=1"}));

  q.push("a", msg("a", "1"), false, &drops);
  ASSERT_TRUE(q.pop(&first));
  // The same key is queued while the first message is out, so on its return the queue already
  // holds the newer 2 and the old 1 is discarded.
  q.push("a", msg("a", "2"), false, &drops);
  q.unpop(first);  // the older value does not come back
  EXPECT_EQ(drain(&q), (std::vector<std::string>{"a=2"}));
}

}  // namespace
}  // namespace gw::mqtt
