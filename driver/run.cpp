/* The run: start-up, the per-file loop, the closing lines and the long-lived buffers. The folders
 * of listed files and named files are in listed_folders.cpp, the dry run in dry_run.cpp,
 * destinations in destinations.cpp, interrupts and source deletion in
 * interrupts_and_deletion.cpp. */
#include "run.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "acm.h"
#include "convert.h"
#include "errors.h"
#include "format_description.h"
#include "file_list.h"
#include "file_report.h"
#include "lookahead.h"
#include "memory_block.h"
#include "mpeg_audio.h"
#include "packed_format.h"
#include "progress.h"
#include "publishing.h"
#include "source_identity.h"
#include "unpack.h"
#include "version.h"

RunOptions run_options = {RUN_RESTORE, 0, 0, NULL, NULL, 0, 0, NULL, 0, 0, 0, 0, 0, NULL, 0};

HMODULE codec_module = NULL;
HACMDRIVERID codec_driver_id = 0;
BYTE *input_buffer = NULL;
BYTE *output_buffer = NULL;
DWORD output_buffer_size = 0;

int init_buffers(void)
{
    input_buffer = allocate_block(CONVERT_PASS_SIZE);
    output_buffer_size = OUTPUT_BUFFER_START_SIZE;
    output_buffer = allocate_block(output_buffer_size);
    file_list = (FileList *)allocate_block(FILE_LIST_START_CAPACITY);
    if (input_buffer == NULL || output_buffer == NULL || file_list == NULL) {
        return 0;
    }
    file_list->capacity = FILE_LIST_START_CAPACITY;
    file_list->used = 0;
    file_list->write_offset = FILE_LIST_HEADER_SIZE;
    record_start_prefix();
    return 1;
}

int take_run_buffers(DWORD output_size, BYTE **input, BYTE **output)
{
    if (input_buffer == NULL)
        input_buffer = allocate_block(CONVERT_PASS_SIZE);
    if (input_buffer == NULL)
        return 0;
    if (output_size > output_buffer_size || output_buffer == NULL) {
        if (output_buffer != NULL)
            release_block(output_buffer);
        output_buffer = allocate_block(output_size);
        output_buffer_size = output_buffer != NULL ? output_size : 0;
    }
    *input = input_buffer;
    *output = output_buffer;
    return output_buffer != NULL;
}

void record_start_prefix(void)
{
    char directory[MAX_PATH];
    DWORD got = GetCurrentDirectoryA(MAX_PATH, directory);
    if (got == 0 || got >= MAX_PATH) {
        start_prefix[0] = '\0';
    } else {
        /* The separator is appended in every case: at the root the prefix is "//", which no
         * full path begins with, so every entry then holds its full path. */
        memcpy(start_prefix, directory, got);
        start_prefix[got] = '/';
        start_prefix[got + 1] = '\0';
    }
    /* The start folder is held too: the intermediate files are made through it, so that it
     * stays the folder the run started in whatever is renamed or swapped for a link meanwhile. */
    release_start_folder();
    HANDLE folder = CreateFileA(".", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    start_folder = folder != INVALID_HANDLE_VALUE ? folder : NULL;
}

HANDLE start_folder = NULL;

void release_start_folder(void)
{
    if (start_folder != NULL) {
        CloseHandle(start_folder);
        start_folder = NULL;
    }
}

void free_buffers(void)
{
    if (input_buffer != NULL) {
        release_block(input_buffer);
        input_buffer = NULL;
    }
    if (output_buffer != NULL) {
        release_block(output_buffer);
        output_buffer = NULL;
    }
    if (file_list != NULL) {
        release_block(file_list);
        file_list = NULL;
    }
    release_destination_index();
    release_start_folder();
}

/* ---- the run ----------------------------------------------------------------------------- */

int clobber_refused(const char *destination_name)
{
    if (!run_options.no_clobber || !name_present(destination_name)) {
        return 0;
    }
    report_skip(NO_CLOBBER_MESSAGE);
    return 1;
}

/* The WAV of the named file goes to standard output: it is restored into an unnamed file in the
 * temporary folder (the source's folder may be read-only), copied out and dropped; the source
 * stays. */
static void restore_to_stdout(const char *source_name)
{
    static char wav_name[MAX_PATH + 1];
    snprintf(wav_name, sizeof wav_name, "%sstdout.wav", intermediate_prefix);
    if (unpack_file(source_name, wav_name) != 1) {
        return;
    }
    HANDLE wav = ReOpenFile(file_resources.write_handle, GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_FLAG_SEQUENTIAL_SCAN);
    if (wav == INVALID_HANDLE_VALUE) {
        report_error("Cannot open destination file.");
        return;
    }
    BYTE *buffer = input_buffer;
    const char *failure = NULL;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(wav, buffer, CONVERT_PASS_SIZE, &got, NULL)) {
            failure = "Cannot read destination file.";
            break;
        }
        if (got == 0) {
            break;
        }
        for (DWORD done = 0; done < got && failure == NULL;) {
            ssize_t n = write(stdout_fd, buffer + done, got - done);
            if (n <= 0) {
                failure = "Cannot write to standard output.";
            } else {
                done += (DWORD)n;
            }
        }
        if (failure != NULL) {
            break;
        }
    }
    CloseHandle(wav);
    if (failure != NULL) {
        report_error(failure);
    } else {
        note_salvaged_file();
    }
}

