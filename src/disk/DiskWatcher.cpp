#include "disk/DiskWatcher.h"

#include "base/Fd.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/Thread.h"
#include "platform/Paths.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace flintel {

namespace {
constexpr const char* kEventsName = "events";
}

// Shared by the watcher, its reader thread and every block posted to the main queue,
// so a block that runs after the watcher is gone finds `alive` false and stays silent.
struct DiskWatcher::State {
    std::function<void()> onChange;
    std::atomic<bool> alive{true};
    Fd inotify;
    Fd wake; // an eventfd that tells the reader to stop
    std::string eventsPath;
    off_t offset = 0; // the reader's position in the events file; reader thread only
};

namespace {

// How many whole event lines were appended to the events file since the last look.
// A file that shrank or was replaced is read again from its start.
size_t takeNewLines(DiskWatcher::State& state) {
    Fd fd(::open(state.eventsPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return 0;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return 0;
    if (st.st_size < state.offset) state.offset = 0;
    size_t lines = 0;
    char buffer[16384];
    off_t position = state.offset;
    for (;;) {
        const ssize_t n = retryOnEintr([&] { return ::pread(fd.get(), buffer, sizeof buffer, position); });
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == '\n') {
                ++lines;
                state.offset = position + i + 1; // a half-written line waits for its end
            }
        }
        position += n;
    }
    return lines;
}

void postChanges(const std::shared_ptr<DiskWatcher::State>& state, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        try {
            mainQueue().post([state] {
                if (state->alive.load()) state->onChange();
            });
        } catch (...) {
            log::caught("disk", "telling the main queue that the disks changed");
            return; // no main queue: nobody to tell
        }
    }
}

void readEvents(std::shared_ptr<DiskWatcher::State> state) {
    alignas(inotify_event) char buffer[8192];
    while (state->alive.load()) {
        pollfd fds[2] = {{state->inotify.get(), POLLIN, 0}, {state->wake.get(), POLLIN, 0}};
        if (retryOnEintr([&] { return ::poll(fds, 2, -1); }) < 0) return;
        if (fds[1].revents != 0 || !state->alive.load()) return;
        if ((fds[0].revents & POLLIN) == 0) {
            if (fds[0].revents != 0) return; // the inotify descriptor broke
            continue;
        }
        const ssize_t n = retryOnEintr([&] { return ::read(state->inotify.get(), buffer, sizeof buffer); });
        if (n < 0) {
            if (errno == EAGAIN) continue;
            return;
        }
        bool touched = false, replaced = false, overflowed = false;
        for (ssize_t at = 0; at < n;) {
            auto* event = reinterpret_cast<inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) overflowed = true;
            if (event->len == 0 || std::strcmp(event->name, kEventsName) != 0) continue;
            touched = true;
            if (event->mask & (IN_CREATE | IN_MOVED_TO)) replaced = true;
        }
        if (!touched && !overflowed) continue;
        if (replaced) state->offset = 0;
        size_t lines = takeNewLines(*state);
        // Events may have been lost with an overflowing queue; one signal makes the
        // owner look again.
        if (lines == 0 && overflowed) lines = 1;
        postChanges(state, lines);
    }
}

} // namespace

std::unique_ptr<DiskWatcher> DiskWatcher::create(std::function<void()> onChange) {
    auto state = std::make_shared<State>();
    state->onChange = std::move(onChange);
    std::filesystem::path bay = platform::bayRoot();
    state->eventsPath = (bay / kEventsName).string();

    state->inotify = Fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!state->inotify) return nullptr;
    // The folder is watched rather than the file, so an events file that is created
    // or replaced later keeps being followed.
    if (::inotify_add_watch(state->inotify.get(), bay.c_str(),
                            IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) < 0)
        return nullptr;
    state->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!state->wake) return nullptr;

    struct stat st {};
    if (::stat(state->eventsPath.c_str(), &st) == 0) state->offset = st.st_size;

    std::unique_ptr<DiskWatcher> watcher(new DiskWatcher(state));
    try {
        watcher->reader_ = startThread([state] { readEvents(state); });
    } catch (...) {
        log::caught("disk", "starting the disk watcher's thread");
        return nullptr;
    }
    return watcher;
}

DiskWatcher::DiskWatcher(std::shared_ptr<State> state) : state_(std::move(state)) {}

DiskWatcher::~DiskWatcher() {
    state_->alive.store(false);
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(state_->wake.get(), &one, sizeof one);
    if (reader_.joinable()) reader_.join();
}

} // namespace flintel
