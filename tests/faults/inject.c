/* Preloaded into a test subprocess: makes chosen thread starts, joins and
 * allocations fail on request, so the modules' failure paths can be run.
 * Nothing fails until armed through the exported functions. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stddef.h>
#include <stdlib.h>

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);

static volatile int thread_countdown = 0;   /* the n-th start from arming fails */
static volatile int join_countdown = 0;
static volatile int alloc_countdown = 0;
static volatile size_t alloc_min_bytes = 0;
static volatile int failures = 0;

void nimbra_fail_thread_start(int nth) { thread_countdown = nth; }
void nimbra_fail_thread_join(int nth) { join_countdown = nth; }
void nimbra_fail_allocation(size_t min_bytes, int nth) { alloc_min_bytes = min_bytes; alloc_countdown = nth; }
int nimbra_injected_failures(void) { return failures; }

static int fires(volatile int *countdown) {
    if (*countdown > 0 && __atomic_sub_fetch(countdown, 1, __ATOMIC_SEQ_CST) == 0) {
        __atomic_add_fetch(&failures, 1, __ATOMIC_SEQ_CST);
        return 1;
    }
    return 0;
}

static int alloc_fails(size_t bytes) { return bytes >= alloc_min_bytes && alloc_countdown > 0 && fires(&alloc_countdown); }

int pthread_create(pthread_t *t, const pthread_attr_t *a, void *(*f)(void *), void *arg) {
    static int (*real)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    if (!real) real = dlsym(RTLD_NEXT, "pthread_create");
    if (fires(&thread_countdown)) return EAGAIN;
    return real(t, a, f, arg);
}

int pthread_join(pthread_t t, void **ret) {
    static int (*real)(pthread_t, void **);
    if (!real) real = dlsym(RTLD_NEXT, "pthread_join");
    if (fires(&join_countdown)) return EINVAL;
    return real(t, ret);
}

void *malloc(size_t n) { return alloc_fails(n) ? NULL : __libc_malloc(n); }
void *calloc(size_t k, size_t n) { return (n && k > (size_t)-1 / n) || alloc_fails(k * n) ? NULL : __libc_calloc(k, n); }
void *realloc(void *p, size_t n) { return alloc_fails(n) ? NULL : __libc_realloc(p, n); }
void *memalign(size_t a, size_t n) { return alloc_fails(n) ? NULL : __libc_memalign(a, n); }
void *aligned_alloc(size_t a, size_t n) { return alloc_fails(n) ? NULL : __libc_memalign(a, n); }
int posix_memalign(void **p, size_t a, size_t n) {
    if (alloc_fails(n)) return ENOMEM;
    *p = __libc_memalign(a, n);
    return *p ? 0 : ENOMEM;
}
