/* The platform services the program stands on, written for POSIX.
 *
 * The program calls files, mappings, directory search, paths, global memory, library loading,
 * scheduling and threads through these names and types, so that its own sources read the same
 * whatever platform they are built on. Only the calls the program needs exist, with the
 * behaviour it relies on; see platform/win32/README.md for how each maps onto POSIX.
 */
#ifndef HALVEX_PLATFORM_WIN32_H
#define HALVEX_PLATFORM_WIN32_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- basic types ------------------------------------------------------------------------- */
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint64_t ULONGLONG;
typedef uint32_t UINT;
typedef uintptr_t DWORD_PTR;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef char CHAR;
typedef char *LPSTR;
typedef const char *LPCSTR;
typedef void *LPVOID;
typedef const void *LPCVOID;
typedef DWORD *LPDWORD;
typedef LONG *PLONG;
typedef BYTE *LPBYTE;

typedef void *HANDLE;  /* files, mappings, directory searches, process and thread */
typedef void *HGLOBAL; /* a block of global memory */
typedef void *HMODULE; /* a loaded library */
typedef HMODULE HINSTANCE;
typedef void (*FARPROC)(void);

#define TRUE 1
#define FALSE 0

#ifndef MAX_PATH
#define MAX_PATH 4096
#endif

#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

/* ---- errors ------------------------------------------------------------------------------ */
/* The last failure of a call on this thread: the errno value of the failed POSIX call (0 when the
 * failure had no errno), or one of these for failures the layer decides itself. */
#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_NO_MORE_FILES 18u
#define ERROR_SHARING_VIOLATION 32u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_FILE_INVALID 1006u
#define ERROR_IO_DEVICE 1117u /* the system's EIO, which would read as ERROR_ACCESS_DENIED */
DWORD GetLastError(void);
void SetLastError(DWORD dwErrCode);

/* ---- files ------------------------------------------------------------------------------- */
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u
#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define FILE_ATTRIBUTE_DEVICE 0x00000040u        /* neither a regular file nor a directory */
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u /* a symbolic link */
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u

#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
#define INVALID_SET_FILE_POINTER ((DWORD)-1)

typedef struct _SECURITY_ATTRIBUTES SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;
typedef struct _OVERLAPPED OVERLAPPED, *LPOVERLAPPED;

/* Opens regular files only, and never blocks: a FIFO, device, socket or directory fails as a
 * file that cannot be opened does. Returns INVALID_HANDLE_VALUE on failure.
 * - A relative name is resolved against the current directory (SetCurrentDirectoryA).
 * - Share modes are locks among the handles that ask for them: a handle that shares nothing
 *   holds its file alone; one that shares reading only excludes writers and those who hold the
 *   file alone.
 * - FILE_FLAG_OPEN_REPARSE_POINT: a symbolic link at the name is not followed; it fails to open.
 * - FILE_FLAG_DELETE_ON_CLOSE (CREATE_NEW or CREATE_ALWAYS, with GENERIC_WRITE): the file is made
 *   without a name in the folder that lpFileName names; the name itself is not touched. The file
 *   goes when its handle is closed or the process ends, unless MoveFileByHandleA gave it a name.
 *   With FILE_ATTRIBUTE_TEMPORARY it is scratch space that is never given a name.
 * - hTemplateFile (a handle open for reading): a file this call makes new (CREATE_NEW, or
 *   delete-on-close) takes the template's owner, group and permission bits as far as the caller
 *   may give them; when the group cannot be given, the group's bits fall to those that others
 *   have as well, so that no one gains access. Set-ID and sticky bits are not copied.
 * - FILE_FLAG_BACKUP_SEMANTICS (OPEN_EXISTING, GENERIC_READ only): opens the folder at the name
 *   instead, never through a symbolic link; a file there fails. The folder's handle serves
 *   FlushFileBuffers (its entries go to disk), GetFileInformationByHandle,
 *   SetCurrentDirectoryByHandle and CloseHandle. */
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
/* Fails on any error and on a short write (disk full, file size limit). */
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                     DWORD dwMoveMethod);
BOOL SetEndOfFile(HANDLE hFile);
BOOL FlushFileBuffers(HANDLE hFile);
BOOL CloseHandle(HANDLE hObject);
/* Refuses a regular file without any write permission bit (a read-only file is kept). */
BOOL DeleteFileA(LPCSTR lpFileName);
/* What stands at the name, as lstat sees it (a link is not followed): FILE_ATTRIBUTE_DIRECTORY,
 * FILE_ATTRIBUTE_REPARSE_POINT for a link, FILE_ATTRIBUTE_DEVICE for anything else that is no
 * regular file, otherwise FILE_ATTRIBUTE_NORMAL, with FILE_ATTRIBUTE_READONLY for a file without
 * any write permission bit. INVALID_FILE_ATTRIBUTES when nothing can be seen there. */
