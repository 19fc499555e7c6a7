// SPDX-License-Identifier: ISC
// Cleanup: the temporary files of a run, removed on every way out, a signal included.
//
// Paths are copied into fixed storage when registered, so the signal handler
// only reads memory and calls unlink/rmdir, both async-signal-safe.
#pragma once

#include <csignal>
#include <string>

namespace Render {

// Installs the SIGINT, SIGTERM and SIGHUP handler: it removes every registered
// path and exits with 128 + the signal number.
void installCleanupHandler();

// Registers a path to remove (a file, or a folder that is empty by then; folders
// are removed after files). Returns a slot for forget(), or -1 when full.
int rememberTemporary(const std::string& path, bool isFolder = false);

// The path was renamed into place or removed by its owner.
void forgetTemporary(int slot);

// Holds SIGINT, SIGTERM and SIGHUP back while a temporary file is created and
// registered, so none can arrive between the two.
class SignalsHeld
{
public:
    SignalsHeld();
    ~SignalsHeld();
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t fPrevious;
};

// Removes every registered path now (normal exits go through the owners' destructors).
void removeTemporaries();

} // namespace Render
