/*
 * Checks the MPEG audio helpers (header parsing, stream keys, bit-rate lists, encoder tags, size
 * bounds and the CRC) against hand-written tables and against streams made on the spot by outside
 * encoders. For the latter, encoded() turns a second of tone into a stream, walk_frames() steps
 * through it from header to header by the parsed sizes, and the tests compare the result with what
 * the encoder was asked for. A wrong frame size thus shows as a walk that does not end at the
 * stream's last byte. encoded() writes to the same two file names on each call, so streams that
 * share a TempDir must be made one after another.
 */
#include <gtest/gtest.h>

#include "needs.h"
#include "mpeg_audio.h"
#include "test_support.h"

using namespace hxtest;

namespace {

TEST(MpegAudio, HeadersGiveTheirFrame)
{
    struct Case {
        const char *name;
        uint8_t bytes[4];
        int version, layer, kbps;
        uint32_t rate;
        int channels, crc;
        // Samples per channel in one frame, and the frame's bytes with the header included; size
        // is 0 for free format, whose header names no bit rate to compute it from.
        uint32_t samples, size;
    };
    const Case cases[] = {
        {"MPEG-1 Layer III 128k 44.1k",
         {0xFF, 0xFB, 0x90, 0x44},
         1,
         3,
         128,
         44100,
         2,
         0,
         1152,
         417},
        {"the same, padded", {0xFF, 0xFB, 0x92, 0x44}, 1, 3, 128, 44100, 2, 0, 1152, 418},
        {"with a check word", {0xFF, 0xFA, 0x90, 0x44}, 1, 3, 128, 44100, 2, 1, 1152, 417},
        {"MPEG-1 Layer III 320k 32k padded",
         {0xFF, 0xFB, 0xEA, 0xC0},
         1,
         3,
         320,
         32000,
         1,
         0,
         1152,
         1441},
        {"MPEG-2 Layer III 64k 22.05k mono",
         {0xFF, 0xF3, 0x80, 0xC4},
         2,
         3,
         64,
         22050,
         1,
         0,
         576,
         208},
        {"MPEG-2.5 Layer III 8k 8k mono", {0xFF, 0xE3, 0x18, 0xC4}, 25, 3, 8, 8000, 1, 0, 576, 72},
        {"MPEG-1 Layer II 192k 48k", {0xFF, 0xFD, 0xA4, 0x04}, 1, 2, 192, 48000, 2, 0, 1152, 576},
        {"MPEG-2 Layer II 160k 24k", {0xFF, 0xF5, 0xE4, 0x00}, 2, 2, 160, 24000, 2, 0, 1152, 960},
        {"MPEG-1 Layer I 448k 32k padded",
         {0xFF, 0xFF, 0xEA, 0x00},
         1,
         1,
         448,
         32000,
         2,
         0,
         384,
         676},
        {"MPEG-2 Layer I 256k 16k", {0xFF, 0xF7, 0xE8, 0x00}, 2, 1, 256, 16000, 2, 0, 384, 768},
        {"free format", {0xFF, 0xFB, 0x00, 0x44}, 1, 3, 0, 44100, 2, 0, 1152, 0},
    };
    for (const Case &c : cases) {
        MpegHeader h;
        EXPECT_EQ(mpeg_parse_header(c.bytes, 3, &h), 0) << c.name << ": a header of 3 bytes";
        // Fatal, unlike the check above, because the comparisons below read the fields that a
        // successful parse fills in.
        ASSERT_EQ(mpeg_parse_header(c.bytes, 4, &h), 1) << c.name;
        EXPECT_EQ(h.version, c.version) << c.name;
        EXPECT_EQ(h.layer, c.layer) << c.name;
        EXPECT_EQ(h.kbps, c.kbps) << c.name;
        EXPECT_EQ(h.rate, c.rate) << c.name;
        EXPECT_EQ(h.channels, c.channels) << c.name;
        EXPECT_EQ(h.crc, c.crc) << c.name;
        EXPECT_EQ(h.samples, c.samples) << c.name;
        EXPECT_EQ(h.size, c.size) << c.name;
        EXPECT_EQ(mpeg_parse_layer3_frame(c.bytes, 4, &h), c.layer == 3 && c.kbps != 0) << c.name;
    }
}

// The key tells the headers of one stream from those of another: bit rate, padding, check word
// and channel mode may change within a stream, version, layer, rate and free format may not.
TEST(MpegAudio, StreamKeysJoinTheHeadersOfOneStream)
{
    const uint8_t base[4] = {0xFF, 0xFB, 0x90, 0x44}; // MPEG-1 Layer III 128k 44.1k stereo
    struct Case {
        const char *change;
        uint8_t bytes[4];
        bool same_stream;
    };
    // Each row changes one property of the base header, so a wrong answer points at that property.
    // The order matters: the mono check at the end of the test picks its row by index.
    const Case cases[] = {
        {"another bit rate", {0xFF, 0xFB, 0xB0, 0x44}, true},
        {"padded", {0xFF, 0xFB, 0x92, 0x44}, true},
        {"with a check word", {0xFF, 0xFA, 0x90, 0x44}, true},
        {"mono", {0xFF, 0xFB, 0x90, 0xC4}, true},
        {"MPEG-2", {0xFF, 0xF3, 0x90, 0x44}, false},
        {"Layer II", {0xFF, 0xFD, 0x90, 0x44}, false},
        {"48 kHz", {0xFF, 0xFB, 0x94, 0x44}, false},
        {"free format", {0xFF, 0xFB, 0x00, 0x44}, false},
    };
    // Keys are compared only with each other, so the test does not tie the key to a particular
    // layout.
    for (const Case &c : cases)
        EXPECT_EQ(mpeg_stream_key(c.bytes) == mpeg_stream_key(base), c.same_stream) << c.change;
    EXPECT_FALSE(mpeg_header_mono(base));
    // Index 3 is the "mono" row; a row inserted before it would make this check another header.
    EXPECT_TRUE(mpeg_header_mono(cases[3].bytes));
}

TEST(MpegAudio, OnlyRealHeadersParse)
{
    struct Case {
        const char *name;
        uint8_t bytes[4];
    };
    // Each row is the valid header FF FB 90 44 with a single field spoiled, so a rejection can
    // only come from that field.
    const Case cases[] = {
        {"reserved version", {0xFF, 0xEB, 0x90, 0x44}},
        {"reserved layer", {0xFF, 0xF9, 0x90, 0x44}},
        {"bit-rate index 15", {0xFF, 0xFB, 0xF0, 0x44}},
        {"reserved sample rate", {0xFF, 0xFB, 0x9C, 0x44}},
        {"no sync", {0xFF, 0x1B, 0x90, 0x44}},
    };
    for (const Case &c : cases) {
        MpegHeader h;
        EXPECT_EQ(mpeg_parse_header(c.bytes, 4, &h), 0) << c.name;
    }
}

/* One second of a tone, encoded by an outside encoder. */
Bytes encoded(const TempDir &dir, const std::string &encoder, uint32_t rate, int channels)
{
    // Fixed names: a second call with the same directory overwrites the files of the first, which
    // is why the stream is returned as bytes and not as a path.
    std::string wav = dir / "in.wav", out = dir / "out";
    // The encoder string carries its own options, and the input and output paths are appended to
    // it. Because of the && the encoder runs only if sox succeeded, so one status covers both
    // steps.
    RunResult r =
        run("sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b 16 " +
            wav + " synth 1 sine 440 vol 0.5 && " + encoder + " " + wav + " " + out);
    // Has to be a non-fatal check, since gtest's ASSERT macros work only in functions that return
    // void. After a failure the caller still gets whatever read_file returns.
    EXPECT_EQ(r.status, 0) << encoder << ": " << r.err;
    return read_file(out);
}

// The headers found by walk_frames(), in stream order. If the stream starts with a tag frame, that
// one is in the list too, as the first entry.
struct Walk {
    std::vector<MpegHeader> frames;
    size_t end; /* where the walk stopped */
};

Walk walk_frames(const Bytes &s)
{
    Walk w = {{}, 0};
    MpegHeader h;
    // The test for a size of 0 is needed for termination: a free-format header parses but has no
    // size, and the walk would otherwise add the same header forever.
    while (mpeg_parse_header(s.data() + w.end, s.size() - w.end, &h) && h.size) {
        w.frames.push_back(h);
        w.end += h.size;
    }
    return w;
}

TEST(MpegAudio, FrameSizesWalkEncodedStreamsToTheirEnd)
{
    HX_NEED_TOOLS("sox", "lame", "twolame");
    struct Case {
        const char *encoder;
        uint32_t rate;
        int channels;
        int version, layer, kbps;
    };
    // The version, layer and bit rate that the headers must show follow from the rate and the
    // options given to the encoder; 25 stands for MPEG-2.5.
    const Case cases[] = {
        {"lame --quiet -b 128 --resample 44.1", 44100, 2, 1, 3, 128},
        {"lame --quiet -b 320 --resample 32", 32000, 1, 1, 3, 320},
        {"lame --quiet -b 64 --resample 22.05", 22050, 1, 2, 3, 64},
        {"lame --quiet -b 24 --resample 11.025", 11025, 2, 25, 3, 24},
        {"twolame --quiet -b 192", 48000, 2, 1, 2, 192},
        {"twolame --quiet -b 64", 24000, 1, 2, 2, 64},
    };
    TempDir dir;
    for (const Case &c : cases) {
        Bytes s = encoded(dir, c.encoder, c.rate, c.channels);
        Walk w = walk_frames(s);
        // The sizes must add up to the whole stream. One size that is off by a byte puts the next
        // parse in the wrong place.
        EXPECT_EQ(w.end, s.size()) << c.encoder;
        // Keeps the loop below from passing on a stream with few or no frames.
        ASSERT_GT(w.frames.size(), 10u) << c.encoder;
        bool padded = false;
        for (const MpegHeader &h : w.frames) {
            EXPECT_EQ(h.version, c.version) << c.encoder;
            EXPECT_EQ(h.layer, c.layer) << c.encoder;
            EXPECT_EQ(h.kbps, c.kbps) << c.encoder;
            EXPECT_EQ(h.rate, c.rate) << c.encoder;
            EXPECT_EQ(h.channels, c.channels) << c.encoder;
            padded = padded || h.padding;
        }
        /* Frames at these rates need a padding slot now and then. */
        bool pads = c.rate % 11025 == 0;
        // At 44100 Hz and 128 kbit/s a frame would be 417.96 bytes, so some frames need an extra
        // byte to hold the bit rate. At 48000 Hz and 192 kbit/s it is exactly 576, and the 32000
        // and 24000 Hz rows come out even as well, so a padded frame there would be an error.
        EXPECT_EQ(padded, pads) << c.encoder;
    }
}

/* Every Layer-3 bit rate of each version, read from a stream of that rate: lame's, where lame
 * writes the rate (MPEG-2.5 it writes at 64 kbit/s at most); above that, silent frames laid out
 * by our frame sizes, which ffprobe must read at the same bit rate and sizes. */
TEST(MpegAudio, EveryLayer3BitRateReadsFromAStreamOfThatRate)
{
    HX_NEED_TOOLS("sox", "lame", "ffprobe");
    struct Version {
        int version;
        uint32_t rate;
        const char *resample;
        uint8_t header_byte1; /* sync, version and Layer III, no check word */
    };
    const Version versions[] = {
        {1, 44100, "44.1", 0xFB}, {2, 22050, "22.05", 0xF3}, {25, 11025, "11.025", 0xE3}};
    TempDir dir;
    for (const Version &v : versions) {
        int count = 0;
        // The list must be in the order of the header's bit-rate index. Index 0 means free format
        // and is not in the list, so entry i belongs to index i + 1; both branches below rely on
        // this.
        const int *rates = mpeg_layer3_bitrates(v.version, &count);
        ASSERT_EQ(count, 14) << v.version;
        for (int i = 0; i < count; i++) {
            const int kbps = rates[i];
            SCOPED_TRACE("MPEG version " + std::to_string(v.version) + ", " + std::to_string(kbps) +
                         " kbit/s");
            EXPECT_TRUE(mpeg_layer3_bitrate_allowed(v.version, kbps));
            if (v.version == 25 && kbps > 64) {
                // The index goes in the upper four bits of the third byte; i = 13, for instance,
                // gives 0xE0. The lower four bits stay 0, which selects the version's first sample
                // rate, here 11025 Hz, without padding.
                const uint8_t header[4] = {0xFF, v.header_byte1, (uint8_t)((i + 1) << 4), 0xC4};
                MpegHeader h;
                ASSERT_EQ(mpeg_parse_layer3_frame(header, 4, &h), 1);
                EXPECT_EQ(h.kbps, kbps);
                Bytes frame(header, header + 4), stream;
                // Fills the rest of the frame with zeros, which decode as silence. The length
                // comes from the parser under test, so a wrong size would misplace the following
                // headers for ffprobe.
                frame.resize(h.size);
                for (int f = 0; f < 20; f++)
                    append(stream, frame);
                ASSERT_TRUE(write_file(dir / "silent.mp3", stream));
                // Run inside the temporary directory, which is why the file name is relative. The
                // output has one line for each packet's size and then one line for the stream.
                RunResult r = run("ffprobe -v error -show_entries stream=bit_rate,sample_rate "
                                  "-show_entries packet=size -of csv=p=0 silent.mp3",
                                  dir.path);
                ASSERT_EQ(r.status, 0) << r.err;
                std::string expected;
                for (int f = 0; f < 20; f++)
                    expected += std::to_string(h.size) + "\n";
                // The stream line gives the bit rate in bit/s, so 160 kbit/s at 11025 Hz reads
                // "11025,160000".
                expected += std::to_string(v.rate) + "," + std::to_string(kbps * 1000) + "\n";
                EXPECT_EQ(r.out, expected);
                // The rest of the loop body needs a stream from lame, which does not write these
                // rates.
                continue;
            }
            Bytes s = encoded(
                dir, "lame --quiet --cbr -b " + std::to_string(kbps) + " --resample " + v.resample,
                v.rate, 1);
            Walk w = walk_frames(s);
            EXPECT_EQ(w.end, s.size());
            ASSERT_GT(w.frames.size(), 10u);
            for (const MpegHeader &h : w.frames) {
                EXPECT_EQ(h.version, v.version);
                EXPECT_EQ(h.rate, v.rate);
                ASSERT_EQ(h.kbps, kbps);
            }
            // The walk began at byte 0, so s[2] is the third byte of the first header. The index
            // here was written by lame, which checks the order of our list independently.
            EXPECT_EQ(s[2] >> 4, i + 1) << "the bit-rate index";
        }
    }
    // One refusal per version: 8 is too low for MPEG-1, 320 is too high for MPEG-2, and 0, the
    // value that free-format headers parse to, is not a bit rate.
    EXPECT_FALSE(mpeg_layer3_bitrate_allowed(1, 8));
    EXPECT_FALSE(mpeg_layer3_bitrate_allowed(2, 320));
    EXPECT_FALSE(mpeg_layer3_bitrate_allowed(25, 0));
}

TEST(MpegAudio, TheEncoderTagTellsFramesDelayAndPadding)
{
    HX_NEED_TOOLS("sox", "lame");
    struct Case {
        const char *encoder;
        uint32_t rate;
        int channels;
        int fits;   /* the frames are large enough for the tag */
        int tagged; /* and the encoder wrote it */
    };
    // At 8000 Hz, 24 kbit/s makes frames of 72 * 24000 / 8000 = 216 bytes, which hold the tag,
    // while 16 kbit/s makes 144, which do not. The last row has room, but -t tells lame to leave
    // the tag out, so fitting and being tagged are checked separately.
    const Case cases[] = {
        {"lame --quiet -b 128 --resample 44.1", 44100, 2, 1, 1},
        {"lame --quiet -b 64 --resample 22.05", 22050, 1, 1, 1},
        {"lame --quiet -p -b 128 --resample 44.1", 44100, 2, 1, 1}, /* check words, no room left */
        {"lame --quiet -b 24 --resample 8", 8000, 1, 1, 1},
        {"lame --quiet -b 16 --resample 8", 8000, 1, 0, 0},
        {"lame --quiet -t -b 128 --resample 44.1", 44100, 2, 1, 0},
    };
    TempDir dir;
    for (const Case &c : cases) {
        Bytes s = encoded(dir, c.encoder, c.rate, c.channels);
        Walk w = walk_frames(s);
        ASSERT_EQ(w.end, s.size()) << c.encoder;
        const MpegHeader &first = w.frames[0];
        // Asked of the first frame because that is where the tag would stand.
        EXPECT_EQ(mpeg_layer3_tag_fits(first.version, first.kbps, first.rate, first.channels),
                  c.fits)
            << c.encoder;
        MpegTag tag;
        ASSERT_EQ(mpeg_read_tag(s.data(), s.size(), &tag), c.tagged) << c.encoder;
        if (!c.tagged)
            continue;
        EXPECT_STREQ(tag.kind, "Info") << c.encoder;
        // The tag frame is in the walk but does not count itself, hence one less.
        uint32_t audio_frames = (uint32_t)w.frames.size() - 1;
        EXPECT_EQ(tag.frames, audio_frames) << c.encoder;
        ASSERT_TRUE(tag.has_lame) << c.encoder;
        // The tone lasts one second, so it has c.rate samples per channel. Together with the delay
        // before it and the padding after it, it must fill the audio frames exactly.
        EXPECT_EQ(tag.delay + c.rate + tag.padding, audio_frames * first.samples) << c.encoder;
    }
}

TEST(MpegAudio, TheEncodedSizeBoundAndItsInverseAgree)
{
    // Includes 0, where only the fixed part of the bound remains. For 1152 samples the call size
    // expected below is 1440 + 7200 = 8640.
    for (uint64_t n : {0ull, 1ull, 4ull, 1152ull, 65536ull, 1000003ull}) {
        uint64_t bound = mpeg_encoded_bytes_bound(n);
        /* The encoder library wants at least this much room for a call. */
        EXPECT_EQ(mpeg_encoder_call_bytes(n), n * 5 / 4 + 7200) << n;
        EXPECT_GE(bound, mpeg_encoder_call_bytes(n)) << n;
        // With the next check this allows the inverse to return n or n - 1: rounding may cost one
        // sample but must not promise one too many.
        EXPECT_LE(mpeg_samples_within_encoded_bytes(bound), n) << n;
        EXPECT_GE(mpeg_samples_within_encoded_bytes(bound) + 1, n) << n;
    }
    for (uint64_t bytes : {0ull, 100ull, 10082ull, 10083ull, 65536ull, 1ull << 20}) {
        // Room below the bound for no samples at all must give 0; an unsigned subtraction of the
        // fixed part would wrap to a huge count there.
        if (bytes < mpeg_encoded_bytes_bound(0)) {
            EXPECT_EQ(mpeg_samples_within_encoded_bytes(bytes), 0u) << bytes;
        } else {
            // The property callers depend on: encoding the returned number of samples has a bound
            // that still fits in the given bytes.
            EXPECT_LE(mpeg_encoded_bytes_bound(mpeg_samples_within_encoded_bytes(bytes)), bytes)
                << bytes;
        }
    }
}

} // namespace

