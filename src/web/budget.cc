#include "web/budget.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "core/thread.h"

namespace zilk::web {
namespace {

size_t size_from_environment(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  return *end == '\0' && n > 0 ? static_cast<size_t>(n) : fallback;
}

constexpr std::string_view kBusy =
    "This server is holding as many answers as its memory budget allows; try again in a moment.\n";

Response busy() {
  Response r = Response::constant(kText, kBusy);
  r.status = 503;
  r.retry_after = "5";
  return r;
}

}  // namespace

BudgetLimits BudgetLimits::from_environment(std::chrono::milliseconds grace) {
  BudgetLimits l;
  l.server = size_from_environment("ZILK_WEB_MEMORY_BUDGET", l.server);
  l.connection = size_from_environment("ZILK_WEB_CONNECTION_BUDGET", std::min(l.connection, l.server));
  l.min_drain_rate = size_from_environment("ZILK_WEB_MIN_DRAIN_RATE", l.min_drain_rate);
  l.grace = grace;
  return l;
}

// What a charged answer's `keep` becomes: the document itself, and the
// charge, released when the last holder lets go.
class AnswerBudget::Charge {
 public:
  Charge(std::weak_ptr<AnswerBudget> budget, uint64_t id, std::shared_ptr<const void> keep)
      : budget_(std::move(budget)), id_(id), keep_(std::move(keep)) {}
  ~Charge() {
    if (auto b = budget_.lock()) b->release(id_);
  }

 private:
  std::weak_ptr<AnswerBudget> budget_;
  uint64_t id_;
  std::shared_ptr<const void> keep_;
};

void BudgetAccount::submit(std::function<Response()> job, std::function<void(Response)> done,
                           std::weak_ptr<const void> alive) {
  {
    std::lock_guard lock(budget_->mu_);
    auto& p = budget_->pending_[this];
    p.owner = weak_from_this();
    p.jobs.push_back({std::move(job), std::move(done), std::move(alive), std::chrono::steady_clock::now()});
  }
  budget_->wake_.notify_one();
}

size_t BudgetAccount::held() const {
  std::lock_guard lock(budget_->mu_);
  const auto it = budget_->account_held_.find(this);
  return it == budget_->account_held_.end() ? 0 : it->second;
}

BudgetAccount::~BudgetAccount() { budget_->forget(this); }

std::shared_ptr<AnswerBudget> AnswerBudget::start(BudgetLimits limits, size_t threads) {
  auto b = std::make_shared<AnswerBudget>(limits);
  for (size_t i = 0; i < std::max<size_t>(1, threads); ++i)
    b->threads_.push_back(core::spawn_thread([raw = b.get()] {
      ::pthread_setname_np(::pthread_self(), "zilk-web-build");
      raw->run();
    }));
  return b;
}

AnswerBudget::~AnswerBudget() { stop(); }

void AnswerBudget::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
  std::map<const BudgetAccount*, Pending> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(pending_);
  }
}

std::shared_ptr<BudgetAccount> AnswerBudget::open(std::function<void()> cut) {
  return std::shared_ptr<BudgetAccount>(new BudgetAccount(shared_from_this(), std::move(cut)));
}

size_t AnswerBudget::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

void AnswerBudget::forget(const BudgetAccount* account) {
  Pending gone;  // destroyed outside the lock
  {
    std::lock_guard lock(mu_);
    if (const auto it = pending_.find(account); it != pending_.end()) {
      gone = std::move(it->second);
      pending_.erase(it);
    }
    if (turn_ == account) turn_ = nullptr;
  }
}

bool AnswerBudget::take_locked(Job& job, std::shared_ptr<BudgetAccount>& account, std::vector<Job>& refused,
                               std::vector<Job>& dropped, std::vector<std::shared_ptr<BudgetAccount>>& owners) {
  const auto now = std::chrono::steady_clock::now();
  const bool room = held_ < limits_.server;
  // Accounts in turn, starting after the one served last.
  auto it = turn_ ? pending_.upper_bound(turn_) : pending_.begin();
  for (size_t seen = 0, n = pending_.size(); seen < n; ++seen) {
    if (it == pending_.end()) it = pending_.begin();
    Pending& p = it->second;
    auto owner = p.owner.lock();
    while (!p.jobs.empty()) {
      Job& front = p.jobs.front();
      if (!owner || front.alive.expired()) {
        dropped.push_back(std::move(front));
      } else if (now - front.queued > limits_.grace) {
        refused.push_back(std::move(front));
      } else {
        break;
      }
      p.jobs.pop_front();
    }
    if (p.jobs.empty()) {
      it = pending_.erase(it);
      owners.push_back(std::move(owner));  // its last reference goes out of the lock
      continue;
    }
    const auto held = account_held_.find(it->first);
    if (room && (held == account_held_.end() || held->second < limits_.connection)) {
      job = std::move(p.jobs.front());
      p.jobs.pop_front();
      turn_ = it->first;
      account = std::move(owner);
      if (p.jobs.empty()) pending_.erase(it);
      return true;
    }
    owners.push_back(std::move(owner));
    ++it;
  }
  return false;
}

