// The memory the answers of one server may hold, and the threads that build
// the large ones.
//
// A large document (a metric's history, a project's series, the baseline)
// is not built on an I/O thread: its route answers Response::deferred, and
// the session hands the build to its connection's BudgetAccount. The
// builder threads take the accounts' builds in turn (one account cannot
// starve another), and start one only while the connection holds less than
// its budget and the server less than its own; the rest wait, so a client
// that asks for more than it reads is slowed, not served more memory. The
// answer built is charged to its connection and to the server until the
// session lets go of it; a buffer several connections share (the same
// document asked for again) is charged to the server once.
//
// When a build waits for the server's budget, every connection holding an
// answer for longer than it would take at min_drain_rate (plus the grace
// time) is cut off: a peer that does not read within its budget makes
// room for the others. A build that could not start within the grace time
// is answered 503 with Retry-After.
//
// Budgets come from ZILK_WEB_MEMORY_BUDGET (the server's, bytes) and
// ZILK_WEB_CONNECTION_BUDGET (each connection's, bytes) and
// ZILK_WEB_MIN_DRAIN_RATE (bytes a second, see below), tuning and test
// knobs. A build itself takes some tens of megabytes while it runs (reading
// a run's file); with one builder thread and the default budgets a server
// stays under 300 MB however it is probed.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "web/router.h"

namespace zilk::web {

struct BudgetLimits {
  size_t server = size_t{96} << 20;      // bytes of answers all connections may hold
  size_t connection = size_t{48} << 20;  // bytes of answers one connection may hold
  std::chrono::milliseconds grace{15'000};  // how long a build may wait; the least a held answer is given
  // Under pressure, a held answer of N bytes is given grace + N / this.
  size_t min_drain_rate = 256 * 1024;  // bytes a second
  static BudgetLimits from_environment(std::chrono::milliseconds grace);
};

class AnswerBudget;

// One connection's share: its builds and the answers it holds.
class BudgetAccount : public std::enable_shared_from_this<BudgetAccount> {
 public:
  // Builds `job` on a builder thread once the budgets allow and hands the
  // answer to `done` there (the session posts it to its own executor),
  // charged to this account through the answer's `keep`. Never built, and
  // `done` never called, once `alive` has expired (the stream or the
  // connection is gone). After the grace time without a start, `done` gets
  // a 503.
  void submit(std::function<Response()> job, std::function<void(Response)> done, std::weak_ptr<const void> alive);
  // Bytes of answers this connection holds.
  size_t held() const;
  ~BudgetAccount();

 private:
  friend class AnswerBudget;
  BudgetAccount(std::shared_ptr<AnswerBudget> budget, std::function<void()> cut)
      : budget_(std::move(budget)), cut_(std::move(cut)) {}
  std::shared_ptr<AnswerBudget> budget_;
  std::function<void()> cut_;  // ends the connection; posts to its executor
};

class AnswerBudget : public std::enable_shared_from_this<AnswerBudget> {
 public:
  // Starts `threads` builder threads (at least one).
  static std::shared_ptr<AnswerBudget> start(BudgetLimits limits, size_t threads);
  ~AnswerBudget();
  // Stops the builder threads; waiting builds are dropped.
  void stop();

  // A connection's account; `cut` ends the connection (any thread).
  std::shared_ptr<BudgetAccount> open(std::function<void()> cut);
  // Bytes of answers all connections hold (each buffer once).
  size_t held() const;
  const BudgetLimits& limits() const { return limits_; }

  explicit AnswerBudget(BudgetLimits limits) : limits_(limits) {}

 private:
  friend class BudgetAccount;
  struct Job {
    std::function<Response()> build;
    std::function<void(Response)> done;
    std::weak_ptr<const void> alive;
    std::chrono::steady_clock::time_point queued;
  };
  struct Hold {
    const BudgetAccount* account;
    std::weak_ptr<BudgetAccount> owner;
    const void* buffer;
    size_t size;
    std::chrono::steady_clock::time_point since;
  };
  struct Buffer {
    size_t size = 0;
    size_t holders = 0;
  };
  struct Pending {
    std::weak_ptr<BudgetAccount> owner;
    std::deque<Job> jobs;
  };
  class Charge;

  void run();
  // The next job the budgets allow, in turn across accounts; expired and
  // abandoned jobs are taken out on the way (into `refused`, `dropped`).
  // Every account it locks goes into `owners`, to be let go of outside the
  // lock (an account's destructor takes the lock).
  bool take_locked(Job& job, std::shared_ptr<BudgetAccount>& account, std::vector<Job>& refused,
                   std::vector<Job>& dropped, std::vector<std::shared_ptr<BudgetAccount>>& owners);
  // The cuts of the connections holding an answer past its time.
  std::vector<std::function<void()>> overdue_locked(std::chrono::steady_clock::time_point now,
                                                    std::vector<std::shared_ptr<BudgetAccount>>& owners);
  std::shared_ptr<const void> charge(const std::shared_ptr<BudgetAccount>& account, std::shared_ptr<const void> keep,
                                     size_t size);
  void release(uint64_t hold);
  void forget(const BudgetAccount* account);

  const BudgetLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::map<const BudgetAccount*, Pending> pending_;  // accounts with builds waiting
  const BudgetAccount* turn_ = nullptr;              // the account served last
  std::map<const void*, Buffer> buffers_;
  std::map<uint64_t, Hold> holds_;
  std::map<const BudgetAccount*, size_t> account_held_;
  uint64_t next_hold_ = 1;
  size_t held_ = 0;
};

}  // namespace zilk::web
