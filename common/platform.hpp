// Everything that differs between compilers and systems, in one place, with a
// branch for each: the rest of the code is standard C++20 and uses the names
// defined here. GCC and Clang (Linux, macOS, MinGW) share one branch, MSVC
// has its own; for threads and memory the branches are POSIX and Windows.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <process.h>
#include <windows.h>
// Left over from 16-bit Windows, and names the code uses.
#undef near
#undef far
#else
#include <pthread.h>
#endif

#if !defined(_WIN32)
#include <sys/mman.h>
#endif

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

// ---- Attributes ------------------------------------------------------------
// Inlining is a speed matter only: an attribute a compiler lacks is left out.
#if defined(__GNUC__)
#define NIMBRA_ALWAYS_INLINE [[gnu::always_inline]]
#define NIMBRA_NOINLINE [[gnu::noinline]]
#define NIMBRA_COLD [[gnu::cold, gnu::noinline]]
#elif defined(_MSC_VER)
#define NIMBRA_ALWAYS_INLINE
#define NIMBRA_NOINLINE __declspec(noinline)
#define NIMBRA_COLD __declspec(noinline)
#else
#define NIMBRA_ALWAYS_INLINE
#define NIMBRA_NOINLINE
#define NIMBRA_COLD
#endif
// No two of the pointers so marked reach the same element (all three compilers spell it so).
#define NIMBRA_RESTRICT __restrict

// ---- Vector code -----------------------------------------------------------
// The gate of each architecture's vector files (common/instruction_sets.hpp
// says which sets each holds). The x86-64 files use GCC and Clang's
// per-function target attributes and their intrinsics, so they are built
// with those compilers only; the arm64 files use the NEON intrinsics of
// arm_neon.h, which every AArch64 target has, with GCC and Clang too (MSVC's
// arm64 intrinsics differ). MSVC builds run the portable maths.
#if !defined(NIMBRA_SCALAR_ONLY) && defined(__x86_64__) && defined(__GNUC__)
#define NIMBRA_VECTOR_X86 1
#endif
#if !defined(NIMBRA_SCALAR_ONLY) && defined(__aarch64__) && defined(__ARM_NEON) && defined(__GNUC__)
#define NIMBRA_VECTOR_ARM64 1
#endif

// GCC 12's AVX-512 intrinsics start some results from a deliberately
// undefined value, which its flow analysis reports once they are inlined;
// other compilers have no such warning to silence.
#if defined(__GNUC__) && !defined(__clang__)
#define NIMBRA_VECTOR_WARNINGS_OFF                                                             \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"") \
        _Pragma("GCC diagnostic ignored \"-Wuninitialized\"")
#define NIMBRA_VECTOR_WARNINGS_ON _Pragma("GCC diagnostic pop")
#else
#define NIMBRA_VECTOR_WARNINGS_OFF
#define NIMBRA_VECTOR_WARNINGS_ON
#endif

// Whether a masked vector operation may compute the lanes it masks out.
// Clang's intrinsics are a full operation and a select, so those lanes are
// computed (and raise their floating-point flags); GCC's are the masked
// instructions, which leave them alone.
#if defined(__clang__)
#define NIMBRA_MASKED_LANES_COMPUTED 1
#else
#define NIMBRA_MASKED_LANES_COMPUTED 0
#endif

