/* Small helpers for the console driver's tests: temporary folders, files and captured output. */
#ifndef HALVEX_TESTS_DRIVER_TEST_UTIL_H
#define HALVEX_TESTS_DRIVER_TEST_UTIL_H

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "skorv_header.h"

namespace driver_test {

/* A fresh folder below /tmp, removed with everything in it when the object goes. */
class TempDir {
  public:
    TempDir()
    {
        char pattern[] = "/tmp/halvex-driver-XXXXXX";
        const char *made = mkdtemp(pattern);
        path_ = made != nullptr ? made : "";
    }
    ~TempDir()
    {
        if (!path_.empty()) {
            std::string command =
                "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
            int ignored = system(command.c_str());
            (void)ignored;
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
}

inline void append_file(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(bytes.data(), (std::streamsize)bytes.size());
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

inline bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

/* How many entries of the folder have names that begin with prefix. */
inline int count_named(const std::string &folder, const std::string &prefix)
{
    int count = 0;
    DIR *d = opendir(folder.c_str());
    if (d == nullptr) {
        return -1;
    }
    while (struct dirent *e = readdir(d)) {
        if (std::string(e->d_name).compare(0, prefix.size(), prefix) == 0) {
            count++;
        }
    }
    closedir(d);
    return count;
}

/* Sends everything the process prints from here on into the file at path (for death tests,
 * whose standard output the parent cannot see). */
inline void redirect_stdout(const std::string &path)
{
    fflush(stdout);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
}

/* The 30-byte fixed header of a packed file, followed by extra bytes. */
inline std::string packed_header(unsigned header_length, unsigned trailer_length,
                                 const std::string &rest = std::string())
{
    PackedHeaderFields fields = {16000, 0, 0, 0, header_length, trailer_length};
    uint8_t bytes[PACKED_HEADER_SIZE];
    write_packed_header(bytes, &fields);
    return std::string((const char *)bytes, sizeof bytes) + rest;
}

} // namespace driver_test

#endif
