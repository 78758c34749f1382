// Per-call worker threads shared by both modules: the thread count rule, the
// stop signal that lets a long call end early, and a runner that spreads a
// call's chunks of work over a bounded number of threads.
//
// Workers never throw and never allocate: everything they use is allocated
// by the calling thread before the first one starts, and they report failure
// as a status that the calling thread turns into an exception after joining
// every one of them. (A thread's first throw needs thread-local storage that
// the C++ runtime allocates on demand; when memory is short, that aborts.)
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform.hpp"

namespace nimbra {

// What a piece of work reports; ok is zero, and a lower chunk's failure is
// the one the call reports.
enum class status : int { ok = 0, bad_index, bad_segment, interrupted };

// The hardware thread count the system reports, at least 1. Asking costs a
// file read on Linux, so a call asks only when it needs the answer.
inline std::int32_t hardware_threads() {
    const auto hardware = static_cast<std::int32_t>(std::thread::hardware_concurrency());
    return hardware < 1 ? 1 : hardware;
}

// n_threads when at least 1, else the hardware thread count; capped by the
// work count when that is positive.
inline std::int32_t thread_count(std::int32_t n_threads, std::int64_t work) {
    std::int64_t k = n_threads >= 1 ? n_threads : hardware_threads();
    if (work > 0 && k > work) k = work;
    return static_cast<std::int32_t>(k);
}

// Chunks are what fixes a result's bits; threads only run them: one a chunk,
// up to one a hardware thread, which then take the chunks as they come
// (more threads would only wait for each other, and their starts, switches
// and hand-overs of the turn would be work of their own).
inline std::int32_t threads_for(std::int64_t chunks) {
    if (chunks <= 1) return 1;  // without asking the system
    const std::int32_t hardware = hardware_threads();
    return chunks <= hardware ? static_cast<std::int32_t>(chunks) : hardware;
}

// Where part `part` of `total` things cut into `parts` contiguous parts
// begins: floor(total * part / parts), formed without the product.
inline std::int64_t part_begin(std::int64_t total, std::int64_t part, std::int64_t parts) {
    return total / parts * part + total % parts * part / parts;
}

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

// One started thread of run_chunks: filled before the start, read by the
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

// Runs the phases of a call, one after the other, each a number of chunks,
// on one set of threads started once, and returns the status of the lowest
// chunk that failed in the first phase where one did (ok when none did).
// Work provides
//   std::int64_t begin_phase(std::int32_t phase) noexcept,
// called on the calling thread before each phase (phase 0, 1, ...), once
// every chunk of the phase before has ended: it readies the phase and
// returns its chunk count, or -1 when there is none left;
//   status run(std::int64_t chunk, std::int32_t thread, stop_token &) noexcept
// and, when Ordered,
//   void finish(std::int64_t chunk, std::int32_t thread, stop_token &) noexcept,
// called in chunk order, each after its chunk has run. Each thread t (0 ..
// threads - 1) takes the lowest chunk of the phase not yet taken, runs it
// (and finishes it) and takes the next, so a thread whose chunks are light
// takes more of them and per-thread scratch indexed by `thread` is never
// shared. Which thread runs a chunk must not change what the chunk computes.
//
// With one thread the calling thread runs everything. Otherwise it starts
// the threads (no allocation happens between two starts), readies each
// phase while they wait, waits for them while asking `poll` every
// poll_interval, and joins every one before it returns or throws. Starting
// threads once for all phases saves a start (tens of microseconds of
// processor time) for every thread of every later phase. A thread that
// cannot be started stops the others early and ends the call with the
// system's error, after every started thread has been joined.
template <bool Ordered, class Work>
status run_phases(Work &work, const interrupt_poll &poll, std::int32_t threads) {
    threads = std::max(1, threads);

    struct shared_state {
        stop_flag stop;
        std::mutex lock;
        std::condition_variable changed;
        // Ordered work hands the turn from chunk to chunk through these, and
        // takes the lock only to sleep or to wake a sleeper; seq_cst, so that
        // a waiter going to sleep and a finisher looking for sleepers cannot
        // miss each other.
        std::atomic<std::int64_t> next_to_take{0};          // chunks below it are taken
        std::atomic<std::int64_t> next_to_finish{0};        // chunks below it are finished
        std::atomic<std::int64_t> first_failed{INT64_MAX};  // lowest chunk that failed
        std::atomic<std::int32_t> sleepers{0};
        status failure = status::ok;  // of first_failed, under the lock
        std::int32_t running = 0;     // started threads not yet done
        // The phase being run, under the lock: its chunk count, how many
        // phases have begun, how many threads still work on it, and whether
        // no phase is left.
        std::int64_t chunks = 0;
        std::int32_t begun = 0;
        std::int32_t busy = 0;
        bool closing = false;
    } state;

    // Threads, each with a core of its own, spin a little before they sleep
    // while waiting for their turn: with many small chunks the turn passes
    // from one to the other every microsecond.
    const bool may_spin = threads > 1;
    auto wake_sleepers = [&] {
        if (state.sleepers.load() > 0) {
            const std::lock_guard<std::mutex> hold(state.lock);
            state.changed.notify_all();
        }
    };
    // One thread's share of a phase of `chunks` chunks.
    auto run_thread = [&](std::int32_t t, std::int64_t chunks, stop_token &token) noexcept {
        for (;;) {
            // Relaxed: the chunk number is all a thread learns here.
            const std::int64_t chunk = state.next_to_take.fetch_add(1, std::memory_order_relaxed);
            // Past the last chunk, or past one that failed: nothing there
            // can change the call's outcome.
            if (chunk >= chunks || chunk > state.first_failed.load()) return;
            const status s = token.requested() ? status::interrupted : work.run(chunk, t, token);
            if (s != status::ok) {
                {
                    const std::lock_guard<std::mutex> hold(state.lock);
                    if (chunk < state.first_failed.load()) {
                        state.first_failed.store(chunk);
                        state.failure = s;
                    }
                }
                wake_sleepers();
                return;
            }
            if constexpr (Ordered) {
                // Wait for the chunks before this one; give up when one of
                // them failed or the call is stopping.
                auto turn = [&] {
                    return state.next_to_finish.load() == chunk || chunk > state.first_failed.load() ||
                           state.stop.raised();
                };
                for (int spin = 0; may_spin && spin < 4096 && !turn(); ++spin) cpu_relax();
                if (!turn()) {
                    std::unique_lock<std::mutex> hold(state.lock);
                    state.sleepers.fetch_add(1);
                    state.changed.wait(hold, turn);
                    state.sleepers.fetch_sub(1);
                }
                if (state.next_to_finish.load() != chunk) return;
                work.finish(chunk, t, token);
                state.next_to_finish.store(chunk + 1);
                wake_sleepers();
            }
        }
    };
    // Whether the call goes on to another phase.
    auto going_on = [&] { return !state.stop.raised() && state.first_failed.load() == INT64_MAX; };

    if (threads == 1) {
        stop_token token(state.stop, &poll);
        for (std::int32_t phase = 0; going_on(); ++phase) {
            const std::int64_t chunks = work.begin_phase(phase);
            if (chunks < 0) break;
            state.next_to_take.store(0);
            state.next_to_finish.store(0);
            run_thread(0, chunks, token);
        }
        return state.stop.interrupted() ? status::interrupted : state.failure;
    }

    // Every record exists before the first start, and nothing is allocated
    // between two starts: a failure there would leave running threads behind.
    const std::unique_ptr<worker_record[]> workers(new worker_record[static_cast<std::size_t>(threads)]);
    auto body = [&](std::int32_t t) noexcept {
        stop_token token(state.stop);
        for (std::int32_t done = 0;; ++done) {
            std::int64_t chunks = 0;
            {
                std::unique_lock<std::mutex> hold(state.lock);
                state.changed.wait(hold, [&] { return state.begun > done || state.closing; });
                if (state.begun <= done) break;  // closing, no phase left
                chunks = state.chunks;
            }
            run_thread(t, chunks, token);
            const std::lock_guard<std::mutex> hold(state.lock);
            if (--state.busy == 0) state.changed.notify_all();
        }
        const std::lock_guard<std::mutex> hold(state.lock);
        --state.running;
        state.changed.notify_all();
    };
    std::int32_t started = 0;
    std::error_code start_error;
    for (; started < threads; ++started) {
        worker_record &rec = workers[static_cast<std::size_t>(started)];
        rec.index = started;
        rec.body = &body;
        rec.call = [](void *b, std::int32_t t) noexcept { (*static_cast<decltype(body) *>(b))(t); };
        {
            const std::lock_guard<std::mutex> hold(state.lock);
            ++state.running;
        }
        start_error = rec.thread.start(&worker_record::start, &rec);
        if (start_error) {
            const std::lock_guard<std::mutex> hold(state.lock);
            --state.running;
            state.stop.raise();
            state.changed.notify_all();
            break;
        }
    }

    // Waits until `done` holds, asking the environment now and then whether
    // to stop.
    auto wait_for = [&](auto done) {
        std::unique_lock<std::mutex> hold(state.lock);
        while (!done()) {
            if (state.changed.wait_for(hold, poll.until_due(), done)) break;
            if (state.stop.raised() || poll.until_due() > std::chrono::steady_clock::duration::zero()) continue;
            hold.unlock();
            const bool stop = poll();
            hold.lock();
            if (stop) {
                state.stop.interrupt();
                state.changed.notify_all();
            }
        }
    };

    // Each phase is readied while the threads wait for it, and begins for
    // all of them at once.
    for (std::int32_t phase = 0; going_on(); ++phase) {
        const std::int64_t chunks = work.begin_phase(phase);
        if (chunks < 0) break;
        {
            const std::lock_guard<std::mutex> hold(state.lock);
            state.next_to_take.store(0);
            state.next_to_finish.store(0);
            state.chunks = chunks;
            state.busy = started;
            state.begun = phase + 1;
            state.changed.notify_all();
        }
        wait_for([&] { return state.busy == 0; });
    }
    {
        const std::lock_guard<std::mutex> hold(state.lock);
        state.closing = true;
        state.changed.notify_all();
    }
    wait_for([&] { return state.running == 0; });

    std::error_code join_error;
    for (std::int32_t t = 0; t < started; ++t) {
        worker_record &rec = workers[static_cast<std::size_t>(t)];
        const std::error_code rc = rec.thread.join();
        if (rc) {
            // The platform refused the join. Wait until the worker is done with
            // the call's memory, then let its thread end on its own.
            while (!rec.finished.load(std::memory_order_acquire))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            rec.thread.detach();
            if (!join_error) join_error = rc;
        }
    }

    if (start_error) throw std::system_error(start_error);
    if (join_error) throw std::system_error(join_error);
    // An interrupt wins over a data error: its reason is pending with the caller.
    return state.stop.interrupted() ? status::interrupted : state.failure;
}

// Runs chunks 0 .. chunks - 1 of a call as one phase of run_phases, on
// threads_for(chunks) threads, or fewer where `most` caps them (the chunks,
// not the threads, fix the results).
template <bool Ordered, class Work>
status run_chunks(std::int64_t chunks, Work &work, const interrupt_poll &poll, std::int32_t most = INT32_MAX) {
    if (chunks <= 0) return status::ok;
    struct one_phase {
        Work &work;
        std::int64_t chunks;
        std::int64_t begin_phase(std::int32_t phase) noexcept { return phase == 0 ? chunks : -1; }
        status run(std::int64_t chunk, std::int32_t thread, stop_token &token) noexcept {
            return work.run(chunk, thread, token);
        }
        void finish(std::int64_t chunk, std::int32_t thread, stop_token &token) noexcept {
            if constexpr (Ordered) work.finish(chunk, thread, token);
        }
    } phases{work, chunks};
    return run_phases<Ordered>(phases, poll, std::min(threads_for(chunks), most));
}

}  // namespace nimbra
