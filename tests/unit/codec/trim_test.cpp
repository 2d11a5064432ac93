// Edge trimming of decoded PCM chunks.
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <vector>

#include "trim.h"

namespace {

typedef std::vector<BYTE> Bytes;

const BYTE S8 = 0x80;   // 8-bit silence
const BYTE STALE = 0x5A; // what an earlier pass left in the buffer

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
    DWORD capacity; // 0: the chunk's length plus 64
    DWORD want_offset;
    Bytes want;
};

// Runs one procedure on a chunk at the start of a heap block of exactly capacity bytes (so the
// address sanitizer sees any write behind it), the rest holding stale bytes.
struct Result {
    DWORD offset;
    Bytes bytes;
};
Result run(const Case &c)
{
    DWORD capacity = c.capacity ? c.capacity : (DWORD)c.chunk.size() + 64;
    BYTE *buffer = new BYTE[capacity];
    memset(buffer, STALE, capacity);
    if (!c.chunk.empty())
        memcpy(buffer, c.chunk.data(), c.chunk.size());
    DWORD length = (DWORD)c.chunk.size();
    BYTE *start = nullptr;
    switch (c.proc) {
    case BOTH:
        start = trim_both_ends(buffer, &length, c.target, c.lead_keep, c.tail_keep, c.is_8bit,
                               c.unit, capacity);
        break;
    case TAIL:
        start = trim_tail(buffer, &length, c.target, c.tail_keep, c.is_8bit, c.unit, capacity);
        break;
    case LEAD:
        start = trim_lead(buffer, &length, c.lead_keep, c.is_8bit, c.unit);
        break;
    }
    Result r;
    r.offset = (DWORD)(start - buffer);
    EXPECT_LE((size_t)r.offset + length, capacity) << c.name;
    r.bytes.assign(start, start + length);
    delete[] buffer;
    return r;
}

const Bytes kEdges20 = cat({repeat(S8, 6), sequence(1, 10), repeat(S8, 4)});

