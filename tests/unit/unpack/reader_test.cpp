// The SKORV reader on crafted files: every message and boundary, and the layout of a valid file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "codec_skorv.h"
#include "codec_test_files.h"
#include "test_support.h"
#include "unpack_host.h"
#include "packed_format.h"
#include "source_identity.h"

using namespace hxtest;

namespace {

// Crafted byte images are written to a temporary folder and opened through the fixture's open(),
// which hands back the console text while the result and layout come out through pointers. The
// tests then compare text, result, error_count and the shared file_resources slots. A refused file
// must leave those slots empty by itself, whereas an accepted one keeps its view, mapping and
// handle until report_error(NULL) lets them go. The error counter and the slots are global, so
// each test depends on the fixture to reset them.
WAVEFORMATEX pcm16 = make_pcm(2, 44100, 16);

// True only when all views, mappings, handles and the format record are null, so a single slot
// left behind by a failed open is enough to fail the caller's check.
bool slots_empty()
{
    const FileResources &r = file_resources;
    return !r.source_view && !r.intermediate_view && !r.source_mapping && !r.intermediate_mapping &&
           !r.source_handle && !r.intermediate_read_handle && !r.write_handle &&
           !r.compressed_format;
}

struct Reader : testing::Test {
    TempDir dir;
    void SetUp() override { error_count = 0; }
    void TearDown() override
    {
        // With NULL this releases what an accepted open still holds, so a test may end with the
        // source open. The counter is cleared after it, leaving zero for the next test.
        report_error(NULL);
        error_count = 0;
    }
    // Opens the file; returns what was printed.
    std::string open(const std::string &path, int *result, PackedLayout *layout)
    {
        testing::internal::CaptureStdout();
        *result = open_packed_file(path.c_str(), layout);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(Reader, RejectsWithItsMessage)
{
    const Bytes header = header_block(pcm16); // 32 bytes
    const Bytes audio(100, 0x11);
    PackedFields f;
    WAVEFORMATEX mulaw = make_pcm(2, 8000, 8);
    mulaw.wFormatTag = WAVE_FORMAT_MULAW;
    mulaw.cbSize = 3;
    const Bytes mulaw_header = header_block(mulaw, Bytes(3, 0)); // 30 + 3 + 4 bytes
    // 30 fixed bytes plus 16 of audio make 46, the smallest size that gets as far as the magic
    // check. The stored lengths of 1 and "absent" play no part, because the wrong magic is
    // reported first.
    Bytes magic_46 = packed_file(f, 1, 0xFFFFFFFFu, Bytes(), Bytes(), Bytes(16, 0), "SKORW");
    // The length cases build on 30 fixed bytes, a 32-byte header block and 100 bytes of audio, 162
    // in all. A trailer length of 101 needs 30 + 32 + 101 = 163, one too many. With 0xFFFFFFF0 the
    // sum 32 + 0xFFFFFFF0 wraps to 16 in 32 bits and would seem to fit, so the reader must not add
    // the lengths that way. The mu-law block is cut to 32 bytes although its format with 3 extra
    // bytes ends at 12 + 18 + 3 = 33.
    struct Case {
        const char *name;
        Bytes file; // empty: no file at all
        const char *message;
    } cases[] = {
        {"45 bytes",
         [&] {
             Bytes b = packed_file(f, header, false, Bytes(), audio);
             b.resize(45);
             return b;
         }(),
         "Invalid filesize."},
        {"46 bytes pass the size test", magic_46, "Source file is not a SKORV file."},
        {"sixth magic byte not zero",
         [&] {
             Bytes b = packed_file(f, header, false, Bytes(), audio);
             // The five letters stay intact, so only the check of the byte behind them can refuse
             // this file.
             b[5] = '!';
             return b;
         }(),
         "Source file is not a SKORV file."},
        {"header length 0", packed_file(f, 0, 0xFFFFFFFFu, Bytes(), Bytes(), audio),
         "Skorv file is broken."},
        {"blocks one byte past the end", packed_file(f, 32, 101, header, Bytes(), audio),
         "Skorv file is broken."},
        {"header and trailer lengths wrap 2^32",
         packed_file(f, 32, 0xFFFFFFF0u, header, Bytes(), audio), "Skorv file is broken."},
        {"header block too short for the format",
         packed_file(f, 29, 0xFFFFFFFFu, Bytes(header.begin(), header.begin() + 29), Bytes(),
                     audio),
         "Skorv file is broken."},
        {"format extra bytes past the header block",
         packed_file(f, 32, 0xFFFFFFFFu, Bytes(mulaw_header.begin(), mulaw_header.begin() + 32),
                     Bytes(), audio),
         "Skorv file is broken."},
    };
    for (const Case &c : cases) {
        std::string path = dir / "case.mp3";
        unlink(path.c_str());
        if (!c.file.empty()) {
            ASSERT_TRUE(write_file(path, c.file));
        }
        // Starting from -1 proves that the 0 expected below was stored by the reader. The counter
        // runs on through the loop, hence the comparison with its value before the call.
        int before = error_count, result = -1;
        PackedLayout layout;
        std::string printed = open(path, &result, &layout);
        EXPECT_EQ(result, 0) << c.name;
        EXPECT_EQ(printed, std::string("\nERROR : ") + c.message + "\n") << c.name;
        EXPECT_EQ(error_count, before + 1) << c.name;
        // Checked before TearDown runs, so the reader has to have cleaned up on its own failure
        // path.
        EXPECT_TRUE(slots_empty()) << c.name;
    }
}

// A source another run holds, one that is gone (neither is a failure: nothing is counted), and
// a link in a source's place, which is not followed.
TEST_F(Reader, SourcesHeldGoneOrLinkedAreNotRead)
{
    PackedFields f;
    const Bytes file = packed_file(f, header_block(pcm16), false, Bytes(), Bytes(100, 0x11));
    const std::string path = dir / "song.mp3";
    ASSERT_TRUE(write_file(path, file));
    ASSERT_EQ(symlink(path.c_str(), (dir / "link.mp3").c_str()), 0);
    // Share mode 0 denies every other open while this handle lives, which stands for another run
    // at work on the file.
    HANDLE other_run = CreateFileA(path.c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(other_run, INVALID_HANDLE_VALUE);
    // The link leads to the file that is still held. Were it followed, the "in use" message would
    // appear; the open error, which is counted, shows that the link itself was refused.
    struct Case {
        std::string path;
        const char *printed;
        int counted;
    } cases[] = {
        {path, "\nSKIPPED : Source file is in use by another run.\n", 0},
        {dir / "gone.mp3", "\nSKIPPED : Source file no longer exists.\n", 0},
        {dir / "link.mp3", "\nERROR : Cannot open source file.\n", 1},
    };
    for (const Case &c : cases) {
        int result = -1;
        PackedLayout layout;
        EXPECT_EQ(open(c.path, &result, &layout), c.printed) << c.path;
        EXPECT_EQ(result, 0);
        EXPECT_EQ(error_count, c.counted) << c.path;
        EXPECT_TRUE(slots_empty());
        error_count = 0;
    }
    // The handle must go before the last open: the same path is then accepted silently, so the
    // earlier skip was due to the hold and not to the file's content.
    CloseHandle(other_run);
    int result = -1;
    PackedLayout layout;
    EXPECT_EQ(open(path, &result, &layout), "") << "free again";
    EXPECT_EQ(result, 1);
}

// The valid file is 30 + 32 + 100 = 162 bytes long. Growing it to 2^32 + 162 leaves 162 in the low
// half of the size, so a reader that ignored the high half would accept it.
TEST_F(Reader, RefusesFilesOf4GiBAndMore)
{
    std::string path = dir / "big.mp3";
    PackedFields f;
    ASSERT_TRUE(write_file(path, packed_file(f, header_block(pcm16), false, Bytes(), Bytes(100))));
    // 4 GiB more than a valid file: only the low 32 bits would look right.
    ASSERT_EQ(truncate(path.c_str(), (off_t)(1ull << 32) + 162), 0);
    int result = -1;
    PackedLayout layout;
    EXPECT_EQ(open(path, &result, &layout), "\nERROR : Invalid filesize.\n");
    EXPECT_EQ(result, 0);
}

TEST_F(Reader, AcceptsAndLaysOut)
{
    const Bytes header = header_block(pcm16);
    WAVEFORMATEX mulaw = make_pcm(1, 8000, 8);
    mulaw.wFormatTag = WAVE_FORMAT_MULAW;
    mulaw.cbSize = 2;
    const Bytes mulaw_header = header_block(mulaw, Bytes(2, 0)); // exactly 30 + cbSize + 4
    PackedFields f;
    // The extremes here, 0xFFFFFFFF and 0, must come through unchanged: the reader does not judge
    // these fields, it only hands them on.
    f.stream_byte_rate = 0xFFFFFFFFu;
    f.lead_keep = 0;
    f.tail_keep = 7;
    f.target_length = 0;
    struct Case {
        const char *name;
        Bytes header;
        // Kept apart from the trailer bytes because 0xFFFFFFFF means no trailer at all, while 0
        // means one that is present but empty. Both give a trailer_length of 0, and only
        // trailer_present tells them apart.
        DWORD stored_trailer;
        Bytes trailer;
        Bytes audio;
        int want_present;
    } cases[] = {
        {"trailer absent", header, 0xFFFFFFFFu, Bytes(), Bytes(50, 0x33), 0},
        {"empty trailer present", header, 0, Bytes(), Bytes(50, 0x33), 1},
        {"trailer, audio length 0", header, 5, Bytes{1, 2, 3, 4, 5}, Bytes(), 1},
        {"non-PCM format filling the header block", mulaw_header, 0xFFFFFFFFu, Bytes(),
         Bytes(20, 0x44), 0},
    };
    for (const Case &c : cases) {
        Bytes file =
            packed_file(f, (DWORD)c.header.size(), c.stored_trailer, c.header, c.trailer, c.audio);
        std::string path = dir / "ok.mp3";
        ASSERT_TRUE(write_file(path, file));
        int result = -1;
        PackedLayout l;
        EXPECT_EQ(open(path, &result, &l), "") << c.name;
        // Stops the test here on failure, since the checks below read through pointers that only
        // an accepted file fills in.
        ASSERT_EQ(result, 1) << c.name;
        const BYTE *base = (const BYTE *)file_resources.source_view;
        ASSERT_NE(base, nullptr);
        EXPECT_NE(file_resources.source_mapping, nullptr);
        EXPECT_NE(file_resources.source_handle, nullptr);
        DWORD h = (DWORD)c.header.size(), t = (DWORD)c.trailer.size();
        EXPECT_EQ(l.file_size, file.size()) << c.name;
        EXPECT_EQ(l.stream_byte_rate, 0xFFFFFFFFu) << c.name;
        EXPECT_EQ(l.lead_keep, 0u) << c.name;
        EXPECT_EQ(l.tail_keep, 7u) << c.name;
        EXPECT_EQ(l.target_length, 0u) << c.name;
        EXPECT_EQ(l.header_length, h) << c.name;
        EXPECT_EQ(l.trailer_length, t) << c.name;
        EXPECT_EQ(l.trailer_present, c.want_present) << c.name;
        // The blocks lie back to back behind the 30 fixed bytes. In the case with a 5-byte trailer
        // and no audio, the header block is at 30, the trailer at 30 + 32 = 62 and the audio at
        // 67, which is also the file size; the audio pointer then marks the end and must not be
        // read.
        EXPECT_EQ(l.header_block, base + 30) << c.name;
        EXPECT_EQ(l.trailer_block, base + 30 + h) << c.name;
        EXPECT_EQ(l.audio_data, base + 30 + h + t) << c.name;
        EXPECT_EQ(l.audio_length, c.audio.size()) << c.name;
        // The format starts 12 bytes into the header block, 30 + 12 = 42, and points into the
        // mapped view, not to a copy.
        EXPECT_EQ((const BYTE *)l.target_format, base + 42) << c.name;
        // Comparing with a single byte is enough because the tags used, PCM and mu-law, are below
        // 256 and stored low byte first.
        EXPECT_EQ(l.target_format->wFormatTag, c.header[12]) << c.name;
        // The file opened is the one the run may delete later.
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(source_identity.valid, 1) << c.name;
        // The inode number is split into two 32-bit halves, and both are compared so that a large
        // number is not mistaken for another with the same low half.
        EXPECT_EQ(source_identity.file.nFileIndexLow, (DWORD)st.st_ino) << c.name;
        EXPECT_EQ(source_identity.file.nFileIndexHigh, (DWORD)((unsigned long long)st.st_ino >> 32))
            << c.name;
        EXPECT_EQ(source_identity.file.nFileSizeLow, (DWORD)st.st_size) << c.name;
        // Needed in each round, as the next case opens into the same slots. The layout's pointers
        // lead into the view released here, so every check on them has to come before it.
        report_error(NULL);
        EXPECT_TRUE(slots_empty()) << c.name;
    }
}

} // namespace
