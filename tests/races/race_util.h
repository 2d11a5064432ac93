/* Helpers of the whole-run tests of halvex against crashes, concurrent runs and trees that change
 * under a run: small packed files made once, runs started in the background, and snapshots of
 * whole trees. */
#ifndef HALVEX_TESTS_RACE_UTIL_H
#define HALVEX_TESTS_RACE_UTIL_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace race {

using hxtest::Bytes;

/* Packed files made once by halvex-pack, and the WAV files that an undisturbed run restores them
 * to. */
struct Packed {
    hxtest::TempDir dir;
    Bytes pcm;    /* 0.3 s of 16-bit stereo PCM with a LIST trailer: one stage */
    Bytes alaw;   /* 0.3 s of A-law mono: through the intermediate file */
    Bytes pcm2s;  /* 2 s of 16-bit stereo PCM: long enough for runs to meet */
    Bytes pcm30s; /* 30 s of it: long enough to be caught while it is restored */
    std::string problem;
};

inline Bytes pcm_wav(uint32_t frames, bool trailer)
{
    std::vector<Bytes> chunks = {hxtest::chunk("fmt ", hxtest::pcm_fmt(2, 44100, 16)),
                                 hxtest::chunk("data", hxtest::sine16(44100, 2, frames))};
    if (trailer)
        chunks.push_back(hxtest::list_info("a trailer behind the audio"));
    return hxtest::riff(chunks);
}

inline const Packed &packed()
{
    static Packed made;
    static bool ready = false;
    if (ready)
        return made;
    ready = true;
    hxtest::write_file(made.dir / "pcm.wav", pcm_wav(13230, true));
    hxtest::write_file(made.dir / "pcm2s.wav", pcm_wav(2 * 44100, false));
    hxtest::write_file(made.dir / "pcm30s.wav", pcm_wav(30 * 44100, false));
    hxtest::RunResult r = hxtest::run(
        "sox -n -r 8000 -c 1 -e a-law alaw.wav synth 0.3 sine 440 vol 0.5 && " +
            hxtest::shell_quote(hxtest::packer()) + " -q pcm.wav pcm2s.wav pcm30s.wav alaw.wav",
        made.dir.path);
    if (r.status != 0) {
        made.problem = "making the packed files failed: " + r.err;
        return made;
    }
    made.pcm = hxtest::read_file(made.dir / "pcm.mp3");
    made.alaw = hxtest::read_file(made.dir / "alaw.mp3");
    made.pcm2s = hxtest::read_file(made.dir / "pcm2s.mp3");
    made.pcm30s = hxtest::read_file(made.dir / "pcm30s.mp3");
    return made;
}

/* What one entry of a tree is: a folder, a link (its target) or a file (its bytes), with its
 * permission bits and modification time. */
struct Entry {
    char type = '?';
    Bytes bytes;
    mode_t mode = 0;
    struct timespec mtime = {0, 0};
    bool operator==(const Entry &o) const
    {
        return type == o.type && bytes == o.bytes && mode == o.mode &&
               (type == 'd' ||
                (mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec));
    }
};
typedef std::map<std::string, Entry> Tree;

inline Tree snapshot(const std::string &root)
{
    Tree tree;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root)) {
        std::string path = e.path().string();
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        Entry entry;
        entry.mode = st.st_mode & 07777;
        entry.mtime = st.st_mtim;
        if (S_ISDIR(st.st_mode)) {
            entry.type = 'd';
        } else if (S_ISLNK(st.st_mode)) {
            entry.type = 'l';
            std::string target = std::filesystem::read_symlink(e.path()).string();
            entry.bytes.assign(target.begin(), target.end());
        } else {
            entry.type = 'f';
            entry.bytes = hxtest::read_file(path);
        }
        tree[path.substr(root.size() + 1)] = entry;
    }
    return tree;
}

/* The names in which two trees differ, for a failure message. */
inline std::string differences(const Tree &a, const Tree &b)
{
    std::string out;
    for (const auto &e : a) {
        auto it = b.find(e.first);
        if (it == b.end())
            out += " -" + e.first;
        else if (!(it->second == e.second))
            out += " ~" + e.first;
    }
    for (const auto &e : b)
        if (!a.count(e.first))
            out += " +" + e.first;
    return out;
}

/* A copy of a tree with everything kept (modes, times, links). */
inline bool copy_tree(const std::string &from, const std::string &to)
{
    return hxtest::run("cp -a " + hxtest::shell_quote(from) + " " + hxtest::shell_quote(to))
               .status == 0;
}

/* A name that the platform gives a file on its way to being published (or on file systems
 * without unnamed files); a killed run may leave one, and the next run removes it. */
inline bool is_stand_in(const std::string &name)
{
    size_t slash = name.rfind('/');
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    return base.size() == 24 && base.compare(0, 4, ".~hx") == 0 && base.compare(20, 4, ".tmp") == 0;
}

using hxtest::finish;
using hxtest::pump;
using hxtest::Run;
using hxtest::start_program;

inline Run start_halvex(const std::string &cwd) { return start_program({hxtest::restorer()}, cwd); }

inline bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

/* How many of the files are held under a lock (flock) by some process now, as /proc/locks
 * shows: a source being restored, or restored and waiting for its turn. */
inline int files_held(const std::vector<std::string> &paths)
{
    std::set<unsigned long long> inodes;
    for (const std::string &path : paths) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0)
            inodes.insert((unsigned long long)st.st_ino);
    }
    std::istringstream locks(hxtest::read_text("/proc/locks"));
    std::string line;
    int held = 0;
    while (std::getline(locks, line)) {
        /* "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF" */
        std::istringstream fields(line);
        std::string number, kind, advisory, mode, pid, device;
        fields >> number >> kind >> advisory >> mode >> pid >> device;
        size_t colon = device.rfind(':');
        if (kind == "FLOCK" && colon != std::string::npos &&
            inodes.erase(std::stoull(device.substr(colon + 1))))
            held++;
    }
    return held;
}

/* Waits until none of the files is held. A run killed outright has its workers end after it:
 * the system tells them when it is gone, and their locks go only once they have run to their
 * end, which on a busy machine is after the run was reaped. False when some file is still held
 * after a minute: a worker outlived its run. */
inline bool wait_until_none_held(const std::vector<std::string> &paths)
{
    const time_t deadline = time(nullptr) + 60;
    while (files_held(paths) > 0) {
        if (time(nullptr) > deadline)
            return false;
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    return true;
}

/* Runs halvex in cwd; when its output first shows stop_at, stops it, calls meddle and lets it go
 * on. Returns the finished run. */
template <typename Meddle>
Run run_stopping_at(const std::string &cwd, const std::string &stop_at, Meddle meddle)
{
    Run r = start_halvex(cwd);
    finish(&r, stop_at, meddle);
    return r;
}

} // namespace race

#endif
