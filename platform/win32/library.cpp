/* Library loading through the dynamic loader, with a search that never looks in the current
 * directory: the program runs inside its users' data. */
#include "win32_internal.h"

#include <dlfcn.h>
#include <limits.h>
#include <mutex>
#include <string.h>
#include <string>
#include <unistd.h>

using namespace hx_win32;

/* The directory of the running executable, without a trailing '/'; empty when unknown. */
static const std::string &exe_dir()
{
    static std::string dir;
    static std::once_flag once;
    std::call_once(once, [] {
        char buf[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0)
            return;
        buf[n] = 0;
        char *slash = strrchr(buf, '/');
        if (!slash)
            return;
        dir.assign(buf, (size_t)(slash - buf));
    });
    return dir;
}

extern "C" HMODULE LoadLibraryA(LPCSTR lpLibFileName)
{
    if (!lpLibFileName || !*lpLibFileName)
        return fail<HMODULE>(nullptr, ERROR_INVALID_PARAMETER);
    const int mode = RTLD_NOW | RTLD_LOCAL;
    void *h = nullptr;
    if (strchr(lpLibFileName, '/')) {
        h = dlopen(lpLibFileName, mode);
    } else {
        const std::string &dir = exe_dir();
        if (!dir.empty()) {
            h = dlopen((dir + "/" + lpLibFileName).c_str(), mode);
            if (!h)
                h = dlopen((dir + "/../lib/halvex/" + lpLibFileName).c_str(), mode);
        }
        /* The loader's own search (LD_LIBRARY_PATH, the cache, the system directories); it does
         * not look in the current directory. */
        if (!h)
            h = dlopen(lpLibFileName, mode);
    }
    if (!h)
        return fail<HMODULE>(nullptr, ERROR_FILE_NOT_FOUND);
    return h;
}

extern "C" FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
    if (!hModule || !lpProcName)
        return fail<FARPROC>(nullptr, ERROR_INVALID_PARAMETER);
    void *sym = dlsym(hModule, lpProcName);
    if (!sym)
        return fail<FARPROC>(nullptr, ERROR_FILE_NOT_FOUND);
    FARPROC f;
    memcpy(&f, &sym, sizeof f);
    return f;
}

extern "C" BOOL FreeLibrary(HMODULE hLibModule)
{
    if (!hLibModule)
        return fail(FALSE, ERROR_INVALID_HANDLE);
    if (dlclose(hLibModule) != 0)
        return fail(FALSE, ERROR_INVALID_HANDLE);
    return TRUE;
}