/* Restores one listed file in its own folder: the WAV takes its name once it is complete and on
 * disk, and its source's deletion is queued until the folder's names are on disk too. The source
 * stays held until it goes, so that no other run restores it meanwhile. */
static void restore_listed_file(const char *source_path, const char *destination_path)
{
    const char *source_name;
    int depth = enter_listed_folders(source_path, &source_name);
    if (depth < 0) {
        return;
    }
    const char *destination_name = destination_name_of(destination_path);
    if (run_options.to_stdout) {
        restore_to_stdout(source_name);
    } else if (!clobber_refused(destination_name) &&
               unpack_file(source_name, destination_name) == 1) {
        publish_restored_file(source_path, source_name, destination_name);
        note_salvaged_file();
    }
    report_error(NULL);
    leave_folders(depth);
}

LONG damaged_count = 0;

void note_salvaged_file(void)
{
    if (salvage_result.salvaged && run_options.mode == RUN_RESTORE) {
        set_file_status(FILE_SALVAGED);
        /* Without the console (-q, -c) its line goes to standard error. */
        if (run_options.quiet || run_options.to_stdout) {
            char text[SALVAGE_SUMMARY_SIZE];
            salvage_summary(text, sizeof text);
            report_notice(shown_file_path(), text);
        }
    }
}

/* Checks one listed file in its own folder, as restore_listed_file would restore it, writing and
 * deleting nothing. */
static void check_listed_file(const char *source_path)
{
    const char *source_name;
    int errors_before = error_count;
    int depth = enter_listed_folders(source_path, &source_name);
    if (depth >= 0) {
        check_packed_file(source_name);
        leave_folders(depth);
    }
    if (error_count > errors_before) {
        damaged_count++;
    }
}

void work_on_listed_file(const char *source_path, const char *destination_path)
{
    if (run_options.mode == RUN_TEST) {
        check_listed_file(source_path);
    } else {
        restore_listed_file(source_path, destination_path);
    }
}

FileStatus done_status(void)
{
    return run_options.mode == RUN_RESTORE ? FILE_RESTORED : FILE_WOULD_RESTORE;
}

/* The contention routine of the plain loop: a call that wants room tries again once the sources
 * of the WAVs restored before it, which wait for their folder's flush, are gone, as it does
 * beside work done ahead, so that a full disk restores the same files either way. */
static BOOL flush_deletions_on_contention(DWORD error)
{
    (void)error;
    return flush_deletions_quietly() ? TRUE : FALSE;
}

static void run_file_loop(void)
{
    static char source_path[MAX_PATH + 1];
    static char destination_path[MAX_PATH + 1];
    int jobs = lookahead_jobs(candidate_count);
    if (jobs >= 2) {
        run_file_loop_ahead(jobs);
        return;
    }
    if (run_options.mode == RUN_RESTORE) {
        SetContentionRoutine(flush_deletions_on_contention);
    }
    DWORD offset = 0;
    while (offset < file_list->used) {
        DWORD entry_offset = offset;
        const char *listed_path =
            read_entry_paths(entry_offset, source_path, destination_path, &offset);

        begin_file_record(listed_path, destination_path);
        if (run_options.mode == RUN_DRY) {
            list_planned_file(entry_offset, listed_path, destination_path);
            end_file_record(FILE_WOULD_RESTORE);
            continue;
        }
        flush_deletions_unless_beside(source_path);
        print_converting_line(listed_path);
        if (destination_taken(entry_offset, destination_path)) {
            if (run_options.mode == RUN_TEST) {
                damaged_count++;
            }
            report_error("Destination already restored from another file.");
        } else {
            work_on_listed_file(source_path, destination_path);
        }
        end_file_record(done_status());
    }
    flush_deletions();
    SetContentionRoutine(NULL);
}

/* Loads the codec driver library and registers its driver function for this process. */
static void register_codec_driver(void)
{
    codec_module = LoadLibraryA("L3CODECP.ACM");
    if (codec_module == NULL) {
        fatal_error("Failed to load L3CODECP.ACM");
    }
    FARPROC driver_proc = GetProcAddress(codec_module, "DriverProc");
    if (driver_proc == NULL) {
        fatal_error("Unable to locate DriverProc.");
    }
    if (acmDriverAddA(&codec_driver_id, codec_module, (LPARAM)driver_proc, 0,
                      ACM_DRIVERADDF_FUNCTION | ACM_DRIVERADDF_LOCAL) != MMSYSERR_NOERROR) {
        fatal_error("Cannot add local ACM driver.");
    }
}

/* Units of the run (the named files, each named folder) done so far: each after the first
 * begins with an empty line. */
static int units_done = 0;

