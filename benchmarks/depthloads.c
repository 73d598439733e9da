/* What the memory system allows the depth filter, outside Python.
 *
 * Usage: depthloads [--tree] [--4k] [--parsable] [SIZES...] (default 1000
 * 1000000). Prints, for each visit order, access scheme and page kind, the
 * nanoseconds per item (median of the repeats) at the first and the last
 * size, and the growth between them; --tree and --4k keep to the tree order
 * and to 4 KiB pages, --parsable prints one tab-separated line per order,
 * page kind, scheme and size instead (benchmarks/run.py reads them).
 *
 * The records have the shape of the viewer's items: an object of 88 bytes
 * (a 16-byte collector header, then the reference count, the type and the
 * slots _drv, _root, _parts, ...), its parts list's header (56 bytes) and the
 * list's storage (one pointer per component), each from pools of its own
 * size class carved in turn out of one region, as pymalloc does (16 KiB
 * pools), with the other allocations a walk makes per item (name, string
 * form, hash) in between. Two visit orders: "shuffled", where the order of
 * the visits has nothing to do with where the records lie, and "tree", where
 * the items of a tree shaped as the benchmark's are made in rglob's order
 * (directory by directory) and visited in the sort's (depth first, by name).
 *
 * The work per item is the filter's: the object's type and slots, the
 * list's type, size and storage, the root's components compared by
 * identity, the depth compared with the limit, and a kept item appended
 * with its count raised. The schemes:
 *   none        no prefetch: three dependent misses per item, one after another
 *   pipe D      three stages D items apart (objects 3D ahead, list headers 2D,
 *               storage D), as the module does
 *   batch B     for each block of B: prefetch the objects, then the headers,
 *               then the storage, then work on the block
 *   blockpipe B the same stages on whole blocks, overlapped: objects of block
 *               k+3, headers of k+2, storage of k+1, work on k
 *   one-miss    only the objects, prefetched 48 items ahead, and only their type
 *               read: one independent miss per item, the least this layout costs
 *   chase       a dependent chain of single misses through the objects: the
 *               latency of one miss
 * Each filter scheme then drops its kept list as list_dealloc does, from the
 * end, one count lowered per kept item; "+rN" asks for the object N items
 * ahead of that.
 * Pages: "4k" as pymalloc gets them (mmap, no advice); "huge" with
 * madvise(MADV_HUGEPAGE) on a 2 MiB-aligned region, when transparent huge
 * pages are not "never".
 */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>

typedef struct Str {
    long refcnt;
    void* type;
    long length;
} Str;

typedef struct List {
    void* gc[2];
    long refcnt;
    void* type;
    long size;
    void** item;
    long allocated;
} List;

typedef struct Obj {
    void* gc[2];
    long refcnt;
    void* type;
    Str* drv;
    Str* root;
    List* parts;
    void* str;
    void* hash;
    void* pparts;
    void* cparts;
} Obj;

static char str_type, list_type, path_type;
static Str empty = {1, &str_type, 0}, slash = {1, &str_type, 1};
static Str prefix_parts[3] = {{1, &str_type, 3}, {1, &str_type, 12}, {1, &str_type, 13}};

/* ---- pymalloc-like allocation ------------------------------------------ */

#define POOL (16 * 1024)
#define CLASSES 32 /* 16-byte size classes up to 512 */

static char* region;
static char* mapped;
static size_t mapped_size;
static size_t region_size, region_used;
static char* pool_next[CLASSES];
static char* pool_end[CLASSES];

static void* alloc(size_t size) {
    const size_t cls = (size + 15) / 16;
    if (pool_next[cls] + cls * 16 > pool_end[cls]) {
        if (region_used + POOL > region_size) {
            fprintf(stderr, "region too small\n");
            exit(2);
        }
        pool_next[cls] = region + region_used + 48; /* the pool header */
        pool_end[cls] = region + region_used + POOL;
        region_used += POOL;
    }
    void* block = pool_next[cls];
    pool_next[cls] += cls * 16;
    return block;
}

