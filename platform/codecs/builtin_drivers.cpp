/* The built-in codec drivers, in the fixed order in which they follow the local drivers in every
 * enumeration. Adding a driver is one line here. */
#include "acmdrv.h"
#include "builtin_codecs.h"

static const DRIVERPROC builtin_driver_procs[] = {
    pcm_driver_proc,      g711_driver_proc,   ima_adpcm_driver_proc,
    ms_adpcm_driver_proc, gsm610_driver_proc,
};

size_t acm_builtin_driver_table(const DRIVERPROC **procs)
{
    *procs = builtin_driver_procs;
    return sizeof(builtin_driver_procs) / sizeof(builtin_driver_procs[0]);
}
