/* The codec manager's own behaviour, driven through small local drivers whose answers the
 * tests choose, and through the built-in drivers where real conversions are needed. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acm_test_util.h"

namespace {

/* Behaviour and record of one test driver. */
struct Fake {
    bool refuse_load = false;
    bool refuse_open = false;
    // Returned only after the details have been filled in, so a failing driver still leaves
    // plausible data behind.
    MMRESULT details_status = MMSYSERR_NOERROR;
    DWORD support = ACMDRIVERDETAILS_SUPPORTF_CODEC;
    const char *name = "fake";
    MMRESULT max_size_status = MMSYSERR_NOERROR;
    // 18 bytes is a plain WAVEFORMATEX, the smallest answer that still covers cbSize.
    DWORD max_size = 18;
    DWORD list_tag = WAVE_FORMAT_MPEGLAYER3;
    std::vector<DWORD> list_rates; /* nAvgBytesPerSec of each listed format, in order */
    // The default lies beyond any list used here, so listing fails only when a test sets an index.
    DWORD list_fail_at = ~0u;      /* index answered with MMSYSERR_ERROR */
    bool suggest_breaks_fixed = false;
    // COPY moves bytes unchanged, STUCK reports success without touching the counts, and
    // OVERREPORT claims one source byte more than it was given.
    enum { COPY, STUCK, OVERREPORT } convert = COPY;
    // Returned from DRV_OPEN. The manager must hand it back as the driver id of later messages.
    DWORD_PTR open_value = 0x5150;

    // Every message in order of arrival, including those that are refused or unsupported, because
    // it is recorded before the dispatch.
    std::vector<UINT> msgs;
    std::vector<DWORD_PTR> ids;               /* dwDriverId of each ACMDM_ message */
    std::vector<std::vector<BYTE>> refs_seen; /* the reference of each FORMAT_LIST */
    DWORD last_fdwOpen = 0;
    int stream_closes = 0;
};

// Global because the driver procedures are plain functions that find their state by slot number.
// The state outlives a Local, so a test can still read the record after the driver is removed.
Fake fakes[4];

// The common body of all test drivers. Answers depend only on the settings in f, apart from the
// message's own parameters, and the record is kept in the same object.
LRESULT fake_impl(Fake &f, DWORD_PTR id, UINT msg, LPARAM l1, LPARAM l2)
{
    f.msgs.push_back(msg);
    // The DRV_ messages lie below ACMDM_BASE and are left out, so a DRV_CLOSE does not hide the id
    // of the last codec message.
    if (msg >= ACMDM_BASE)
        f.ids.push_back(id);
    switch (msg) {
    case DRV_LOAD:
        return f.refuse_load ? 0 : 1;
    case DRV_FREE:
    case DRV_CLOSE:
        return 1;
    case DRV_OPEN:
        return f.refuse_open ? 0 : (LRESULT)f.open_value;
    case ACMDM_DRIVER_DETAILS: {
        auto *d = (LPACMDRIVERDETAILSA)l1;
        d->fdwSupport = f.support;
        d->cFormatTags = 1;
        snprintf(d->szShortName, sizeof d->szShortName, "%s", f.name);
        return f.details_status;
    }
    case ACMDM_FORMAT_MAX_SIZE:
        *(LPDWORD)l1 = f.max_size;
        // The size is written even when the status is an error. This lets a test check that the
        // manager does not pass on a value from a failed query.
        return f.max_size_status;
    case ACMDM_FORMAT_LIST: {
        auto *fl = (LPACMDRVFORMATLIST)l1;
        const BYTE *r = (const BYTE *)fl->pwfxSrc;
        // Stored before any answer is chosen, so queries that fail or run past the end of the list
        // count too. The bytes are copied because the caller's buffer may be overwritten later.
        f.refs_seen.emplace_back(r, r + fl->cbwfxSrc);
        if (fl->dwIndex == f.list_fail_at)
            return MMSYSERR_ERROR;
        // An index past the last rate ends the listing; a foreign tag ends it at index 0.
        if (fl->dwFormatTag != f.list_tag || fl->dwIndex >= f.list_rates.size())
            return ACMERR_NOTPOSSIBLE;
        // Channels and sample rate come from the reference, so a listed format shows which
        // reference the driver was given. The byte rate tells the entries apart.
        WAVEFORMATEX w =
            make_wfx((WORD)f.list_tag, fl->pwfxSrc->nChannels, fl->pwfxSrc->nSamplesPerSec, 0, 1);
        w.nAvgBytesPerSec = f.list_rates[fl->dwIndex];
        memcpy(fl->pwfx, &w, sizeof w);
        fl->fdwSupport = ACMDRIVERDETAILS_SUPPORTF_CODEC;
        return MMSYSERR_NOERROR;
    }
    case ACMDM_FORMAT_SUGGEST: {
        auto *fs = (LPACMDRVFORMATSUGGEST)l1;
        // Ignores what the destination asks for and offers 16-bit PCM at the source's rate and
        // channels. Checking the fixed fields is therefore left to the manager.
        WAVEFORMATEX w =
            make_wfx(WAVE_FORMAT_PCM, fs->pwfxSrc->nChannels, fs->pwfxSrc->nSamplesPerSec, 16);
        if (f.suggest_breaks_fixed)
            w.nSamplesPerSec += 1;
        memcpy(fs->pwfxDst, &w, sizeof w);
        return MMSYSERR_NOERROR;
    }
    case ACMDM_STREAM_OPEN:
        // Accepts any pair of formats and only notes the flags, which shows whether a query
        // reached the driver as a query.
        f.last_fdwOpen = ((LPACMDRVSTREAMINSTANCE)l1)->fdwOpen;
        return MMSYSERR_NOERROR;
    case ACMDM_STREAM_CLOSE:
        f.stream_closes++;
        return MMSYSERR_NOERROR;
    case ACMDM_STREAM_CONVERT: {
        auto *h = (LPACMDRVSTREAMHEADER)l2;
        if (f.convert == Fake::STUCK)
            return MMSYSERR_NOERROR;
        if (f.convert == Fake::OVERREPORT) {
            h->cbSrcLengthUsed = h->cbSrcLength + 1;
            return MMSYSERR_NOERROR;
        }
        // The smaller length bounds the copy: 10 source bytes into a 64-byte destination report 10
        // used on both sides.
        DWORD n = std::min(h->cbSrcLength, h->cbDstLength);
        memcpy(h->pbDst, h->pbSrc, n);
        h->cbSrcLengthUsed = h->cbDstLengthUsed = n;
        return MMSYSERR_NOERROR;
    }
    case ACMDM_USER + 5: /* echoes its parameters */
        // The weights keep the parameters apart: 4 and 2 give 42, while swapped they would give
        // 24.
        return l1 * 10 + l2;
    case ACMDM_USER + 6: { /* a stream message: the stream's instance and the parameters */
        auto *si = (LPACMDRVSTREAMINSTANCE)l1;
        auto *m = (LPACMDRVSTREAMMESSAGE)l2;
        // Reads the rate through the stream instance, so the right sum also proves that the
        // manager passed the stream's own formats.
        return si->pwfxSrc->nSamplesPerSec + m->lParam1 + m->lParam2;
    }
    default:
        return MMSYSERR_NOTSUPPORTED;
    }
}

