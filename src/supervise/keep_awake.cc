// The keep-awake queue and its worker thread.
#include "supervise/keep_awake.h"

#include <atomic>
#include <utility>

#include "platform/platform.h"

namespace kelmot::supervise {

namespace {

std::atomic<void (*)(bool)> testApplier{nullptr};

void ApplyToSystem(bool on) {
  if (auto* apply = testApplier.load()) {
    apply(on);
    return;
  }
  platform::SetThreadKeepAwake(on);
}

AwakeWorker& ProcessWorker() {
  // Created on first use and never destroyed: the worker lives as long as the process, and the
  // power request it holds must not be dropped by a destructor running at exit.
  static AwakeWorker* worker = new AwakeWorker(ApplyToSystem);
  return *worker;
}

}  // namespace

AwakeWorker::AwakeWorker(std::function<void(bool)> apply) : apply_(std::move(apply)) {
  thread_ = std::thread([this] { Work(); });
}

AwakeWorker::~AwakeWorker() {
  {
    MutexLock lock(mu_);
    quitting_ = true;
    changed_.NotifyAll();
  }
  thread_.join();
}

void AwakeWorker::Send(bool on) {
  MutexLock lock(mu_);
  changed_.Wait(mu_, [this]() REQUIRES(mu_) { return queue_.size() < kCapacity; });
  queue_.push_back(on);
  changed_.NotifyAll();
}

std::size_t AwakeWorker::Pending() {
  MutexLock lock(mu_);
  return queue_.size();
}

void AwakeWorker::Work() {
  for (;;) {
    bool on = false;
    {
      MutexLock lock(mu_);
      changed_.Wait(mu_, [this]() REQUIRES(mu_) { return !queue_.empty() || quitting_; });
      if (queue_.empty()) return;
      on = queue_.front();
      queue_.pop_front();
      changed_.NotifyAll();
    }
    apply_(on);
  }
}

void StartAwakeWorker() { (void)ProcessWorker(); }

void keepAwake(bool on) { ProcessWorker().Send(on); }

void SetAwakeApplierForTesting(void (*apply)(bool on)) { testApplier.store(apply); }

}  // namespace kelmot::supervise
