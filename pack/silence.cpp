#include "silence.h"

static int value_is_zero(const uint8_t *pcm, uint32_t index)
{
    return pcm[2 * index] == 0 && pcm[2 * index + 1] == 0;
}

uint32_t lead_silence_count(const uint8_t *pcm, uint32_t length, int eight_bit)
{
    if (eight_bit) {
        uint32_t n = 0;
        while (n < length && pcm[n] == 0x80)
            n++;
        return n;
    }
    uint32_t v = length / 2, i = 0;
    while (i < v && value_is_zero(pcm, i))
        i += 2;
    return i < v ? i : v;
}

uint32_t tail_silence_count(const uint8_t *pcm, uint32_t length, int eight_bit)
{
    if (eight_bit) {
        uint32_t n = 0;
        while (n < length && pcm[length - 1 - n] == 0x80)
            n++;
        return n;
    }
    uint32_t v = length / 2, i = 0;
    while (i < v && value_is_zero(pcm, v - 1 - i))
        i += 2;
    return i < v ? i : v;
}