static void map_region(size_t size, int huge) {
    const size_t align = 2 << 20;
    char* raw = mmap(NULL, size + align, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) {
        perror("mmap");
        exit(2);
    }
    mapped = raw;
    mapped_size = size + align;
    region = (char*)(((uintptr_t)raw + align - 1) & ~(uintptr_t)(align - 1));
    region_size = size;
    region_used = 0;
    memset(pool_next, 0, sizeof pool_next);
    memset(pool_end, 0, sizeof pool_end);
    if (huge && madvise(region, size, MADV_HUGEPAGE) != 0) perror("madvise");
}

/* ---- the records --------------------------------------------------------- */

static uint64_t rng_state = 20240601;
static uint64_t next_random(void) {
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 7;
    rng_state ^= rng_state << 17;
    return rng_state;
}

/* Item depth 1..8, weighted as the benchmark's trees are. */
static int random_depth(void) {
    static const int weights[8] = {3, 6, 8, 8, 6, 4, 2, 1};
    int roll = (int)(next_random() % 38);
    for (int d = 0; d < 8; ++d) {
        if (roll < weights[d]) return d + 1;
        roll -= weights[d];
    }
    return 8;
}

#define PREFIX 4 /* "/", "tmp", "dv-bench-...", "scale_N": the root's parts */

/* One record of an item at that depth, allocated as the walk allocates it. */
static Obj* make_record(int depth) {
    Obj* obj = alloc(sizeof(Obj));
    List* list = alloc(sizeof(List));
    const long size = PREFIX + depth;
    void** storage = alloc((size_t)size * sizeof(void*));
    storage[0] = &slash;
    for (int k = 1; k < PREFIX; ++k) storage[k] = &prefix_parts[k - 1];
    for (long k = PREFIX; k < size; ++k) storage[k] = alloc(64); /* each new name */
    memset(obj, 0, sizeof *obj);
    obj->refcnt = 1;
    obj->type = &path_type;
    obj->drv = &empty;
    obj->root = &slash;
    obj->parts = list;
    obj->hash = alloc(32);
    memset(list, 0, sizeof *list);
    list->refcnt = 1;
    list->type = &list_type;
    list->size = size;
    list->item = storage;
    list->allocated = size;
    obj->str = alloc(112); /* the string form, made for the sort */
    return obj;
}

static void shuffle(int* a, size_t n) {
    for (size_t i = n; i > 1; --i) {
        const size_t j = next_random() % i;
        const int t = a[i - 1];
        a[i - 1] = a[j];
        a[j] = t;
    }
}

/* The tree: node 0 is the root, the others the entries, each with its
   parent's depth + 1, made as the benchmark's trees are. */
static int *depth_of, *is_dir, *child_start, *children;
static Obj** record_of;

static void make_tree(size_t n) {
    static const int weights[8] = {3, 6, 8, 8, 6, 4, 2, 1};
    int* parent = malloc((n + 1) * sizeof *parent);
    depth_of = calloc(n + 1, sizeof *depth_of);
    is_dir = calloc(n + 1, sizeof *is_dir);
    int** dirs = calloc(9, sizeof *dirs);
    size_t dir_count[9] = {0};
    for (int d = 0; d < 9; ++d) dirs[d] = malloc((n + 1) * sizeof **dirs);
    dirs[0][dir_count[0]++] = 0;
    is_dir[0] = 1;
    int deepest_dirs = 0;
    for (size_t e = 1; e <= n; ++e) {
        int roll = (int)(next_random() % 38), d = 0;
        while (roll >= weights[d]) roll -= weights[d++];
        if (d > deepest_dirs) d = deepest_dirs;
        const int p = dirs[d][next_random() % dir_count[d]];
        parent[e] = p;
        depth_of[e] = d + 1;
        if (d < 7 && next_random() % 100 < 13) {
            is_dir[e] = 1;
            dirs[d + 1][dir_count[d + 1]++] = (int)e;
            if (d + 1 > deepest_dirs) deepest_dirs = d + 1;
        }
    }
    child_start = calloc(n + 2, sizeof *child_start);
    children = malloc((n + 1) * sizeof *children);
    for (size_t e = 1; e <= n; ++e) child_start[parent[e] + 1]++;
    for (size_t i = 1; i <= n + 1; ++i) child_start[i] += child_start[i - 1];
    int* fill = malloc((n + 1) * sizeof *fill);
    memcpy(fill, child_start, (n + 1) * sizeof *fill);
    for (size_t e = 1; e <= n; ++e) children[fill[parent[e]]++] = (int)e;
    free(fill);
    free(parent);
    for (int d = 0; d < 9; ++d) free(dirs[d]);
    free(dirs);
}

