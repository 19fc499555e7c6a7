// SPDX-License-Identifier: ISC
// Cleanup: the temporary files of a run, removed on every way out, a signal included.
//
// Every thread of the process holds the terminating signals blocked; one
// thread of this file's own takes them. Creating a temporary file, putting
// one in place and the sweep after a signal take one lock, so a signal
// leaves each file either in place and whole or gone, never half of each.
#pragma once

#include <functional>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Render {

// Blocks the terminating signals (SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1,
// SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU) in the calling thread, which
// must be the only one, ignores SIGPIPE and SIGXFSZ (a write then fails and
// says why), and starts the thread that takes the signals: it removes every
// registered file, stops any child, says so in one line on standard error and
// exits with 128 + the signal number. Threads made later inherit the mask.
void startSignalWatch();

// Starts a child program with nothing blocked and nothing ignored, in this
// process's environment, and makes it the one a signal stops, under the
// lock, so that no signal falls between the two. Returns posix_spawn's
// error, or ECANCELED once a signal is being handled.
int spawnWatchedChild(pid_t& pid, const char* path, const posix_spawn_file_actions_t* fileActions,
                      char* const argv[]);

// The child program to stop if a signal ends the run (0: none).
void watchChild(pid_t pid);

// Creates a new file named from a pattern (its last six characters XXXXXX
// made random), locks it (flock) and registers it for removal, all under the
// lock. The file is made without a name (O_TMPFILE), locked, and only then
// linked in, so that no sweep of another run ever finds it unlocked; where
// the file system takes no unnamed files it is made by name (mkostemp) under
// a name no sweep looks at, locked, and renamed. Returns its descriptor, or -1 with errno set (ECANCELED
// once a signal is being handled).
int createTemporary(std::string& pattern, int& slot);

// The file was removed by its owner (a slot of -1 is ignored).
void forgetTemporary(int slot);

// Makes the folder (its parent exists) unless it exists, under the lock, and
// remembers one it made: a signal removes it if it is empty by then, and so
// does removeEmptyFolders. False with errno set when it cannot be made.
bool makeFolder(const std::string& path);

// Removes every folder makeFolder made that is empty now, the deepest first.
void removeEmptyFolders();

// One temporary file to put in place.
struct Placement {
    int slot;
    std::string from;
    std::string to;
    bool replace; // what is at to may be replaced (--overwrite)
};

// Renames each file into place, under the lock, and forgets it; once a signal
// is being handled nothing is renamed (ECANCELED). A file that may not
// replace is put in place with renameat2's RENAME_NOREPLACE, or where the
// file system lacks it by a second name (link) and the first removed, or
// where it takes no links by a rename after a check: a file that appeared at
// its target since the plan fails it (EEXIST). settle: the run's outcome is
// then decided, and a later signal no longer stops it. then: called under
// the lock once all are in place, so that no signal falls between. On
// failure, error names the file and why, failed is its index and errno says
// why; the files before it that replaced nothing are taken back.
bool placeTemporaries(const std::vector<Placement>& files, bool settle, std::string& error, size_t& failed,
                      const std::function<void()>& then = {});

// The run's outcome is decided, every file in place or gone: a signal from
// now on no longer stops it (placeTemporaries' settle, for a run that ends
// with nothing to place).
void settleRun();

// A few words the line of a signal ends with (the counts of a batch so far),
// made under the lock: it must take no lock of its own. Empty: none.
void setStopNote(std::function<std::string()> note);

} // namespace Render
