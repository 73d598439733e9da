/* The walk of a tree as bare system calls: openat and getdents64.
 *
 * Usage: cfloor ROOT REPEATS. Each repeat walks ROOT depth first, opening
 * every directory once relative to its parent's descriptor, reading its
 * entries with getdents64 and keeping each entry's full path in memory (the
 * least a listing needs). Prints the number of entries, the deepest depth
 * and the median time of one walk in seconds.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

struct linux_dirent64 {
    unsigned long long d_ino;
    long long d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

static char** paths;
static size_t count, capacity;
static int deepest;

static void keep(const char* path, size_t length) {
    if (count == capacity) {
        capacity = capacity ? 2 * capacity : 4096;
        paths = realloc(paths, capacity * sizeof *paths);
        if (!paths) exit(2);
    }
    char* copy = malloc(length + 1);
    if (!copy) exit(2);
    memcpy(copy, path, length + 1);
    paths[count++] = copy;
}

static void walk(int dir, char* path, size_t length, int depth) {
    static char buffer[1 << 16];
    /* The subdirectories are entered after the scan, so one buffer serves all levels. */
    size_t first = count;
    for (;;) {
        long got = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (got <= 0) break;
        for (long at = 0; at < got;) {
            struct linux_dirent64* entry = (struct linux_dirent64*)(buffer + at);
            at += entry->d_reclen;
            const char* name = entry->d_name;
            if (name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2]))) continue;
            size_t n = strlen(name);
            path[length] = '/';
            memcpy(path + length + 1, name, n + 1);
            int is_dir = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat st;
                is_dir = fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            }
            /* A trailing '/' marks a directory to enter; dropped below. */
            path[length + 1 + n] = is_dir ? '/' : '\0';
            path[length + 2 + n] = '\0';
            keep(path, length + 1 + n + (is_dir ? 1 : 0));
            if (depth > deepest) deepest = depth;
        }
    }
    size_t last = count;
    for (size_t i = first; i < last; ++i) {
        char* kept = paths[i];
        size_t n = strlen(kept);
        if (kept[n - 1] != '/') continue;
        kept[n - 1] = '\0';
        const char* name = kept + length + 1;
        int sub = openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (sub < 0) continue;
        memcpy(path, kept, n);
        walk(sub, path, n - 1, depth + 1);
        close(sub);
    }
}

static int by_value(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: cfloor ROOT REPEATS\n");
        return 2;
    }
    int repeats = atoi(argv[2]);
    if (repeats < 1) repeats = 1;
    double* times = malloc(repeats * sizeof *times);
    static char path[1 << 16];
    size_t walked = 0;
    for (int r = 0; r < repeats; ++r) {
        struct timespec start, stop;
        clock_gettime(CLOCK_MONOTONIC, &start);
        int root = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (root < 0) {
            perror(argv[1]);
            return 1;
        }
        size_t length = strlen(argv[1]);
        memcpy(path, argv[1], length + 1);
        count = 0;
        deepest = 0;
        walk(root, path, length, 1);
        close(root);
        clock_gettime(CLOCK_MONOTONIC, &stop);
        times[r] = (stop.tv_sec - start.tv_sec) + (stop.tv_nsec - start.tv_nsec) * 1e-9;
        walked = count;
        for (size_t i = 0; i < count; ++i) free(paths[i]);
    }
    qsort(times, repeats, sizeof *times, by_value);
    printf("%zu %d %.9f\n", walked, deepest, times[repeats / 2]);
    return 0;
}
