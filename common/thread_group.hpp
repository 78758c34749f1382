// The threads one call starts: records allocated before the first start,
// started one after the other with nothing allocated between two starts
// (a failure there would leave running threads behind), and every one
// joined before the call returns or throws.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>
#include <thread>

#include "platform.hpp"

namespace nimbra {

// One started thread of a thread_group: filled before the start, read by the
// thread, and kept until after its join.
struct worker_record {
    os_thread thread;
    std::int32_t index = 0;
    void *body = nullptr;
    void (*call)(void *, std::int32_t) noexcept = nullptr;
    // Set as the worker's last touch of the call's memory; read only when
    // its join is refused.
    std::atomic<bool> finished{false};

    static void start(void *self) noexcept {
        auto *rec = static_cast<worker_record *>(self);
        rec->call(rec->body, rec->index);
        rec->finished.store(true, std::memory_order_release);
    }
};

class thread_group {
public:
    // The records of up to `capacity` threads: the group's one allocation.
    explicit thread_group(std::int32_t capacity)
        : workers_(new worker_record[static_cast<std::size_t>(capacity)]), capacity_(capacity) {}
    thread_group(const thread_group &) = delete;
    thread_group &operator=(const thread_group &) = delete;
    // The owner joins the group (join()) before it goes: a worker still
    // running would use the call's memory after its end.
    ~thread_group() = default;

    // Starts body(t), t = 0, 1, ..., on threads of their own, up to the
    // capacity; `starting()` is called before each start and `refused()`
    // after a start that failed, which ends the starts with its error.
    template <class Body, class Starting, class Refused>
    std::error_code start(Body &body, Starting &&starting, Refused &&refused) noexcept {
        for (; started_ < capacity_; ++started_) {
            worker_record &rec = workers_[static_cast<std::size_t>(started_)];
            rec.index = started_;
            rec.body = &body;
            rec.call = [](void *b, std::int32_t t) noexcept { (*static_cast<Body *>(b))(t); };
            starting();
            if (const std::error_code rc = rec.thread.start(&worker_record::start, &rec)) {
                refused();
                return rc;
            }
        }
        return {};
    }

    std::int32_t started() const noexcept { return started_; }

    // Joins every started thread; returns the first refused join's error.
    // A worker whose join the platform refused is waited for until it is
    // done with the call's memory, then its thread ends on its own.
    std::error_code join() noexcept {
        std::error_code first;
        for (; joined_ < started_; ++joined_) {
            worker_record &rec = workers_[static_cast<std::size_t>(joined_)];
            if (const std::error_code rc = rec.thread.join()) {
                while (!rec.finished.load(std::memory_order_acquire))
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                rec.thread.detach();
                if (!first) first = rc;
            }
        }
        return first;
    }

private:
    std::unique_ptr<worker_record[]> workers_;
    std::int32_t capacity_;
    std::int32_t started_ = 0;
    std::int32_t joined_ = 0;
};

}  // namespace nimbra
