/*
 * Gives a test a card bay in a folder of its own and runs the bay's programs against it. The
 * constructor links the tools, points two environment variables at the folder and initialises the
 * bay; child processes inherit those variables. Changes to the bay go through cardbay(), which
 * calls run() and turns a nonzero exit into a test failure. The queries bypass the tools and read
 * the bay's files afresh on each call. The variables belong to the whole process, so fixtures must
 * not overlap.
 */
#include "support/BayFixture.h"

#include "base/Error.h"
#include "platform/BayStore.h"
#include "platform/ChildProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <unistd.h>

namespace flintel::test {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const char* const kTools[] = {"cardbay", "diskutil", "dot_clean", "authopen"};

// Far beyond what any bay program needs, sanitized or under load: one that runs longer
// hangs, and is ended so the test fails instead of waiting for the test's own time-out.
constexpr auto kToolTimeLimit = std::chrono::seconds(90);

// The card's record; an empty one when the card is not in the bay.
json diskRecord(const fs::path& bay, const std::string& disk) {
    // With an error code, a failed lookup counts as "not in the bay" instead of throwing.
    std::error_code ec;
    fs::path file = bay / "disks" / disk / "disk.json";
    if (!fs::exists(file, ec)) return json{{"volumes", json::array()}};
    return json::parse(readFile(file));
}

std::string wholeDisk(const std::string& partition) {
    return platform::bay::wholeDiskOf(partition).value_or(partition);
}

} // namespace

BayFixture::BayFixture() : dir_("flintel-bay") {
    fs::create_directories(dir_.path() / "tools");
    for (const char* tool : kTools) fs::create_symlink(fs::path(FLINTEL_BIN_DIR) / tool, dir_.path() / "tools" / tool);
    ::setenv("FLINTEL_BAY", root().c_str(), 1);
    ::setenv("FLINTEL_TOOLS_DIR", (dir_.path() / "tools").c_str(), 1);
    // Has to come last: run() finds the program through the tools folder set above.
    cardbay({"init"});
}

BayFixture::~BayFixture() {
    ::unsetenv("FLINTEL_BAY");
    ::unsetenv("FLINTEL_TOOLS_DIR");
}

// An empty variable counts as unset, and then the built programs are used directly.
fs::path BayFixture::toolsDir() {
    const char* dir = std::getenv("FLINTEL_TOOLS_DIR");
    return dir && *dir ? fs::path(dir) : fs::path(FLINTEL_BIN_DIR);
}

// Removes the fixture's link, not the program it points to.
void BayFixture::removeTool(const std::string& tool) { fs::remove(dir_.path() / "tools" / tool); }

// Puts a script in the tool's place that runs `shell` when the first argument is `verb`, then
// hands over to the real tool with the same arguments. An `exit` in `shell` keeps the real tool
// from running. Both the tool and cardbay must still be symlinks, or read_symlink throws, so a
// tool can be wrapped only once.
void BayFixture::beforeTool(const std::string& tool, const std::string& verb, const std::string& shell) {
    const fs::path tools = dir_.path() / "tools";
    const fs::path real = fs::read_symlink(tools / tool);
    const fs::path cardbay = fs::read_symlink(tools / "cardbay");
    // The link has to go first: opening it for writing would follow it and overwrite the real
    // program.
    fs::remove(tools / tool);
    writeFile(tools / tool, "#!/bin/sh\nCARDBAY='" + cardbay.string() + "'\nif [ \"$1\" = '" + verb + "' ]; then\n" +
                                shell + "\nfi\nexec '" + real.string() + "' \"$@\"\n");
    fs::permissions(tools / tool, fs::perms::owner_all);
}

