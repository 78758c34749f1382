// How the pair kernels read their pairs: localizations as aligned records,
// pairs a block at a time, every index read once from the caller's arrays,
// checked in that copy and used from it.
#pragma once

#include <algorithm>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "../common/huge_buffer.hpp"
#include "../common/platform.hpp"
#include "../common/worker_threads.hpp"
#include "statuses.hpp"

namespace nimbra::drift {

using nimbra::status;
using nimbra::stop_token;

// The rows a call gives the segments its localizations lie in, where it
// numbers them (segment_rows.hpp): a bit for each segment of [0, range)
// that has one, and the rows of the segments of the words before each word.
struct segment_numbering {
    const std::uint64_t *used;
    const std::int64_t *before;
    std::int64_t range;

    // Segment t's row; -1 outside the range or for a segment without one.
    std::int64_t row(std::int64_t t) const noexcept {
        if (static_cast<std::uint64_t>(t) >= static_cast<std::uint64_t>(range)) return -1;
        const std::uint64_t word = used[t >> 6], bit = std::uint64_t{1} << (t & 63);
        return (word & bit) != 0 ? before[t >> 6] + std::popcount(word & (bit - 1)) : -1;
    }
};

// Read-only view of one call's inputs. Every pointer is a dense C-order block.
template <class Coord, class Index>
struct pair_data {
    const Coord *coords;  // (n, 3)
    const Index *times;   // (n,)
    const Index *idx_i;   // (n_pairs,)
    const Index *idx_j;   // (n_pairs,)
    const double *mu;     // (n_segments, 3)
    std::int64_t n;
    std::int64_t n_segments;
    std::int64_t n_pairs;
    // Set where the call numbers its segments: localization k's segment is
    // then numbering->row(times[k]), and n_segments and mu are the numbered
    // segments'.
    const segment_numbering *numbering = nullptr;
};

// One localization as the pair loops read it: its position and its segment
// in one aligned record (16 bytes for float32 positions, 32 for float64). A
// pair then costs two cache lines instead of up to six scattered reads of
// coords and times, which is what bounds these loops.
template <class Coord>
struct alignas(4 * sizeof(Coord)) located {
    using segment_type = std::conditional_t<sizeof(Coord) == 4, std::int32_t, std::int64_t>;
    Coord pos[3];
    segment_type segment;  // -1 when outside [0, n_segments)
};

// What the records' positions hold: the coordinates as given, or with their
// segment's drift already subtracted (the cost's first step for each side).
enum class positions { as_given, drift_corrected };

// What every way of reading the localizations shares: the pair indices, the
// counts, and what is known of the records as a whole.
template <class Index, positions Positions>
struct pair_source {
    static constexpr bool drift_corrected = Positions == positions::drift_corrected;
    const Index *idx_i;
    const Index *idx_j;
    std::int64_t n;
    std::int64_t n_segments;
    bool segments_valid;  // every localization's segment lies in [0, n_segments)
    bool bounded;         // every position and drift below bound_for_squares in size

    // Nothing known yet, unless `known`: a table's maker learns both.
    template <class From>
    static pair_source of(const pair_data<From, Index> &in, bool known) {
        return {in.idx_i, in.idx_j, in.n, in.n_segments, known, known};
    }
};

// The records of one call, made from the caller's arrays by locate().
template <class Coord, class Index, positions Positions>
struct pair_records : pair_source<Index, Positions> {
    using record = located<Coord>;
    nimbra::huge_buffer<record> rows;