std::vector<std::function<void()>> AnswerBudget::overdue_locked(std::chrono::steady_clock::time_point now,
                                                                std::vector<std::shared_ptr<BudgetAccount>>& owners) {
  std::vector<std::function<void()>> cuts;
  std::set<const BudgetAccount*> seen;
  for (auto& [id, h] : holds_) {
    const auto allowed = limits_.grace + std::chrono::milliseconds(h.size * 1000 / limits_.min_drain_rate);
    if (now - h.since <= allowed || !seen.insert(h.account).second) continue;
    if (auto owner = h.owner.lock()) {
      cuts.push_back(owner->cut_);
      owners.push_back(std::move(owner));
    }
    h.since = now;  // cut once; its answer goes when the connection does
  }
  return cuts;
}

void AnswerBudget::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    Job job;
    std::shared_ptr<BudgetAccount> account;
    std::vector<Job> refused, dropped;
    std::vector<std::shared_ptr<BudgetAccount>> owners;
    const bool got = take_locked(job, account, refused, dropped, owners);
    const bool waiting = !pending_.empty();
    std::vector<std::function<void()>> cuts;
    if (!got && waiting && held_ >= limits_.server) cuts = overdue_locked(std::chrono::steady_clock::now(), owners);
    lock.unlock();
    owners.clear();
    for (auto& r : refused)
      if (!r.alive.expired()) r.done(busy());
    refused.clear();
    dropped.clear();
    for (auto& cut : cuts) cut();
    if (got) {
      {
        // An answer its stream no longer wants is let go of here, out of
        // the lock: its charge's release takes the lock.
        Response res = job.build();
        if (res.keep && !res.body.empty()) res.keep = charge(account, std::move(res.keep), res.body.size());
        if (!job.alive.expired()) job.done(std::move(res));
      }
      job = Job{};
      account.reset();
      lock.lock();
      continue;
    }
    lock.lock();
    if (stopping_) break;
    if (waiting) wake_.wait_for(lock, std::chrono::milliseconds(100));
    else wake_.wait(lock);
  }
}

std::shared_ptr<const void> AnswerBudget::charge(const std::shared_ptr<BudgetAccount>& account,
                                                 std::shared_ptr<const void> keep, size_t size) {
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = next_hold_++;
    holds_.emplace(id, Hold{account.get(), account, keep.get(), size, std::chrono::steady_clock::now()});
    if (buffers_[keep.get()].holders++ == 0) {
      buffers_[keep.get()].size = size;
      held_ += size;
    }
    size_t same = 0;  // this account's other holds of the same buffer
    for (const auto& [other, h] : holds_)
      if (other != id && h.account == account.get() && h.buffer == keep.get()) ++same;
    if (same == 0) account_held_[account.get()] += size;
  }
  return std::make_shared<Charge>(weak_from_this(), id, std::move(keep));
}

void AnswerBudget::release(uint64_t id) {
  {
    std::lock_guard lock(mu_);
    const auto it = holds_.find(id);
    if (it == holds_.end()) return;
    const Hold h = it->second;
    holds_.erase(it);
    auto& b = buffers_[h.buffer];
    if (--b.holders == 0) {
      held_ -= b.size;
      buffers_.erase(h.buffer);
    }
    size_t same = 0;
    for (const auto& [other, o] : holds_)
      if (o.account == h.account && o.buffer == h.buffer) ++same;
    if (same == 0) {
      auto& a = account_held_[h.account];
      a -= std::min(a, h.size);
      if (a == 0) account_held_.erase(h.account);
    }
  }
  wake_.notify_all();
}

}  // namespace zilk::web
