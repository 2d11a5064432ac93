/*
 * Gives tests the driver id of the build's codec module; the static id makes later calls reuse one
 * registration, while a failure is retried.
 */
#include "codec_test_files.h"

#include "win32.h"

HACMDRIVERID add_l3_driver(void)
{
    static HACMDRIVERID id = 0;
    if (id != 0)
        return id;
    HMODULE module = LoadLibraryA(HALVEX_BUILD_DIR "/L3CODECP.ACM");
    if (module == NULL)
        return 0;
    FARPROC proc = GetProcAddress(module, "DriverProc");
    if (proc == NULL)
        return 0;
    if (acmDriverAddA(&id, module, (LPARAM)proc, 0, ACM_DRIVERADDF_FUNCTION) != 0)
        id = 0;
    return id;
}
