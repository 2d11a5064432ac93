/* How many processors this process may use, and the settings that size its threads and worker
 * processes. Plain C calls without other platform headers, so that the programs, the built-in
 * codecs and the codec module all size their threads from the same count. */
#ifndef HALVEX_PLATFORM_PROCESSORS_H
#define HALVEX_PLATFORM_PROCESSORS_H

#ifdef __cplusplus
extern "C" {
#endif

/* The processors this process may run on: those of its affinity mask, fewer where its cgroup's
 * CPU quota (cgroup v2 cpu.max, v1 cpu.cfs_quota_us over cpu.cfs_period_us, the tightest on the
 * way up from the process's own group) grants less time, rounded up; at least 1. Counted once,
 * at the first call; limit_usable_processors lowers it for the rest of the process. */
unsigned usable_processors(void);

/* From now on usable_processors answers at most n (at least 1): a worker process given its share
 * of the machine sizes its own threads from that share. */
void limit_usable_processors(unsigned n);

/* The threads of this process that are running or ready to run now (state R in
 * /proc/self/task/N/stat), the caller among them; 0 where that cannot be read. A pool that would
 * wait for work awake asks it: where they and its waiting threads outnumber the processors,
 * waiting awake only takes a processor from a thread of the process that has work. */
unsigned running_threads(void);

/* The count itself, read afresh: the affinity mask, then the quota found below proc_dir (the
 * process's "cgroup" and "mountinfo" files, "/proc/self" for this process) in the mounts it
 * lists, each mount point taken below root_prefix ("" for this system). */
unsigned count_usable_processors(const char *proc_dir, const char *root_prefix);

/* The most worker processes, and the most threads of one decoder or encoder, that the settings
 * may ask for. */
#define MOST_JOBS 256u
#define MOST_THREADS 64u

/* The settings read from the environment, and the ranges they must be in. */
enum CountSettingId {
    SETTING_JOBS,          /* HALVEX_JOBS: files restored (or packed) at once */
    SETTING_L3_THREADS,    /* HALVEX_L3_THREADS: MPEG audio decoders of one stream */
    SETTING_CODEC_THREADS, /* HALVEX_CODEC_THREADS: threads of one ADPCM encoder */
    SETTING_STAGE_THREADS, /* HALVEX_STAGE_THREADS: 1 decodes and encodes one after the other */
    SETTING_PACK_THREADS,  /* HALVEX_PACK_THREADS: encoders of one WAV in halvex-pack; 1 encodes
                            * it in one piece */
    SETTING_COUNT
};

struct CountSetting {
    const char *name;
    unsigned low, high;
};

/* Every setting, in CountSettingId order. */
extern const struct CountSetting count_settings[SETTING_COUNT];

/* The value of a setting: 0 when the variable is unset or empty, 1 with *value set when it is a
 * decimal number in its range, -1 when it is anything else. */
int read_count_setting(enum CountSettingId id, unsigned *value);

/* The settings of a mask (bit 1 << CountSettingId), and all of them. */
#define SETTING_BIT(id) (1u << (id))
#define ALL_SETTINGS (SETTING_BIT(SETTING_COUNT) - 1u)

/* The first setting of the mask that is set and out of its range, or -1 when every one is
 * usable. A program checks the settings it reads, and leaves the others' to them. */
int find_bad_count_setting(unsigned settings);

#ifdef __cplusplus
}
#endif

#endif
