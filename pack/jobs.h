/* Packing several WAV files at once: worker processes pack the files a walk visits, each its
 * own, while the run prints every file's lines in list order, as packing them one after the
 * other would. A worker gets the file's folder as a descriptor, so it packs exactly the file
 * the walk found. A run that visits a single file packs it itself. */
#ifndef HALVEX_PACK_JOBS_H
#define HALVEX_PACK_JOBS_H

#include <string>
#include <utility>
#include <vector>

/* What packing one file printed, in order (1: standard output, 2: standard error), whether it
 * failed the run, and the output it wrote (empty: none), for the run's check that no two
 * files are packed into one output. */
struct Transcript {
    std::vector<std::pair<int, std::string>> parts;
    int failed = 0;
    std::string written;
};

/* Prints a transcript's parts, standard output flushed before anything goes to standard
 * error. */
void play_transcript(const Transcript &t);

/* Packs one file; dir_fd is valid during the call. */
typedef void (*PackJobFn)(void *ctx, int dir_fd, const char *name, const std::string &shown,
                          int found, Transcript *out);
/* Told each transcript as it is played, in list order. */
typedef void (*PlayedFn)(void *ctx, const Transcript &t);

/* Starts a run of up to workers worker processes (2 or more); none starts before a second file
 * is visited. */
void jobs_begin(unsigned workers, PackJobFn pack, PlayedFn played, void *ctx);
/* A file the walk visited, to be packed; its lines come at its place in the list. key names
 * its output (empty: none known). */
void jobs_visit(int dir_fd, const char *name, const std::string &shown, int found,
                const std::string &key);
/* Lines the run itself has for this place in the list (a folder that cannot be read, a file
 * that is not packed). */
void jobs_note(const Transcript &t);
/* Waits until every file before this place whose output is key has been played. */
void jobs_wait_for_key(const std::string &key);
/* Waits for every file and prints what is left. */
void jobs_end(void);
/* Passes a signal on to the workers; async-signal-safe. */
void jobs_signal_workers(int sig);

#endif