namespace nimbra {

// ---- Reading a caller's value once -----------------------------------------
// Another Python thread may rewrite the caller's arrays while the lock is
// released, so the copy that is checked must be the one that is used, never
// a second load of the same element.
template <class T>
NIMBRA_ALWAYS_INLINE inline T read_once(const T *p) {
#if defined(__GNUC__)
    return __atomic_load_n(p, __ATOMIC_RELAXED);
#else
    // MSVC makes exactly one load of a volatile object, under either /volatile model.
    return *static_cast<const volatile T *>(p);
#endif
}

// ---- Prefetch --------------------------------------------------------------
// Hints only: where a compiler has none, nothing is asked.
NIMBRA_ALWAYS_INLINE inline void prefetch(const void *p) noexcept {
#if defined(__GNUC__)
    __builtin_prefetch(p);
#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
    _mm_prefetch(static_cast<const char *>(p), _MM_HINT_T0);
#elif defined(_MSC_VER) && defined(_M_ARM64)
    __prefetch(p);
#else
    (void)p;
#endif
}

// For a line about to be written.
NIMBRA_ALWAYS_INLINE inline void prefetch_for_write(const void *p) noexcept {
#if defined(__GNUC__)
    __builtin_prefetch(p, 1);
#else
    prefetch(p);
#endif
}

// ---- Waiting ---------------------------------------------------------------
// A hint to the processor that this thread is spinning on another's store.
inline void cpu_relax() noexcept {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    __builtin_ia32_pause();
#elif defined(__GNUC__) && defined(__aarch64__)
    __asm__ __volatile__("yield");
#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
    _mm_pause();
#elif defined(_MSC_VER) && defined(_M_ARM64)
    __yield();
#endif
}

// ---- Processor features ----------------------------------------------------
// Whether the processor has every feature of a target string such as
// "avx2,fma", the string the vector candidates' functions are compiled with
// (common/instruction_sets.hpp): one spelling serves both. A name this layer does not
// know counts as absent. Asked once, at import.
#if defined(NIMBRA_VECTOR_X86)
inline bool cpu_has_feature(std::string_view name) noexcept {
    __builtin_cpu_init();
    if (name == "sse4.1") return __builtin_cpu_supports("sse4.1");
    if (name == "avx2") return __builtin_cpu_supports("avx2");
    if (name == "fma") return __builtin_cpu_supports("fma");
    if (name == "avx512f") return __builtin_cpu_supports("avx512f");
    if (name == "avx512dq") return __builtin_cpu_supports("avx512dq");
    return false;
}
#else
inline bool cpu_has_feature(std::string_view) noexcept { return false; }
#endif

inline bool cpu_has_features(std::string_view features) noexcept {
    while (!features.empty()) {
        const std::size_t comma = features.find(',');
        if (!cpu_has_feature(features.substr(0, comma))) return false;
        features = comma == std::string_view::npos ? std::string_view{} : features.substr(comma + 1);
    }
    return true;
}

// Every function defined between NIMBRA_TARGET_BEGIN(features) and
// NIMBRA_TARGET_END is compiled for that target string, as if each had the
// target attribute: so one text of an algorithm, included in several such
// regions, is compiled once per instruction set.
#define NIMBRA_PRAGMA(...) _Pragma(#__VA_ARGS__)
#if defined(__clang__)
#define NIMBRA_TARGET_BEGIN(features) \
    NIMBRA_PRAGMA(clang attribute push(__attribute__((target(features))), apply_to = function))
#define NIMBRA_TARGET_END _Pragma("clang attribute pop")
#elif defined(__GNUC__)
#define NIMBRA_TARGET_BEGIN(features) _Pragma("GCC push_options") NIMBRA_PRAGMA(GCC target(features))
#define NIMBRA_TARGET_END _Pragma("GCC pop_options")
#endif

// Whether this processor runs what the build was compiled for.
inline bool cpu_has_build_baseline() noexcept {
#if defined(__GNUC__) && defined(__x86_64__) && defined(__SSE4_2__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("popcnt");
#elif defined(_MSC_VER) && !defined(__clang__) && defined(_M_X64) && defined(__SSE4_2__)
    int info[4];
    __cpuid(info, 1);
    return (info[2] & (1 << 20)) != 0 && (info[2] & (1 << 23)) != 0;
#else
    return true;
#endif
}

// ---- Memory ----------------------------------------------------------------
// `bytes` on an `align` boundary (a power of two, at least the pointer size),
// or null. Freed by aligned_release.
inline void *aligned_allocate(std::size_t align, std::size_t bytes) noexcept {
#if defined(_WIN32)
    return _aligned_malloc(bytes, align);
#else
    void *p = nullptr;
    return posix_memalign(&p, align, bytes) == 0 ? p : nullptr;
#endif
}

inline void aligned_release(void *p) noexcept {
#if defined(_WIN32)
    _aligned_free(p);
#else
    std::free(p);
#endif
}

// Zero-filled pages mapped for one buffer alone, which cost memory only
// where they are written, or null; given back by unmap_pages.
inline void *map_zeroed_pages(std::size_t bytes) noexcept {
#if defined(_WIN32)
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
#else
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
#endif
}

// The whole of a mapping, or (POSIX only) the pages at its ends.
inline void unmap_pages(void *p, std::size_t bytes) noexcept {
#if defined(_WIN32)
    (void)bytes;
    VirtualFree(p, 0, MEM_RELEASE);
#else
    munmap(p, bytes);
#endif
}

// Pages mapped for one buffer alone and marked for transparent huge pages,
// where the system has them (Linux); elsewhere huge_pages_available is false
// and the buffer comes from aligned_allocate.
#if defined(__linux__) && defined(MADV_HUGEPAGE)
inline constexpr bool huge_pages_available = true;

// `bytes` (a multiple of `page`) on a `page` boundary, or null: a page more
// is mapped and the unaligned ends are handed back at once.
inline void *map_huge_pages(std::size_t bytes, std::size_t page) noexcept {
    const std::size_t mapped = bytes + page;
    void *p = map_zeroed_pages(mapped);
    if (p == nullptr) return nullptr;
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = (at + page - 1) / page * page;
    if (aligned > at) unmap_pages(p, aligned - at);
    if (aligned + bytes < at + mapped)
        unmap_pages(reinterpret_cast<void *>(aligned + bytes), at + mapped - (aligned + bytes));
    void *data = reinterpret_cast<void *>(aligned);
    madvise(data, bytes, MADV_HUGEPAGE);
    return data;
}
#else
inline constexpr bool huge_pages_available = false;
inline void *map_huge_pages(std::size_t, std::size_t) noexcept { return nullptr; }
#endif

// ---- Threads ---------------------------------------------------------------
// A system thread running entry(arg). Starting one allocates nothing in this
// process beyond what the system does for the thread itself, and never
// throws: a refused start or join is an error code for the caller to raise
// once every started thread is joined.
class os_thread {
public:
    using entry_fn = void (*)(void *) noexcept;

