/* Preloaded by benchmarks/run.py --work: wraps pthread_create so that every
 * thread a call starts records its own CPU time (user and system) when its
 * start routine returns. The benchmark reads and clears the records after
 * each call, to tell the busiest thread from the mean. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <time.h>

#define MOST 4096

struct record {
    double cpu, start, end; /* CPU seconds; wall clock at start and end */
};
static struct record records[MOST];
static atomic_int recorded;

struct start {
    void *(*routine)(void *);
    void *arg;
};

static double now(clockid_t clock) {
    struct timespec t;
    clock_gettime(clock, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static void *timed(void *p) {
    struct start s = *(struct start *)p;
    free(p);
    const double start = now(CLOCK_MONOTONIC);
    void *result = s.routine(s.arg);
    const double cpu = now(CLOCK_THREAD_CPUTIME_ID), end = now(CLOCK_MONOTONIC);
    const int k = atomic_fetch_add(&recorded, 1);
    if (k < MOST) records[k] = (struct record){cpu, start, end};
    return result;
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*routine)(void *), void *arg) {
    static int (*real)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    if (real == NULL)
        real =
            (int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *))dlsym(RTLD_NEXT, "pthread_create");
    struct start *s = malloc(sizeof *s);
    if (s == NULL) return real(thread, attr, routine, arg);
    s->routine = routine;
    s->arg = arg;
    const int rc = real(thread, attr, timed, s);
    if (rc != 0) free(s);
    return rc;
}

/* Copies up to `most` records (CPU seconds, start and end, three doubles
 * per ended thread) into `out`, clears them and returns how many it copied. */
int thread_cpu_take(double *out, int most) {
    int n = atomic_exchange(&recorded, 0);
    if (n > MOST) n = MOST;
    if (n > most) n = most;
    for (int k = 0; k < n; ++k) {
        out[3 * k] = records[k].cpu;
        out[3 * k + 1] = records[k].start;
        out[3 * k + 2] = records[k].end;
    }
    return n;
}