    struct reader : pair_source<Index, Positions> {
        const record *rows;
        const record &at(std::uint64_t k) const { return rows[k]; }
        // Always inlined: GCC finds a function that only prefetches free of
        // side effects and drops the calls to it.
        NIMBRA_ALWAYS_INLINE void prefetch(std::uint64_t k) const { nimbra::prefetch(rows + k); }
    };
    reader read() const { return {*this, rows.get()}; }
};

// Positions and drifts below this size make pair separations below 2^510,
// whose squares and their sum cannot overflow.
inline constexpr double bound_for_squares = 0x1p508;

inline bool below_bound(double v) { return std::isless(std::fabs(v), bound_for_squares); }  // NaN too: quiet

// The record of localization k. Its time value is read once; one outside the
// range is marked, never used, and reported only if a pair reaches it. The
// caller makes sure every valid segment fits the record's segment type.
template <class Coord, positions Positions, class Index, class From>
NIMBRA_ALWAYS_INLINE inline located<Coord> make_record(const pair_data<From, Index> &in, std::int64_t k) {
    located<Coord> row;
    std::int64_t t = nimbra::read_once(in.times + k);
    if (in.numbering != nullptr) t = in.numbering->row(t);  // -1 for a time no localization had when numbered
    const bool ok = static_cast<std::uint64_t>(t) < static_cast<std::uint64_t>(in.n_segments);
    row.segment = ok ? static_cast<typename located<Coord>::segment_type>(t) : -1;
    for (int c = 0; c < 3; ++c) {
        const auto raw = static_cast<Coord>(in.coords[3 * k + c]);
        // the same subtraction, in the same precision, as the pair loop would make
        if constexpr (Positions == positions::drift_corrected)
            row.pos[c] = ok ? raw - in.mu[3 * t + c] : raw;
        else
            row.pos[c] = raw;
    }
    return row;
}

// The localizations read straight from the caller's arrays, for calls with
// few pairs among many localizations: no table over all n is made, so a
// call's time and memory grow with its pairs. Segments are then checked
// pair by pair and sizes are not known to be bounded.
template <class Coord, class Index, positions Positions, class From>
struct direct_records : pair_source<Index, Positions> {
    using record = located<Coord>;
    const pair_data<From, Index> &in;

    record at(std::uint64_t k) const { return make_record<Coord, Positions>(in, static_cast<std::int64_t>(k)); }
    NIMBRA_ALWAYS_INLINE void prefetch(std::uint64_t k) const {
        nimbra::prefetch(in.coords + 3 * k);
        nimbra::prefetch(in.times + k);
    }
    const direct_records &read() const { return *this; }
};

// Fewer pairs than this fraction of the localizations read them directly.
inline constexpr std::int64_t localizations_per_pair_for_direct = 8;

// A part of a table's making takes at least this many localizations (about
// a millisecond's work), so that small tables are made on the calling thread.
inline constexpr std::int64_t records_per_part = std::int64_t{1} << 17;

// Makes the record of every localization, hands it to store(k, record) and
// notes in `into` whether every segment is valid and every size bounded.
// Up to `threads` workers each make a contiguous part of the table (which
// holds the same records whoever makes them); stopped when `poll` asks.
template <class Coord, positions Positions, class Index, class From, class Into, class Store>
status make_records(const pair_data<From, Index> &in, std::int32_t threads, const nimbra::interrupt_poll &poll,
                    Into &into, Store &&store) {
    const auto n_segments = static_cast<std::uint64_t>(in.n_segments);
    bool mu_bounded = true;
    for (std::int64_t k = 0; k < 3 * in.n_segments; ++k) mu_bounded &= below_bound(in.mu[k]);

    struct work {
        const pair_data<From, Index> &in;
        Store &store;
        std::uint64_t n_segments;
        std::int64_t parts;
        std::vector<unsigned char> valid, bounded;  // of each part

        status run(std::int64_t part, std::int32_t, stop_token &token) noexcept {
            const std::int64_t end = nimbra::part_begin(in.n, part + 1, parts);
            bool v = true, b = true;
            for (std::int64_t k = nimbra::part_begin(in.n, part, parts); k < end; ++k) {
                if ((k & 0xffff) == 0 && token.requested()) return status::interrupted;
                const located<Coord> row = make_record<Coord, Positions>(in, k);
                v &= static_cast<std::uint64_t>(std::int64_t{row.segment}) < n_segments;
                for (int c = 0; c < 3; ++c) b &= below_bound(static_cast<double>(row.pos[c]));
                store(k, row);
            }
            valid[static_cast<std::size_t>(part)] = v;
            bounded[static_cast<std::size_t>(part)] = b;
            return status::ok;
        }
    };
    const std::int64_t parts = std::clamp<std::int64_t>(in.n / records_per_part, 1, std::max(threads, 1));
    work w{in,
           store,
           n_segments,
           parts,
           std::vector<unsigned char>(static_cast<std::size_t>(parts), 0),
           std::vector<unsigned char>(static_cast<std::size_t>(parts), 0)};
    const status made = nimbra::run_chunks<false>(parts, w, poll);
    into.segments_valid = std::all_of(w.valid.begin(), w.valid.end(), [](unsigned char v) { return v != 0; });
    into.bounded =
        mu_bounded && std::all_of(w.bounded.begin(), w.bounded.end(), [](unsigned char b) { return b != 0; });
    return made;
}

template <class Coord, positions Positions, class Index, class From>
pair_records<Coord, Index, Positions> locate(const pair_data<From, Index> &in, std::int32_t threads,
                                             const nimbra::interrupt_poll &poll, status &made) {
    static_assert(Positions == positions::as_given || sizeof(Coord) == 8, "corrected positions are doubles");
    pair_records<Coord, Index, Positions> v{pair_source<Index, Positions>::of(in, true),
                                            nimbra::huge_buffer<located<Coord>>(static_cast<std::size_t>(in.n))};
    made = make_records<Coord, Positions>(
        in, threads, poll, v,
        [&](std::int64_t k, const located<Coord> &row) noexcept { v.rows[static_cast<std::size_t>(k)] = row; });
    return v;
}

// Float64 localizations in 28 bytes instead of 32: positions in one table
// and segments in another, for calls whose 32-byte records would pass the
// memory budget. A pair may then read more cache lines.
template <class Index, positions Positions>
struct split_records : pair_source<Index, Positions> {
    // a localization's position where it lies in the table, and its segment
    struct record {
        const double *pos;
        std::int32_t segment;
    };
    struct position {
        double v[3];
    };
    nimbra::huge_buffer<position> positions_of;
    nimbra::huge_buffer<std::int32_t> segments;