ToolResult BayFixture::run(const std::string& tool, const std::vector<std::string>& args, const std::string& input) {
    std::string program = (toolsDir() / tool).string();
    platform::Pipe in = platform::Pipe::open(), out = platform::Pipe::open(), err = platform::Pipe::open();
    // Started as the system starts its tools, in this test's own environment (the bay's
    // folder and tools folder are set there).
    using platform::ChildStream;
    platform::ChildProcess child;
    try {
        child = platform::ChildProcess::start(program, args,
                                              {ChildStream::descriptor(in.read.get()), ChildStream::descriptor(out.write.get()),
                                               ChildStream::descriptor(err.write.get())},
                                              platform::ChildEnvironment::inherited);
    } catch (const SystemError& error) {
        throw SystemError::fromErrno("Couldn't start " + program, error.code());
    }
    // While this process held the write ends of the outputs, the reads below would never see end
    // of file and the loop wouldn't finish.
    in.read.reset(), out.write.reset(), err.write.reset();

    ToolResult result;
    // Feed stdin and drain both outputs together, so no pipe fills up and stalls the tool.
    size_t written = 0;
    if (input.empty()) in.write.reset();
    ::signal(SIGPIPE, SIG_IGN);
    const auto deadline = std::chrono::steady_clock::now() + kToolTimeLimit;
    bool killed = false;
    while (out.read || err.read) {
        pollfd fds[3] = {{out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}, {in.write.get(), POLLOUT, 0}};
        // Rounded up, so that a last 0.4 ms waits 1 ms instead of becoming a zero time-out that
        // kills the tool early. After the kill the wait has no limit.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int ready = retryOnEintr([&] { return ::poll(fds, 3, killed ? -1 : std::max<int>(0, static_cast<int>(left.count()))); });
        if (ready < 0) break;
        if (ready == 0) {
            // Its pipes close as it ends, which ends this loop.
            child.signal(SIGKILL);
            killed = true;
            continue;
        }
        // Tests for any event, not just POLLOUT: when the tool has closed its stdin, the write
        // fails and this end is closed, dropping the rest of the input.
        if (in.write && fds[2].revents) {
            ssize_t n = retryOnEintr([&] { return ::write(in.write.get(), input.data() + written, input.size() - written); });
            if (n > 0) written += static_cast<size_t>(n);
            if (n <= 0 || written == input.size()) in.write.reset();
        }
        for (int i = 0; i < 2; ++i) {
            Fd& fd = i == 0 ? out.read : err.read;
            // A hang-up without data counts as well; the read then returns 0 and closes this end.
            if (!fd || !fds[i].revents) continue;
            char buffer[8192];
            const ssize_t n = retryOnEintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
            if (n > 0) (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
            else fd.reset();
        }
    }
    // Only after draining, since a tool blocked on a full pipe would never exit.
    result.status = child.wait();
    if (killed) result.err += "[ended after running for " + std::to_string(kToolTimeLimit.count()) + " s]\n";
    return result;
}

std::string BayFixture::cardbay(const std::vector<std::string>& args) {
    ToolResult result = run("cardbay", args);
    if (result.status != 0) {
        std::string command = "cardbay";
        for (const std::string& a : args) command += " " + a;
        // Recorded before throwing, so the test fails even if a caller catches the exception.
        ADD_FAILURE() << command << " exited " << result.status << ": " << result.err;
        throw SystemError(command + " failed: " + result.err);
    }
    return result.out;
}

std::string BayFixture::insert(const CardOptions& o) {
    std::vector<std::string> args = {"insert", "--fs", o.filesystem};
    // Empty options are left out of the command, which leaves their value to cardbay.
    auto add = [&](const char* flag, const std::string& value) {
        if (!value.empty()) args.insert(args.end(), {flag, value});
    };
    add("--size", o.size);
    add("--name", o.name);
    add("--bus", o.bus);
    add("--media", o.media);
    add("--files", o.files.string());
    add("--disk", o.disk);
    if (o.locked) args.push_back("--locked");
    if (o.internal) args.push_back("--internal");
    if (!o.mounted) args.push_back("--unmounted");
    std::string out = cardbay(args);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

void BayFixture::remove(const std::string& disk) { cardbay({"remove", disk}); }

void BayFixture::fault(const std::string& disk, const std::string& name, const std::string& value) {
    cardbay({"fault", disk, name, value});
}

fs::path BayFixture::rawPath(const std::string& disk) const { return root() / "disks" / disk / "raw"; }
fs::path BayFixture::devicePath(const std::string& disk) const { return root() / "dev" / disk; }
fs::path BayFixture::rawDevicePath(const std::string& disk) const { return root() / "dev" / ("r" + disk); }
fs::path BayFixture::volumesRoot() const { return root() / "Volumes"; }

// Gives nullopt when the card is out, the partition isn't listed, or its mount point isn't a
// string. A matching volume must have the "mountPoint" key, because looking up a missing key in
// const json is undefined.
std::optional<fs::path> BayFixture::mountedPath(const std::string& partition) const {
    json record = diskRecord(root(), wholeDisk(partition));
    for (const json& volume : record["volumes"])
        if (volume.value("partition", "") == partition && volume["mountPoint"].is_string())
            return fs::path(volume["mountPoint"].get<std::string>());
    return std::nullopt;
}

// An unmounted volume resolves to its folder under the card's own directory; the path is built
// without checking that it exists.
std::optional<fs::path> BayFixture::volumePath(const std::string& partition) const {
    if (std::optional<fs::path> mounted = mountedPath(partition)) return mounted;
    std::string disk = wholeDisk(partition);
    json record = diskRecord(root(), disk);
    for (const json& volume : record["volumes"])
        if (volume.value("partition", "") == partition) return root() / "disks" / disk / "volumes" / partition;
    return std::nullopt;
}

// Lines keep the file's order, and a final newline adds no empty entry.
std::vector<std::string> BayFixture::events() const {
    std::vector<std::string> lines;
    std::istringstream in(readFile(root() / "events"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

} // namespace flintel::test
