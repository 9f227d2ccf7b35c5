// Preloaded into a child under test: writes one line per flush and per rename to a log, so a test can see which
// files and folders reached the disk, and in what order against the renames that put files in place.
//
//   QV_FSYNC_LOG=FILE     the log; each line is "fsync PATH", "fdatasync PATH" or "rename NEW-PATH", where PATH is
//                         what /proc/self/fd names for the descriptor flushed
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void fd_path(int fd, char* out, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, out, size - 1);
    if (n < 0) n = 0;
    out[n] = '\0';
}

// One write with O_APPEND per line, so lines of several threads never interleave.
// `dir` is the folder a name relative to a descriptor lies in, or NULL for a whole path.
static void log_line(const char* what, const char* dir, const char* path) {
    const char* log = getenv("QV_FSYNC_LOG");
    if (log == NULL) return;
    char line[2 * PATH_MAX + 32];
    int n = dir == NULL ? snprintf(line, sizeof line, "%s %s\n", what, path)
                        : snprintf(line, sizeof line, "%s %s/%s\n", what, dir, path);
    if (n <= 0) return;
    if ((size_t)n >= sizeof line) n = (int)sizeof line - 1;
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t written = write(fd, line, (size_t)n);
    (void)written;
    close(fd);
}

static void log_fd(const char* what, int fd) {
    char path[PATH_MAX];
    fd_path(fd, path, sizeof path);
    log_line(what, NULL, path);
}

int fsync(int fd) {
    static int (*real)(int);
    if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    int rc = real(fd);
    if (rc == 0) log_fd("fsync", fd);
    return rc;
}

int fdatasync(int fd) {
    static int (*real)(int);
    if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    int rc = real(fd);
    if (rc == 0) log_fd("fdatasync", fd);
    return rc;
}

int renameat(int old_dir, const char* old_path, int new_dir, const char* new_path) {
    static int (*real)(int, const char*, int, const char*);
    if (real == NULL) real = (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
    int rc = real(old_dir, old_path, new_dir, new_path);
    if (rc == 0) {
        if (new_path[0] == '/' || new_dir == AT_FDCWD) {
            log_line("rename", NULL, new_path);
        } else {
            char dir[PATH_MAX];
            fd_path(new_dir, dir, sizeof dir);
            log_line("rename", dir, new_path);
        }
    }
    return rc;
}

int rename(const char* old_path, const char* new_path) {
    static int (*real)(const char*, const char*);
    if (real == NULL) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    int rc = real(old_path, new_path);
    if (rc == 0) log_line("rename", NULL, new_path);
    return rc;
}
