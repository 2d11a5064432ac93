/* Packing one WAV file into a SKORV file beside it. */
#ifndef HALVEX_PACK_PACK_H
#define HALVEX_PACK_PACK_H

#include <string>

struct PackOptions {
    int kbps;  /* 0: the default for the file's rate and channels */
    int force; /* overwrite an existing FILE.mp3 that is not a SKORV file */
    int remove_source;
    /* A long PCM WAV's audio may be encoded in segments, by several encoders at once
     * (segments.h), with segment_threads threads (0: one per usable processor); else it is
     * encoded in one piece. */
    int segments = 0;
    unsigned segment_threads = 0;
};

/* The output name: the input's last extension replaced by ".mp3" (or ".mp3" appended). */
std::string pack_output_path(const std::string &input);

enum PackResult {
    PACK_FAILED,
    PACK_DONE,
    PACK_SKIPPED, /* another run holds the WAV */
    PACK_GONE     /* there is no WAV of that name (any more) */
};

/* Packs dir_fd/name into pack_output_path(name) in the same folder; every step on the WAV and
 * the output is taken relative to dir_fd. PACK_DONE with a description in outcome (format, bit
 * rate, sizes, notes); else the reason, and which kind of failure it is.
 * The output appears only complete and flushed, with the WAV's mode and times; on failure
 * nothing is left behind and the WAV stays. With remove_source the WAV is deleted only after
 * the output and its folder are on disk, and only when it is still the file that was read,
 * unchanged. */
PackResult pack_file(int dir_fd, const char *name, const PackOptions &options,
                     std::string *outcome);

#endif