    std::error_code start(entry_fn entry, void *arg) noexcept {
        entry_ = entry;
        arg_ = arg;
#if defined(_WIN32)
        const std::uintptr_t h = _beginthreadex(nullptr, 0, &os_thread::trampoline, this, 0, nullptr);
        if (h == 0) return {errno, std::generic_category()};
        handle_ = reinterpret_cast<HANDLE>(h);
        return {};
#else
        const int rc = pthread_create(&handle_, nullptr, &os_thread::trampoline, this);
        return {rc, std::generic_category()};
#endif
    }

    // Waits for the thread to end and releases it.
    std::error_code join() noexcept {
#if defined(_WIN32)
        if (WaitForSingleObject(handle_, INFINITE) != WAIT_OBJECT_0)
            return {static_cast<int>(GetLastError()), std::system_category()};
        CloseHandle(handle_);
        return {};
#else
        return {pthread_join(handle_, nullptr), std::generic_category()};
#endif
    }

    // Lets the thread end on its own (after a refused join).
    void detach() noexcept {
#if defined(_WIN32)
        CloseHandle(handle_);
#else
        pthread_detach(handle_);
#endif
    }

private:
#if defined(_WIN32)
    static unsigned __stdcall trampoline(void *self) noexcept {
        auto *t = static_cast<os_thread *>(self);
        t->entry_(t->arg_);
        return 0;
    }
    HANDLE handle_ = nullptr;
#else
    static void *trampoline(void *self) noexcept {
        auto *t = static_cast<os_thread *>(self);
        t->entry_(t->arg_);
        return nullptr;
    }
    pthread_t handle_{};
#endif
    entry_fn entry_ = nullptr;
    void *arg_ = nullptr;
};

}  // namespace nimbra

// ---- The cache line ----------------------------------------------------------
// Its size on the processors this runs on (x86-64 and arm64 cores alike).
// Per-thread scratch that starts on a line of its own and fills whole lines
// is never written by two threads at once through a shared line (false
// sharing).
namespace nimbra {
inline constexpr std::size_t cache_line = 64;
}  // namespace nimbra

// ---- Two doubles as one value ----------------------------------------------
// Operated on lane by lane with the same IEEE operations as two scalars: GCC
// and Clang's vector extension (SSE2 on x86-64, NEON on arm64, portable
// elsewhere), a plain pair under MSVC; loaded and stored as two doubles, for
// accumulator rows that would otherwise take a scalar load and store each.
namespace nimbra::vector {

#if defined(__GNUC__)
using double2 = double __attribute__((vector_size(16)));
#else
struct double2 {
    double v[2];
    double &operator[](int k) noexcept { return v[k]; }
    double operator[](int k) const noexcept { return v[k]; }
    friend double2 operator+(double2 a, double2 b) noexcept { return {{a.v[0] + b.v[0], a.v[1] + b.v[1]}}; }
    friend double2 operator-(double2 a, double2 b) noexcept { return {{a.v[0] - b.v[0], a.v[1] - b.v[1]}}; }
    friend double2 operator*(double2 a, double2 b) noexcept { return {{a.v[0] * b.v[0], a.v[1] * b.v[1]}}; }
};
#endif

inline double2 load2(const double *p) noexcept {
    double2 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store2(double *p, double2 v) noexcept { std::memcpy(p, &v, sizeof v); }

}  // namespace nimbra::vector