/* rglob's order: the directories depth first, each one's entries together,
   in the order the directory lists them. */
static void allocate_walk(int dir) {
    int* kids = children + child_start[dir];
    const size_t count = (size_t)(child_start[dir + 1] - child_start[dir]);
    shuffle(kids, count);
    for (size_t i = 0; i < count; ++i) record_of[kids[i]] = make_record(depth_of[kids[i]]);
    for (size_t i = 0; i < count; ++i)
        if (is_dir[kids[i]]) allocate_walk(kids[i]);
}

/* The sort's order: depth first, each directory's entries by name. */
static void visit_sorted(int dir, Obj** items, size_t* at) {
    int* kids = children + child_start[dir];
    const size_t count = (size_t)(child_start[dir + 1] - child_start[dir]);
    shuffle(kids, count);
    for (size_t i = 0; i < count; ++i) {
        items[(*at)++] = record_of[kids[i]];
        if (is_dir[kids[i]]) visit_sorted(kids[i], items, at);
    }
}

/* The records of n items in the order the filter visits them: "shuffled"
   (no relation between where a record lies and when it is visited) or
   "tree" (made in a walk's order, visited in the sort's). */
static Obj** make_items(size_t n, int tree) {
    Obj** items = malloc(n * sizeof *items);
    if (!tree) {
        for (size_t i = 0; i < n; ++i) items[i] = make_record(random_depth());
        for (size_t i = n; i > 1; --i) {
            const size_t j = next_random() % i;
            Obj* t = items[i - 1];
            items[i - 1] = items[j];
            items[j] = t;
        }
        return items;
    }
    make_tree(n);
    record_of = malloc((n + 1) * sizeof *record_of);
    allocate_walk(0);
    size_t at = 0;
    visit_sorted(0, items, &at);
    free(record_of);
    free(depth_of);
    free(is_dir);
    free(child_start);
    free(children);
    return items;
}

/* ---- the filter -------------------------------------------------------------- */

static Obj** kept;
static size_t kept_count;

/* The module's checks on one item; 0 when it would go the generic way. */
static inline int visit(Obj* obj, long limit) {
    if (obj->type != &path_type) return 0;
    Str* drv = obj->drv;
    Str* anchor = obj->root;
    List* parts = obj->parts;
    if (drv->type != &str_type || anchor->type != &str_type || parts->type != &list_type) return 0;
    const long size = parts->size;
    if (size < PREFIX || drv != &empty || anchor != &slash) return 0;
    void** item = parts->item;
    for (int k = 1; k < PREFIX; ++k)
        if (item[k] != &prefix_parts[k - 1]) return 0;
    if (size - PREFIX <= limit) {
        obj->refcnt++;
        kept[kept_count++] = obj;
    }
    return 1;
}

static inline void stage_object(Obj* obj) {
    __builtin_prefetch(&obj->type);
    __builtin_prefetch(&obj->parts);
}
static inline void stage_header(Obj* obj) {
    if (obj->type == &path_type) __builtin_prefetch(&obj->parts->size);
}
static inline void stage_storage(Obj* obj) {
    if (obj->type == &path_type && obj->parts->type == &list_type) {
        __builtin_prefetch(obj->parts->item); /* the compared slots may span two lines */
        __builtin_prefetch(obj->parts->item + PREFIX - 1);
    }
}

static long run_none(Obj** items, size_t n) {
    long done = 0;
    for (size_t i = 0; i < n; ++i) done += visit(items[i], 3);
    return done;
}

static long run_pipe(Obj** items, size_t n, size_t d) {
    long done = 0;
    for (size_t i = 0; i < n; ++i) {
        if (i + 3 * d < n) stage_object(items[i + 3 * d]);
        if (i + 2 * d < n) stage_header(items[i + 2 * d]);
        if (i + d < n) stage_storage(items[i + d]);
        done += visit(items[i], 3);
    }
    return done;
}

