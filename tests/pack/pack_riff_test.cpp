// The packer's RIFF/WAVE reader on hand-built files: where the header block, the audio data and
// the trailer block lie, and which files it refuses.
#include <gtest/gtest.h>

#include "test_support.h"
#include "riff.h"
#include "silence.h"

using namespace hxtest;

namespace {

// Builds WAV images in memory, runs parse_wav over them and compares the returned WavLayout, or
// the error text, with values worked out by hand. One table lists accepted files with their
// expected offsets and sizes, another lists refused files with a piece of the message each must
// give. The rest checks silence counting: lead_silence_count and tail_silence_count on short
// buffers, then a SilenceScan that is started, fed piece by piece and asked for its counts, which
// must match a plain reference loop over the same bytes.
Bytes audio(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (uint8_t)(i * 7 + 1);
    return b;
}

// A chunk of 12 bytes in all, 8 of id and size and 4 of body. The layout sums below count on that
// size; no check looks at the value 1000.
Bytes fact()
{
    Bytes p;
    put32(p, 1000);
    return chunk("fact", p);
}

// One accepted file and the layout expected for it. The trailer's offset has no field because the
// loop derives it from data_offset and data_size.
struct LayoutCase {
    const char *name;
    Bytes file;
    uint32_t header_length;
    uint32_t data_offset;
    uint32_t data_size;
    int trailer_present;
    uint32_t trailer_length;
    int riff_size_wrong;
    int data_truncated;
};

} // namespace

// The header block starts at offset 8, behind "RIFF" and its size, and ends with the "data" id.
// The 4-byte data size belongs to neither block, so a plain file has its audio at 8 + 32 + 4 = 44.
TEST(PackRiff, LaysOutHeaderDataAndTrailer)
{
    Bytes fmt = chunk("fmt ", pcm_fmt(2, 44100, 16)); // 24 bytes
    Bytes data100 = chunk("data", audio(100));        // 108 bytes
    Bytes data7 = chunk("data", audio(7));            // 8 + 7 + pad
    Bytes data7_nopad = chunk("data", audio(7), false);
    Bytes list = list_info("take");
    // Here only the data chunk's own size is false, so data_truncated is expected without
    // riff_size_wrong, and data_size is the 100 bytes present, not the 1000 claimed.
    Bytes data_long; // claims 1000, holds 100
    put_id(data_long, "data");
    put32(data_long, 1000);
    Bytes a = audio(100);
    append(data_long, a);

    // In the "too small" case, 136 is 4 + 24 + 108: "WAVE", fmt and data, but not the list. The
    // list must still be reported as trailer, so the end of the file decides and not the RIFF
    // size.
    std::vector<LayoutCase> cases = {
        // H counts "WAVE" (4) + fmt chunk (24) + "data" (4).
        {"plain", riff({fmt, data100}), 32, 44, 100, 0, 0, 0, 0},
        {"list after data", riff({fmt, data100, list}), 32, 44, 100, 1, (uint32_t)list.size(), 0,
         0},
        {"chunks before data", riff({fmt, fact(), list, data100}), 32 + 12 + (uint32_t)list.size(),
         44 + 12 + (uint32_t)list.size(), 100, 0, 0, 0, 0},
        // The pad byte behind odd audio belongs to the trailer.
        {"odd data, pad only", riff({fmt, data7}), 32, 44, 7, 1, 1, 0, 0},
        {"odd data, pad and list", riff({fmt, data7, list}), 32, 44, 7, 1,
         1 + (uint32_t)list.size(), 0, 0},
        {"odd data, no pad", riff({fmt, data7_nopad}), 32, 44, 7, 0, 0, 0, 0},
        {"riff size zero", riff({fmt, data100}, 0), 32, 44, 100, 0, 0, 1, 0},
        {"riff size too large", riff({fmt, data100}, 0xFFFFFFFF), 32, 44, 100, 0, 0, 1, 0},
        {"riff size too small, list behind", riff({fmt, data100, list}, 136), 32, 44, 100, 1,
         (uint32_t)list.size(), 1, 0},
        {"data past the end", riff({fmt, data_long}), 32, 44, 100, 0, 0, 0, 1},
        {"empty data", riff({fmt, chunk("data", {})}), 32, 44, 0, 0, 0, 0, 0},
    };
    for (const LayoutCase &c : cases) {
        SCOPED_TRACE(c.name);
        WavLayout w;
        std::string error;
        // Stops the whole test on a refusal, since the checks below read w.
        ASSERT_EQ(parse_wav(c.file.data(), c.file.size(), &w, &error), 1) << error;
        EXPECT_EQ(w.header_offset, 8u);
        EXPECT_EQ(w.header_length, c.header_length);
        EXPECT_EQ(memcmp(c.file.data() + 8, "WAVE", 4), 0);
        EXPECT_EQ(memcmp(c.file.data() + w.header_offset + w.header_length - 4, "data", 4), 0);
        EXPECT_EQ(w.data_offset, c.data_offset);
        EXPECT_EQ(w.data_size, c.data_size);
        EXPECT_EQ(w.trailer_present, c.trailer_present);
        EXPECT_EQ(w.trailer_length, c.trailer_length);
        // Holds without a trailer too: the offset then still points just behind the audio, 44 +
        // 100 = 144 in the plain case.
        EXPECT_EQ(w.trailer_offset, w.data_offset + w.data_size);
        if (w.trailer_present) {
            EXPECT_EQ(w.trailer_offset + w.trailer_length, c.file.size());
        }
        EXPECT_EQ(w.riff_size_wrong, c.riff_size_wrong);
        EXPECT_EQ(w.data_truncated, c.data_truncated);
        EXPECT_EQ(w.format.wFormatTag, 1);
        EXPECT_EQ(w.format.nChannels, 2);
        EXPECT_EQ(w.format.nSamplesPerSec, 44100u);
        // The 16-byte fmt body has no cbSize field, so the reader has to supply the zero itself.
        EXPECT_EQ(w.format.cbSize, 0);
    }
}

