// How a call's work learns that it must end early, and what it reports.
// Shared by the calling thread and the workers of one call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace nimbra {

// What a piece of work reports; ok is zero, and a lower chunk's failure is
// the one the call reports. A module names its own failures from `own` on,
// with their messages beside them (drift/statuses.hpp).
enum class status : int { ok = 0, interrupted, own };

// How often the environment is asked, from work on the calling thread or
// from the thread waiting for the workers.
inline constexpr std::chrono::milliseconds poll_interval{25};

// Asks the caller's environment whether the call must stop (for Python: runs
// the signal handlers with the interpreter lock held briefly). Returns true
// when the call must stop; the reason stays pending with the caller. `last`,
// when given, is when it was last asked: one clock for the whole call, so
// that a call of many short phases is asked as often as one long one.
// Touched only by the calling thread.
struct interrupt_poll {
    bool (*ask)(void *context) = nullptr;
    void *context = nullptr;
    std::chrono::steady_clock::time_point *last = nullptr;

    bool operator()() const {
        if (last != nullptr) *last = std::chrono::steady_clock::now();
        return ask != nullptr && ask(context);
    }
    // How long until the environment is due to be asked again.
    std::chrono::steady_clock::duration until_due() const {
        if (last == nullptr) return poll_interval;
        const auto left = *last + poll_interval - std::chrono::steady_clock::now();
        return left < std::chrono::steady_clock::duration::zero() ? std::chrono::steady_clock::duration::zero() : left;
    }
};

// Shared by the calling thread and the workers of one call. interrupted
// means the environment asked for the stop and holds the reason.
class stop_flag {
public:
    bool raised() const noexcept { return flag_.load(std::memory_order_relaxed); }
    bool interrupted() const noexcept { return interrupted_.load(std::memory_order_relaxed); }
    void raise() noexcept { flag_.store(true, std::memory_order_relaxed); }
    void interrupt() noexcept {
        interrupted_.store(true, std::memory_order_relaxed);
        raise();
    }

private:
    std::atomic<bool> flag_{false};
    std::atomic<bool> interrupted_{false};
};

// Asked by the work between blocks: true when it must end now. Work that
// runs on the calling thread also asks the environment once poll_interval
// has passed (the clock is read only every 64 questions, so a question
// costs a load and a compare).
class stop_token {
public:
    explicit stop_token(stop_flag &flag, const interrupt_poll *poll = nullptr) noexcept
        : flag_(flag), poll_(poll != nullptr && poll->ask != nullptr ? poll : nullptr) {
        if (poll_ != nullptr) last_ = poll_->last != nullptr ? *poll_->last : std::chrono::steady_clock::now();
    }

    // Whether the call is stopping, without asking anyone.
    bool stopped() const noexcept { return flag_.raised(); }

    bool requested() noexcept {
        if (flag_.raised()) return true;
        if (poll_ == nullptr || (++ticks_ & 63) != 0) return false;
        const auto now = std::chrono::steady_clock::now();
        if (poll_->last != nullptr) last_ = *poll_->last;  // the call's clock
        if (now - last_ < poll_interval) return false;
        last_ = now;
        if ((*poll_)()) flag_.interrupt();
        return flag_.raised();
    }

private:
    stop_flag &flag_;
    const interrupt_poll *poll_;
    std::uint32_t ticks_ = 0;
    std::chrono::steady_clock::time_point last_{};
};

}  // namespace nimbra
