/* Helpers of the packer and round-trip tests: temporary folders, running the built programs and
 * the reference tools, reading and writing files, building WAV files chunk by chunk. */
#ifndef HALVEX_TESTS_PACKTEST_UTIL_H
#define HALVEX_TESTS_PACKTEST_UTIL_H

#include <dirent.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "byte_order.h"

namespace packtest {

typedef std::vector<uint8_t> Bytes;

inline std::string build_dir() { return HALVEX_BUILD_DIR; }
inline std::string packer() { return build_dir() + "/halvex-pack"; }
inline std::string restorer() { return build_dir() + "/halvex"; }

/* Gives a program about to be started, in the child of fork, the signal state of one started
 * from a terminal: no signal blocked or ignored. A harness may start the tests with some blocked
 * (SIGTERM) or ignored, and neither the program nor the signals a test sends it may depend on
 * that. */
inline void reset_signals_for_program()
{
    for (int signal_number = 1; signal_number < NSIG; signal_number++) {
        struct sigaction old;
        if (sigaction(signal_number, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            signal(signal_number, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

inline std::string shell_quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

inline Bytes read_file(const std::string &path)
{
    Bytes b;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return b;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        b.insert(b.end(), buf, buf + n);
    fclose(f);
    return b;
}

inline std::string read_text(const std::string &path)
{
    Bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

inline bool write_file(const std::string &path, const Bytes &b)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
    return fclose(f) == 0 && ok;
}

inline bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

/* The names in a folder, "." and ".." left out, sorted. */
inline std::vector<std::string> list_dir(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return names;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

struct TempDir {
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/halvex-packtest-XXXXXX";
        char *p = mkdtemp(tmpl);
        path = p ? p : "";
    }
    ~TempDir()
    {
        if (!path.empty() && !getenv("HALVEX_KEEP_TEMP"))
            (void)!system(("rm -rf " + shell_quote(path)).c_str());
    }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

struct RunResult {
    int status = -1; /* exit code, or -1 when the command did not exit normally */
    std::string out;
    std::string err;
};

/* Runs a shell command in dir (empty: the current folder), capturing both outputs. */
inline RunResult run(const std::string &cmd, const std::string &dir = "")
{
    char tmpl[] = "/tmp/halvex-packrun-XXXXXX";
    RunResult r;
    char *p = mkdtemp(tmpl);
    if (!p)
        return r;
    std::string t = p;
    std::string full = (dir.empty() ? "" : "cd " + shell_quote(dir) + " && ") + "(" + cmd +
                       ") >" + t + "/out 2>" + t + "/err";
    int s = system(full.c_str());
    r.status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    r.out = read_text(t + "/out");
    r.err = read_text(t + "/err");
    (void)!system(("rm -rf " + t).c_str());
    return r;
}

/* Appends b to a (resize and copy: GCC 12 warns wrongly on vector::insert of a range). */
inline void append(Bytes &a, const Bytes &b)
{
    size_t n = a.size();
    a.resize(n + b.size());
    if (!b.empty())
        memcpy(a.data() + n, b.data(), b.size());
}

inline uint32_t le32(const Bytes &b, size_t off) { return get_le32(b.data() + off); }

inline uint16_t le16(const Bytes &b, size_t off) { return get_le16(b.data() + off); }

inline void put32(Bytes &b, uint32_t v)
{
    b.resize(b.size() + 4);
    put_le32(b.data() + b.size() - 4, v);
}

inline void put16(Bytes &b, uint16_t v)
{
    b.resize(b.size() + 2);
    put_le16(b.data() + b.size() - 2, v);
}

inline void put_id(Bytes &b, const char *id)
{
    for (int i = 0; i < 4; i++)
        b.push_back((uint8_t)id[i]);
}

/* A chunk with its pad byte when its size is odd. */
inline Bytes chunk(const char *id, const Bytes &payload, bool pad = true)
{
    Bytes b;
    put_id(b, id);
    put32(b, (uint32_t)payload.size());
    append(b, payload);
    if (pad && (payload.size() & 1))
        b.push_back(0);
    return b;
}

inline Bytes pcm_fmt(uint16_t channels, uint32_t rate, uint16_t bits)
{
    Bytes f;
    put16(f, 1);
    put16(f, channels);
    put32(f, rate);
    put32(f, rate * channels * bits / 8);
    put16(f, (uint16_t)(channels * bits / 8));
    put16(f, bits);
    return f;
}

/* "RIFF", size, "WAVE" and the chunks; riff_size -1: the correct size. */
inline Bytes riff(const std::vector<Bytes> &chunks, int64_t riff_size = -1)
{
    Bytes body;
    put_id(body, "WAVE");
    for (const Bytes &c : chunks)
        append(body, c);
    Bytes b;
    put_id(b, "RIFF");
    put32(b, riff_size < 0 ? (uint32_t)body.size() : (uint32_t)riff_size);
    append(b, body);
    return b;
}

/* A LIST/INFO chunk with one INAM entry. */
inline Bytes list_info(const std::string &title)
{
    Bytes p;
    put_id(p, "INFO");
    Bytes name(title.begin(), title.end());
    name.push_back(0);
    Bytes sub = chunk("INAM", name);
    append(p, sub);
    return chunk("LIST", p);
}

/* 16-bit samples of a sine sweep with a little noise, interleaved, with lead silence of
 * lead_zero frames. */
inline Bytes sine16(uint32_t rate, int channels, uint32_t frames, uint32_t lead_zero = 0)
{
    Bytes b;
    uint32_t seed = 12345;
    for (uint32_t i = 0; i < frames; i++) {
        for (int c = 0; c < channels; c++) {
            double t = (double)i / rate;
            double v = 0;
            if (i >= lead_zero) {
                v = 0.4 * sin(2 * M_PI * (440.0 + 220.0 * c) * t) +
                    0.2 * sin(2 * M_PI * 1250.0 * t);
                seed = seed * 1103515245u + 12345u;
                v += ((seed >> 16) % 200 - 100) / 32768.0;
            }
            int s = (int)lrint(v * 32767);
            put16(b, (uint16_t)(int16_t)s);
        }
    }
    return b;
}

inline bool have_tool(const char *name)
{
    return run(std::string("command -v ") + name).status == 0;
}

} // namespace packtest

#endif
