/* A codec module that the program's start-up must refuse, in one of three ways. */
#include "acmdrv.h"

#if defined(MODULE_NO_DRIVERPROC)
#define ENTRY_NAME DriverProcedure /* exported, but not under the name that is looked up */
#else
#define ENTRY_NAME DriverProc
#endif

extern "C" __attribute__((visibility("default"))) LRESULT ENTRY_NAME(DWORD_PTR, HDRVR, UINT message,
                                                                     LPARAM, LPARAM)
{
    switch (message) {
    case DRV_LOAD:
#if defined(MODULE_REFUSE_LOAD)
        return 0;
#else
        return 1;
#endif
    case DRV_OPEN:
    case DRV_CLOSE:
    case DRV_FREE:
        return 1;
    default:
        /* ACMDM_DRIVER_DETAILS among them: this driver cannot describe itself. */
        return MMSYSERR_NOTSUPPORTED;
    }
}
