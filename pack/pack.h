/* Packing one WAV file into a SKORV file beside it. */
#ifndef HALVEX_PACK_PACK_H
#define HALVEX_PACK_PACK_H

#include <string>

struct PackOptions {
    int kbps;  /* 0: the default for the file's rate and channels */
    int force; /* overwrite an existing FILE.mp3 that is not a SKORV file */
    int remove_source;
};

/* The output name: the input's last extension replaced by ".mp3" (or ".mp3" appended). */
std::string pack_output_path(const std::string &input);

/* Packs input into pack_output_path(input). Returns 1 on success with a description in
 * outcome (format, bit rate, sizes, notes); 0 with the reason in outcome. The output appears
 * only complete and flushed; on failure nothing is left behind and the input stays. */
int pack_file(const std::string &input, const PackOptions &options, std::string *outcome);

/* Removes the temporary file of a pack in progress; safe to call from a signal handler. */
void pack_abandon_in_signal(void);

#endif
