// SPDX-License-Identifier: Apache-2.0
#include <algorithm>
#include <deque>
#include <mutex>

#include "device/hid_bus.h"

namespace kestrun {

// Copies each raised HID event into the queue of every live subscription, where it waits until the
// consumer takes it. Raising, taking, subscribing and unsubscribing all lock the one mutex kept
// here, which guards the list and the queues alike. The list holds plain pointers, since the
// consumer owns its subscription and the destructor removes the entry. Each subscription shares
// ownership of this state, so the mutex outlives the hub if need be.
struct HidEventHub::Shared {
    std::mutex mutex;
    std::vector<Subscription*> subscriptions;
};

class HidEventHub::Subscription final : public HidSubscription {
  public:
    Subscription(std::shared_ptr<Shared> shared, Wake wake)
        : shared_(std::move(shared)), wake_(std::move(wake)) {}

    ~Subscription() override {
        std::lock_guard lock(shared_->mutex);
        auto& all = shared_->subscriptions;
        all.erase(std::remove(all.begin(), all.end(), this), all.end());
    }

    std::vector<HidEvent> Take() override {
        std::lock_guard lock(shared_->mutex);
        std::vector<HidEvent> events(std::make_move_iterator(queue_.begin()),
                                     std::make_move_iterator(queue_.end()));
        queue_.clear();
        return events;
    }

    // Under the shared lock.
    void Add(const HidEvent& event) {
        if (queue_.size() >= kMaxQueued) {
            queue_.pop_front();
        }
        queue_.push_back(event);
        // The shared mutex is held here and is not recursive, so a wake that called Take would
        // lock it twice on one thread.
        if (wake_) {
            wake_();
        }
    }

  private:
    std::shared_ptr<Shared> shared_;
    Wake wake_;
    std::deque<HidEvent> queue_;
};

HidEventHub::HidEventHub() : shared_(std::make_shared<Shared>()) {}

HidEventHub::~HidEventHub() = default;

std::unique_ptr<HidSubscription> HidEventHub::Subscribe(Wake wake) {
    // Declared before the lock so that, if push_back throws, the mutex is released before the
    // subscription's destructor locks it.
    auto subscription = std::make_unique<Subscription>(shared_, std::move(wake));
    std::lock_guard lock(shared_->mutex);
    shared_->subscriptions.push_back(subscription.get());
    return subscription;
}

void HidEventHub::Raise(const HidEvent& event) {
    // The wake calls are made under the lock, so that a subscription being destroyed on
    // another thread is never woken after its destructor has returned.
    std::lock_guard lock(shared_->mutex);
    for (Subscription* subscription : shared_->subscriptions) {
        subscription->Add(event);
    }
}

}  // namespace kestrun
