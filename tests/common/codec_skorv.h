/* WAV header blocks of a format record, for the packed files of the codec and unpack tests. */
#ifndef HALVEX_TESTS_CODEC_SKORV_H
#define HALVEX_TESTS_CODEC_SKORV_H

#include "acm.h"
#include "test_support.h"

/* A WAV header block: "WAVE", a fmt chunk holding the format (16 bytes for PCM, 18 + cbSize
 * otherwise, never padded), further bytes (other chunks), and the id "data". */
inline hxtest::Bytes header_block(const WAVEFORMATEX &format,
                                  const hxtest::Bytes &extra = hxtest::Bytes(),
                                  const hxtest::Bytes &other_chunks = hxtest::Bytes())
{
    hxtest::Bytes b;
    hxtest::put_text(b, "WAVE");
    hxtest::put_text(b, "fmt ");
    bool pcm = format.wFormatTag == WAVE_FORMAT_PCM;
    hxtest::put32(b, pcm ? 16 : (DWORD)(18 + extra.size()));
    hxtest::put_bytes(b, &format, pcm ? 16 : 18);
    if (!pcm)
        hxtest::append(b, extra);
    hxtest::append(b, other_chunks);
    hxtest::put_text(b, "data");
    return b;
}

#endif
