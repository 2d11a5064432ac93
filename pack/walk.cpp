/*
 * Turns one command-line argument into calls of visit, one per file. walk_argument tells folders
 * from files; walk_folder goes through a folder's sorted names and calls itself for subfolders. A
 * folder that fails is reported through folder_error and makes the result 0, but its siblings are
 * still walked.
 */
#include "walk.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

static int has_wav_suffix(const char *name)
{
    size_t n = strlen(name);
    // The name must be longer than the suffix, so a bare ".wav" does not count; "A.WAV" does.
    return n > 4 && strcasecmp(name + n - 4, ".wav") == 0;
}

void (*walk_note)(const std::string &line) = nullptr;

static void folder_error(const std::string &shown, const char *what)
{
    // Taken first, before building the line can change errno.
    const char *reason = strerror(errno);
    std::string line = printable(shown) + ": " + what + ": " + reason + "\n";
    if (walk_note) {
        walk_note(line);
        return;
    }
    fflush(stdout);
    fputs(line.c_str(), stderr);
}

/* The entries of the folder dir_fd, "." and ".." left out, sorted. */
static int list_folder(int dir_fd, std::vector<std::string> *names)
{
    // closedir closes the descriptor it works on, and the caller still needs dir_fd, hence the
    // duplicate.
    int fd = dup(dir_fd);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0)
            close(fd);
        return 0;
    }
    // A duplicate shares its read position with dir_fd, so reading is set back to the first entry.
    rewinddir(d);
    // readdir returns null both at the end and on error; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names->push_back(e->d_name);
        errno = 0;
    }
    int ok = errno == 0;
    closedir(d);
    std::sort(names->begin(), names->end());
    return ok;
}

static int walk_folder(int dir_fd, const std::string &shown, const std::string &prefix,
                       int recursive, VisitFn visit, void *ctx)
{
    std::vector<std::string> names;
    if (!list_folder(dir_fd, &names)) {
        folder_error(shown, "cannot read folder");
        return 0;
    }
    int ok = 1;
    for (const std::string &n : names) {
        if (n[0] == '.')
            continue;
        struct stat st;
        // An entry that cannot be examined, such as one deleted since the listing, is skipped
        // without affecting the result.
        if (fstatat(dir_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        std::string path = prefix + n;
        if (S_ISDIR(st.st_mode)) {
            if (!recursive)
                continue;
            int sub = openat(dir_fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                folder_error(path, "cannot open folder");
                ok = 0;
                continue;
            }
            ok &= walk_folder(sub, path, path + "/", recursive, visit, ctx);
            close(sub);
        } else if (has_wav_suffix(n.c_str())) {
            // The type is not checked further, so a link named x.wav reaches visit too.
            visit(ctx, dir_fd, n.c_str(), path, 1);
        }
    }
    return ok;
}

int walk_argument(const std::string &arg, int recursive, VisitFn visit, void *ctx)
{
    struct stat st;
    // stat follows links, so a link to a folder is walked when named here, unlike one found inside
    // a folder.
    if (stat(arg.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::string dir = arg;
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            folder_error(dir, "cannot open folder");
            return 0;
        }
        // Avoids "//a.wav" for the root and "./a.wav" for the current folder; "music/" gives
        // "music/a.wav".
        std::string prefix = dir == "/" ? "/" : dir == "." ? "" : dir + "/";
        int ok = walk_folder(fd, dir, prefix, recursive, visit, ctx);
        close(fd);
        return ok;
    }
    size_t slash = arg.rfind('/');
    // "a.wav" splits into "." and "a.wav", "/a.wav" into "/" and "a.wav", "x/y.wav" into "x" and
    // "y.wav".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : arg.substr(0, slash);
    std::string base = slash == std::string::npos ? arg : arg.substr(slash + 1);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        /* Opened by its path, which fails for the same reason, so that the file's own line
         * tells why. */
        visit(ctx, AT_FDCWD, arg.c_str(), arg, 0);
        return 1;
    }
    visit(ctx, fd, base.c_str(), arg, 0);
    close(fd);
    return 1;
}
