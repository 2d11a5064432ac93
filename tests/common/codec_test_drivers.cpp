/*
 * Answers the ACM manager's messages with behaviour that tests set in the fields of test_drivers.
 * add_test_driver registers a slot's own callback, which passes each message with its slot number
 * to driver_message; that reads the slot's settings at that moment and records listings and
 * conversions in the same entry. remove_test_drivers unregisters the slots and wipes settings and
 * records together, so results must be read before it.
 */
#include "codec_test_drivers.h"

#include <unistd.h>

TestDriver test_drivers[TEST_DRIVER_SLOTS];

namespace {

LRESULT list_format(TestDriver &d, ACMDRVFORMATLIST *list)
{
    d.seen_cbwfx = list->cbwfx;
    if (d.listing_fails)
        return MMSYSERR_ERROR;
    if (list->dwIndex >= d.formats.size())
        return ACMERR_NOTPOSSIBLE;
    const ListedFormat &f = d.formats[list->dwIndex];
    WAVEFORMATEX w;
    memset(&w, 0, sizeof w);
    w.wFormatTag = f.tag;
    w.nChannels = f.channels;
    w.nSamplesPerSec = f.rate;
    w.nAvgBytesPerSec = f.avg_bytes;
    w.nBlockAlign = 1;
    w.wBitsPerSample = 0;
    memcpy(list->pwfx, &w, sizeof w);
    list->fdwSupport = f.support;
    return MMSYSERR_NOERROR;
}

LRESULT convert(TestDriver &d, ACMDRVSTREAMHEADER *h)
{
    // Recorded before the delay and the failure test, so failed conversions are logged as well.
    d.convert_flags.push_back(h->fdwConvert);
    d.offered.emplace_back(h->pbSrc, h->pbSrc + h->cbSrcLength);
    d.offered_room.push_back(h->cbDstLength);
    d.convert_threads.push_back(pthread_self());
    if (d.delay_us != 0)
        usleep(d.delay_us);
    // The call just recorded has index size - 1, so fail_at_call 0 fails the first conversion and
    // -1 matches none.
    if ((int)d.convert_flags.size() - 1 == d.fail_at_call)
        return MMSYSERR_ERROR;
    // 10 source bytes, room for 8 and take_per_call 3 give a take of 3.
    DWORD take = h->cbSrcLength < h->cbDstLength ? h->cbSrcLength : h->cbDstLength;
    if (d.take_per_call != 0 && take > d.take_per_call)
        take = d.take_per_call;
    if (d.stall)
        take = 0;
    DWORD out = 0;
    // With swallow 0 the bytes 5 0 7 use up 3 and output 2; out never exceeds take, so it stays
    // within the room offered.
    for (DWORD i = 0; i < take; i++)
        if (h->pbSrc[i] != d.swallow)
            h->pbDst[out++] = h->pbSrc[i];
    h->cbSrcLengthUsed = take;
    h->cbDstLengthUsed = out;
    return MMSYSERR_NOERROR;
}

LRESULT driver_message(int n, DWORD_PTR, UINT msg, LPARAM p1, LPARAM p2)
{
    TestDriver &d = test_drivers[n];
    switch (msg) {
    case DRV_LOAD:
    case DRV_FREE:
    case DRV_CLOSE:
        return 1;
    case DRV_OPEN:
        return d.refuse_open ? 0 : 1;
    case ACMDM_DRIVER_DETAILS: {
        ACMDRIVERDETAILSA *details = (ACMDRIVERDETAILSA *)p1;
        details->fdwSupport = ACMDRIVERDETAILS_SUPPORTF_CODEC;
        details->cFormatTags = 1;
        strcpy(details->szShortName, "test");
        strcpy(details->szLongName, "test driver");
        return MMSYSERR_NOERROR;
    }
    case ACMDM_FORMAT_MAX_SIZE:
        if (d.size_query_fails)
            return MMSYSERR_ERROR;
        *(DWORD *)p1 = d.max_size;
        return MMSYSERR_NOERROR;
    case ACMDM_FORMAT_LIST:
        return list_format(d, (ACMDRVFORMATLIST *)p1);
    case ACMDM_STREAM_OPEN:
    case ACMDM_STREAM_CLOSE:
        return MMSYSERR_NOERROR;
    case ACMDM_STREAM_SIZE: {
        ACMDRVSTREAMSIZE *size = (ACMDRVSTREAMSIZE *)p2;
        if (size->fdwSize == ACM_STREAMSIZEF_SOURCE)
            size->cbDstLength = size->cbSrcLength;
        else
            size->cbSrcLength = size->cbDstLength;
        return MMSYSERR_NOERROR;
    }
    case ACMDM_STREAM_CONVERT:
        return convert(d, (ACMDRVSTREAMHEADER *)p2);
    default:
        return MMSYSERR_NOTSUPPORTED;
    }
}

// DRV_OPEN answers 1 for every slot that opens, so id cannot tell them apart; the slot number is
// compiled into a separate function instead.
template <int N> LRESULT slot_proc(DWORD_PTR id, HDRVR, UINT msg, LPARAM p1, LPARAM p2)
{
    return driver_message(N, id, msg, p1, p2);
}

const DRIVERPROC slot_procs[TEST_DRIVER_SLOTS] = {slot_proc<0>, slot_proc<1>, slot_proc<2>,
                                                  slot_proc<3>};

} // namespace

int add_test_driver(int n)
{
    HACMDRIVERID id = 0;
    if (acmDriverAddA(&id, NULL, (LPARAM)slot_procs[n], 0, ACM_DRIVERADDF_FUNCTION) != 0)
        return 0;
    test_drivers[n].id = id;
    return 1;
}

void remove_test_drivers(void)
{
    for (TestDriver &d : test_drivers) {
        if (d.id != 0)
            acmDriverRemove(d.id, 0);
        // Sets id back to 0 as well, so a second call does not remove a driver twice.
        d = TestDriver();
    }
}