DWORD GetFileAttributesA(LPCSTR lpFileName);
/* Whether a file made from the template file lpTemplateName (owned as CreateFileA would give it
 * the template's owner) may replace what has the name lpFileName in the same folder: in a
 * sticky folder only what belongs to that owner, or everything when the folder does. Nothing
 * is opened. */
BOOL MayReplaceFileA(LPCSTR lpFileName, LPCSTR lpTemplateName);
#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_WRITE_THROUGH 0x00000008u
/* Gives the unnamed file behind hFile (made with FILE_FLAG_DELETE_ON_CLOSE, not temporary) the
 * name lpNewFileName in the folder it was made in, and keeps it from then on. lpNewFileName is a
 * name without '/'. The file takes the name in one step: with MOVEFILE_REPLACE_EXISTING whatever
 * had the name before (a file, a link, which is never followed) is replaced as a whole; without
 * it an existing name fails with ERROR_ALREADY_EXISTS. MOVEFILE_WRITE_THROUGH flushes the folder
 * before the call returns, so that the name is on disk too; without it, FlushFileBuffers on a
 * handle of the folder (FILE_FLAG_BACKUP_SEMANTICS) does that for every name given there. */
BOOL MoveFileByHandleA(HANDLE hFile, LPCSTR lpNewFileName, DWORD dwFlags);
/* Opens the file behind hOriginalFile (a file handle) again: a new handle on the same file, also
 * one without a name, with a position of its own, at the start. Only dwDesiredAccess
 * GENERIC_READ; dwShareMode as for CreateFileA, and it must leave the other handles on the file
 * their access (FILE_SHARE_READ | FILE_SHARE_WRITE beside a handle that writes).
 * dwFlagsAndAttributes: 0 or FILE_FLAG_SEQUENTIAL_SCAN. Returns INVALID_HANDLE_VALUE on
 * failure. */
HANDLE ReOpenFile(HANDLE hOriginalFile, DWORD dwDesiredAccess, DWORD dwShareMode,
                  DWORD dwFlagsAndAttributes);
/* Creates a new empty file lpPathName/PREFIXhhhh.tmp (uUnique 0) and writes its name; returns
 * the number used, 0 on failure. */
UINT GetTempFileNameA(LPCSTR lpPathName, LPCSTR lpPrefixString, UINT uUnique, LPSTR lpTempFileName);

typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME;

/* What a handle's file is: its attributes, size, times, links, and its identity (volume serial
 * from the device, file index from the inode), so that two names can be told to be one file. */
typedef struct _BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION, *LPBY_HANDLE_FILE_INFORMATION;
BOOL GetFileInformationByHandle(HANDLE hFile, LPBY_HANDLE_FILE_INFORMATION lpFileInformation);
/* Sets the file's access and modification times (the creation time cannot be set here and is
 * ignored); a null time is left as it is. */
BOOL SetFileTime(HANDLE hFile, const FILETIME *lpCreationTime, const FILETIME *lpLastAccessTime,
                 const FILETIME *lpLastWriteTime);
/* Gives hFile the modification time of the file behind hTimeSource, to the nanosecond (a
 * FILETIME holds 100-nanosecond steps only). */
BOOL SetFileTimeFromFile(HANDLE hFile, HANDLE hTimeSource);

/* ---- file mappings ----------------------------------------------------------------------- */
#define PAGE_READONLY 0x02u
#define FILE_MAP_READ 0x0004u

/* Read-only mappings of whole files. Returns a null handle on failure (an empty file cannot be
 * mapped). */
HANDLE CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES lpAttributes, DWORD flProtect,
                          DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow, LPCSTR lpName);
LPVOID MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                     DWORD dwFileOffsetLow, size_t dwNumberOfBytesToMap);
BOOL UnmapViewOfFile(LPCVOID lpBaseAddress);

/* ---- directory search and paths ---------------------------------------------------------- */
typedef struct _WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    CHAR cFileName[MAX_PATH];
} WIN32_FIND_DATAA, *LPWIN32_FIND_DATAA;

/* Lists every entry of a directory, "." and ".." included, sorted by name with ASCII letters
 * compared without case (ties by byte order). Only the pattern "*" (or "dir/ *") is supported.
 * FILE_ATTRIBUTE_DIRECTORY comes from lstat: a link to a directory is not a directory. */
