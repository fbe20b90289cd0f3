// writer: a bounded queue with a stop signal. Any number of producers hand
// values to one consumer; once the consumer has stopped (done raised) or the
// owner has closed the queue, write() fails with EOF instead of blocking.
#pragma once

#include <cstddef>

#include "base/chan.h"
#include "base/error.h"

namespace gd {

template <typename T>
class writer {
 public:
  explicit writer(size_t capacity) : ch(capacity) {}

  // Closed only by the owner; the consumer takes from it.
  Chan<T> ch;
  // Raised only by the consumer, once, when it will take nothing more.
  Signal done;

  // Queues v, waiting while the queue is full. EOF, with v not queued, when
  // done is raised or ch is closed, before or while waiting.
  Error write(T v) {
    if (done.raised() || ch.closed()) return Error::eof();
    if (ch.sendUnless(std::move(v), &done) != Chan<T>::SendResult::Sent) return Error::eof();
    return Error();
  }
};

}  // namespace gd
