// SPDX-License-Identifier: ISC
#include "Cleanup.hpp"

#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

namespace Render {

namespace {

// Room for every temporary file of the most jobs -j allows, each with a spool.
constexpr int kSlots = 160;

struct Slot {
    char path[PATH_MAX];
    bool isFolder;
    volatile std::sig_atomic_t used;
};

Slot gSlots[kSlots];
std::atomic<int> gNext{ 0 };

void removeAll()
{
    for (int pass = 0; pass < 2; ++pass) {
        for (Slot& slot : gSlots) {
            if (slot.used == 0 || slot.isFolder != (pass == 1))
                continue;
            if (slot.isFolder)
                ::rmdir(slot.path);
            else
                ::unlink(slot.path);
        }
    }
}

// One line for the user, with write(2): nothing else is safe in a handler.
void sayStopped(int signal)
{
    const char* const line = signal == SIGINT    ? "quietan-render: stopped by SIGINT; unfinished files removed\n"
                             : signal == SIGTERM ? "quietan-render: stopped by SIGTERM; unfinished files removed\n"
                                                 : "quietan-render: stopped by SIGHUP; unfinished files removed\n";
    const ssize_t written = ::write(STDERR_FILENO, line, std::strlen(line));
    (void)written; // nothing more to do if standard error is gone
}

extern "C" void onSignal(int signal)
{
    removeAll();
    sayStopped(signal);
    ::_exit(128 + signal);
}

} // namespace

void installCleanupHandler()
{
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // While one handler runs, the others wait: the files are removed once.
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGHUP);
    for (int signal : { SIGINT, SIGTERM, SIGHUP })
        ::sigaction(signal, &action, nullptr);
}

int rememberTemporary(const std::string& path, bool isFolder)
{
    if (path.size() >= PATH_MAX)
        return -1;
    for (int tries = 0; tries < kSlots; ++tries) {
        const int index = gNext.fetch_add(1) % kSlots;
        Slot& slot = gSlots[index];
        if (slot.used != 0)
            continue;
        std::memcpy(slot.path, path.c_str(), path.size() + 1);
        slot.isFolder = isFolder;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        slot.used = 1;
        return index;
    }
    return -1;
}

void forgetTemporary(int slot)
{
    if (slot >= 0 && slot < kSlots)
        gSlots[slot].used = 0;
}

SignalsHeld::SignalsHeld()
{
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &held, &fPrevious);
}

SignalsHeld::~SignalsHeld()
{
    ::pthread_sigmask(SIG_SETMASK, &fPrevious, nullptr);
}

void removeTemporaries()
{
    removeAll();
}

} // namespace Render
