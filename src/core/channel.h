// A bounded multi-producer channel: the hand-over between threads wherever a
// producer must never wait (bus subscribers, the JSONL sink, live sources).
//
// Senders are copyable and may live on any number of threads; there is one
// Receiver. try_send never blocks: it tells an accepted value from a full
// queue from a gone receiver. The receiver drains what was queued before
// seeing the channel closed (every sender gone).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zilk::core {

enum class SendResult { Sent, Full, Disconnected };
enum class RecvStatus { Value, Timeout, Closed };

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::condition_variable ready;
  std::deque<T> queue;
  size_t capacity;
  size_t senders = 1;
  bool receiver_alive = true;
  bool receiver_waiting = false;  // a send only wakes a receiver that sleeps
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
      if (s_->queue.size() >= s_->capacity) return SendResult::Full;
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
  template <class Rep, class Period>
  RecvStatus recv_all_for(std::chrono::duration<Rep, Period> timeout, std::deque<T>& out) {
    std::unique_lock lock(s_->mu);
    if (!wait_locked(lock, timeout)) return RecvStatus::Timeout;
    if (s_->queue.empty()) return RecvStatus::Closed;
    if (out.empty()) {
      out.swap(s_->queue);
    } else {
      for (auto& v : s_->queue) out.push_back(std::move(v));
      s_->queue.clear();
    }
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
    return s_->senders == 0 && s_->queue.empty();
  }

  // Gives up the channel: later sends report Disconnected.
  void close() {
    if (!s_) return;
    auto s = std::move(s_);
    std::deque<T> dropped;
    {
      std::lock_guard lock(s->mu);
      s->receiver_alive = false;
      dropped.swap(s->queue);
    }
  }

 private:
  // Something to take, or nothing will ever come.
  bool ready_locked() const { return !s_->queue.empty() || s_->senders == 0; }
  template <class Rep, class Period>
  bool wait_locked(std::unique_lock<std::mutex>& lock, std::chrono::duration<Rep, Period> timeout) {
    s_->receiver_waiting = true;
    const bool ready = s_->ready.wait_for(lock, timeout, [&] { return ready_locked(); });
    s_->receiver_waiting = false;
    return ready;
  }
  std::optional<T> pop_locked() {
    if (s_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(s_->queue.front()));
    s_->queue.pop_front();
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
