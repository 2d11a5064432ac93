/* Streams and formats for tests of the program's codec and unpack code: MPEG Layer-3 streams
 * made with the lame command line, the codec module of the build, PCM format records. */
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
#include "test_support.h"

/* An MPEG Layer-3 stream of a sine tone, made by sox and lame (with further lame options). */
inline hxtest::Bytes make_mp3(const hxtest::TempDir &dir, double seconds, int channels, int rate,
                              int kbps, const char *lame_options = "")
{
    std::string wav = dir / "tone.wav", mp3 = dir / "tone.mp3";
    char cmd[1024];
    snprintf(cmd, sizeof cmd,
             "sox -q -n -r %d -c %d -b 16 '%s' synth %g sine 440 vol 0.5 && "
             "lame --quiet --cbr -b %d --resample %g %s '%s' '%s'",
             rate, channels, wav.c_str(), seconds, kbps, rate / 1000.0, lame_options, wav.c_str(),
             mp3.c_str());
    if (system(cmd) != 0)
        return hxtest::Bytes();
    return hxtest::read_file(mp3);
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
