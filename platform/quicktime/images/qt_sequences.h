// The image sequences of the stand-in (decompression and compression) live in one table, so that
// CDSequenceEnd ends either kind and an unknown identifier is told apart from a live one.
#pragma once

#include <memory>

#include "qt_types.h"

namespace qt {

class Sequence {
 public:
  virtual ~Sequence() = default;
};

// Takes the sequence and gives its identifier; 0 when there is no memory for it.
ImageSequence addSequence(std::unique_ptr<Sequence> sequence);

// The live sequence of that kind with that identifier, or null. The pointer stays valid until the sequence
// is ended; a sequence is used by one thread at a time.
template <class T>
T *findSequence(ImageSequence id);

Sequence *findAnySequence(ImageSequence id);

template <class T>
T *findSequence(ImageSequence id) {
  return dynamic_cast<T *>(findAnySequence(id));
}

// Removes and destroys the sequence; false when there is none with that identifier.
bool endSequence(ImageSequence id);

}  // namespace qt