static long run_batch(Obj** items, size_t n, size_t b) {
    long done = 0;
    for (size_t start = 0; start < n; start += b) {
        const size_t end = start + b < n ? start + b : n;
        for (size_t i = start; i < end; ++i) stage_object(items[i]);
        for (size_t i = start; i < end; ++i) stage_header(items[i]);
        for (size_t i = start; i < end; ++i) stage_storage(items[i]);
        for (size_t i = start; i < end; ++i) done += visit(items[i], 3);
    }
    return done;
}

static long run_blockpipe(Obj** items, size_t n, size_t b) {
    long done = 0;
    for (size_t start = 0; start < n; start += b) {
        const size_t end = start + b < n ? start + b : n;
        for (size_t i = start + 3 * b; i < end + 3 * b && i < n; ++i) stage_object(items[i]);
        for (size_t i = start + 2 * b; i < end + 2 * b && i < n; ++i) stage_header(items[i]);
        for (size_t i = start + b; i < end + b && i < n; ++i) stage_storage(items[i]);
        for (size_t i = start; i < end; ++i) done += visit(items[i], 3);
    }
    return done;
}

static long run_one_miss(Obj** items, size_t n) {
    long done = 0;
    for (size_t i = 0; i < n; ++i) {
        if (i + 48 < n) __builtin_prefetch(&items[i + 48]->type);
        done += items[i]->type == &path_type;
    }
    return done;
}

static long run_chase(Obj** items, size_t n) {
    /* hash points to the next object of the shuffled order */
    for (size_t i = 0; i < n; ++i) items[i]->pparts = items[(i + 1) % n];
    long done = 0;
    Obj* obj = items[0];
    for (size_t i = 0; i < n; ++i) {
        done += obj->type == &path_type;
        obj = obj->pparts;
    }
    return done;
}

/* ---- timing --------------------------------------------------------------- */

enum Scheme { NONE, PIPE, BATCH, BLOCKPIPE, ONE_MISS, CHASE };

/* Drops the kept list as list_dealloc does (from the end), asking for the
   objects release_ahead items ahead when that is not 0. */
static void release(size_t release_ahead) {
    for (size_t i = kept_count; i-- > 0;) {
        if (release_ahead && i >= release_ahead) __builtin_prefetch(&kept[i - release_ahead]->refcnt, 1);
        kept[i]->refcnt--;
    }
}

