/* Preloaded into a test subprocess: makes chosen thread starts, joins and
 * allocations fail on request, so the modules' failure paths can be run, and
 * counts thread starts. Nothing fails until armed through the exported
 * functions. Two modes fail every allocation of a kind and count them:
 * those made by a started thread (workers must never allocate), and those
 * made by the starting thread between its first start and its first join
 * (nothing may be allocated while some workers run and others are not yet
 * started). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/mman.h>

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);
extern void __libc_free(void *);

static volatile int thread_countdown = 0; /* the n-th start from arming fails */
static volatile int join_countdown = 0;
static volatile int alloc_countdown = 0;
static volatile size_t alloc_min_bytes = 0;
static volatile int failures = 0;
static volatile int starts = 0;
static volatile int fail_in_workers = 0;
static volatile int fail_between_starts = 0;
static volatile int refused = 0; /* allocations refused by the two modes */
static __thread int in_worker = 0;
static __thread int between_starts = 0;

void nimbra_fail_thread_start(int nth) { thread_countdown = nth; }
void nimbra_fail_thread_join(int nth) { join_countdown = nth; }
void nimbra_fail_allocation(size_t min_bytes, int nth) {
    alloc_min_bytes = min_bytes;
    alloc_countdown = nth;
}
int nimbra_injected_failures(void) { return failures; }
int nimbra_thread_starts(void) { return starts; }
void nimbra_fail_worker_allocations(int on) { fail_in_workers = on; }
void nimbra_fail_allocations_between_starts(int on) {
    fail_between_starts = on;
    between_starts = 0;
}
int nimbra_refused_allocations(void) { return refused; }

static int fires(volatile int *countdown) {
    if (*countdown > 0 && __atomic_sub_fetch(countdown, 1, __ATOMIC_SEQ_CST) == 0) {
        __atomic_add_fetch(&failures, 1, __ATOMIC_SEQ_CST);
        return 1;
    }
    return 0;
}

static int refuses(void) {
    if ((fail_in_workers && in_worker) || (fail_between_starts && between_starts)) {
        __atomic_add_fetch(&refused, 1, __ATOMIC_SEQ_CST);
        return 1;
    }
    return 0;
}

static int alloc_fails(size_t bytes) {
    return refuses() || (bytes >= alloc_min_bytes && alloc_countdown > 0 && fires(&alloc_countdown));
}

struct start {
    void *(*f)(void *);
    void *arg;
};

static void *worker(void *p) {
    struct start s = *(struct start *)p;
    __libc_free(p);
    in_worker = 1;
    return s.f(s.arg);
}

int pthread_create(pthread_t *t, const pthread_attr_t *a, void *(*f)(void *), void *arg) {
    static int (*real)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    if (!real) real = dlsym(RTLD_NEXT, "pthread_create");
    if (fires(&thread_countdown)) return EAGAIN;
    struct start *s = __libc_malloc(sizeof *s);
    if (!s) return EAGAIN;
    s->f = f;
    s->arg = arg;
    between_starts = 0; /* what the start itself allocates is the system's */
    int rc = real(t, a, worker, s);
    if (rc)
        __libc_free(s);
    else
        __atomic_add_fetch(&starts, 1, __ATOMIC_SEQ_CST);
    between_starts = fail_between_starts;
    return rc;
}

int pthread_join(pthread_t t, void **ret) {
    static int (*real)(pthread_t, void **);
    if (!real) real = dlsym(RTLD_NEXT, "pthread_join");
    between_starts = 0;
    if (fires(&join_countdown)) return EINVAL;
    return real(t, ret);
}

/* A refused allocation sets errno as the real one does: glibc's own callers
 * (pthread_create's set-up among them) read it, and abort on their own
 * assertion when it is not ENOMEM. */
static void *refused_allocation(void) {
    errno = ENOMEM;
    return NULL;
}
void *malloc(size_t n) { return alloc_fails(n) ? refused_allocation() : __libc_malloc(n); }
void *calloc(size_t k, size_t n) {
    return (n && k > (size_t)-1 / n) || alloc_fails(k * n) ? refused_allocation() : __libc_calloc(k, n);
}
void *realloc(void *p, size_t n) { return alloc_fails(n) ? refused_allocation() : __libc_realloc(p, n); }
void *memalign(size_t a, size_t n) { return alloc_fails(n) ? refused_allocation() : __libc_memalign(a, n); }
void *aligned_alloc(size_t a, size_t n) { return alloc_fails(n) ? refused_allocation() : __libc_memalign(a, n); }
int posix_memalign(void **p, size_t a, size_t n) {
    if (alloc_fails(n)) return ENOMEM;
    *p = __libc_memalign(a, n);
    return *p ? 0 : ENOMEM;
}

/* The modules map their large scratch themselves, in whole 2 MiB pages; the
 * system's own mappings (thread stacks, allocator heaps) do not come through
 * here, and the interpreter's arenas are smaller pages. */
static void *mapped(const char *name, void *addr, size_t n, int prot, int flags, int fd, off_t off) {
    void *(*real)(void *, size_t, int, int, int, off_t) = dlsym(RTLD_NEXT, name);
    if ((flags & MAP_ANONYMOUS) && n % ((size_t)2 << 20) == 0 && alloc_fails(n)) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return real(addr, n, prot, flags, fd, off);
}
void *mmap(void *addr, size_t n, int prot, int flags, int fd, off_t off) {
    return mapped("mmap", addr, n, prot, flags, fd, off);
}
/* what code built with 64-bit file offsets (as extension modules are) calls */
void *mmap64(void *addr, size_t n, int prot, int flags, int fd, off_t off) {
    return mapped("mmap64", addr, n, prot, flags, fd, off);
}
