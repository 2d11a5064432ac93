/* The built-in G.711 driver, through the codec manager. */
#include <gtest/gtest.h>

#include "acm_builtin_util.h"

namespace {

// Decodes through the manager as mono 8000 Hz. Each 8-bit code yields one 16-bit sample, so the
// output has twice as many bytes as the input.
std::vector<int16_t> decode(WORD tag, const std::vector<BYTE> &codes)
{
    WAVEFORMATEX law = make_wfx(tag, 1, 8000, 8);
    WAVEFORMATEX pcm = make_wfx(WAVE_FORMAT_PCM, 1, 8000, 16);
    bool ok;
    std::vector<BYTE> out = convert_all(&law, &pcm, codes, 4096, 8192, &ok);
    EXPECT_TRUE(ok);
    return s16_values(out);
}

std::vector<BYTE> encode(WORD tag, const std::vector<int16_t> &samples)
{
    WAVEFORMATEX law = make_wfx(tag, 1, 8000, 8);
    WAVEFORMATEX pcm = make_wfx(WAVE_FORMAT_PCM, 1, 8000, 16);
    bool ok;
    std::vector<BYTE> out = convert_all(&pcm, &law, s16_bytes(samples), 8192, 4096, &ok);
    EXPECT_TRUE(ok);
    return out;
}

// A-law codes carry an XOR with 0x55: 0x80 becomes 0xD5, which is positive, segment 5, step 5, so
// (5 * 16 + 8 + 256) << 4 = 5504.
TEST(G711Driver, KnownTablePoints)
{
    /* decoding: the smallest steps and the largest magnitudes of each law */
    EXPECT_EQ(decode(WAVE_FORMAT_ALAW, {0xD5, 0x55, 0xD4, 0xAA, 0x2A, 0x80}),
              (std::vector<int16_t>{8, -8, 24, 32256, -32256, 5504}));
    // Mu-law codes are stored inverted: 0xEF becomes 0x10, segment 1 with step 0, so (132 << 1) -
    // 132 = 132.
    EXPECT_EQ(decode(WAVE_FORMAT_MULAW, {0xFF, 0x7F, 0xFE, 0x80, 0x00, 0xEF}),
              (std::vector<int16_t>{0, 0, 8, 32124, -32124, 132}));
    /* encoding, including full scale (clipped into the top segment) */
    std::vector<int16_t> s = {0, -1, 7, 16, 32767, -32768, 5504};
    // 7 falls in the first A-law step and 16 in the second, hence 0xD5 and 0xD4.
    EXPECT_EQ(encode(WAVE_FORMAT_ALAW, s),
              (std::vector<BYTE>{0xD5, 0x55, 0xD5, 0xD4, 0xAA, 0x2A, 0x80}));
    // For 5504 the bias gives 5636, which is segment 5, step 6; 0x56 inverted is 0xA9. The sample
    // -1 becomes 0x7E, not the negative zero 0x7F.
    EXPECT_EQ(encode(WAVE_FORMAT_MULAW, s),
              (std::vector<BYTE>{0xFF, 0x7E, 0xFE, 0xFD, 0x80, 0x00, 0xA9}));
}

/* Decoding a code and encoding the value again gives the code back (mu-law has two codes for
 * zero, 0x7F encodes as 0xFF). */
TEST(G711Driver, EveryCodeSurvivesDecodeAndEncode)
{
    std::vector<BYTE> codes(256);
    for (int i = 0; i < 256; i++)
        codes[i] = (BYTE)i;
    for (WORD tag : {WAVE_FORMAT_ALAW, WAVE_FORMAT_MULAW}) {
        std::vector<BYTE> again = encode(tag, decode(tag, codes));
        std::vector<BYTE> want = codes;
        // A-law needs no such exception: its smallest values are 8 and -8, so no two codes share a
        // value.
        if (tag == WAVE_FORMAT_MULAW)
            want[0x7F] = 0xFF;
        EXPECT_EQ(again, want) << "tag " << tag;
    }
}

TEST(G711Driver, ListsAndSuggests)
{
    HACMDRIVER had = open_builtin("G.711");
    ASSERT_NE(had, nullptr);
    WAVEFORMATEX pcm = make_wfx(WAVE_FORMAT_PCM, 2, 11025, 16);
    for (WORD tag : {WAVE_FORMAT_ALAW, WAVE_FORMAT_MULAW}) {
        // A failed listing also leaves one entry, but an empty one, so the size alone does not
        // prove success.
        Listed l = list_formats(had, &pcm, 18, tag);
        ASSERT_EQ(l.formats.size(), 1u);
        WAVEFORMATEX want = make_wfx(tag, 2, 11025, 8);
        EXPECT_EQ(memcmp(l.formats[0].data(), &want, 18), 0);
        EXPECT_TRUE(l.support[0] & ACMDRIVERDETAILS_SUPPORTF_CODEC);

        WAVEFORMATEX law = make_wfx(tag, 2, 11025, 8);
        Listed back = list_formats(had, &law, 18, WAVE_FORMAT_PCM);
        ASSERT_EQ(back.formats.size(), 1u);
        EXPECT_EQ(memcmp(back.formats[0].data(), &pcm, 18), 0);
        // The sum minus one tag gives the other tag. A size of 0 also shows that the listing
        // itself succeeded, since a failure adds an entry.
        EXPECT_EQ(
            list_formats(had, &law, 18, WAVE_FORMAT_ALAW + WAVE_FORMAT_MULAW - tag).formats.size(),
            0u);

        const DWORD fixed = ACM_FORMATSUGGESTF_WFORMATTAG | ACM_FORMATSUGGESTF_NCHANNELS |
                            ACM_FORMATSUGGESTF_NSAMPLESPERSEC;
        // The bit depth starts at 0 and is not among the fixed fields, so the driver has to fill
        // it in.
        WAVEFORMATEX dst = make_wfx(WAVE_FORMAT_PCM, 2, 11025, 0, 1);
        ASSERT_EQ(acmFormatSuggest(had, &law, &dst, sizeof dst, fixed), MMSYSERR_NOERROR);
        EXPECT_EQ(memcmp(&dst, &pcm, 18), 0);
        WAVEFORMATEX to_law = make_wfx(tag, 2, 11025, 0, 1);
        ASSERT_EQ(acmFormatSuggest(had, &pcm, &to_law, sizeof to_law, fixed), MMSYSERR_NOERROR);
        EXPECT_EQ(memcmp(&to_law, &want, 18), 0);
    }
    EXPECT_EQ(list_formats(had, &pcm, 18, WAVE_FORMAT_PCM).formats.size(), 0u);

    // Each of these breaks one rule: 16-bit A-law, a block of 4 bytes where two 8-bit channels
    // make 2, and a change of channel count.
    WAVEFORMATEX wide = make_wfx(WAVE_FORMAT_ALAW, 2, 11025, 16);
    WAVEFORMATEX blocky = make_wfx(WAVE_FORMAT_MULAW, 2, 11025, 8, 4);
    WAVEFORMATEX mono = make_wfx(WAVE_FORMAT_PCM, 1, 11025, 16);
    WAVEFORMATEX law = make_wfx(WAVE_FORMAT_ALAW, 2, 11025, 8);
    EXPECT_EQ(acmStreamOpen(nullptr, had, &wide, &pcm, nullptr, 0, 0, ACM_STREAMOPENF_QUERY),
              ACMERR_NOTPOSSIBLE);
    EXPECT_EQ(acmStreamOpen(nullptr, had, &blocky, &pcm, nullptr, 0, 0, ACM_STREAMOPENF_QUERY),
              ACMERR_NOTPOSSIBLE);
    EXPECT_EQ(acmStreamOpen(nullptr, had, &law, &mono, nullptr, 0, 0, ACM_STREAMOPENF_QUERY),
              ACMERR_NOTPOSSIBLE);
    acmDriverClose(had, 0);
}

} // namespace
