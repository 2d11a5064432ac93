/* The WAV files a command line names: each file as it is named, and for each folder the .wav
 * files in it (with recursive, those below it too), all reached by descriptor. A folder is
 * entered through its parent's descriptor, never by a path, never through a link and never
 * through "..", so a folder swapped for a link while the run goes on cannot lead outside the
 * tree. */
#ifndef HALVEX_PACK_WALK_H
#define HALVEX_PACK_WALK_H

#include <string>

#include "escape.h"

/* Handed each file in turn: its folder's descriptor (valid during the call), its name in that
 * folder, the path to show for it, and whether it was found in a folder (else it was named). */
typedef void (*VisitFn)(void *ctx, int dir_fd, const char *name, const std::string &shown,
                        int found);

/* Visits the file or folder named by arg. The folder's entries go in byte order of their names;
 * a subfolder's files come at its place in that order. Folders and files whose names begin with
 * a dot are left out, and so are links to folders. A folder that cannot be opened or read gets
 * a line on standard error and makes the return 0. */
int walk_argument(const std::string &arg, int recursive, VisitFn visit, void *ctx);

/* Where the walk's own lines go (a folder that cannot be opened or read): null prints them on
 * standard error at once. */
extern void (*walk_note)(const std::string &line);

#endif
