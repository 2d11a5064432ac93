/* SKORV files for tests, put together field by field. */
#ifndef HALVEX_TESTS_CODEC_SKORV_H
#define HALVEX_TESTS_CODEC_SKORV_H

#include <string.h>

#include <string>
#include <vector>

#include "acm.h"
#include "byte_order.h"
#include "skorv_header.h"

typedef std::vector<BYTE> Bytes;

inline void put32(Bytes &b, DWORD v)
{
    b.resize(b.size() + 4);
    put_le32(b.data() + b.size() - 4, v);
}

inline void put_text(Bytes &b, const char *text) { b.insert(b.end(), text, text + strlen(text)); }

inline DWORD get32(const Bytes &b, size_t at) { return get_le32(b.data() + at); }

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
    PackedHeaderFields fields = {f.stream_byte_rate, f.lead_keep,     f.tail_keep,
                                 f.target_length,    header_length, trailer_length};
    Bytes b(PACKED_HEADER_SIZE);
    write_packed_header(b.data(), &fields);
    memcpy(b.data(), magic, SKORV_MAGIC_SIZE);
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
                      trailer_present ? (DWORD)trailer.size() : TRAILER_ABSENT, header,
                      trailer_present ? trailer : Bytes(), audio);
}

#endif