// The fmt body is 16 bytes of common fields, 2 of cbSize and the 2 extra bytes that cbSize
// announces, 20 in all. It starts at 20, behind the 12-byte RIFF header and the chunk's own 8
// bytes.
TEST(PackRiff, ReadsNonPcmFormatWithExtraBytes)
{
    Bytes f;
    put16(f, 0x11);
    put16(f, 1);
    put32(f, 8000);
    put32(f, 4055);
    put16(f, 256);
    put16(f, 4);
    put16(f, 2);
    put16(f, 505);
    Bytes file = riff({chunk("fmt ", f), fact(), chunk("data", audio(512))});
    WavLayout w;
    std::string error;
    ASSERT_EQ(parse_wav(file.data(), file.size(), &w, &error), 1) << error;
    EXPECT_EQ(w.format.wFormatTag, 0x11);
    EXPECT_EQ(w.format.cbSize, 2);
    EXPECT_EQ(w.fmt_offset, 20u);
    EXPECT_EQ(w.fmt_size, 20u);
    EXPECT_EQ(w.header_length, 4u + 28 + 12 + 4);
}

TEST(PackRiff, RefusesWhatIsNotARestorableWav)
{
    Bytes fmt = chunk("fmt ", pcm_fmt(1, 8000, 8));
    Bytes data = chunk("data", audio(10));
    // A fmt body of 16 bytes with a format tag other than 1. The same length is accepted for PCM,
    // but here the missing cbSize is a reason to refuse.
    Bytes alaw16;
    put16(alaw16, 6);
    put16(alaw16, 1);
    put32(alaw16, 8000);
    put32(alaw16, 8000);
    put16(alaw16, 1);
    put16(alaw16, 8);
    // With cbSize added the body is 18 bytes, yet a cbSize of 4 would need 22.
    Bytes alaw_big_cb = alaw16;
    put16(alaw_big_cb, 4);

    Bytes rifx = riff({fmt, data});
    memcpy(rifx.data(), "RIFX", 4);
    Bytes avi = riff({fmt, data});
    memcpy(avi.data() + 8, "AVI ", 4);
    // The fmt body spans offsets 20 to 35, so a file of 30 bytes ends inside it.
    Bytes cut_fmt = riff({fmt, data});
    cut_fmt.resize(30);
    // The cut leaves the LIST id and size readable but the body short, so the message can name the
    // chunk in which the file ends.
    Bytes cut_list = riff({fmt, list_info("a long enough title")});
    cut_list.resize(cut_list.size() - 6);

    // message is only a part of the expected error text, so wording around it may change freely.
    struct Case {
        const char *name;
        Bytes file;
        const char *message;
    } cases[] = {
        {"empty", {}, "not a WAV file"},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!'},
         "not a WAV file"},
        {"riff too short", Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0}, "not a WAV file"},
        {"mpeg", Bytes{'I', 'D', '3', 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "MPEG audio"},
        {"skorv", Bytes{'S', 'K', 'O', 'R', 'V', 0, 1, 2, 3, 4, 5, 6, 7, 8}, "SKORV file already"},
        {"rifx", rifx, "RIFX"},
        {"avi", avi, "not WAVE (form type 'AVI ')"},
        {"first chunk not fmt", riff({list_info("x"), fmt, data}),
         "the first chunk is 'LIST', not 'fmt '"},
        {"no chunks", riff({}), "no fmt chunk"},
        {"no data chunk", riff({fmt, list_info("x")}), "no data chunk"},
        {"file ends in fmt", cut_fmt, "ends inside its fmt chunk"},
        {"file ends in a chunk", cut_list, "no data chunk (the file ends inside the 'LIST' chunk)"},
        {"fmt too short", riff({chunk("fmt ", Bytes(14)), data}), "fmt chunk is too short"},
        {"non-PCM fmt without cbSize", riff({chunk("fmt ", alaw16), data}), "has no cbSize field"},
        {"cbSize past the chunk", riff({chunk("fmt ", alaw_big_cb), data}), "runs past the chunk"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WavLayout w;
        std::string error;
        // A failed check does not stop the loop, as nothing reads w after a refusal. The "empty"
        // case passes size 0 with a pointer that may be null.
        EXPECT_EQ(parse_wav(c.file.data(), c.file.size(), &w, &error), 0);
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

// The counts must agree with the restorer's trimming: the first channel decides at the front,
// the last at the end, and 8-bit audio counts 0x80 bytes.
TEST(PackSilence, CountsAsTheRestorerTrims)
{
    // The 16-bit counts step by two values. From the front, indexes 0 and 2 are zero and 4 holds
    // 3, so the count is 4 despite the 5 and 7 between. From the end, 7 and 5 are zero and 3 holds
    // 7: again 4, although the 3 at index 4 is among them.
    Bytes v;
    for (int x : {0, 5, 0, 7, 3, 0, 0, 0})
        put16(v, (uint16_t)x);
    EXPECT_EQ(lead_silence_count(v.data(), 16, 0), 4u);
    EXPECT_EQ(tail_silence_count(v.data(), 16, 0), 4u);
    // Steps of two go 0, 2, 4, 6 and overshoot the five values, hence the limit.
    Bytes zeros(11, 0); // five values, all silent: limited to five
    EXPECT_EQ(lead_silence_count(zeros.data(), 10, 0), 5u);
    EXPECT_EQ(tail_silence_count(zeros.data(), 10, 0), 5u);
    EXPECT_EQ(lead_silence_count(zeros.data(), 11, 0), 5u); // odd last byte ignored
    // 8-bit audio is counted byte by byte. 0x81 stops the count at the front after 2, and 0x00
    // stops it at the end after 3, since zero is not silence here.
    Bytes b8 = {0x80, 0x80, 0x81, 0x80, 0x00, 0x80, 0x80, 0x80};
    EXPECT_EQ(lead_silence_count(b8.data(), 8, 1), 2u);
    EXPECT_EQ(tail_silence_count(b8.data(), 8, 1), 3u);
    EXPECT_EQ(lead_silence_count(b8.data(), 0, 1), 0u);
}

// Fed in pieces of any size, as the packer feeds decoded audio, the scan counts what the
// restorer's stepping over the whole audio counts (written out here as the reference): pieces
// that split a 16-bit value, sounding values only on odd indexes, all-silent audio, odd lengths.
TEST(PackSilence, PiecesOfAnySizeCountAsTheWhole)
{
    auto reference = [](const Bytes &p, int eight_bit, uint32_t *lead, uint32_t *tail) {
        // v is the number of whole 16-bit values; an odd last byte drops out in the division.
        uint32_t n = (uint32_t)p.size(), v = n / 2, i = 0;
        if (eight_bit) {
            for (*lead = 0; *lead < n && p[*lead] == 0x80;)
                ++*lead;
            for (*tail = 0; *tail < n && p[n - 1 - *tail] == 0x80;)
                ++*tail;
            return;
        }
        auto zero = [&](uint32_t k) { return p[2 * k] == 0 && p[2 * k + 1] == 0; };
        while (i < v && zero(i))
            i += 2;
        *lead = i < v ? i : v;
        // The test i < v comes first, which keeps v - 1 - i from wrapping below zero.
        for (i = 0; i < v && zero(v - 1 - i);)
            i += 2;
        *tail = i < v ? i : v;
    };
    // A fixed seed makes each run draw the same sequence, so a failing round number can be
    // reproduced.
    uint32_t seed = 7;
    // Returns 0 to m - 1, so m must not be 0. The low 8 bits are shifted out because they repeat
    // after short periods in a generator that wraps at 2^32.
    auto next = [&](uint32_t m) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % m;
    };
    for (int round = 0; round < 400; round++) {
        int eight_bit = round % 2;
        uint8_t silent = eight_bit ? 0x80 : 0;
        Bytes p(next(300), silent);
        // Between 0 and 5 bytes are overwritten; 0 leaves the audio all silent. The check for
        // empty p also keeps next from dividing by zero.
        for (size_t k = 0, sounding = next(6); k < sounding && !p.empty(); k++)
            p[next((uint32_t)p.size())] = (uint8_t)(1 + next(200)); // never 0, rarely 0x80
        SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(p.size()) + " bytes");
        SilenceScan s;
        silence_scan_start(&s, eight_bit);
        for (size_t at = 0; at < p.size();) {
            // Pieces are 0 to 8 bytes long. An odd length splits a 16-bit value between two feeds,
            // and an empty piece must change nothing; the loop then simply draws again.
            size_t n = std::min<size_t>(p.size() - at, next(9));
            silence_scan_feed(&s, p.data() + at, n);
            at += n;
        }
        uint32_t lead, tail, want_lead, want_tail;
        // Asked only after the last piece. When p is empty, nothing was fed and the counts come
        // straight after the start.
        silence_scan_counts(&s, &lead, &tail);
        reference(p, eight_bit, &want_lead, &want_tail);
        EXPECT_EQ(lead, want_lead);
        EXPECT_EQ(tail, want_tail);
    }
}