static long run(enum Scheme scheme, size_t param, size_t release_ahead, Obj** items, size_t n) {
    kept_count = 0;
    long done = 0;
    switch (scheme) {
    case NONE: done = run_none(items, n); break;
    case PIPE: done = run_pipe(items, n, param); break;
    case BATCH: done = run_batch(items, n, param); break;
    case BLOCKPIPE: done = run_blockpipe(items, n, param); break;
    case ONE_MISS: return run_one_miss(items, n);
    case CHASE: return run_chase(items, n);
    }
    release(release_ahead);
    return done;
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

static int compare_double(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

/* Median nanoseconds per item; each sample covers at least 20 ms. */
static double per_item(enum Scheme scheme, size_t param, size_t release_ahead, Obj** items,
                       size_t n) {
    enum { SAMPLES = 7 };
    double samples[SAMPLES];
    long sink = 0;
    size_t loops = 1;
    for (;;) {
        const double t0 = now();
        for (size_t k = 0; k < loops; ++k) sink += run(scheme, param, release_ahead, items, n);
        if (now() - t0 > 0.02) break;
        loops *= 2;
    }
    for (int s = 0; s < SAMPLES; ++s) {
        const double t0 = now();
        for (size_t k = 0; k < loops; ++k) sink += run(scheme, param, release_ahead, items, n);
        samples[s] = (now() - t0) / (double)loops / (double)n * 1e9;
    }
    if (sink == 42) puts("");
    qsort(samples, SAMPLES, sizeof samples[0], compare_double);
    return samples[SAMPLES / 2];
}

struct Case {
    enum Scheme scheme;
    size_t param;
    size_t release_ahead;
    const char* name;
};

static const struct Case cases[] = {
    {NONE, 0, 0, "none"},
    {PIPE, 2, 0, "pipe 2"},
    {PIPE, 4, 0, "pipe 4"},
    {PIPE, 8, 0, "pipe 8"},
    {PIPE, 16, 0, "pipe 16"},
    {PIPE, 32, 0, "pipe 32"},
    {BATCH, 16, 0, "batch 16"},
    {BATCH, 64, 0, "batch 64"},
    {BLOCKPIPE, 4, 0, "blockpipe 4"},
    {BLOCKPIPE, 16, 0, "blockpipe 16"},
    {PIPE, 8, 16, "pipe 8 +r16"},
    {PIPE, 16, 16, "pipe 16 +r16"},
    {ONE_MISS, 0, 0, "one-miss"},
    {CHASE, 0, 0, "chase"},
};
#define NCASES (sizeof cases / sizeof cases[0])

static int huge_pages_available(void) {
    FILE* f = fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
    if (!f) return 0;
    char line[256] = "";
    if (!fgets(line, sizeof line, f)) line[0] = 0;
    fclose(f);
    return strstr(line, "[never]") == NULL && line[0] != 0;
}

/* The process's anonymous memory in huge pages, in KiB (-1 when unknown). */
static long huge_kib(void) {
    FILE* f = fopen("/proc/self/smaps_rollup", "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "AnonHugePages: %ld kB", &kib) == 1) break;
    fclose(f);
    return kib;
}

int main(int argc, char** argv) {
    size_t sizes[16];
    int nsizes = 0, tree_only = 0, small_pages_only = 0, parsable = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--tree") == 0)
            tree_only = 1;
        else if (strcmp(argv[i], "--4k") == 0)
            small_pages_only = 1;
        else if (strcmp(argv[i], "--parsable") == 0)
            parsable = 1;
        else if (nsizes < 16)
            sizes[nsizes++] = strtoull(argv[i], NULL, 10);
    }
    if (nsizes == 0) {
        sizes[nsizes++] = 1000;
        sizes[nsizes++] = 1000000;
    }
    static const char* const orders[2] = {"shuffled", "tree"};
    static const char* const pages[2] = {"4k", "huge"};
    const int kinds = small_pages_only || !huge_pages_available() ? 1 : 2;
    static double table[2][2][16][NCASES];
    for (int tree = tree_only; tree < 2; ++tree) {
        for (int huge = 0; huge < kinds; ++huge) {
            for (int s = 0; s < nsizes; ++s) {
                const size_t n = sizes[s];
                map_region(n * 1024 + (64 << 20), huge);
                rng_state = 20240601;
                Obj** items = make_items(n, tree);
                kept = malloc(n * sizeof *kept);
                if (!parsable)
                    printf("%s %s %zu: records in %zu KiB, %ld KiB of the process in huge pages\n",
                           orders[tree], pages[huge], n, region_used / 1024, huge_kib());
                for (size_t c = 0; c < NCASES; ++c) {
                    table[tree][huge][s][c] =
                        per_item(cases[c].scheme, cases[c].param, cases[c].release_ahead, items, n);
                    if (parsable)
                        printf("%s\t%s\t%s\t%zu\t%.3f\n", orders[tree], pages[huge], cases[c].name,
                               n, table[tree][huge][s][c]);
                }
                free(kept);
                free(items);
                munmap(mapped, mapped_size);
            }
        }
    }
    if (parsable) return 0;
    printf("\nns per item at %zu and %zu items, and the growth\n", sizes[0], sizes[nsizes - 1]);
    for (int tree = tree_only; tree < 2; ++tree) {
        printf("\n%s order\n", orders[tree]);
        for (size_t c = 0; c < NCASES; ++c) {
            printf("  %-13s", cases[c].name);
            for (int huge = 0; huge < kinds; ++huge) {
                const double first = table[tree][huge][0][c], last = table[tree][huge][nsizes - 1][c];
                printf("  %-4s %5.1f -> %6.1f  x%-6.2f", pages[huge], first, last, last / first);
            }
            printf("\n");
        }
    }
    return 0;
}