    struct reader : pair_source<Index, Positions> {
        const position *positions_of;
        const std::int32_t *segments;
        record at(std::uint64_t k) const { return {positions_of[k].v, segments[k]}; }
        // Only the position's first line: three requests a record (its
        // second line, its segment) cost more instructions than they saved
        // in waiting.
        NIMBRA_ALWAYS_INLINE void prefetch(std::uint64_t k) const { nimbra::prefetch(positions_of + k); }
    };
    reader read() const { return {*this, positions_of.get(), segments.get()}; }
};

template <positions Positions, class Index>
split_records<Index, Positions> locate_split(const pair_data<double, Index> &in, std::int32_t threads,
                                             const nimbra::interrupt_poll &poll, status &made) {
    const auto count = static_cast<std::size_t>(in.n);
    split_records<Index, Positions> v{pair_source<Index, Positions>::of(in, true),
                                      nimbra::huge_buffer<typename split_records<Index, Positions>::position>(count),
                                      nimbra::huge_buffer<std::int32_t>(count)};
    made =
        make_records<double, Positions>(in, threads, poll, v, [&](std::int64_t k, const located<double> &row) noexcept {
            for (int c = 0; c < 3; ++c) v.positions_of[static_cast<std::size_t>(k)].v[c] = row.pos[c];
            v.segments[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(row.segment);
        });
    return v;
}

// Scratch a call may use beyond its inputs and outputs: 5 % of them plus
// 16 MiB, less 2 MiB kept for the call's other needs.
template <class Coord, class Index>
std::int64_t scratch_budget(const pair_data<Coord, Index> &in) {
    const std::int64_t bytes = in.n * std::int64_t{3 * sizeof(Coord) + sizeof(Index)} +
                               2 * in.n_pairs * std::int64_t{sizeof(Index)} + 2 * 3 * 8 * in.n_segments;
    return bytes / 20 + (std::int64_t{14} << 20);
}

// Calls body(records) with the narrowest records that hold every segment:
// float32 coordinates widen to double records only when n_segments does not
// fit 32 bits. The values read, and so the results, are the same either way.
// Drift-corrected positions are made where the records hold doubles anyway
// (float64 coordinates) and the kernel wants them.
// With few pairs among many localizations, the records are read straight
// from the caller's arrays instead (direct_records), and float64 records that
// would pass the memory budget are split in two tables (split_records): the
// same values.
template <class Coord, class Index, class Body>
status with_pair_records(const pair_data<Coord, Index> &in, positions wanted, std::int32_t threads,
                         const nimbra::interrupt_poll &poll, Body &&body) {
    const bool direct = in.n_pairs < in.n / localizations_per_pair_for_direct;
    // Makes a table with make(status &) and runs the body on it, only when
    // it was finished.
    auto on_table = [&](auto make) {
        status made = status::ok;
        const auto records = make(made);
        return made == status::ok ? body(records) : made;
    };
    auto with = [&]<class R, positions P>() {
        if (direct) return body(direct_records<R, Index, P, Coord>{pair_source<Index, P>::of(in, false), in});
        return on_table([&](status &made) { return locate<R, P>(in, threads, poll, made); });
    };
    if constexpr (sizeof(Coord) == 4) {
        if (in.n_segments <= INT32_MAX) return with.template operator()<float, positions::as_given>();
    } else {
        // 32-byte records over the budget: 28 bytes, when segments fit 32 bits
        if (!direct && in.n_segments <= INT32_MAX &&
            in.n * std::int64_t{sizeof(located<double>)} > scratch_budget(in)) {
            if (wanted == positions::drift_corrected)
                return on_table(
                    [&](status &made) { return locate_split<positions::drift_corrected>(in, threads, poll, made); });
            return on_table([&](status &made) { return locate_split<positions::as_given>(in, threads, poll, made); });
        }
        if (wanted == positions::drift_corrected) return with.template operator()<double, positions::drift_corrected>();
    }
    return with.template operator()<double, positions::as_given>();
}

// Pairs are read, checked and handed to a kernel this many at a time; the
// kernel runs the block's exponentials together.
inline constexpr int block_pairs = 64;

// How many pairs ahead the records are requested: several random reads in
// flight at once instead of one after the other.
inline constexpr std::int64_t prefetch_distance = 32;

// Requests the records of pair p. Its indices are read here only to aim the
// request (a prefetch never faults); they are read again, once, for use when
// the pair is reached. Always inlined: GCC finds a function that only
// prefetches free of side effects and drops it.
template <class Records>
NIMBRA_ALWAYS_INLINE inline void prefetch_ahead(const Records &r, std::int64_t p) {
    const auto n = static_cast<std::uint64_t>(r.n);
    const auto i = static_cast<std::uint64_t>(static_cast<std::int64_t>(nimbra::read_once(r.idx_i + p)));
    const auto j = static_cast<std::uint64_t>(static_cast<std::int64_t>(nimbra::read_once(r.idx_j + p)));
    if (i < n) r.prefetch(i);
    if (j < n) r.prefetch(j);
}

// Reads the pairs [start, stop) of a block and hands each to
// writer.keep(record_i, record_j, m), in order; it returns whether the pair
// became entry m. Adds the count kept to m. Stops at the first pair with an
// index or a segment out of range, before reading through it. Branchless asks
// the writer to write every pair as entry m and keep it or not without a
// branch.
template <bool CheckSegments, bool Bounded, bool Branchless, class Reader, class Writer>
NIMBRA_ALWAYS_INLINE inline status fill_block(const Reader &r, std::int64_t start, std::int64_t stop, std::int64_t end,
                                              const Writer &writer, int &m) noexcept {
    const auto n = static_cast<std::uint64_t>(r.n);
    const auto n_segments = static_cast<std::uint64_t>(r.n_segments);
    auto read_pair = [&](std::int64_t p) {
        const auto i = static_cast<std::uint64_t>(static_cast<std::int64_t>(nimbra::read_once(r.idx_i + p)));
        const auto j = static_cast<std::uint64_t>(static_cast<std::int64_t>(nimbra::read_once(r.idx_j + p)));
        if (std::max(i, j) >= n) return bad_index;
        decltype(auto) ri = r.at(i);
        decltype(auto) rj = r.at(j);
        if constexpr (CheckSegments)
            if (static_cast<std::uint64_t>(std::int64_t{ri.segment}) >= n_segments ||
                static_cast<std::uint64_t>(std::int64_t{rj.segment}) >= n_segments)
                return bad_segment;
        if constexpr (Branchless)
            m += writer.template keep<Bounded, true>(ri, rj, m) ? 1 : 0;
        else if (writer.template keep<Bounded, false>(ri, rj, m))
            ++m;
        return status::ok;
    };
    // the pairs whose successor prefetch_distance on is in the range, then
    // the rest: no test on each pair for where the range ends
    const std::int64_t ahead = std::clamp(end - prefetch_distance, start, stop);
    std::int64_t p = start;
    for (; p < ahead; ++p) {
        prefetch_ahead(r, p + prefetch_distance);
        if (const status s = read_pair(p); s != status::ok) return s;
    }
    for (; p < stop; ++p)
        if (const status s = read_pair(p); s != status::ok) return s;
    return status::ok;
}

// Hands the pairs [first, end) to the kernel block by block (fill_block,
// with the kernel's writer()), then kernel.finish(m) for each block. Stops
// at the first pair with an index or a segment out of range, and between
// blocks when asked to stop. Bounded tells the kernel that no pair
// separation can overflow when squared.
//
// A block whose predecessor kept most of its pairs, or dropped most, is
// read with a branch on each pair's fate, which is then well predicted, and
// each entry's place is known before the pair's records arrive. After a
// block that kept some and dropped some at random, the next is read without
// that branch: each entry's place then waits for the pair before it, which
// costs less than branches mispredicted half the time. Reading every block
// without the branch was slower where the cutoff keeps all pairs
// (docs/performance.md, "Figures behind the code's choices").
template <bool CheckSegments, bool Bounded, class Records, class Kernel>
status run_blocks(const Records &records, std::int64_t first, std::int64_t end, Kernel &kernel,
                  stop_token &token) noexcept {
    // Copies, which the kernel's stores cannot alias: read through the
    // records and the kernel, every pointer and constant was loaded again
    // for each pair.
    const auto r = records.read();
    const auto writer = kernel.writer();
    int dropped = 0;  // by the block before
    for (std::int64_t start = first; start < end; start += block_pairs) {
        // asked every 16 blocks (about ten microseconds of work)
        if (((start - first) & (16 * block_pairs - 1)) == 0 && token.requested()) return status::interrupted;
        const std::int64_t stop = std::min<std::int64_t>(end, start + block_pairs);
        int m = 0;
        // (a writer that drops no pair has no fate to branch on)
        const bool mixed =
            decltype(writer)::drops && dropped >= block_pairs / 16 && dropped <= block_pairs - block_pairs / 16;
        const status s = mixed ? fill_block<CheckSegments, Bounded, true>(r, start, stop, end, writer, m)
                               : fill_block<CheckSegments, Bounded, false>(r, start, stop, end, writer, m);
        if (s != status::ok) return s;
        dropped = static_cast<int>(stop - start) - m;
        kernel.finish(m);
    }
    return status::ok;
}

template <class Records, class Kernel>
status for_pair_blocks(const Records &r, std::int64_t first, std::int64_t end, Kernel &kernel,
                       stop_token &token) noexcept {
    // segments are checked pair by pair only when some localization's is
    // bad, sizes only when some position or drift is huge or NaN
    if (r.bounded)
        return r.segments_valid ? run_blocks<false, true>(r, first, end, kernel, token)
                                : run_blocks<true, true>(r, first, end, kernel, token);
    return r.segments_valid ? run_blocks<false, false>(r, first, end, kernel, token)
                            : run_blocks<true, false>(r, first, end, kernel, token);
}

// Squared length (d0 d0 + d1 d1) + d2 d2 of a pair separation. Unless the
// inputs are Bounded, squares of components of 2^510 or more can overflow;
// those (rare) are formed with floating-point traps held, so that a process
// that enables traps does not die where the exponential that follows would
// simply give 0. The bits are the same either way.
// (The components go by value: an address would keep them out of registers.)
NIMBRA_COLD inline double squared_length_held(double d0, double d1, double d2) noexcept {
    std::fenv_t env;
    std::feholdexcept(&env);
    volatile double q = (d0 * d0 + d1 * d1) + d2 * d2;
    const double result = q;
    std::fesetenv(&env);
    return result;
}

template <bool Bounded>
NIMBRA_ALWAYS_INLINE inline double squared_length(double d0, double d1, double d2) noexcept {
    if constexpr (Bounded) return (d0 * d0 + d1 * d1) + d2 * d2;
    constexpr double large = 0x1p510;
    // quiet compares: a NaN component raises nothing here, as in the squares
    if (!(std::isless(std::fabs(d0), large) && std::isless(std::fabs(d1), large) && std::isless(std::fabs(d2), large)))
        return squared_length_held(d0, d1, d2);
    return (d0 * d0 + d1 * d1) + d2 * d2;
}

}  // namespace nimbra::drift
