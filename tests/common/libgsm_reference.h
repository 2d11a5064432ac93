// The oracle of the GSM 6.10 encoder: libgsm with GSM_OPT_WAV49, each 320-sample block coded as
// two frames into 65 bytes (the second frame written from byte 32, where the first one's last
// half byte is kept), the last block padded with silence.
#ifndef HALVEX_TESTS_LIBGSM_REFERENCE_H
#define HALVEX_TESTS_LIBGSM_REFERENCE_H

#include <gsm.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

// pcm: 16-bit little-endian samples (an odd last byte is dropped).
inline std::vector<uint8_t> libgsm_wav49(const uint8_t *pcm, size_t bytes)
{
    gsm g = gsm_create();
    int one = 1;
    gsm_option(g, GSM_OPT_WAV49, &one);
    std::vector<uint8_t> out;
    for (size_t pos = 0; pos < bytes; pos += 640) {
        gsm_signal s[320] = {0};
        size_t n = bytes - pos < 640 ? bytes - pos : 640;
        memcpy(s, pcm + pos, n & ~size_t(1));
        uint8_t block[65];
        gsm_encode(g, s, block);
        gsm_encode(g, s + 160, block + 32);
        out.insert(out.end(), block, block + 65);
    }
    gsm_destroy(g);
    return out;
}

#endif
