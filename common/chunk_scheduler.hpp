// Hands out the chunks of a call's phases to its threads: each takes the
// lowest chunk not yet taken, a failure stops what comes after it, ordered
// work waits for its turn to finish, and the calling thread readies each
// phase and waits for its end. Knows nothing of how the threads started
// (thread_group does).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform.hpp"
#include "stop.hpp"

namespace nimbra {

// Work provides begin_phase, run and, when Ordered, finish (run_phases
// says how each is called).
template <bool Ordered, class Work>
class chunk_scheduler {
public:
    // Threads, each with a core of its own, spin a little before they sleep
    // while waiting for their turn: with many small chunks the turn passes
    // from one to the other every microsecond.
    chunk_scheduler(Work &work, bool may_spin) noexcept : work_(work), may_spin_(may_spin) {}

    // The call on the calling thread alone: every phase, every chunk.
    status run_alone(const interrupt_poll &poll) noexcept {
        stop_token token(stop_, &poll);
        for (std::int32_t phase = 0; going_on(); ++phase) {
            const std::int64_t chunks = work_.begin_phase(phase);
            if (chunks < 0) break;
            next_to_take_.store(0);
            next_to_finish_.store(0);
            take_chunks(0, chunks, token);
        }
        return outcome();
    }

    // Called before a worker's start, and after a start that failed: a
    // refused start stops the call.
    void starting() noexcept {
        const std::lock_guard<std::mutex> hold(lock_);
        ++running_;
    }
    void refused() noexcept {
        const std::lock_guard<std::mutex> hold(lock_);
        --running_;
        stop_.raise();
        changed_.notify_all();
    }

    // A worker's life: each phase as it begins, until none is left.
    void serve(std::int32_t t) noexcept {
        stop_token token(stop_);
        for (std::int32_t done = 0;; ++done) {
            std::int64_t chunks = 0;
            {
                std::unique_lock<std::mutex> hold(lock_);
                changed_.wait(hold, [&] { return begun_ > done || closing_; });
                if (begun_ <= done) break;  // closing, no phase left
                chunks = chunks_;
            }
            take_chunks(t, chunks, token);
            const std::lock_guard<std::mutex> hold(lock_);
            if (--busy_ == 0) changed_.notify_all();
        }
        const std::lock_guard<std::mutex> hold(lock_);
        --running_;
        changed_.notify_all();
    }

    // The calling thread's part once `workers` threads are started: each
    // phase is readied while they wait for it and begins for all of them at
    // once; then they are told to end, and waited for.
    void drive(const interrupt_poll &poll, std::int32_t workers) noexcept {
        for (std::int32_t phase = 0; going_on(); ++phase) {
            const std::int64_t chunks = work_.begin_phase(phase);
            if (chunks < 0) break;
            {
                const std::lock_guard<std::mutex> hold(lock_);
                next_to_take_.store(0);
                next_to_finish_.store(0);
                chunks_ = chunks;
                busy_ = workers;
                begun_ = phase + 1;
                changed_.notify_all();
            }
            wait_for(poll, [&] { return busy_ == 0; });
        }
        {
            const std::lock_guard<std::mutex> hold(lock_);
            closing_ = true;
            changed_.notify_all();
        }
        wait_for(poll, [&] { return running_ == 0; });
    }

    // An interrupt wins over a data error: its reason is pending with the caller.
    status outcome() const noexcept { return stop_.interrupted() ? status::interrupted : failure_; }

private:
    // Whether the call goes on to another phase.
    bool going_on() const noexcept { return !stop_.raised() && first_failed_.load() == INT64_MAX; }

    void wake_sleepers() noexcept {
        if (sleepers_.load() > 0) {
            const std::lock_guard<std::mutex> hold(lock_);
            changed_.notify_all();
        }
    }

    // Chunk `chunk` failed with s: the lowest failure is the call's.
    void fail(std::int64_t chunk, status s) noexcept {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            if (chunk < first_failed_.load()) {
                first_failed_.store(chunk);
                failure_ = s;
            }
        }
        wake_sleepers();
    }

    // Waits until the chunks before this one are finished; false when one
    // of them failed or the call is stopping.
    bool wait_for_turn(std::int64_t chunk) noexcept {
        auto turn = [&] { return next_to_finish_.load() == chunk || chunk > first_failed_.load() || stop_.raised(); };
        for (int spin = 0; may_spin_ && spin < 4096 && !turn(); ++spin) cpu_relax();
        if (!turn()) {
            std::unique_lock<std::mutex> hold(lock_);
            sleepers_.fetch_add(1);
            changed_.wait(hold, turn);
            sleepers_.fetch_sub(1);
        }
        return next_to_finish_.load() == chunk;
    }

    // Thread t's share of a phase of `chunks` chunks.
    void take_chunks(std::int32_t t, std::int64_t chunks, stop_token &token) noexcept {
        for (;;) {
            // Relaxed: the chunk number is all a thread learns here.
            const std::int64_t chunk = next_to_take_.fetch_add(1, std::memory_order_relaxed);
            // Past the last chunk, or past one that failed: nothing there
            // can change the call's outcome.
            if (chunk >= chunks || chunk > first_failed_.load()) return;
            const status s = token.requested() ? status::interrupted : work_.run(chunk, t, token);
            if (s != status::ok) {
                fail(chunk, s);
                return;
            }
            if constexpr (Ordered) {
                if (!wait_for_turn(chunk)) return;
                work_.finish(chunk, t, token);
                next_to_finish_.store(chunk + 1);
                wake_sleepers();
            }
        }
    }

    // Waits until `done` holds, asking the environment now and then whether
    // to stop.
    template <class Done>
    void wait_for(const interrupt_poll &poll, Done done) noexcept {
        std::unique_lock<std::mutex> hold(lock_);
        while (!done()) {
            if (changed_.wait_for(hold, poll.until_due(), done)) break;
            if (stop_.raised() || poll.until_due() > std::chrono::steady_clock::duration::zero()) continue;
            hold.unlock();
            const bool stop = poll();
            hold.lock();
            if (stop) {
                stop_.interrupt();
                changed_.notify_all();
            }
        }
    }

    Work &work_;
    const bool may_spin_;
    stop_flag stop_;
    std::mutex lock_;
    std::condition_variable changed_;
    // Ordered work hands the turn from chunk to chunk through these, and
    // takes the lock only to sleep or to wake a sleeper; seq_cst, so that
    // a waiter going to sleep and a finisher looking for sleepers cannot
    // miss each other.
    std::atomic<std::int64_t> next_to_take_{0};          // chunks below it are taken
    std::atomic<std::int64_t> next_to_finish_{0};        // chunks below it are finished
    std::atomic<std::int64_t> first_failed_{INT64_MAX};  // lowest chunk that failed
    std::atomic<std::int32_t> sleepers_{0};
    status failure_ = status::ok;  // of first_failed, under the lock
    std::int32_t running_ = 0;     // started threads not yet done
    // The phase being run, under the lock: its chunk count, how many phases
    // have begun, how many threads still work on it, and whether no phase is
    // left.
    std::int64_t chunks_ = 0;
    std::int32_t begun_ = 0;
    std::int32_t busy_ = 0;
    bool closing_ = false;
};

}  // namespace nimbra
