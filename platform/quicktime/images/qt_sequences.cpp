/*
 * Keeps every live image sequence in one process-wide table keyed by identifier, guarded by a
 * single mutex. addSequence takes ownership and hands out the next counter value, findAnySequence
 * looks up without removing, and endSequence takes the sequence out before destroying it.
 * CDSequenceEnd maps the result to noErr or paramErr.
 */
#include "qt_sequences.h"

#include <mutex>
#include <new>
#include <unordered_map>

#include "qt_images.h"

namespace qt {
namespace {

struct Table {
  std::mutex lock;
  std::unordered_map<ImageSequence, std::unique_ptr<Sequence>> live;
  ImageSequence next = 1;
};

Table &table() {
  static Table *t = new Table();  // lives to the end of the process: sequences may be ended from exit paths
  return *t;
}

}  // namespace

ImageSequence addSequence(std::unique_ptr<Sequence> sequence) {
  Table &t = table();
  std::lock_guard<std::mutex> hold(t.lock);
  ImageSequence id = t.next;
  try {
    t.live.emplace(id, std::move(sequence));
  } catch (const std::bad_alloc &) {
    return 0;
  }
  // Identifier 0 signals failure, so the counter restarts at 1 when incrementing wraps it to 0.
  if (++t.next == 0) t.next = 1;
  return id;
}

Sequence *findAnySequence(ImageSequence id) {
  Table &t = table();
  std::lock_guard<std::mutex> hold(t.lock);
  auto it = t.live.find(id);
  return it == t.live.end() ? nullptr : it->second.get();
}

bool endSequence(ImageSequence id) {
  // Moving the sequence into this local lets its destructor run after the lock is released.
  std::unique_ptr<Sequence> gone;
  {
    Table &t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    auto it = t.live.find(id);
    if (it == t.live.end()) return false;
    gone = std::move(it->second);
    t.live.erase(it);
  }
  return true;  // destroyed here, outside the lock
}

}  // namespace qt

// An identifier that is not in the table gives paramErr.
OSErr CDSequenceEnd(ImageSequence seqID) { return qt::endSequence(seqID) ? noErr : paramErr; }
