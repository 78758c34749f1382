// Per-call worker threads shared by both modules: the thread count rule,
// and a runner that spreads a call's chunks of work over a bounded number
// of threads (a chunk_scheduler handing out the chunks to a thread_group
// of threads started for the call).
//
// Workers never throw and never allocate: everything they use is allocated
// by the calling thread before the first one starts, and they report failure
// as a status that the calling thread turns into an exception after joining
// every one of them. (A thread's first throw needs thread-local storage that
// the C++ runtime allocates on demand; when memory is short, that aborts.)
#pragma once

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <thread>

#include "chunk_scheduler.hpp"
#include "stop.hpp"
#include "thread_group.hpp"

namespace nimbra {

// The hardware thread count the system reports, at least 1. Asking costs a
// file read on Linux, so a call asks only when it needs the answer.
inline std::int32_t hardware_threads() {
    const auto hardware = static_cast<std::int32_t>(std::thread::hardware_concurrency());
    return hardware < 1 ? 1 : hardware;
}

// The threads a call asks for: n_threads when at least 1, else the hardware
// thread count; capped by the work count when that is positive.
inline std::int32_t asked_threads(std::int32_t n_threads, std::int64_t work) {
    std::int64_t k = n_threads >= 1 ? n_threads : hardware_threads();
    if (work > 0 && k > work) k = work;
    return static_cast<std::int32_t>(k);
}

// The threads that run a number of chunks. Chunks are what fixes a result's
// bits; threads only run them: one a chunk,
// up to one a hardware thread, which then take the chunks as they come
// (more threads would only wait for each other, and their starts, switches
// and hand-overs of the turn would be work of their own).
inline std::int32_t threads_to_run(std::int64_t chunks) {
    if (chunks <= 1) return 1;  // without asking the system
    const std::int32_t hardware = hardware_threads();
    return chunks <= hardware ? static_cast<std::int32_t>(chunks) : hardware;
}

// Where part `part` of `total` things cut into `parts` contiguous parts
// begins: floor(total * part / parts), formed without the product.
inline std::int64_t part_begin(std::int64_t total, std::int64_t part, std::int64_t parts) {
    return total / parts * part + total % parts * part / parts;
}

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
    chunk_scheduler<Ordered, Work> scheduler(work, threads > 1);
    if (threads == 1) return scheduler.run_alone(poll);

    thread_group group(threads);
    auto body = [&scheduler](std::int32_t t) noexcept { scheduler.serve(t); };
    const std::error_code start_error =
        group.start(body, [&scheduler] { scheduler.starting(); }, [&scheduler] { scheduler.refused(); });
    scheduler.drive(poll, group.started());
    const std::error_code join_error = group.join();
    if (start_error) throw std::system_error(start_error);
    if (join_error) throw std::system_error(join_error);
    return scheduler.outcome();
}

// Runs chunks 0 .. chunks - 1 of a call as one phase of run_phases, on
// threads_to_run(chunks) threads, or fewer where `most` caps them (the chunks,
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
    return run_phases<Ordered>(phases, poll, std::min(threads_to_run(chunks), most));
}

}  // namespace nimbra
