/* Whether a launch grows with the size of the calling process, without
 * Python in the way: lays SIZE_MIB of anonymous memory with every page written
 * on small pages (as the benchmark's ballast), then times LAUNCHES of AGENT made
 * the way the fork-and-exec path makes them (vfork, exec, a close-on-exec
 * pipe that only a failed exec writes to), or with fork for comparison.
 *
 *   ballast_probe vfork|fork SIZE_MIB LAUNCHES AGENT
 *
 * Prints the median launch, call to return, and the CPU time each launch
 * cost the calling process and the child (from the child's creation to its
 * exit), which waiting for a busy CPU does not inflate as it does the wall
 * clock. Run it for each size in turn, several times: on a shared machine
 * two processes differ by more than the launcher does. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static long long nanoseconds(clockid_t clock) {
    struct timespec now;
    clock_gettime(clock, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

static long long children_cpu(void) {
    struct rusage usage;
    getrusage(RUSAGE_CHILDREN, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000000LL +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1000LL;
}

static pid_t launch(int use_vfork, char **argv) {
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) return -1;
    pid_t pid = use_vfork ? vfork() : fork();
    if (pid == 0) {
        execve(argv[0], argv, environ);
        int error = errno;
        if (write(channel[1], &error, sizeof error) < 0) _exit(126);
        _exit(127);
    }
    close(channel[1]);
    int error = 0;
    ssize_t got = pid > 0 ? read(channel[0], &error, sizeof error) : -1;
    close(channel[0]);
    if (got != 0) {
        if (pid > 0) waitpid(pid, NULL, 0);
        return -1;
    }
    return pid;
}

static int by_value(const void *a, const void *b) {
    long long x = *(const long long *)a, y = *(const long long *)b;
    return (x > y) - (x < y);
}

int main(int argc, char **argv) {
    if (argc != 5 || (strcmp(argv[1], "vfork") != 0 && strcmp(argv[1], "fork") != 0)) {
        fprintf(stderr, "usage: %s vfork|fork SIZE_MIB LAUNCHES AGENT\n", argv[0]);
        return 2;
    }
    int use_vfork = strcmp(argv[1], "vfork") == 0;
    size_t size = (size_t)strtoull(argv[2], NULL, 10) << 20;
    int launches = atoi(argv[3]);
    char *agent_argv[] = {argv[4], "--kafka-url", "kafka://broker-1.example:9092", NULL};
    long long *elapsed = malloc(sizeof *elapsed * (launches > 0 ? launches : 1));
    if (launches <= 0 || elapsed == NULL) return 2;

    if (size) {
        char *ballast =
            mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (ballast == MAP_FAILED) {
            perror("mmap");
            return 1;
        }
        madvise(ballast, size, MADV_NOHUGEPAGE);
        size_t page = (size_t)sysconf(_SC_PAGESIZE);
        for (size_t offset = 0; offset < size; offset += page) ballast[offset] = 1;
    }

    long long own_before = nanoseconds(CLOCK_PROCESS_CPUTIME_ID), children_before = children_cpu();
    for (int i = 0; i < launches; i++) {
        long long start = nanoseconds(CLOCK_MONOTONIC);
        pid_t pid = launch(use_vfork, agent_argv);
        elapsed[i] = nanoseconds(CLOCK_MONOTONIC) - start;
        if (pid < 0) {
            perror("launch");
            return 1;
        }
        waitpid(pid, NULL, 0);
    }
    long long own = nanoseconds(CLOCK_PROCESS_CPUTIME_ID) - own_before;
    long long children = children_cpu() - children_before;

    qsort(elapsed, launches, sizeof *elapsed, by_value);
    printf(
        "%s, %s MiB: median %.1f us; CPU per launch %.1f us in the caller, %.1f us in the child\n",
        argv[1], argv[2], elapsed[launches / 2] / 1e3, own / 1e3 / launches,
        children / 1e3 / launches);
    return 0;
}