/* Makes the named folder the current one and starts its file list afresh. 0 after the failure
 * was reported, as a failed file of the folder's name: the folder is skipped. */
static int enter_named_folder(int index)
{
    if (units_done++ > 0) {
        printf("\n");
    }
    const char *name = run_options.folder_names[index];
    printf("Folder: %s\n", name);
    set_shown_prefix(NULL);
    const char *path = run_options.folder_paths[index];
    if (path == NULL || !SetCurrentDirectoryA(path)) {
        static char message[256];
        snprintf(message, sizeof message, "Cannot enter the folder: %s.",
                 path == NULL ? "File name too long" : platform_error_text(GetLastError()));
        begin_file_record(name, "");
        report_error(message);
        end_file_record(FILE_FAILED);
        return 0;
    }
    set_shown_prefix(name);
    record_start_prefix();
    clear_file_list();
    progress_state.overall_done = 0;
    return 1;
}

/* "Building filelist ..." and the pause that lets the console show it; a quiet run does not
 * wait for a console it does not write to. */
static void announce_scan(void)
{
    printf("Building filelist ...\n");
    if (!run_options.quiet) {
        Sleep(100);
    }
}

/* The count, then the per-file loop over the list. */
static void run_listed_files(LONG count)
{
    printf("# of files to convert : %ld\n", (long)count);
    fill_backspace_run();

    run_file_loop();

    /* Ends the last progress line; the lines of a dry run are complete. */
    if (count != 0 && run_options.mode != RUN_DRY) {
        printf("\n");
    }
}

/* The scan of the current folder and the per-file loop over what it found. */
static void run_in_current_folder(void)
{
    announce_scan();
    run_listed_files(build_file_list());
}

/* The named files, in the order given, from the start folder: each is listed by its path as
 * given and restored in its own folder, entered by its whole path. */
static void run_named_files(void)
{
    if (run_options.folder_count != 0) {
        units_done++;
        printf("Files:\n");
    }
    set_shown_prefix(NULL);
    in_named_files = 1;
    if (intermediate_prefix == NULL) {
        intermediate_prefix = "";
    }
    announce_scan();
    for (int i = 0; i < run_options.file_count; i++) {
        const char *path = run_options.file_names[i];
        struct stat st;
        DWORD size = stat(path, &st) == 0 ? (DWORD)st.st_size : 0;
        list_named_file(path, size);
    }
    run_listed_files(candidate_count);
    in_named_files = 0;
    intermediate_prefix = run_options.to_stdout ? intermediate_prefix : NULL;
}

/* "Done.", and for the runs that change nothing, what they found. */
static void print_closing_line(void)
{
    if (run_options.mode == RUN_DRY) {
        printf("\nDone: nothing was changed (dry run).\n");
    } else if (run_options.mode == RUN_TEST && damaged_count == 0 && run_options.salvage) {
        printf("\nDone: every file would restore, salvaged where damaged; nothing was changed "
               "(test).\n");
    } else if (run_options.mode == RUN_TEST && damaged_count == 0) {
        printf("\nDone: every file would restore whole; nothing was changed (test).\n");
    } else if (run_options.mode == RUN_TEST) {
        printf("\nDone: %ld file%s would not restore; nothing was changed (test).\n",
               (long)damaged_count, damaged_count == 1 ? "" : "s");
    } else {
        printf("\nDone.\n");
    }
}

int run_main(void)
{
    /* Unbuffered: the console shows each step as it happens, and output stays in order with
     * whatever else writes to the same pipe. */
    setvbuf(stdout, NULL, _IONBF, 0);
    install_interrupt_handlers();

    printf("Halvex " HALVEX_VERSION " - SKORV restorer, by the Halvex developers\n");
    printf("--- Run it in a folder: every SKORV file below is restored to WAV ---\n");
    printf("\n");

    salvage_streams = run_options.salvage;
    /* Only a run that restores clears what killed runs of this user left behind: the others
     * change nothing. */
    SetStandInCleanup(run_options.mode == RUN_RESTORE ? TRUE : FALSE);
    /* A dry run reads headers only and needs no codec. */
    if (run_options.mode != RUN_DRY) {
        register_codec_driver();
    }
    if (!init_buffers()) {
        fatal_error("Not enough memory.");
    }
    SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS);
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);

    if (run_options.folder_count == 0 && !run_options.files_named) {
        run_in_current_folder();
    }
    if (run_options.files_named) {
        run_named_files();
    }
    for (int i = 0; i < run_options.folder_count; i++) {
        if (enter_named_folder(i)) {
            run_in_current_folder();
        }
    }

    print_closing_line();
    free_buffers();
    if (codec_module != NULL) {
        FreeLibrary(codec_module);
        codec_module = NULL;
    }
    fflush(stdout);
    int exit_code = run_options.mode == RUN_TEST && damaged_count != 0 ? 1 : 0;
    if (run_options.strict && any_file_not_restored()) {
        exit_code = EXIT_NOT_RESTORED;
    }
    finish_report(exit_code);
    return exit_code;
}
