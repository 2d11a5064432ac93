// Edge trimming of decoded PCM chunks.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include "trim.h"

namespace {

typedef std::vector<BYTE> Bytes;

const BYTE S8 = 0x80; // 8-bit silence

Bytes repeat(BYTE value, size_t count) { return Bytes(count, value); }
Bytes sequence(BYTE first, BYTE last)
{
    Bytes b;
    for (int v = first; v <= last; v++)
        b.push_back((BYTE)v);
    return b;
}
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

enum Proc { BOTH, TAIL, LEAD };

struct Case {
    const char *name;
    Proc proc;
    Bytes chunk;
    DWORD target; // target of trim_both_ends, remaining of trim_tail
    DWORD lead_keep, tail_keep;
    int is_8bit;
    DWORD unit;
    DWORD want_offset;
    Bytes want;           // the result's bytes within the chunk
    DWORD want_extension; // the silence behind them
};

// Runs one procedure on a chunk in a heap block of exactly its size, so that the address
// sanitizer sees any write behind it.
struct Result {
    DWORD offset;
    Bytes bytes;
    DWORD extension;
};
Result run(const Case &c)
{
    BYTE *buffer = new BYTE[c.chunk.empty() ? 1 : c.chunk.size()];
    if (!c.chunk.empty())
        memcpy(buffer, c.chunk.data(), c.chunk.size());
    DWORD length = (DWORD)c.chunk.size();
    DWORD extension = 0;
    BYTE *start = nullptr;
    switch (c.proc) {
    case BOTH:
        start = trim_both_ends(buffer, &length, c.target, c.lead_keep, c.tail_keep, c.is_8bit,
                               c.unit, &extension);
        break;
    case TAIL:
        start = trim_tail(buffer, &length, c.target, c.tail_keep, c.is_8bit, c.unit, &extension);
        break;
    case LEAD:
        start = trim_lead(buffer, &length, c.lead_keep, c.is_8bit, c.unit);
        break;
    }
    Result r;
    r.offset = (DWORD)(start - buffer);
    EXPECT_LE((size_t)r.offset + length, c.chunk.size()) << c.name;
    r.bytes.assign(start, start + length);
    r.extension = extension;
    delete[] buffer;
    return r;
}

const Bytes kEdges20 = cat({repeat(S8, 6), sequence(1, 10), repeat(S8, 4)});

TEST(Trim, CasesTable)
{
    const Case cases[] = {
        // 8-bit worked examples.
        {"8bit target 14", BOTH, kEdges20, 14, 2, 3, 1, 1, 5,
         cat({repeat(S8, 1), sequence(1, 10), repeat(S8, 3)}), 0},
        {"8bit target 12", BOTH, kEdges20, 12, 2, 3, 1, 1, 6, cat({sequence(1, 10), repeat(S8, 2)}),
         0},
        {"8bit target 8 cuts sound at the front", BOTH, kEdges20, 8, 2, 3, 1, 1, 8, sequence(3, 10),
         0},
        {"8bit target 30 extends", BOTH, kEdges20, 30, 2, 3, 1, 1, 0, kEdges20, 10},
        {"8bit kept tail silence cut", BOTH, cat({repeat(S8, 2), sequence(1, 10), repeat(S8, 8)}),
         13, 2, 6, 1, 1, 2, cat({sequence(1, 10), repeat(S8, 3)}), 0},
        {"8bit all silent", BOTH, repeat(S8, 100), 50, 10, 10, 1, 1, 90, repeat(S8, 10), 40},
        {"8bit tail 1000", TAIL, cat({repeat(7, 900), repeat(S8, 100)}), 920, 0, 50, 1, 1, 0,
         cat({repeat(7, 900), repeat(S8, 20)}), 0},
        {"8bit tail remaining 0", TAIL, kEdges20, 0, 0, 3, 1, 1, 0, {}, 0},
        {"8bit lead within keep", LEAD, kEdges20, 0, 6, 0, 1, 1, 0, kEdges20, 0},
        {"8bit lead beyond keep", LEAD, kEdges20, 0, 2, 0, 1, 1, 4,
         cat({repeat(S8, 2), sequence(1, 10), repeat(S8, 4)}), 0},
        // 16-bit odd target: target + 1 bytes, the extension and the pad silence behind the chunk.
        {"16bit odd target", BOTH, sequence(1, 10), 15, 0, 0, 0, 2, 0, sequence(1, 10), 6},
        {"16bit lead and tail", BOTH, cat({repeat(0, 8), sequence(1, 8), repeat(0, 8)}), 12, 1, 1,
         0, 2, 6, cat({repeat(0, 2), sequence(1, 8), repeat(0, 2)}), 0},
        // Overlapping edges: the silence counted from the end reaches into the front's.
        {"8bit all silent small target", BOTH, repeat(S8, 20), 3, 5, 5, 1, 1, 17, repeat(S8, 3), 0},
        {"16bit all silent small target", BOTH, repeat(0, 100), 10, 10, 10, 0, 2, 90, repeat(0, 10),
         0},
        {"16bit second channel silent", BOTH, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0},
         4, 0, 0, 0, 2, 8, repeat(0, 4), 0},
        // A frame counted silent by its second channel keeps its first: one stereo sample, and
        // a tail whose first channel sounds.
        {"16bit one stereo sample", BOTH, Bytes{0xE8, 0x03, 0, 0}, 4, 0, 2, 0, 4, 0,
         Bytes{0xE8, 0x03, 0, 0}, 0},
        {"16bit first channel in the kept tail", TAIL, Bytes{1, 0, 2, 0, 3, 0, 0, 0, 4, 0, 0, 0},
         12, 0, 4, 0, 4, 0, Bytes{1, 0, 2, 0, 3, 0, 0, 0, 4, 0, 0, 0}, 0},
        // Extensions beyond the chunk, whatever its buffer: counted, never written there.
        {"8bit extension beyond the chunk", BOTH, sequence(1, 10), 30, 0, 0, 1, 1, 0,
         sequence(1, 10), 20},
        {"8bit moved start, extension beyond the chunk", BOTH, cat({repeat(S8, 6), sequence(1, 4)}),
         8, 0, 0, 1, 1, 6, sequence(1, 4), 4},
        {"8bit tail beyond the chunk", TAIL, sequence(1, 4), 100, 0, 0, 1, 1, 0, sequence(1, 4),
         96},
        {"huge target", BOTH, sequence(1, 4), 0xFFFFFFFFu, 0, 0, 0, 2, 0, sequence(1, 4),
         0xFFFFFFFBu},
        // Odd 16-bit chunks: the odd last byte stays and is counted; cuts stay on values.
        {"16bit odd chunk", BOTH, Bytes{0, 0, 0, 0, 1, 2, 3, 4, 7}, 6, 0, 0, 0, 2, 4,
         Bytes{1, 2, 3, 4, 7}, 1},
        {"16bit odd chunk cut", BOTH, Bytes{1, 2, 0, 0, 0, 0, 7}, 4, 0, 0, 0, 2, 4, Bytes{0, 0, 7},
         1},
        {"16bit odd chunk tail", TAIL, Bytes{1, 2, 0, 0, 7}, 8, 0, 0, 0, 2, 0, Bytes{1, 2, 0, 0, 7},
         3},
        // 16-bit keeps are doubled into bytes in 32 bits: 0x80000001 values keep 2 bytes.
        {"16bit keep doubled in 32 bits", LEAD, cat({repeat(0, 8), sequence(1, 8)}), 0, 0x80000001u,
         0, 0, 2, 6, cat({repeat(0, 2), sequence(1, 8)}), 0},
        {"16bit odd chunk lead", LEAD, Bytes{0, 0, 0, 0, 1, 2, 7}, 0, 0, 0, 0, 2, 4, Bytes{1, 2, 7},
         0},
        // 24-bit mono: cuts on whole 3-byte frames (16-bit arithmetic would start at 10).
        {"24bit both ends", BOTH, cat({repeat(0, 12), sequence(1, 9), repeat(0, 6)}), 12, 1, 0, 0,
         3, 12, cat({sequence(1, 9), repeat(0, 3)}), 0},
        {"24bit lead", LEAD, cat({repeat(0, 12), sequence(1, 9), repeat(0, 6)}), 0, 1, 0, 0, 3, 9,
         cat({repeat(0, 3), sequence(1, 9), repeat(0, 6)}), 0},
        {"24bit target off the grid gets a silent frame", TAIL, sequence(1, 9), 10, 0, 0, 0, 3, 0,
         sequence(1, 9), 3},
    };
    for (const Case &c : cases) {
        Result r = run(c);
        EXPECT_EQ(r.offset, c.want_offset) << c.name;
        EXPECT_EQ(r.bytes, c.want) << c.name;
        EXPECT_EQ(r.extension, c.want_extension) << c.name;
    }
}