// One instantiation per slot gives each driver its own function address, with the slot number
// built into it.
template <int N> LRESULT fake_proc(DWORD_PTR id, HDRVR, UINT msg, LPARAM l1, LPARAM l2)
{
    return fake_impl(fakes[N], id, msg, l1, l2);
}
const DRIVERPROC fake_procs[4] = {fake_proc<0>, fake_proc<1>, fake_proc<2>, fake_proc<3>};

/* Adds test driver n (with the behaviour set in fakes[n]) and removes it again. */
struct Local {
    HACMDRIVERID id = 0;
    MMRESULT status;
    explicit Local(int n)
    {
        status = acmDriverAddA(&id, nullptr, (LPARAM)fake_procs[n], 0,
                               ACM_DRIVERADDF_FUNCTION | ACM_DRIVERADDF_LOCAL);
    }
    ~Local()
    {
        // A refused registration has nothing to remove. Removal fails with ACMERR_BUSY while a
        // driver handle is open, so a test must close its handles before the Local goes out of
        // scope.
        if (status == MMSYSERR_NOERROR)
            acmDriverRemove(id, 0);
    }
};

class Manager : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The slots are shared by all tests, so settings and records from the previous test must
        // be cleared first.
        for (auto &f : fakes)
            f = Fake();
    }
};

// Record of a driver enumeration. With the default stop_after the callback never asks to stop.
struct Seen {
    std::vector<HACMDRIVERID> ids;
    std::vector<DWORD> support;
    size_t stop_after = ~size_t(0);
};

BOOL collect_driver(HACMDRIVERID id, DWORD_PTR inst, DWORD support)
{
    Seen *s = (Seen *)inst;
    s->ids.push_back(id);
    s->support.push_back(support);
    // With stop_after = 1 the first driver makes 1 < 1 false, which ends the enumeration after one
    // entry.
    return s->ids.size() < s->stop_after;
}

std::string short_name(HACMDRIVERID id)
{
    ACMDRIVERDETAILSA d;
    memset(&d, 0, sizeof d);
    d.cbStruct = sizeof d;
    // A failed lookup gives a name no driver here uses, so it shows up as a mismatch in the
    // comparison.
    if (acmDriverDetailsA(id, &d, 0) != MMSYSERR_NOERROR)
        return "?";
    return d.szShortName;
}

TEST_F(Manager, EnumeratesLocalDriversNewestFirstThenBuiltins)
{
    fakes[0].name = "older";
    fakes[1].name = "newer";
    Local a(0), b(1);
    ASSERT_EQ(a.status, MMSYSERR_NOERROR);
    ASSERT_EQ(b.status, MMSYSERR_NOERROR);
    EXPECT_NE(a.id, 0u);
    EXPECT_NE(a.id, b.id);

    Seen s;
    ASSERT_EQ(acmDriverEnum(collect_driver, (DWORD_PTR)&s, 0), MMSYSERR_NOERROR);
    std::vector<std::string> names;
    for (HACMDRIVERID id : s.ids)
        names.push_back(short_name(id));
    // Two local drivers plus PCM and G.711 are the minimum, and more built-ins may follow. The
    // assertion also guards the indexing below.
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(names[0], "newer");
    EXPECT_EQ(names[1], "older");
    EXPECT_EQ(names[2], "PCM");
    EXPECT_EQ(names[3], "G.711");
    // The fake reports only the codec flag; the local flag is added by the manager.
    EXPECT_EQ(s.support[0], ACMDRIVERDETAILS_SUPPORTF_CODEC | ACMDRIVERDETAILS_SUPPORTF_LOCAL);
    EXPECT_EQ(s.support[2] & ACMDRIVERDETAILS_SUPPORTF_LOCAL, 0u);

    DWORD count = 0, local = 0;
    ASSERT_EQ(acmMetrics(nullptr, ACM_METRIC_COUNT_DRIVERS, &count), MMSYSERR_NOERROR);
    ASSERT_EQ(acmMetrics(nullptr, ACM_METRIC_COUNT_LOCAL_DRIVERS, &local), MMSYSERR_NOERROR);
    // The total includes the local drivers, so it must match the unfiltered enumeration.
    EXPECT_EQ(count, s.ids.size());
    EXPECT_EQ(local, 2u);

    Seen nolocal;
    ASSERT_EQ(acmDriverEnum(collect_driver, (DWORD_PTR)&nolocal, ACM_DRIVERENUMF_NOLOCAL), 0u);
    EXPECT_EQ(nolocal.ids.size(), s.ids.size() - 2);
    EXPECT_EQ(short_name(nolocal.ids[0]), "PCM");

    Seen stop;
    stop.stop_after = 1;
    // A callback that stops the enumeration is a normal end, not an error.
    ASSERT_EQ(acmDriverEnum(collect_driver, (DWORD_PTR)&stop, 0), MMSYSERR_NOERROR);
    EXPECT_EQ(stop.ids.size(), 1u);

    // Registration loads the driver first and only then asks for its details.
    EXPECT_EQ(fakes[0].msgs[0], DRV_LOAD);
    EXPECT_EQ(fakes[0].msgs[1], ACMDM_DRIVER_DETAILS);
}

