// Small helpers shared by the extension modules.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace efmods {

inline bool EndsWith(std::string_view text, std::string_view ending) {
    return text.size() >= ending.size() &&
           text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

// A queue without buffer: Send returns only once a receiver has taken the
// value, so a producer never runs ahead of its consumer. Any number of
// senders and receivers may use it at once.
template <class T>
class HandoffQueue {
  public:
    void Send(T value) {
        std::unique_lock lock(mu_);
        senderCv_.wait(lock, [this] { return !slot_.has_value(); });
        slot_ = std::move(value);
        const uint64_t ticket = ++offered_;
        receiverCv_.notify_one();
        senderCv_.wait(lock, [this, ticket] { return taken_ >= ticket; });
    }

    T Receive() {
        std::unique_lock lock(mu_);
        receiverCv_.wait(lock, [this] { return slot_.has_value(); });
        T value = std::move(*slot_);
        slot_.reset();
        ++taken_;
        // Wakes both the sender waiting for its hand-over and the next
        // sender waiting for the free slot.
        senderCv_.notify_all();
        return value;
    }

  private:
    std::mutex mu_;
    std::condition_variable senderCv_;
    std::condition_variable receiverCv_;
    std::optional<T> slot_;
    uint64_t offered_ = 0;
    uint64_t taken_ = 0;
};

}  // namespace efmods
