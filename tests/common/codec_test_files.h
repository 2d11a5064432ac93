/* Files for tests of the program's codec and unpack code: scratch folders, whole files, MPEG
 * Layer-3 streams made with the lame command line, and the codec module of the build. */
#ifndef HALVEX_TESTS_CODEC_TEST_FILES_H
#define HALVEX_TESTS_CODEC_TEST_FILES_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "acm.h"
#include "acmdrv.h"

typedef std::vector<BYTE> Bytes;

/* A fresh folder under /tmp, removed with everything in it on destruction. */
struct ScratchDir {
    std::string path;
    ScratchDir()
    {
        char name[] = "/tmp/halvex-codec-XXXXXX";
        path = mkdtemp(name) ? name : "";
    }
    ~ScratchDir()
    {
        if (!path.empty())
            system(("rm -rf '" + path + "'").c_str());
    }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

inline Bytes read_file(const std::string &path)
{
    Bytes b;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return b;
    BYTE buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        b.insert(b.end(), buf, buf + n);
    fclose(f);
    return b;
}

inline bool write_file(const std::string &path, const Bytes &b)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = b.empty() || fwrite(b.data(), 1, b.size(), f) == b.size();
    return fclose(f) == 0 && ok;
}

inline bool file_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

/* An MPEG Layer-3 stream of a sine tone, made by sox and lame (with further lame options). */
inline Bytes make_mp3(const ScratchDir &dir, double seconds, int channels, int rate, int kbps,
                      const char *lame_options = "")
{
    std::string wav = dir / "tone.wav", mp3 = dir / "tone.mp3";
    char cmd[1024];
    snprintf(cmd, sizeof cmd,
             "sox -q -n -r %d -c %d -b 16 '%s' synth %g sine 440 vol 0.5 && "
             "lame --quiet --cbr -b %d --resample %g %s '%s' '%s'",
             rate, channels, wav.c_str(), seconds, kbps, rate / 1000.0, lame_options,
             wav.c_str(), mp3.c_str());
    if (system(cmd) != 0)
        return Bytes();
    return read_file(mp3);
}

/* Loads the build's codec module and registers its driver for this process; 0 on failure. */
HACMDRIVERID add_l3_driver(void);

inline WAVEFORMATEX make_pcm(WORD channels, DWORD rate, WORD bits)
{
    WAVEFORMATEX w;
    memset(&w, 0, sizeof w);
    w.wFormatTag = WAVE_FORMAT_PCM;
    w.nChannels = channels;
    w.nSamplesPerSec = rate;
    w.wBitsPerSample = bits;
    w.nBlockAlign = (WORD)(channels * bits / 8);
    w.nAvgBytesPerSec = rate * w.nBlockAlign;
    return w;
}

#endif
