/* The processors the run may use, and the settings that size its workers and threads. */
#include "processors.h"

#include <atomic>
#include <dirent.h>
#include <fcntl.h>
#include <errno.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

const CountSetting count_settings[SETTING_COUNT] = {
    {"HALVEX_JOBS", 1, MOST_JOBS},
    {"HALVEX_L3_THREADS", 1, MOST_THREADS},
    {"HALVEX_CODEC_THREADS", 1, MOST_THREADS},
    {"HALVEX_STAGE_THREADS", 1, 2},
    {"HALVEX_PACK_THREADS", 1, MOST_THREADS},
};

/* The processors of the affinity mask; the online count where the mask cannot be read. */
static unsigned affinity_processors(void)
{
    for (size_t cpus = 1024; cpus <= (1u << 20); cpus *= 4) {
        cpu_set_t *set = CPU_ALLOC(cpus);
        if (set == NULL)
            break;
        size_t size = CPU_ALLOC_SIZE(cpus);
        if (sched_getaffinity(0, size, set) == 0) {
            int n = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            return n > 0 ? (unsigned)n : 1;
        }
        CPU_FREE(set);
        if (errno != EINVAL)
            break;
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (unsigned)n : 1;
}

/* Reads a small file whole into buf as a string; 0 when it cannot be read. */
static int read_small_file(const char *path, char *buf, size_t size)
{
    FILE *f = fopen(path, "re");
    if (f == NULL)
        return 0;
    size_t n = fread(buf, 1, size - 1, f);
    fclose(f);
    buf[n] = '\0';
    return 1;
}

/* Processors' worth of time that quota over period grants, rounded up; 0 for no limit. */
static unsigned quota_processors(long long quota, long long period)
{
    if (quota <= 0 || period <= 0)
        return 0;
    long long n = (quota + period - 1) / period;
    return n > (long long)UINT_MAX ? UINT_MAX : (unsigned)n;
}

/* The limit that one group's folder sets: cpu.max ("max 100000" or "QUOTA PERIOD") on cgroup v2,
 * cpu.cfs_quota_us (-1 for none) and cpu.cfs_period_us on v1; 0 for none. */
static unsigned group_limit(const char *dir, int v2)
{
    char path[PATH_MAX + 32], text[128];
    if (v2) {
        snprintf(path, sizeof path, "%s/cpu.max", dir);
        if (!read_small_file(path, text, sizeof text) || strncmp(text, "max", 3) == 0)
            return 0;
        long long quota = 0, period = 0;
        if (sscanf(text, "%lld %lld", &quota, &period) != 2)
            return 0;
        return quota_processors(quota, period);
    }
    long long quota = 0, period = 0;
    snprintf(path, sizeof path, "%s/cpu.cfs_quota_us", dir);
    if (!read_small_file(path, text, sizeof text) || sscanf(text, "%lld", &quota) != 1)
        return 0;
    snprintf(path, sizeof path, "%s/cpu.cfs_period_us", dir);
    if (!read_small_file(path, text, sizeof text) || sscanf(text, "%lld", &period) != 1)
        return 0;
    return quota_processors(quota, period);
}

/* Whether a comma-separated list holds word. */
static int list_has(const char *list, const char *word)
{
    size_t n = strlen(word);
    for (const char *p = list; *p;) {
        const char *end = strchr(p, ',');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len == n && memcmp(p, word, n) == 0)
            return 1;
        if (!end)
            break;
        p = end + 1;
    }
    return 0;
}

/* The group of the process in one hierarchy: v2 ("0::PATH"), or the v1 hierarchy that has the
 * cpu controller ("N:cpu,cpuacct:PATH"). 0 when there is none. */
static int group_path(const char *proc_dir, int v2, char *out, size_t size)
{
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/cgroup", proc_dir);
    FILE *f = fopen(path, "re");
    if (f == NULL)
        return 0;
    char line[PATH_MAX + 256];
    int found = 0;
    while (!found && fgets(line, sizeof line, f)) {
        line[strcspn(line, "\n")] = '\0';
        char *c1 = strchr(line, ':');
        char *c2 = c1 ? strchr(c1 + 1, ':') : NULL;
        if (c2 == NULL)
            continue;
        *c1 = *c2 = '\0';
        const char *controllers = c1 + 1;
        int match =
            v2 ? strcmp(line, "0") == 0 && *controllers == '\0' : list_has(controllers, "cpu");
        if (match && strlen(c2 + 1) < size) {
            strcpy(out, c2 + 1);
            found = 1;
        }
    }
    fclose(f);
    return found;
}

/* Undoes the octal escapes (\040 for a space) of a mountinfo field, in place. */
static void unescape_field(char *s)
{
    char *w = s;
    for (char *r = s; *r;) {
        if (r[0] == '\\' && r[1] >= '0' && r[1] <= '3' && r[2] >= '0' && r[2] <= '7' &&
            r[3] >= '0' && r[3] <= '7') {
            *w++ = (char)((r[1] - '0') * 64 + (r[2] - '0') * 8 + (r[3] - '0'));
            r += 4;
        } else {
            *w++ = *r++;
        }
    }
    *w = '\0';
}

/* The folder of the process's group in the mounted hierarchy: the mount of type cgroup2 (v2),
 * or of type cgroup with the cpu controller among its options (v1), whose root holds the group.
 * 0 when it is not mounted. */