TEST(Trim, Counters16TestEverySecondValue)
{
    // Values 0, 5, 0, 7, 3, 0, 0, 0.
    const BYTE values[] = {0, 0, 5, 0, 0, 0, 7, 0, 3, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(count_lead_silence16(values, 16), 4u);
    EXPECT_EQ(count_tail_silence16(values, 16), 4u);
    const BYTE zeros[7] = {0};
    EXPECT_EQ(count_lead_silence16(zeros, 6), 3u); // limited to the number of values
    EXPECT_EQ(count_tail_silence16(zeros, 7), 3u); // the odd byte is ignored
    EXPECT_EQ(count_lead_silence8(zeros, 0), 0u);
}

TEST(Trim, UnitOfFormat)
{
    WAVEFORMATEX f = {};
    f.wBitsPerSample = 8, f.nBlockAlign = 2;
    EXPECT_EQ(trim_unit(&f), 1u);
    f.wBitsPerSample = 16, f.nBlockAlign = 4;
    EXPECT_EQ(trim_unit(&f), 2u);
    f.wBitsPerSample = 24, f.nBlockAlign = 6;
    EXPECT_EQ(trim_unit(&f), 6u);
}

// Random chunks of every kind: the result with its extension always has the exact length asked
// for (rounded up to the unit), starts on the unit grid and stays within the chunk.
TEST(Trim, RandomChunksKeepLengthAndGrid)
{
    std::mt19937 rng(7);
    const DWORD units[] = {1, 2, 3, 4, 6, 8};
    for (int round = 0; round < 4000; round++) {
        DWORD unit = units[rng() % 6];
        int is_8bit = unit == 1;
        BYTE silent = is_8bit ? S8 : 0;
        DWORD frames = rng() % 40;
        Bytes chunk;
        for (DWORD f = 0; f < frames; f++) {
            int quiet = (f < frames / 3 && rng() % 4) || (f > frames - frames / 3 && rng() % 4) ||
                        rng() % 5 == 0;
            for (DWORD b = 0; b < unit; b++)
                chunk.push_back(quiet ? silent : (BYTE)(1 + rng() % 200));
        }
        if (unit == 2 && rng() % 5 == 0)
            chunk.push_back(9); // an odd 16-bit chunk
        Case c = {"random",
                  (Proc)(rng() % 3),
                  chunk,
                  (DWORD)(rng() % 90),
                  (DWORD)(rng() % 20),
                  (DWORD)(rng() % 20),
                  is_8bit,
                  unit,
                  0,
                  {},
                  0};
        Result r = run(c);
        SCOPED_TRACE(testing::Message() << "round " << round << " unit " << unit << " proc "
                                        << c.proc << " target " << c.target);
        ASSERT_LE(r.offset, chunk.size());
        if (c.proc == LEAD) {
            EXPECT_EQ(r.offset + r.bytes.size(), chunk.size());
            EXPECT_EQ(r.offset % unit, 0u);
            continue;
        }
        DWORD want = c.target % unit ? c.target - c.target % unit + unit : c.target;
        EXPECT_EQ(r.bytes.size() + r.extension, want);
        EXPECT_EQ(r.offset % unit, 0u);
        if (c.proc == TAIL) {
            EXPECT_EQ(r.offset, 0u);
        }
        // Silence is counted as an extension only once the chunk is used up.
        if (r.extension != 0) {
            EXPECT_EQ(r.offset + r.bytes.size(), chunk.size());
        }
        if (c.proc != TAIL)
            continue;
        // A chunk's end may be trimmed apart from its front: what lies before the reach is
        // kept as it is, and trimming the rest to the rest of the target gives the same result.
        DWORD reach = trim_tail_reach(chunk.data(), (DWORD)chunk.size(), is_8bit, unit);
        DWORD split = reach < trim_whole_units(c.target, is_8bit, unit)
                          ? reach
                          : trim_whole_units(c.target, is_8bit, unit);
        ASSERT_LE(split, r.bytes.size());
        EXPECT_TRUE(std::equal(chunk.begin(), chunk.begin() + split, r.bytes.begin()));
        Case rest = c;
        rest.chunk.assign(chunk.begin() + split, chunk.end());
        rest.target = c.target - split;
        Result r2 = run(rest);
        EXPECT_TRUE(std::equal(r2.bytes.begin(), r2.bytes.end(), r.bytes.begin() + split));
        EXPECT_EQ(split + r2.bytes.size(), r.bytes.size());
        EXPECT_EQ(r2.extension, r.extension);
    }
}

} // namespace
