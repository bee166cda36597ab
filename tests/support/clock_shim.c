// The wall clock of one daemon under test, preloaded into it: CLOCK_REALTIME (and what is
// built on it) runs the number of nanoseconds ahead of the machine's that the file named by
// VELK_TEST_CLOCK_FILE holds (8 bytes, native order; negative runs behind). A test steps a
// daemon's clock by rewriting the file, without touching the machine's clock, which other
// programs share. The monotonic clocks are left alone.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static volatile const int64_t* offset_page;
static int (*real_clock_gettime)(clockid_t, struct timespec*);

__attribute__((constructor)) static void clock_shim_init(void) {
    real_clock_gettime = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
    const char* path = getenv("VELK_TEST_CLOCK_FILE");
    if (!path || !*path) return;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    void* page = mmap(NULL, sizeof(int64_t), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (page != MAP_FAILED) offset_page = (volatile const int64_t*)page;
}

static int64_t offset_ns(void) { return offset_page ? __atomic_load_n(offset_page, __ATOMIC_RELAXED) : 0; }

static void shift(struct timespec* ts, int64_t ns) {
    int64_t total = (int64_t)ts->tv_nsec + ns % 1000000000LL;
    ts->tv_sec += (time_t)(ns / 1000000000LL);
    if (total < 0) {
        total += 1000000000LL;
        ts->tv_sec -= 1;
    } else if (total >= 1000000000LL) {
        total -= 1000000000LL;
        ts->tv_sec += 1;
    }
    ts->tv_nsec = (long)total;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
    if (!real_clock_gettime) real_clock_gettime = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
    const int r = real_clock_gettime(id, ts);
    if (r == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) shift(ts, offset_ns());
    return r;
}

int gettimeofday(struct timeval* tv, void* tz) {
    (void)tz;
    struct timespec ts;
    const int r = clock_gettime(CLOCK_REALTIME, &ts);
    if (r == 0) {
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = ts.tv_nsec / 1000;
    }
    return r;
}

time_t time(time_t* out) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (out) *out = ts.tv_sec;
    return ts.tv_sec;
}
