// Preloaded into a child under test: ends the process with SIGKILL right after a rename puts a file in place (or
// instead of it), so a test can cut an operation off at an exact point, as a power cut or a killed window would.
//
//   QV_KILL_AFTER_RENAMES=N        the Nth successful rename whose new name ends in the suffix below kills
//   QV_KILL_AFTER_SUFFIX=.dds      only renames to such names count (every rename without it)
//   QV_KILL_BEFORE_RENAME=1        the Nth such rename kills before it is made: its temporary file stays
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static atomic_int renames_seen;

static int counts(const char* new_path) {
    if (getenv("QV_KILL_AFTER_RENAMES") == NULL) return 0;
    const char* suffix = getenv("QV_KILL_AFTER_SUFFIX");
    if (suffix == NULL) return 1;
    size_t n = strlen(new_path);
    size_t s = strlen(suffix);
    return n >= s && strcmp(new_path + n - s, suffix) == 0;
}

static int kills_before(void) { return getenv("QV_KILL_BEFORE_RENAME") != NULL; }

// Counts one rename of a counted name; true when it is the one that kills.
static int is_last(void) { return atomic_fetch_add(&renames_seen, 1) + 1 >= atoi(getenv("QV_KILL_AFTER_RENAMES")); }

int renameat(int old_dir, const char* old_path, int new_dir, const char* new_path) {
    static int (*real)(int, const char*, int, const char*);
    if (real == NULL) real = (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
    const int counted = counts(new_path);
    if (counted && kills_before() && is_last()) raise(SIGKILL);
    int rc = real(old_dir, old_path, new_dir, new_path);
    if (rc == 0 && counted && !kills_before() && is_last()) raise(SIGKILL);
    return rc;
}

int rename(const char* old_path, const char* new_path) {
    static int (*real)(const char*, const char*);
    if (real == NULL) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    const int counted = counts(new_path);
    if (counted && kills_before() && is_last()) raise(SIGKILL);
    int rc = real(old_path, new_path);
    if (rc == 0 && counted && !kills_before() && is_last()) raise(SIGKILL);
    return rc;
}