HANDLE FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData);
BOOL FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData);
BOOL FindClose(HANDLE hFindFile);

/* With bEnable, FindFirstFileA removes from a folder (and from its listing) the named stand-ins
 * of unnamed files that a killed process of the same user left there and no process holds
 * (see CreateFileA). Off at start: a process that is to change nothing leaves them. */
void SetStandInCleanup(BOOL bEnable);

/* Returns the length written (without the terminator), or the size needed (with it) when the
 * buffer is too small, or 0 on failure. */
DWORD GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer);
/* The current directory is held by descriptor. A name without '/' enters that subdirectory of
 * the current one, never through a symbolic link; ".." returns to the directory the current one
 * was entered from (never the file system's ".."), and fails where none was entered. A path with
 * a '/' becomes the process's working directory. */
BOOL SetCurrentDirectoryA(LPCSTR lpPathName);
/* Enters the folder of a handle from CreateFileA with FILE_FLAG_BACKUP_SEMANTICS, wherever the
 * current directory is: names resolve in that folder, held by descriptor, even if it was moved
 * meanwhile; SetCurrentDirectoryA("..") returns to the directory that was current before. */
BOOL SetCurrentDirectoryByHandle(HANDLE hFolder);
/* The current directory, '/', the name (an absolute name as it is); no link resolution. Same
 * result convention as GetCurrentDirectoryA. */
DWORD GetFullPathNameA(LPCSTR lpFileName, DWORD nBufferLength, LPSTR lpBuffer, LPSTR *lpFilePart);

/* ---- global memory ----------------------------------------------------------------------- */
#define GMEM_FIXED 0x0000u
#define GMEM_ZEROINIT 0x0040u
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)

HGLOBAL GlobalAlloc(UINT uFlags, size_t dwBytes);
LPVOID GlobalLock(HGLOBAL hMem);
HGLOBAL GlobalHandle(LPCVOID pMem);
BOOL GlobalUnlock(HGLOBAL hMem);
HGLOBAL GlobalFree(HGLOBAL hMem); /* null on success, the handle on failure */

/* ---- library loading --------------------------------------------------------------------- */
/* A bare name is searched in the executable's own directory, then in
 * <executable's directory>/../lib/halvex, then by the dynamic loader; never in the current
 * directory. A name containing '/' is loaded as that path. */
HMODULE LoadLibraryA(LPCSTR lpLibFileName);
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
BOOL FreeLibrary(HMODULE hLibModule);

/* ---- scheduling -------------------------------------------------------------------------- */
#define NORMAL_PRIORITY_CLASS 0x00000020u
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1

HANDLE GetCurrentProcess(void);
/* Ends the process with the exit code, removing the names of files made delete-on-close that
 * were not published. Safe to call from a signal handler. */
void ExitProcess(UINT uExitCode) __attribute__((noreturn));
HANDLE GetCurrentThread(void);
BOOL SetPriorityClass(HANDLE hProcess, DWORD dwPriorityClass);
BOOL SetThreadPriority(HANDLE hThread, int nPriority);
void Sleep(DWORD dwMilliseconds);
/* Milliseconds since an arbitrary start that never goes back (a monotonic clock). */
ULONGLONG GetTickCount64(void);

/* ---- threads ----------------------------------------------------------------------------- */
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0u
#define WAIT_FAILED 0xFFFFFFFFu

typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);

/* Starts a thread that runs lpStartAddress(lpParameter). It starts with every signal blocked,
 * so that signals go to the threads the process began with. dwStackSize 0 (the default size),
 * dwCreationFlags 0. Returns its handle, null on failure; closing the handle does not stop the
 * thread. */
HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, size_t dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId);
/* On a thread's handle, with INFINITE: returns WAIT_OBJECT_0 once the thread has ended. On a
 * worker's handle (CreateWorkerProcess): WAIT_OBJECT_0 once the worker has ended, WAIT_TIMEOUT
 * when dwMilliseconds (INFINITE: no limit) have passed before. WAIT_FAILED for any other handle,
 * or a thread's with a time. */
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);

/* A lock that one thread holds at a time; the thread that holds it may enter it again. */
typedef struct _CRITICAL_SECTION {
    union {
        void *align;
        unsigned char opaque[64];
    } u;
} CRITICAL_SECTION, *LPCRITICAL_SECTION;
void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

/* Threads wait on a condition variable, inside a critical section, until another one wakes
 * them; a waiter may also wake without cause, so it tests its condition again. */