TEST_F(Manager, RemovedDriverIsGoneAndIdsAreNotReused)
{
    HACMDRIVERID first;
    {
        Local a(0);
        first = a.id;
        HACMDRIVER had;
        ASSERT_EQ(acmDriverOpen(&had, a.id, 0), MMSYSERR_NOERROR);
        // An open handle blocks removal. The close on the next line is needed for the destructor's
        // own removal to succeed.
        EXPECT_EQ(acmDriverRemove(a.id, 0), ACMERR_BUSY);
        EXPECT_EQ(acmDriverClose(had, 0), MMSYSERR_NOERROR);
    }
    // The Local is gone, but its slot still holds the record, ending with the unload.
    EXPECT_EQ(fakes[0].msgs.back(), DRV_FREE);
    ACMDRIVERDETAILSA d;
    d.cbStruct = sizeof d;
    EXPECT_EQ(acmDriverDetailsA(first, &d, 0), MMSYSERR_INVALHANDLE);
    HACMDRIVER had;
    EXPECT_EQ(acmDriverOpen(&had, first, 0), MMSYSERR_INVALHANDLE);
    Local b(0);
    // The same driver added again gets a larger id, so a stale id can never name a later driver.
    EXPECT_GT(b.id, first);
}

TEST_F(Manager, RefusesDriversThatFailRegistration)
{
    // Each case fails at a different step: loading, the details query, and details that lack the
    // codec flag.
    struct Case {
        bool refuse_load;
        MMRESULT details_status;
        DWORD support;
    } cases[] = {
        {true, MMSYSERR_NOERROR, ACMDRIVERDETAILS_SUPPORTF_CODEC},
        {false, MMSYSERR_ERROR, ACMDRIVERDETAILS_SUPPORTF_CODEC},
        {false, MMSYSERR_NOERROR, ACMDRIVERDETAILS_SUPPORTF_FILTER},
    };
    for (const Case &c : cases) {
        // SetUp runs once per test, not per case, so the slot is reset here to keep one case from
        // affecting the next.
        fakes[0] = Fake();
        fakes[0].refuse_load = c.refuse_load;
        fakes[0].details_status = c.details_status;
        fakes[0].support = c.support;
        DWORD before = 0, after = 0;
        acmMetrics(nullptr, ACM_METRIC_COUNT_DRIVERS, &before);
        Local a(0);
        EXPECT_NE(a.status, MMSYSERR_NOERROR);
        acmMetrics(nullptr, ACM_METRIC_COUNT_DRIVERS, &after);
        // An equal count shows that a refused driver leaves no entry behind. The destructor does
        // nothing for it, as the status is an error.
        EXPECT_EQ(after, before);
    }
    HACMDRIVERID id;
    // One fault at a time: no place for the id, no driver procedure, and an unknown flag.
    EXPECT_EQ(acmDriverAddA(nullptr, nullptr, (LPARAM)fake_procs[0], 0, 3), MMSYSERR_INVALPARAM);
    EXPECT_EQ(acmDriverAddA(&id, nullptr, 0, 0, 3), MMSYSERR_INVALPARAM);
    EXPECT_EQ(acmDriverAddA(&id, nullptr, (LPARAM)fake_procs[0], 0, 0x100), MMSYSERR_INVALFLAG);
}