static int group_folder(const char *proc_dir, const char *root_prefix, int v2, const char *group,
                        char *out, size_t size, size_t *mount_length)
{
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/mountinfo", proc_dir);
    FILE *f = fopen(path, "re");
    if (f == NULL)
        return 0;
    char line[3 * PATH_MAX];
    int found = 0;
    while (!found && fgets(line, sizeof line, f)) {
        line[strcspn(line, "\n")] = '\0';
        /* ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPEROPTIONS */
        char *field[6];
        char *save = NULL, *p = strtok_r(line, " ", &save);
        int n = 0;
        for (; p && n < 6; p = strtok_r(NULL, " ", &save))
            field[n++] = p;
        if (n < 6)
            continue;
        while (p && strcmp(p, "-") != 0)
            p = strtok_r(NULL, " ", &save);
        char *type = p ? strtok_r(NULL, " ", &save) : NULL;
        char *source = type ? strtok_r(NULL, " ", &save) : NULL;
        char *options = source ? strtok_r(NULL, " ", &save) : NULL;
        if (options == NULL)
            continue;
        int match = v2 ? strcmp(type, "cgroup2") == 0
                       : strcmp(type, "cgroup") == 0 && list_has(options, "cpu");
        if (!match)
            continue;
        char *root = field[3], *mount_point = field[4];
        unescape_field(root);
        unescape_field(mount_point);
        /* The group must lie at or below the mount's root; a group outside it (another
         * namespace's) is not visible here. */
        size_t root_length = strcmp(root, "/") == 0 ? 0 : strlen(root);
        if (strncmp(group, root, root_length) != 0 ||
            (group[root_length] != '/' && group[root_length] != '\0'))
            continue;
        const char *below = group + root_length;
        int w = snprintf(out, size, "%s%s%s", root_prefix, mount_point,
                         strcmp(below, "/") == 0 ? "" : below);
        if (w > 0 && (size_t)w < size) {
            *mount_length = strlen(root_prefix) + strlen(mount_point);
            found = 1;
        }
    }
    fclose(f);
    return found;
}

/* The tightest limit of the group and of the groups above it, up to the mount; 0 for none. */
static unsigned hierarchy_limit(const char *proc_dir, const char *root_prefix, int v2)
{
    char group[PATH_MAX], folder[PATH_MAX];
    size_t mount_length = 0;
    if (!group_path(proc_dir, v2, group, sizeof group) ||
        !group_folder(proc_dir, root_prefix, v2, group, folder, sizeof folder, &mount_length))
        return 0;
    unsigned least = 0;
    for (;;) {
        unsigned limit = group_limit(folder, v2);
        if (limit != 0 && (least == 0 || limit < least))
            least = limit;
        size_t length = strlen(folder);
        if (length <= mount_length)
            break;
        char *slash = strrchr(folder, '/');
        if (slash == NULL || (size_t)(slash - folder) < mount_length)
            break;
        *slash = '\0';
    }
    return least;
}

extern "C" unsigned count_usable_processors(const char *proc_dir, const char *root_prefix)
{
    unsigned n = affinity_processors();
    for (int v2 = 0; v2 <= 1; v2++) {
        unsigned limit = hierarchy_limit(proc_dir, root_prefix, v2);
        if (limit != 0 && limit < n)
            n = limit;
    }
    return n;
}

static std::atomic<unsigned> counted{0};
static std::atomic<unsigned> ceiling{0};

extern "C" unsigned usable_processors(void)
{
    unsigned n = counted.load(std::memory_order_relaxed);
    if (n == 0) {
        n = count_usable_processors("/proc/self", "");
        counted.store(n, std::memory_order_relaxed);
    }
    unsigned most = ceiling.load(std::memory_order_relaxed);
    return most != 0 && most < n ? most : n;
}

extern "C" unsigned running_threads(void)
{
    DIR *d = opendir("/proc/self/task");
    if (d == NULL)
        return 0;
    unsigned n = 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char path[64], stat[512];
        snprintf(path, sizeof path, "/proc/self/task/%.20s/stat", e->d_name);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        ssize_t got = read(fd, stat, sizeof stat - 1);
        close(fd);
        if (got <= 0)
            continue;
        stat[got] = '\0';
        /* "tid (name) S ...": the name may hold anything, so the state follows its last ')'. */
        const char *paren = strrchr(stat, ')');
        if (paren != NULL && paren[1] == ' ' && paren[2] == 'R')
            n++;
    }
    closedir(d);
    return n;
}

extern "C" void limit_usable_processors(unsigned n) { ceiling.store(n < 1 ? 1 : n); }

extern "C" int read_count_setting(CountSettingId id, unsigned *value)
{
    const CountSetting *s = &count_settings[id];
    const char *text = getenv(s->name);
    if (text == NULL || *text == '\0')
        return 0;
    unsigned long n = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return -1;
        n = n * 10 + (unsigned long)(*p - '0');
        if (n > s->high)
            return -1;
    }
    if (n < s->low)
        return -1;
    *value = (unsigned)n;
    return 1;
}

extern "C" int find_bad_count_setting(unsigned settings)
{
    unsigned value;
    for (int id = 0; id < SETTING_COUNT; id++) {
        if ((settings & SETTING_BIT(id)) && read_count_setting((CountSettingId)id, &value) < 0)
            return id;
    }
    return -1;
}