typedef struct _CONDITION_VARIABLE {
    union {
        void *align;
        unsigned char opaque[64];
    } u;
} CONDITION_VARIABLE, *PCONDITION_VARIABLE;
void InitializeConditionVariable(PCONDITION_VARIABLE ConditionVariable);
/* Leaves the critical section, waits, and enters it again; only INFINITE. */
BOOL SleepConditionVariableCS(PCONDITION_VARIABLE ConditionVariable,
                              LPCRITICAL_SECTION CriticalSection, DWORD dwMilliseconds);
void WakeConditionVariable(PCONDITION_VARIABLE ConditionVariable);
void WakeAllConditionVariable(PCONDITION_VARIABLE ConditionVariable);

/* ---- worker processes and their channels ------------------------------------------------- */
/* A worker is a copy of this process, made by CreateWorkerProcess, that runs one routine and then
 * ends with the routine's result as its exit code. It starts with what this process has at that
 * moment (memory, open handles, the current directory) and shares nothing with it afterwards but
 * a channel: a two-way byte stream that both ends read with ReadFile (which waits for the bytes
 * asked, and delivers fewer only when the other end has closed) and write with WriteFile. A
 * worker ends as an interrupted process does when the process that made it ends; when this
 * process leaves through exit or ExitProcess, its workers are ended and waited for first. */
typedef DWORD (*LPWORKER_START_ROUTINE)(HANDLE hChannel, LPVOID lpParameter);

#define STILL_ACTIVE 259u
#define WAIT_TIMEOUT 258u
#define ERROR_BROKEN_PIPE 109u

/* Starts a worker that runs lpStartAddress(its end of the channel, lpParameter). Returns the
 * worker's process handle and this process's end of the channel in *lphChannel; null on
 * failure. */
HANDLE CreateWorkerProcess(LPWORKER_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                           HANDLE *lphChannel);
/* Ends a worker as an interrupt would (its own handler may still clean up), and lets it go on
 * first if it was stopped. Once it has ended, GetExitCodeProcess reports uExitCode. */
BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode);
/* WaitForSingleObject (above) waits for a worker's end. */
/* The worker's exit code, 128 + N when signal N ended it, STILL_ACTIVE while it runs. */
BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
/* How many bytes can be read from the channel now without waiting (in *lpTotalBytesAvail);
 * nothing is read. Fails with ERROR_BROKEN_PIPE once the other end has closed and nothing is
 * left. */
BOOL PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize, LPDWORD lpBytesRead,
                   LPDWORD lpTotalBytesAvail, LPDWORD lpBytesLeftThisMessage);

/* Moves a file handle to the process at the other end of the channel, which takes it with
 * ReceiveHandle. It is the same open file there (its position and its locks; for a file made
 * with FILE_FLAG_DELETE_ON_CLOSE, the right to publish it with MoveFileByHandleA, and the file
 * goes when the last process that has it closes it). Here the handle is closed, and the file
 * is not given up with it. FALSE, with the handle still open here, when it cannot be sent. */
BOOL SendHandle(HANDLE hChannel, HANDLE hFile);
/* Takes the handle that comes next on the channel; null when the channel has closed or what
 * comes next is not a handle. */
HANDLE ReceiveHandle(HANDLE hChannel);

/* Calls that fail for want of something that other processes of the program may hold at the same
 * time ask this routine first, with the error they would report: room on the file system (a
 * write, the making of a file, the naming of one) or a file held by another (a sharing
 * violation). TRUE: the call tries again; FALSE: it fails. None is set at start (null turns it
 * off); the routine is called on the thread that made the call. */
typedef BOOL (*LPCONTENTION_ROUTINE)(DWORD dwError);
void SetContentionRoutine(LPCONTENTION_ROUTINE lpRoutine);

/* ---- system information and environment ------------------------------------------------ */
#define ALL_PROCESSOR_GROUPS 0xFFFFu
/* The processors this process may use (at least 1): usable_processors of processors.h. */
DWORD GetActiveProcessorCount(WORD GroupNumber);
/* Sets a variable of this process's environment (a null value removes it); the processes it
 * makes from then on inherit it. */
BOOL SetEnvironmentVariableA(LPCSTR lpName, LPCSTR lpValue);
/* The variable's value in lpBuffer: returns its length, the size needed (with the terminator)
 * when the buffer is too small, or 0 when it is not set. */
DWORD GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize);

/* ---- runtime library --------------------------------------------------------------------- */
int _stricmp(const char *a, const char *b);
int _strnicmp(const char *a, const char *b, size_t n);

#ifdef __cplusplus
}
#endif

#endif
