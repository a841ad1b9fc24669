// A bounded multi-producer channel: the hand-over between threads wherever a
// producer must never wait (bus subscribers, the JSONL sink, live sources).
//
// Senders are copyable and may live on any number of threads; there is one
// Receiver. try_send never blocks: it tells an accepted value from a full
// queue from a gone receiver. try_send_some hands over many values under
// one lock and at most one wake-up. The receiver drains what was queued
// before seeing the channel closed (every sender gone).
#pragma once

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <span>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace zilk::core {

enum class SendResult { Sent, Full, Disconnected };
enum class RecvStatus { Value, Timeout, Closed };

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::condition_variable ready;
  // The queued values are queue[head, end): a vector, so that a receiver
  // taking everything swaps it for its own emptied one and neither side
  // allocates once both have grown to their working size.
  std::vector<T> queue;
  size_t head = 0;
  size_t capacity;
  size_t senders = 1;
  bool receiver_alive = true;
  bool receiver_waiting = false;  // a send only wakes a receiver that sleeps
  // The sleeping receiver comes back by itself soon: a small hand-over
  // need not wake it (see try_send_some).
  bool receiver_patient = false;

  size_t queued() const { return queue.size() - head; }
  // Called before appending: the taken front goes once it is half the
  // vector, so a queue that never runs empty does not grow without bound.
  void compact() {
    if (head == 0 || head < queue.size() / 2) return;
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(head));
    head = 0;
  }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lock(s_->mu);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues `v` unless the queue is full or the receiver is gone; `v` is left
  // untouched when it is not sent.
  SendResult try_send(T&& v) {
    if (!s_) return SendResult::Disconnected;
    bool wake;
    {
      std::lock_guard lock(s_->mu);
      if (!s_->receiver_alive) return SendResult::Disconnected;
      if (s_->queued() >= s_->capacity) return SendResult::Full;
      s_->compact();
      s_->queue.push_back(std::move(v));
      wake = s_->receiver_waiting;
    }
    if (wake) s_->ready.notify_one();
    return SendResult::Sent;
  }
  SendResult try_send(const T& v) {
    T copy(v);
    return try_send(std::move(copy));
  }

  // Queues the longest prefix of `values` there is room for, in order, under
  // one lock; returns its length (0 also when the receiver is gone). The
  // values queued are moved from, the others are left untouched. A receiver
  // waiting patiently is woken only once `wake_at` values are queued, or the
  // queue is full.
  size_t try_send_some(std::span<T> values, size_t wake_at = 0) {
    if (!s_ || values.empty()) return 0;
    return send(wake_at, [&] { return queue_prefix(values); });
  }

  // As try_send_some of all of `values`, but when the queue is empty and
  // has room for them all, it takes `values`' storage whole and leaves
  // `values` empty, with the queue's emptied storage (nothing is moved).
  size_t try_send_some(std::vector<T>& values, size_t wake_at = 0) {
    if (!s_ || values.empty()) return 0;
    return send(wake_at, [&] {
      if (s_->queued() != 0 || values.size() > s_->capacity) return queue_prefix(values);
      const size_t n = values.size();
      s_->queue.swap(values);
      s_->head = 0;
      values.clear();
      return n;
    });
  }

  // Drops this sender; the channel closes when the last one goes.
  void reset() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard lock(s_->mu);
      last = --s_->senders == 0;
    }
    if (last) s_->ready.notify_all();
    s_.reset();
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  // A hand-over: under the lock, unless the receiver is gone, `queue_some`
  // queues values and says how many; then the receiver is woken if it
  // sleeps impatiently, or `wake_at` values wait, or the queue is full (its
  // sender would otherwise wait out the patient wait).
  template <class QueueSome>
  size_t send(size_t wake_at, QueueSome queue_some) {
    size_t n;
    bool wake;
    {
      std::lock_guard lock(s_->mu);
      if (!s_->receiver_alive) return 0;
      n = queue_some();
      if (n == 0) return 0;
      wake = s_->receiver_waiting && (!s_->receiver_patient || s_->queued() >= std::min(wake_at, s_->capacity));
    }
    if (wake) s_->ready.notify_one();
    return n;
  }

  // Queues the longest prefix of `values` there is room for (the lock held).
  size_t queue_prefix(std::span<T> values) {
    const size_t queued = s_->queued();
    const size_t n = queued >= s_->capacity ? 0 : std::min(values.size(), s_->capacity - queued);
    if (n == 0) return 0;
    s_->compact();
    s_->queue.insert(s_->queue.end(), std::make_move_iterator(values.begin()),
                     std::make_move_iterator(values.begin() + static_cast<std::ptrdiff_t>(n)));
    return n;
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Blocks for the next value; nothing once the channel is closed and empty.
  std::optional<T> recv() {
    std::unique_lock lock(s_->mu);
    s_->receiver_waiting = true;
    s_->ready.wait(lock, [&] { return ready_locked(); });
    s_->receiver_waiting = false;
    return pop_locked();
  }

  // Waits at most `timeout` for the next value.
  template <class Rep, class Period>
  RecvStatus recv_for(std::chrono::duration<Rep, Period> timeout, T& out) {
    std::unique_lock lock(s_->mu);
    if (!wait_locked(lock, timeout)) return RecvStatus::Timeout;
    auto v = pop_locked();
    if (!v) return RecvStatus::Closed;
    out = std::move(*v);
    return RecvStatus::Value;
  }

  // Waits at most `timeout` for values, then moves every queued value into
  // `out` (appended) under one lock: the cheap way for a consumer to keep up.
  // An empty `out` is swapped with the queue, so a consumer that clears
  // `out` and comes back hands its storage to the senders. A `patient`
  // receiver (one with a short timeout) lets batched senders skip the
  // wake-up for small hand-overs; what they queue is taken at the timeout.
  template <class Rep, class Period>
  RecvStatus recv_all_for(std::chrono::duration<Rep, Period> timeout, std::vector<T>& out, bool patient = false) {
    std::unique_lock lock(s_->mu);
    s_->receiver_patient = patient;
    const bool ready = wait_locked(lock, timeout);
    s_->receiver_patient = false;
    if (!ready) return RecvStatus::Timeout;
    if (s_->queued() == 0) return RecvStatus::Closed;
    if (out.empty() && s_->head == 0) {
      out.swap(s_->queue);
    } else {
      out.insert(out.end(), std::make_move_iterator(s_->queue.begin() + static_cast<std::ptrdiff_t>(s_->head)),
                 std::make_move_iterator(s_->queue.end()));
      s_->queue.clear();
    }
    s_->head = 0;
    return RecvStatus::Value;
  }

  // Never blocks: a value, or nothing (check `closed()` to tell why).
  std::optional<T> try_recv() {
    std::lock_guard lock(s_->mu);
    return pop_locked();
  }

  // True once every sender is gone and the queue is empty.
  bool closed() const {
    std::lock_guard lock(s_->mu);
    return s_->senders == 0 && s_->queued() == 0;
  }

  // Gives up the channel: later sends report Disconnected.
  void close() {
    if (!s_) return;
    auto s = std::move(s_);
    std::vector<T> dropped;  // freed outside the lock
    {
      std::lock_guard lock(s->mu);
      s->receiver_alive = false;
      dropped.swap(s->queue);
      s->head = 0;
    }
  }

 private:
  // Something to take, or nothing will ever come.
  bool ready_locked() const { return s_->queued() != 0 || s_->senders == 0; }
  template <class Rep, class Period>
  bool wait_locked(std::unique_lock<std::mutex>& lock, std::chrono::duration<Rep, Period> timeout) {
    s_->receiver_waiting = true;
    const bool ready = s_->ready.wait_for(lock, timeout, [&] { return ready_locked(); });
    s_->receiver_waiting = false;
    return ready;
  }
  std::optional<T> pop_locked() {
    if (s_->queued() == 0) return std::nullopt;
    std::optional<T> v(std::move(s_->queue[s_->head]));
    if (++s_->head == s_->queue.size()) {
      s_->queue.clear();
      s_->head = 0;
    }
    return v;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace zilk::core
