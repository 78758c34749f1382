// Per-call worker threads shared by both modules: the thread count rule and a
// start-all / join-all runner that never lets a worker outlive the call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <thread>
#include <utility>

namespace nimbra {

// n_threads when at least 1, else the hardware thread count (at least 1);
// capped by the work count when that is positive.
inline std::int32_t thread_count(std::int32_t n_threads, std::int64_t work) {
    std::int64_t k = n_threads;
    if (k < 1) {
        k = static_cast<std::int32_t>(std::thread::hardware_concurrency());
        if (k < 1) k = 1;
    }
    if (work > 0 && k > work) k = work;
    if (k < 1) k = 1;
    return static_cast<std::int32_t>(k);
}

// Runs body(w) for w = 0 .. count - 1, each on a new thread, and joins them in
// start order. The calling thread runs no share itself.
//
// Failures never leave a worker running: if a thread cannot be started, no
// further one is, the started ones are joined and the start error is rethrown.
// An exception escaping a worker is kept and rethrown after every join, the
// lowest worker number first. body must stay valid until this returns.
template <class Body>
void run_workers(std::int64_t count, Body &body) {
    struct worker {
        std::thread thread;
        std::exception_ptr error;
        // Set as the worker's last touch of this record; only read when a join fails.
        std::atomic<bool> finished{false};
    };
    // A deque never moves its elements on growth, so a running worker's record
    // stays put while later workers are appended; it also only holds records of
    // threads that really started, whatever count is.
    std::deque<worker> workers;
    std::exception_ptr failure;

    for (std::int64_t w = 0; w < count; ++w) {
        worker &rec = workers.emplace_back();
        try {
            rec.thread = std::thread([&body, &rec, w] {
                try {
                    body(w);
                } catch (...) {
                    rec.error = std::current_exception();
                }
                rec.finished.store(true, std::memory_order_release);
            });
        } catch (...) {
            workers.pop_back();
            failure = std::current_exception();
            break;
        }
    }

    for (worker &rec : workers) {
        try {
            rec.thread.join();
        } catch (...) {
            // The platform refused the join. Wait until the worker is done with
            // the call's memory, then let its thread end on its own.
            while (!rec.finished.load(std::memory_order_acquire))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!failure) failure = std::current_exception();
            try {
                rec.thread.detach();
            } catch (...) {
                // Still joinable: park the handle for good rather than let its
                // destructor terminate the interpreter.
                (void)new std::thread(std::move(rec.thread));
            }
        }
    }

    if (failure) std::rethrow_exception(failure);
    for (worker &rec : workers)
        if (rec.error) std::rethrow_exception(rec.error);
}

}  // namespace nimbra
