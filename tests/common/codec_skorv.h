/* SKORV files for tests, put together field by field. */
#ifndef HALVEX_TESTS_CODEC_SKORV_H
#define HALVEX_TESTS_CODEC_SKORV_H

#include <string.h>

#include <string>
#include <vector>

#include "acm.h"

typedef std::vector<BYTE> Bytes;

inline void put32(Bytes &b, DWORD v)
{
    for (int i = 0; i < 4; i++)
        b.push_back((BYTE)(v >> (8 * i)));
}

inline void put_text(Bytes &b, const char *text) { b.insert(b.end(), text, text + strlen(text)); }

inline DWORD get32(const Bytes &b, size_t at)
{
    return (DWORD)b[at] | (DWORD)b[at + 1] << 8 | (DWORD)b[at + 2] << 16 | (DWORD)b[at + 3] << 24;
}

/* A WAV header block: "WAVE", a fmt chunk holding the format (16 bytes for PCM, 18 + cbSize
 * otherwise), further bytes (other chunks), and the id "data". */
inline Bytes header_block(const WAVEFORMATEX &format, const Bytes &extra = Bytes(),
                          const Bytes &other_chunks = Bytes())
{
    Bytes b;
    put_text(b, "WAVE");
    put_text(b, "fmt ");
    bool pcm = format.wFormatTag == WAVE_FORMAT_PCM;
    DWORD fmt_size = pcm ? 16 : (DWORD)(18 + extra.size());
    put32(b, fmt_size);
    const BYTE *f = (const BYTE *)&format;
    b.insert(b.end(), f, f + (pcm ? 16 : 18));
    if (!pcm)
        b.insert(b.end(), extra.begin(), extra.end());
    b.insert(b.end(), other_chunks.begin(), other_chunks.end());
    put_text(b, "data");
    return b;
}

struct SkorvFields {
    DWORD stream_byte_rate = 16000;
    DWORD lead_keep = 0;
    DWORD tail_keep = 0;
    DWORD target_length = 0;
};

/* The 30-byte header with the given lengths, then the blocks and the audio as given. */
inline Bytes skorv_file(const SkorvFields &f, DWORD header_length, DWORD trailer_length,
                        const Bytes &header, const Bytes &trailer, const Bytes &audio,
                        const char magic[6] = "SKORV")
{
    Bytes b(magic, magic + 6);
    put32(b, f.stream_byte_rate);
    put32(b, f.lead_keep);
    put32(b, f.tail_keep);
    put32(b, f.target_length);
    put32(b, header_length);
    put32(b, trailer_length);
    b.insert(b.end(), header.begin(), header.end());
    b.insert(b.end(), trailer.begin(), trailer.end());
    b.insert(b.end(), audio.begin(), audio.end());
    return b;
}

/* A consistent file: lengths from the blocks; trailer_present false stores 0xFFFFFFFF. */
inline Bytes skorv_file(const SkorvFields &f, const Bytes &header, bool trailer_present,
                        const Bytes &trailer, const Bytes &audio)
{
    return skorv_file(f, (DWORD)header.size(),
                      trailer_present ? (DWORD)trailer.size() : 0xFFFFFFFFu, header,
                      trailer_present ? trailer : Bytes(), audio);
}

#endif
