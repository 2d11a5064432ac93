/*
 * Picks a default Layer-3 bit rate from sample rate and channel count and turns a version's rates
 * into text; below 32 kHz, the last listed rate serves when none fits the tag.
 */
#include "bitrate.h"

#include "mpeg_audio.h"

int pack_default_bitrate(uint32_t rate, int channels)
{
    int version = mpeg_version_of_rate(rate);
    if (!version)
        return 0;
    if (rate >= 32000)
        return channels >= 2 ? 128 : 64;
    int n;
    const int *r = mpeg_layer3_bitrates(version, &n);
    for (int i = 0; i < n; i++)
        if (mpeg_layer3_tag_fits(version, r[i], rate, channels))
            return r[i];
    return r[n - 1];
}

std::string bitrates_text(int version)
{
    int n;
    const int *r = mpeg_layer3_bitrates(version, &n);
    std::string s;
    for (int i = 0; i < n; i++)
        s += (i ? " " : "") + std::to_string(r[i]);
    return s;
}