TEST(Trim, CasesTable)
{
    const Case cases[] = {
        // 8-bit worked examples.
        {"8bit target 14", BOTH, kEdges20, 14, 2, 3, 1, 1, 0, 5,
         cat({repeat(S8, 1), sequence(1, 10), repeat(S8, 3)})},
        {"8bit target 12", BOTH, kEdges20, 12, 2, 3, 1, 1, 0, 6,
         cat({sequence(1, 10), repeat(S8, 2)})},
        {"8bit target 8 cuts sound at the front", BOTH, kEdges20, 8, 2, 3, 1, 1, 0, 8,
         sequence(3, 10)},
        {"8bit target 30 extends", BOTH, kEdges20, 30, 2, 3, 1, 1, 0, 0,
         cat({kEdges20, repeat(S8, 10)})},
        {"8bit kept tail silence cut", BOTH,
         cat({repeat(S8, 2), sequence(1, 10), repeat(S8, 8)}), 13, 2, 6, 1, 1, 0, 2,
         cat({sequence(1, 10), repeat(S8, 3)})},
        {"8bit all silent", BOTH, repeat(S8, 100), 50, 10, 10, 1, 1, 0, 90, repeat(S8, 50)},
        {"8bit tail 1000", TAIL, cat({repeat(7, 900), repeat(S8, 100)}), 920, 0, 50, 1, 1, 0, 0,
         cat({repeat(7, 900), repeat(S8, 20)})},
        {"8bit tail remaining 0", TAIL, kEdges20, 0, 0, 3, 1, 1, 0, 0, {}},
        {"8bit lead within keep", LEAD, kEdges20, 0, 6, 0, 1, 1, 0, 0, kEdges20},
        {"8bit lead beyond keep", LEAD, kEdges20, 0, 2, 0, 1, 1, 0, 4,
         cat({repeat(S8, 2), sequence(1, 10), repeat(S8, 4)})},
        // 16-bit odd target: target + 1 bytes, the extension and the pad all silent (no stale
        // bytes of the buffer between the sound and the pad).
        {"16bit odd target", BOTH, sequence(1, 10), 15, 0, 0, 0, 2, 0, 0,
         cat({sequence(1, 10), repeat(0, 6)})},
        {"16bit lead and tail", BOTH,
         cat({repeat(0, 8), sequence(1, 8), repeat(0, 8)}), 12, 1, 1, 0, 2, 0, 6,
         cat({repeat(0, 2), sequence(1, 8), repeat(0, 2)})},
        // Overlapping edges: the silence counted from the end reaches into the front's.
        {"8bit all silent small target", BOTH, repeat(S8, 20), 3, 5, 5, 1, 1, 0, 17,
         repeat(S8, 3)},
        {"16bit all silent small target", BOTH, repeat(0, 100), 10, 10, 10, 0, 2, 0, 90,
         repeat(0, 10)},
        {"16bit second channel silent", BOTH,
         Bytes{0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0}, 4, 0, 0, 0, 2, 0, 8,
         repeat(0, 4)},
        // Targets beyond the buffer: cut to what fits.
        {"8bit extension beyond buffer", BOTH, sequence(1, 10), 30, 0, 0, 1, 1, 16, 0,
         cat({sequence(1, 10), repeat(S8, 6)})},
        {"8bit moved start, extension beyond buffer", BOTH,
         cat({repeat(S8, 6), sequence(1, 4)}), 8, 0, 0, 1, 1, 12, 6,
         cat({sequence(1, 4), repeat(S8, 2)})},
        {"16bit pad beyond buffer", BOTH, sequence(1, 10), 15, 0, 0, 0, 2, 14, 0,
         cat({sequence(1, 10), repeat(0, 4)})},
        {"8bit tail beyond buffer", TAIL, sequence(1, 4), 100, 0, 0, 1, 1, 8, 0,
         cat({sequence(1, 4), repeat(S8, 4)})},
        {"huge target", BOTH, sequence(1, 4), 0xFFFFFFFFu, 0, 0, 0, 2, 8, 0,
         cat({sequence(1, 4), repeat(0, 4)})},
        // Odd 16-bit chunks: the odd last byte stays and is counted; cuts stay on values.
        {"16bit odd chunk", BOTH, Bytes{0, 0, 0, 0, 1, 2, 3, 4, 7}, 6, 0, 0, 0, 2, 0, 4,
         Bytes{1, 2, 3, 4, 7, 0}},
        {"16bit odd chunk cut", BOTH, Bytes{1, 2, 0, 0, 0, 0, 7}, 4, 0, 0, 0, 2, 0, 4,
         Bytes{0, 0, 7, 0}},
        {"16bit odd chunk tail", TAIL, Bytes{1, 2, 0, 0, 7}, 8, 0, 0, 0, 2, 0, 0,
         Bytes{1, 2, 0, 0, 7, 0, 0, 0}},
        // 16-bit keeps are doubled into bytes in 32 bits: 0x80000001 values keep 2 bytes.
        {"16bit keep doubled in 32 bits", LEAD, cat({repeat(0, 8), sequence(1, 8)}), 0,
         0x80000001u, 0, 0, 2, 0, 6, cat({repeat(0, 2), sequence(1, 8)})},
        {"16bit odd chunk lead", LEAD, Bytes{0, 0, 0, 0, 1, 2, 7}, 0, 0, 0, 0, 2, 0, 4,
         Bytes{1, 2, 7}},
        // 24-bit mono: cuts on whole 3-byte frames (16-bit arithmetic would start at 10).
        {"24bit both ends", BOTH, cat({repeat(0, 12), sequence(1, 9), repeat(0, 6)}), 12, 1, 0,
         0, 3, 0, 12, cat({sequence(1, 9), repeat(0, 3)})},
        {"24bit lead", LEAD, cat({repeat(0, 12), sequence(1, 9), repeat(0, 6)}), 0, 1, 0, 0, 3,
         0, 9, cat({repeat(0, 3), sequence(1, 9), repeat(0, 6)})},
        {"24bit target off the grid gets a silent frame", TAIL, sequence(1, 9), 10, 0, 0, 0, 3,
         0, 0, cat({sequence(1, 9), repeat(0, 3)})},
    };
    for (const Case &c : cases) {
        Result r = run(c);
        EXPECT_EQ(r.offset, c.want_offset) << c.name;
        EXPECT_EQ(r.bytes, c.want) << c.name;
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

// Random chunks of every kind: the result always has the exact length asked for (rounded up to
// the unit), starts on the unit grid inside the chunk and stays within the buffer.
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
        Case c = {"random", (Proc)(rng() % 3), chunk, (DWORD)(rng() % 90), (DWORD)(rng() % 20),
                  (DWORD)(rng() % 20), is_8bit, unit, (DWORD)(chunk.size() + rng() % 80),
                  0, {}};
        if (c.capacity == 0)
            c.capacity = 1;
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
        DWORD fits = c.capacity - r.offset;
        fits -= fits % unit;
        EXPECT_EQ(r.bytes.size(), want < fits ? want : fits);
        EXPECT_EQ(r.offset % unit, 0u);
        if (c.proc == TAIL) {
            EXPECT_EQ(r.offset, 0u);
        }
        // Whatever lies behind the chunk's own bytes was written as silence.
        for (size_t i = 0; i < r.bytes.size(); i++) {
            if (r.offset + i >= chunk.size()) {
                ASSERT_EQ(r.bytes[i], silent) << "byte " << i;
            }
        }
    }
}

} // namespace