// The tag frames' CRC-16: its check value, and any split of the bytes into calls gives the same.
TEST(MpegAudio, Crc16AgreesWithItsCheckValueInAnySplit)
{
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // The first argument is the running CRC, 0 at the start. The digits 1 to 9 are the customary
    // input for a CRC's check value.
    EXPECT_EQ(mpeg_crc16(0, check, sizeof check), 0xBB3D);
    std::vector<uint8_t> bytes(100);
    // 37 is odd, so the 100 values are all different modulo 256 and a byte skipped or taken twice
    // is likely to change the CRC.
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = (uint8_t)(i * 37 + 11);
    uint16_t whole = mpeg_crc16(0, bytes.data(), bytes.size());
    // Splits run 0, 7, ... 98. The first one makes an empty call, which must hand the running CRC
    // back unchanged.
    for (size_t split = 0; split <= bytes.size(); split += 7)
        EXPECT_EQ(mpeg_crc16(mpeg_crc16(0, bytes.data(), split), bytes.data() + split,
                             bytes.size() - split),
                  whole)
            << split;
}

// The music record of a tag frame holds only while the tag's own CRC agrees, and then names the
// stream's bytes and their CRC; a stream without the record is taken for the lame family's when
// its name stands in its first or last frames.
TEST(MpegAudio, TagRecordAndEncoderDelayOfStreams)
{
    HX_NEED_TOOLS("sox", "lame");
    TempDir dir;
    Bytes cbr = encoded(dir, "lame --quiet -b 128", 44100, 2);
    MpegTag tag;
    ASSERT_TRUE(mpeg_read_tag(cbr.data(), cbr.size(), &tag));
    ASSERT_TRUE(tag.record_intact);
    // The recorded length counts the tag frame as well, whereas the recorded CRC, checked below,
    // starts only behind it.
    EXPECT_EQ(tag.music_length, cbr.size());
    MpegHeader first;
    ASSERT_TRUE(mpeg_parse_layer3_frame(cbr.data(), cbr.size(), &first));
    EXPECT_EQ(mpeg_crc16(0, cbr.data() + first.size, cbr.size() - first.size), tag.music_crc);
    EXPECT_TRUE(mpeg_tag_records_delays(cbr.data(), cbr.size()));
    Bytes changed = cbr;
    // Flips one bit in a copy. The tag's name and counts lie before the table, so the tag must
    // still be found while its own CRC no longer agrees.
    changed[mpeg_xing_offset(cbr.data(), first.size, &first) + 20] ^= 1; // its table of contents
    ASSERT_TRUE(mpeg_read_tag(changed.data(), changed.size(), &tag));
    EXPECT_FALSE(tag.record_intact);

    // The first and third rows use the same encoder options; they differ only in whether the
    // encoder's name is left in the stream, so the expected delay depends on the name alone.
    struct Case {
        const char *encoder;
        bool named;
        uint32_t delay;
    } cases[] = {
        {"lame --quiet -t -b 128", true, MPEG_LAME_ENCODER_DELAY},
        {"lame --quiet -t -V 2", true, MPEG_LAME_ENCODER_DELAY}, // the name only at the end
        {"lame --quiet -t -b 128", false, MPEG_LEAST_ENCODER_DELAY},
    };
    for (const Case &c : cases) {
        Bytes s = encoded(dir, c.encoder, 44100, 2);
        // Spoils every occurrence of the name, since one left near either end would be enough to
        // recognise the encoder. Writing the bound as i + 4 <= size keeps it from wrapping on a
        // very short stream.
        if (!c.named)
            for (size_t i = 0; i + 4 <= s.size(); i++)
                if (memcmp(&s[i], "LAME", 4) == 0)
                    s[i] = 'X';
        // Made with -t, these streams have no tag to record delays, so the delay below has to come
        // from the search for the name.
        EXPECT_FALSE(mpeg_tag_records_delays(s.data(), s.size())) << c.encoder;
        EXPECT_EQ(mpeg_untagged_encoder_delay(s.data(), s.size()), c.delay) << c.encoder;
    }
}