TEST_F(Manager, OpenPassesTheInstanceValueAndRefusalIsAnError)
{
    fakes[1].refuse_open = true;
    Local good(0), refusing(1);
    HACMDRIVER had = nullptr;
    // Only the failure is fixed here, not which error code it gives.
    EXPECT_NE(acmDriverOpen(&had, refusing.id, 0), MMSYSERR_NOERROR);
    EXPECT_EQ(acmDriverOpen(&had, good.id, 0), MMSYSERR_NOERROR);
    DWORD size = 0;
    // The metric makes the manager send a codec message to the open driver, so the last recorded
    // id must be the value that DRV_OPEN returned.
    EXPECT_EQ(acmMetrics((HACMOBJ)had, ACM_METRIC_MAX_SIZE_FORMAT, &size), MMSYSERR_NOERROR);
    EXPECT_EQ(fakes[0].ids.back(), fakes[0].open_value);
    EXPECT_EQ(acmDriverMessage(had, ACMDM_USER + 5, 4, 2), 42);
    // The messages the manager itself sends cannot be sent through acmDriverMessage; user messages
    // such as the one above pass through.
    EXPECT_EQ(acmDriverMessage(had, ACMDM_FORMAT_MAX_SIZE, (LPARAM)&size, 0),
              (LRESULT)MMSYSERR_INVALPARAM);
    EXPECT_EQ(acmDriverClose(had, 0), MMSYSERR_NOERROR);
    EXPECT_EQ(fakes[0].msgs.back(), DRV_CLOSE);
    // A closed handle stays invalid for closing as well as for messages.
    EXPECT_EQ(acmDriverClose(had, 0), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(acmDriverMessage(had, ACMDM_USER + 5, 4, 2), (LRESULT)MMSYSERR_INVALHANDLE);
    EXPECT_EQ(acmDriverOpen(nullptr, good.id, 0), MMSYSERR_INVALPARAM);
    EXPECT_EQ(acmDriverOpen(&had, 0xFFFFFF, 0), MMSYSERR_INVALHANDLE);
}

TEST_F(Manager, MaxFormatSizePerDriverAndOverall)
{
    fakes[0].max_size = 1000;
    // This driver still writes its default of 18 before it returns the error.
    fakes[1].max_size_status = MMSYSERR_NOTSUPPORTED;
    fakes[2].refuse_open = true;
    fakes[2].max_size = 5000; /* never asked: it cannot be opened */
    Local big(0), failing(1), closed(2);
    HACMDRIVER had;
    DWORD size = 0;
    ASSERT_EQ(acmDriverOpen(&had, big.id, 0), MMSYSERR_NOERROR);
    EXPECT_EQ(acmMetrics((HACMOBJ)had, ACM_METRIC_MAX_SIZE_FORMAT, &size), MMSYSERR_NOERROR);
    EXPECT_EQ(size, 1000u);
    acmDriverClose(had, 0);

    ASSERT_EQ(acmDriverOpen(&had, failing.id, 0), MMSYSERR_NOERROR);
    // A marker value. The check for 7 below shows that the driver's 18 was not handed to the
    // caller.
    size = 7;
    EXPECT_EQ(acmMetrics((HACMOBJ)had, ACM_METRIC_MAX_SIZE_FORMAT, &size), MMSYSERR_NOTSUPPORTED);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(acmMetrics((HACMOBJ)had, ACM_METRIC_MAX_SIZE_FORMAT, nullptr), MMSYSERR_INVALPARAM);
    acmDriverClose(had, 0);

    // Drivers that fail the query or cannot be opened are skipped without failing the whole call,
    // so the maximum is 1000 and not 5000.
    EXPECT_EQ(acmMetrics(nullptr, ACM_METRIC_MAX_SIZE_FORMAT, &size), MMSYSERR_NOERROR);
    EXPECT_EQ(size, 1000u);
    EXPECT_EQ(acmMetrics((HACMOBJ)had, ACM_METRIC_MAX_SIZE_FORMAT, &size), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(acmMetrics(nullptr, 999, &size), MMSYSERR_NOTSUPPORTED);
}

TEST_F(Manager, OverallMaxFormatSizeCoversTheBuiltins)
{
    // No test driver is registered here, so the answer comes from the built-ins alone.
    DWORD size = 0;
    ASSERT_EQ(acmMetrics(nullptr, ACM_METRIC_MAX_SIZE_FORMAT, &size), MMSYSERR_NOERROR);
    EXPECT_GE(size, (DWORD)sizeof(WAVEFORMATEXTENSIBLE));
}

/* Format enumeration records. */
struct Listing {
    std::vector<DWORD> rates, indices, tags, support;
    std::vector<HACMDRIVERID> drivers;
    std::vector<std::string> names;
    // The listed rates are all nonzero, so 0 never matches.
    DWORD accept_rate = 0; /* 0: accept none */
};

BOOL collect_format(HACMDRIVERID id, LPACMFORMATDETAILSA d, DWORD_PTR inst, DWORD support)
{
    Listing *l = (Listing *)inst;
    l->rates.push_back(d->pwfx->nAvgBytesPerSec);
    l->indices.push_back(d->dwFormatIndex);
    l->tags.push_back(d->dwFormatTag);
    l->support.push_back(support);
    l->drivers.push_back(id);
    l->names.push_back(d->szFormat);
    // Returning FALSE accepts the format and ends the enumeration. The entry is recorded first, so
    // the accepted format is the last one in the lists.
    return d->pwfx->nAvgBytesPerSec != l->accept_rate;
}

// Owns the buffer that d.pwfx points into. A copied Details would still point into the first one's
// buffer, so pass it by reference. The size must be at least 18.
struct Details {
    ACMFORMATDETAILSA d;
    std::vector<BYTE> buf;
    Details(const WAVEFORMATEX &ref, DWORD size, DWORD tag) : buf(size)
    {
        // Must come before cbSize is set, as it copies the reference's own cbSize too. A size of
        // 30 then gives 30 - 18 = 12 extra bytes.
        memcpy(buf.data(), &ref, sizeof ref);
        ((LPWAVEFORMATEX)buf.data())->cbSize = (WORD)(size - 18);
        memset(&d, 0, sizeof d);
        d.cbStruct = sizeof d;
        d.pwfx = (LPWAVEFORMATEX)buf.data();
        d.cbwfx = size;
        d.dwFormatTag = tag;
    }
};

TEST_F(Manager, FormatEnumStopsAtAcceptanceAndLeavesTheFormat)
{
    fakes[0].list_rates = {16000, 12000, 8000, 4000};
    Local lister(0);
    HACMDRIVER had;
    ASSERT_EQ(acmDriverOpen(&had, lister.id, 0), MMSYSERR_NOERROR);
    WAVEFORMATEX ref = make_wfx(WAVE_FORMAT_PCM, 2, 44100, 16);
    Details det(ref, 30, WAVE_FORMAT_MPEGLAYER3);
    Listing l;
    // The third entry matches, so 4000 must never be offered.
    l.accept_rate = 8000;
    ASSERT_EQ(acmFormatEnumA(had, &det.d, collect_format, (DWORD_PTR)&l, ACM_FORMATENUMF_CONVERT),
              MMSYSERR_NOERROR);
    EXPECT_EQ(l.rates, (std::vector<DWORD>{16000, 12000, 8000}));
    EXPECT_EQ(l.indices, (std::vector<DWORD>{0, 1, 2}));
    EXPECT_EQ(l.tags[2], WAVE_FORMAT_MPEGLAYER3);
    EXPECT_EQ(l.support[2], ACMDRIVERDETAILS_SUPPORTF_CODEC);
    EXPECT_EQ(l.drivers[0], lister.id);
    EXPECT_FALSE(l.names[0].empty());
    // The caller's buffer held the PCM reference and now holds the accepted format, with the
    // reference's 44100 Hz carried over by the driver.
    EXPECT_EQ(det.d.pwfx->wFormatTag, WAVE_FORMAT_MPEGLAYER3);
    EXPECT_EQ(det.d.pwfx->nAvgBytesPerSec, 8000u);
    EXPECT_EQ(det.d.pwfx->nSamplesPerSec, 44100u);
    /* Every query saw the original reference, not the format written over it; a PCM
     * reference goes on as its 18 bytes, whatever its cbSize says. */
    ASSERT_EQ(fakes[0].refs_seen.size(), 3u);
    for (const auto &r : fakes[0].refs_seen) {
        ASSERT_EQ(r.size(), 18u);
        // Only the 16 bytes before cbSize are compared, because Details changed cbSize to 12.
        EXPECT_EQ(memcmp(r.data(), &ref, 16), 0);
        EXPECT_EQ(((const WAVEFORMATEX *)r.data())->cbSize, 12);
    }

    /* Nobody accepts: the listing runs to its end, status 0. */
    Details all(ref, 30, WAVE_FORMAT_MPEGLAYER3);
    // A fresh Details is used with this, since the first one's reference was overwritten by the
    // accepted format.
    Listing none;
    EXPECT_EQ(
        acmFormatEnumA(had, &all.d, collect_format, (DWORD_PTR)&none, ACM_FORMATENUMF_CONVERT),
        MMSYSERR_NOERROR);
    EXPECT_EQ(none.rates.size(), 4u);
    acmDriverClose(had, 0);
}

TEST_F(Manager, FormatEnumOfAnUnlistedTagAndDriverErrors)
{
    fakes[0].list_rates = {16000, 12000, 8000};
    Local lister(0);
    HACMDRIVER had;
    ASSERT_EQ(acmDriverOpen(&had, lister.id, 0), MMSYSERR_NOERROR);
    WAVEFORMATEX ref = make_wfx(WAVE_FORMAT_PCM, 1, 22050, 16);

    // The driver lists another tag and refuses index 0, which the manager reports as an empty
    // listing, not an error.
    Details other(ref, 18, WAVE_FORMAT_GSM610);
    Listing l;
    EXPECT_EQ(acmFormatEnumA(had, &other.d, collect_format, (DWORD_PTR)&l, ACM_FORMATENUMF_CONVERT),
              MMSYSERR_NOERROR);
    EXPECT_TRUE(l.rates.empty());

    // Indices 0 and 1 reach the callback before index 2 fails, so the error comes with two entries
    // already delivered.
    fakes[0].list_fail_at = 2;
    Details failing(ref, 18, WAVE_FORMAT_MPEGLAYER3);
    Listing f;
    EXPECT_EQ(
        acmFormatEnumA(had, &failing.d, collect_format, (DWORD_PTR)&f, ACM_FORMATENUMF_CONVERT),
        MMSYSERR_ERROR);
    EXPECT_EQ(f.rates.size(), 2u);

    /* Invalid arguments. */
    Details bad(ref, 18, WAVE_FORMAT_MPEGLAYER3);
    EXPECT_EQ(acmFormatEnumA(had, nullptr, collect_format, 0, ACM_FORMATENUMF_CONVERT),
              MMSYSERR_INVALPARAM);
    EXPECT_EQ(acmFormatEnumA(had, &bad.d, nullptr, 0, ACM_FORMATENUMF_CONVERT),
              MMSYSERR_INVALPARAM);
    // From here each call has a single fault: an unknown flag, a structure that is too short, then
    // a format buffer one byte under the 18 needed.
    EXPECT_EQ(acmFormatEnumA(had, &bad.d, collect_format, 0, 0x40000000), MMSYSERR_INVALFLAG);
    bad.d.cbStruct = sizeof bad.d - 4;
    EXPECT_EQ(acmFormatEnumA(had, &bad.d, collect_format, 0, ACM_FORMATENUMF_CONVERT),
              MMSYSERR_INVALPARAM);
    bad.d.cbStruct = sizeof bad.d;
    bad.d.cbwfx = 17;
    EXPECT_EQ(acmFormatEnumA(had, &bad.d, collect_format, 0, ACM_FORMATENUMF_CONVERT),
              MMSYSERR_INVALPARAM);
    acmDriverClose(had, 0);
    // The size is made valid again so that the closed handle is the only thing wrong.
    bad.d.cbwfx = 18;
    EXPECT_EQ(acmFormatEnumA(had, &bad.d, collect_format, 0, ACM_FORMATENUMF_CONVERT),
              MMSYSERR_INVALHANDLE);
}

TEST_F(Manager, FormatEnumWithoutDriverAsksEveryDriverInOrder)
{
    fakes[0].list_rates = {4000};
    fakes[1].list_rates = {16000, 8000};
    // The newest driver is asked first but cannot be opened. It is passed over without ending the
    // enumeration.
    fakes[2].refuse_open = true;
    Local older(0), newer(1), closed(2);
    WAVEFORMATEX ref = make_wfx(WAVE_FORMAT_PCM, 2, 48000, 16);
    Details det(ref, 18, WAVE_FORMAT_MPEGLAYER3);
    Listing l;
    // The accepted rate belongs to the oldest driver, so the enumeration has to go through all of
    // the newer one's formats first.
    l.accept_rate = 4000;
    ASSERT_EQ(
        acmFormatEnumA(nullptr, &det.d, collect_format, (DWORD_PTR)&l, ACM_FORMATENUMF_CONVERT),
        MMSYSERR_NOERROR);
    EXPECT_EQ(l.rates, (std::vector<DWORD>{16000, 8000, 4000}));
    EXPECT_EQ(l.drivers, (std::vector<HACMDRIVERID>{newer.id, newer.id, older.id}));
    EXPECT_EQ(det.d.pwfx->nAvgBytesPerSec, 4000u);
}

TEST_F(Manager, SuggestAsksTheFirstDriverThatCanAndKeepsFixedFields)
{
    WAVEFORMATEX alaw = make_wfx(WAVE_FORMAT_ALAW, 2, 8000, 8);
    WAVEFORMATEX dst = make_wfx(WAVE_FORMAT_PCM, 2, 8000, 0, 1);
    const DWORD fixed = ACM_FORMATSUGGESTF_WFORMATTAG | ACM_FORMATSUGGESTF_NCHANNELS |
                        ACM_FORMATSUGGESTF_NSAMPLESPERSEC;
    // No test driver is registered yet, so a built-in answers. Two 16-bit channels give a block of
    // 4 bytes, and 8000 blocks a second give 32000.
    ASSERT_EQ(acmFormatSuggest(nullptr, &alaw, &dst, sizeof dst, fixed), MMSYSERR_NOERROR);
    EXPECT_EQ(dst.wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(dst.wBitsPerSample, 16);
    EXPECT_EQ(dst.nChannels, 2);
    EXPECT_EQ(dst.nSamplesPerSec, 8000u);
    EXPECT_EQ(dst.nBlockAlign, 4);
    EXPECT_EQ(dst.nAvgBytesPerSec, 32000u);

    /* A driver that changes a fixed field does not answer; the next one does. */
    fakes[0].suggest_breaks_fixed = true;
    {
        // Local drivers come before the built-ins, so this one is asked first and answers 8001 Hz.
        // The manager has to drop that and go on.
        Local breaker(0);
        WAVEFORMATEX d2 = make_wfx(WAVE_FORMAT_PCM, 2, 8000, 0, 1);
        ASSERT_EQ(acmFormatSuggest(nullptr, &alaw, &d2, sizeof d2, fixed), MMSYSERR_NOERROR);
        EXPECT_EQ(d2.nSamplesPerSec, 8000u);
        EXPECT_EQ(d2.wBitsPerSample, 16);

        HACMDRIVER had;
        ASSERT_EQ(acmDriverOpen(&had, breaker.id, 0), MMSYSERR_NOERROR);
        WAVEFORMATEX d3 = make_wfx(WAVE_FORMAT_PCM, 2, 8000, 0, 1);
        WAVEFORMATEX before = d3;
        // With a driver handle there is no next driver to try. The destination must stay as it
        // was, although the driver did write a format.
        EXPECT_EQ(acmFormatSuggest(had, &alaw, &d3, sizeof d3, fixed), ACMERR_NOTPOSSIBLE);
        EXPECT_EQ(memcmp(&d3, &before, sizeof d3), 0);
        acmDriverClose(had, 0);
    }

    /* A given driver is the only one asked: the PCM driver has nothing for A-law. */
    Seen s;
    // The breaker has been removed by now, so the first driver in the list is the built-in PCM
    // one.
    acmDriverEnum(collect_driver, (DWORD_PTR)&s, 0);
    HACMDRIVER pcm;
    ASSERT_EQ(short_name(s.ids[0]), "PCM");
    ASSERT_EQ(acmDriverOpen(&pcm, s.ids[0], 0), MMSYSERR_NOERROR);
    EXPECT_EQ(acmFormatSuggest(pcm, &alaw, &dst, sizeof dst, fixed), ACMERR_NOTPOSSIBLE);
    acmDriverClose(pcm, 0);

    /* Nobody converts a rate away, nor an unknown tag. */
    WAVEFORMATEX other_rate = make_wfx(WAVE_FORMAT_PCM, 2, 11025, 0, 1);
    // The rate is a fixed field, and 8000 Hz A-law cannot become 11025 Hz PCM in one step.
    EXPECT_EQ(acmFormatSuggest(nullptr, &alaw, &other_rate, sizeof other_rate, fixed),
              ACMERR_NOTPOSSIBLE);
    WAVEFORMATEX unknown = make_wfx(0x1234, 2, 8000, 4, 1);
    EXPECT_EQ(acmFormatSuggest(nullptr, &unknown, &dst, sizeof dst, fixed), ACMERR_NOTPOSSIBLE);

    EXPECT_EQ(acmFormatSuggest(nullptr, nullptr, &dst, sizeof dst, fixed), MMSYSERR_INVALPARAM);
    EXPECT_EQ(acmFormatSuggest(nullptr, &alaw, nullptr, sizeof dst, fixed), MMSYSERR_INVALPARAM);
    // 16 bytes leave no room for a full 18-byte format.
    EXPECT_EQ(acmFormatSuggest(nullptr, &alaw, &dst, 16, fixed), MMSYSERR_INVALPARAM);
    EXPECT_EQ(acmFormatSuggest(nullptr, &alaw, &dst, sizeof dst, 0x1), MMSYSERR_INVALFLAG);
}

TEST_F(Manager, StreamHeadersAndHandlesAreValidated)
{
    Local copier(0);
    HACMDRIVER had;
    ASSERT_EQ(acmDriverOpen(&had, copier.id, 0), MMSYSERR_NOERROR);
    // The test driver accepts any formats, so these only need to be well formed. Their 44100 Hz is
    // used again by the stream message below.
    WAVEFORMATEX src = make_wfx(WAVE_FORMAT_MPEGLAYER3, 2, 44100, 0, 1);
    WAVEFORMATEX dst = make_wfx(WAVE_FORMAT_PCM, 2, 44100, 16);
    HACMSTREAM has;
    ASSERT_EQ(acmStreamOpen(&has, had, &src, &dst, nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME),
              MMSYSERR_NOERROR);
    BYTE in[64] = {1, 2, 3}, out[64];
    ACMSTREAMHEADER h = make_header(in, sizeof in, out, sizeof out);

    // The stream is valid but the header was never prepared, which has its own error code.
    EXPECT_EQ(acmStreamConvert(has, &h, 0), ACMERR_UNPREPARED);
    EXPECT_EQ(acmStreamConvert(has, nullptr, 0), MMSYSERR_INVALPARAM);
    EXPECT_EQ(acmStreamPrepareHeader(has, nullptr, 0), MMSYSERR_INVALPARAM);
    ACMSTREAMHEADER short_h = h;
    short_h.cbStruct = sizeof h - 4;
    EXPECT_EQ(acmStreamPrepareHeader(has, &short_h, 0), MMSYSERR_INVALPARAM);
    // A header without a destination buffer cannot be prepared.
    ACMSTREAMHEADER no_dst = make_header(in, sizeof in, nullptr, 0);
    EXPECT_EQ(acmStreamPrepareHeader(has, &no_dst, 0), MMSYSERR_INVALPARAM);
    EXPECT_EQ(acmStreamPrepareHeader(has, &h, 1), MMSYSERR_INVALFLAG);

    ASSERT_EQ(acmStreamPrepareHeader(has, &h, 0), MMSYSERR_NOERROR);
    EXPECT_TRUE(h.fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED);
    /* A copy with the flag set is not a prepared header. */
    ACMSTREAMHEADER copy = h;
    EXPECT_EQ(acmStreamConvert(has, &copy, 0), ACMERR_UNPREPARED);
    EXPECT_EQ(acmStreamConvert(has, &h, 0x1000), MMSYSERR_INVALFLAG);
    // The structure size is checked again on each conversion, not only when preparing, so a header
    // changed in between is caught.
    h.cbStruct = sizeof h - 4;
    EXPECT_EQ(acmStreamConvert(has, &h, 0), MMSYSERR_INVALPARAM);
    h.cbStruct = sizeof h;
    h.cbSrcLength = sizeof in + 1; /* longer than prepared */
    EXPECT_EQ(acmStreamConvert(has, &h, 0), MMSYSERR_INVALPARAM);
    // A length shorter than the prepared one is allowed, so one prepared header can serve for
    // smaller pieces.
    h.cbSrcLength = 10;
    ASSERT_EQ(acmStreamConvert(has, &h, ACM_STREAMCONVERTF_BLOCKALIGN), MMSYSERR_NOERROR);
    EXPECT_EQ(h.cbSrcLengthUsed, 10u);
    EXPECT_EQ(h.cbDstLengthUsed, 10u);
    EXPECT_TRUE(h.fdwStatus & ACMSTREAMHEADER_STATUSF_DONE);
    EXPECT_EQ(memcmp(out, in, 10), 0);

    // 44100 from the stream's source format, plus 1 and 2.
    EXPECT_EQ(acmStreamMessage(has, ACMDM_USER + 6, 1, 2), 44103);
    // As with drivers, the manager's own messages are not accepted from a caller.
    EXPECT_EQ(acmStreamMessage(has, ACMDM_STREAM_CONVERT, 0, 0), (LRESULT)MMSYSERR_INVALPARAM);
    DWORD n;
    EXPECT_EQ(acmStreamSize(has, 10, nullptr, 0), MMSYSERR_INVALPARAM);
    EXPECT_EQ(acmStreamSize(has, 10, &n, 7), MMSYSERR_INVALFLAG);

    // The source length is still 10 here, not the prepared 64, and unpreparing works all the same.
    ASSERT_EQ(acmStreamUnprepareHeader(has, &h, 0), MMSYSERR_NOERROR);
    EXPECT_FALSE(h.fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED);
    EXPECT_EQ(acmStreamUnprepareHeader(has, &h, 0), ACMERR_UNPREPARED);
    EXPECT_EQ(acmStreamConvert(has, &h, 0), ACMERR_UNPREPARED);

    // A header may be prepared again after unpreparing. The stream is then closed with the header
    // still prepared, which is not an error.
    ASSERT_EQ(acmStreamPrepareHeader(has, &h, 0), MMSYSERR_NOERROR);
    EXPECT_EQ(acmStreamClose(has, 0), MMSYSERR_NOERROR);
    EXPECT_EQ(fakes[0].stream_closes, 1);
    EXPECT_EQ(acmStreamClose(has, 0), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(acmStreamConvert(has, &h, 0), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(acmStreamPrepareHeader(has, &h, 0), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(acmStreamSize(has, 10, &n, 0), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(acmStreamMessage(has, ACMDM_USER + 6, 1, 2), (LRESULT)MMSYSERR_INVALHANDLE);
    // An address that was never handed out as a stream must be refused with an error.
    HACMSTREAM bogus = (HACMSTREAM)(void *)&h;
    EXPECT_EQ(acmStreamConvert(bogus, &h, 0), MMSYSERR_INVALHANDLE);

    /* Closing the driver closes its streams. */
    ASSERT_EQ(acmStreamOpen(&has, had, &src, &dst, nullptr, 0, 0, 0), MMSYSERR_NOERROR);
    EXPECT_EQ(acmDriverClose(had, 0), MMSYSERR_NOERROR);
    // The count goes from 1 to 2 although the stream was not closed by the test itself.
    EXPECT_EQ(fakes[0].stream_closes, 2);
    EXPECT_EQ(acmStreamClose(has, 0), MMSYSERR_INVALHANDLE);
}

TEST_F(Manager, StreamOpenQueryAndArgumentChecks)
{
    WAVEFORMATEX dst = make_wfx(WAVE_FORMAT_PCM, 2, 44100, 16);
    HACMSTREAM has;
    /* Without a driver handle: nobody decodes an unknown tag. */
    WAVEFORMATEX unknown = make_wfx(0x1234, 2, 44100, 0, 1);
    EXPECT_EQ(acmStreamOpen(&has, nullptr, &unknown, &dst, nullptr, 0, 0, 0), ACMERR_NOTPOSSIBLE);

    Local copier(0);
    HACMDRIVER had;
    ASSERT_EQ(acmDriverOpen(&had, copier.id, 0), MMSYSERR_NOERROR);
    WAVEFORMATEX src = make_wfx(WAVE_FORMAT_MPEGLAYER3, 2, 44100, 0, 1);
    // A non-null start value, so the null below shows that the query cleared it.
    has = (HACMSTREAM)(void *)&src;
    EXPECT_EQ(acmStreamOpen(&has, had, &src, &dst, nullptr, 0, 0, ACM_STREAMOPENF_QUERY),
              MMSYSERR_NOERROR);
    EXPECT_EQ(has, nullptr);
    EXPECT_EQ(fakes[0].last_fdwOpen, ACM_STREAMOPENF_QUERY);
    // A query opens nothing, so the place for the handle may be null. Without the query flag the
    // same call is an error, as checked below.
    EXPECT_EQ(acmStreamOpen(nullptr, had, &src, &dst, nullptr, 0, 0, ACM_STREAMOPENF_QUERY),
              MMSYSERR_NOERROR);
    // The driver was asked twice but never sent a close, as a query leaves no stream to close.
    EXPECT_EQ(fakes[0].stream_closes, 0);

    EXPECT_EQ(acmStreamOpen(nullptr, had, &src, &dst, nullptr, 0, 0, 0), MMSYSERR_INVALPARAM);
    EXPECT_EQ(acmStreamOpen(&has, had, nullptr, &dst, nullptr, 0, 0, 0), MMSYSERR_INVALPARAM);
    EXPECT_EQ(acmStreamOpen(&has, had, &src, &dst, nullptr, 0, 0, 0x80), MMSYSERR_INVALFLAG);
    // A valid format except for its zero channels, which the manager refuses even though the
    // driver would accept anything.
    WAVEFORMATEX no_channels = dst;
    no_channels.nChannels = 0;
    EXPECT_EQ(acmStreamOpen(&has, had, &src, &no_channels, nullptr, 0, 0, 0), MMSYSERR_INVALPARAM);
    acmDriverClose(had, 0);
    EXPECT_EQ(acmStreamOpen(&has, had, &src, &dst, nullptr, 0, 0, 0), MMSYSERR_INVALHANDLE);
}

TEST_F(Manager, DriverCountsBeyondTheBuffersAreRejected)
{
    fakes[0].convert = Fake::OVERREPORT;
    fakes[1].convert = Fake::STUCK;
    Local over(0), stuck(1);
    WAVEFORMATEX src = make_wfx(WAVE_FORMAT_MPEGLAYER3, 1, 8000, 0, 1);
    WAVEFORMATEX dst = make_wfx(WAVE_FORMAT_PCM, 1, 8000, 16);
    BYTE in[16] = {}, out[16];
    for (int n = 0; n < 2; n++) {
        HACMDRIVER had;
        ASSERT_EQ(acmDriverOpen(&had, n == 0 ? over.id : stuck.id, 0), MMSYSERR_NOERROR);
        HACMSTREAM has;
        ASSERT_EQ(acmStreamOpen(&has, had, &src, &dst, nullptr, 0, 0, 0), MMSYSERR_NOERROR);
        ACMSTREAMHEADER h = make_header(in, sizeof in, out, sizeof out);
        ASSERT_EQ(acmStreamPrepareHeader(has, &h, 0), MMSYSERR_NOERROR);
        // Neither driver writes a zero, so the zeros checked below have to come from the manager.
        h.cbSrcLengthUsed = h.cbDstLengthUsed = 99;
        MMRESULT r = acmStreamConvert(has, &h, 0);
        // The first driver claims 17 of 16 source bytes, which is an error. The second makes no
        // progress but reports success, which is passed on with nothing used.
        if (n == 0)
            EXPECT_EQ(r, MMSYSERR_ERROR);
        else
            EXPECT_EQ(r, MMSYSERR_NOERROR);
        EXPECT_EQ(h.cbSrcLengthUsed, 0u);
        EXPECT_EQ(h.cbDstLengthUsed, 0u);
        // Closes the stream as well, which also keeps the handle from blocking the driver's
        // removal.
        acmDriverClose(had, 0);
    }
}

TEST_F(Manager, FormatDetailsDescribeTheFormatAndCheckTheirArguments)
{
    struct Case {
        WAVEFORMATEX format;
        const char *description;
    };
    // Three of these show the bit depth, while ADPCM shows the bit rate: 11100 * 8 = 88800 bits,
    // rounded to 89 kbit/s. Channel counts other than one and two are written as numbers.
    const Case cases[] = {
        {{WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0}, "PCM, 44100 Hz, 16 bit, stereo"},
        {{WAVE_FORMAT_IMA_ADPCM, 1, 22050, 11100, 512, 4, 2},
         "IMA ADPCM, 22050 Hz, 89 kbit/s, mono"},
        {{WAVE_FORMAT_EXTENSIBLE, 2, 48000, 288000, 6, 24, 0},
         "Extensible, 48000 Hz, 24 bit, stereo"},
        {{0x0022, 4, 8000, 0, 0, 8, 0}, "Format 0x0022, 8000 Hz, 8 bit, 4 channels"},
    };
    for (const Case &c : cases) {
        // A copy is needed because pwfx points to a writable format and the cases are const.
        WAVEFORMATEX format = c.format;
        ACMFORMATDETAILSA d;
        memset(&d, 0, sizeof d);
        d.cbStruct = sizeof d;
        d.pwfx = &format;
        d.cbwfx = sizeof format;
        ASSERT_EQ(MMSYSERR_NOERROR, acmFormatDetailsA(nullptr, &d, ACM_FORMATDETAILSF_FORMAT));
        EXPECT_STREQ(c.description, d.szFormat);
        // The tag in d was zero before the call, so the manager filled it in from the format.
        EXPECT_EQ(c.format.wFormatTag, d.dwFormatTag);
    }

    // A valid starting point; each check below changes one thing about it.
    WAVEFORMATEX format = cases[0].format;
    ACMFORMATDETAILSA d;
    memset(&d, 0, sizeof d);
    d.cbStruct = sizeof d;
    d.pwfx = &format;
    d.cbwfx = sizeof format;
    EXPECT_EQ(MMSYSERR_INVALFLAG, acmFormatDetailsA(nullptr, &d, 0));
    EXPECT_EQ(MMSYSERR_INVALPARAM, acmFormatDetailsA(nullptr, nullptr, ACM_FORMATDETAILSF_FORMAT));
    // The address of a format is not an open driver, so it must be turned down as a handle.
    EXPECT_EQ(MMSYSERR_INVALHANDLE,
              acmFormatDetailsA((HACMDRIVER)&format, &d, ACM_FORMATDETAILSF_FORMAT));
    d.cbwfx = 16;
    EXPECT_EQ(MMSYSERR_INVALPARAM, acmFormatDetailsA(nullptr, &d, ACM_FORMATDETAILSF_FORMAT));
    // The size is restored so that the null format pointer is the only fault left.
    d.cbwfx = sizeof format;
    d.pwfx = nullptr;
    EXPECT_EQ(MMSYSERR_INVALPARAM, acmFormatDetailsA(nullptr, &d, ACM_FORMATDETAILSF_FORMAT));
}

} // namespace
