#include "platform/Spawn.h"

#include "base/Error.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace flintel::platform {

namespace {

// The spawn descriptions, released on every way out.
struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

struct Attributes {
    posix_spawnattr_t attributes;
    Attributes() { posix_spawnattr_init(&attributes); }
    ~Attributes() { posix_spawnattr_destroy(&attributes); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

void leadStream(posix_spawn_file_actions_t* actions, const ChildStream& stream, int target, int nullFlags) {
    switch (stream.kind) {
    case ChildStream::Kind::inherited:
        break;
    case ChildStream::Kind::nullDevice:
        posix_spawn_file_actions_addopen(actions, target, "/dev/null", nullFlags, 0);
        break;
    case ChildStream::Kind::descriptor:
        posix_spawn_file_actions_adddup2(actions, stream.fd, target);
        break;
    }
}

// Pointers into `entries` for argv and envp, ended by a null pointer.
std::vector<char*> pointers(std::vector<std::string>& entries) {
    std::vector<char*> result;
    result.reserve(entries.size() + 1);
    for (std::string& entry : entries) result.push_back(entry.data());
    result.push_back(nullptr);
    return result;
}

} // namespace

std::vector<std::string> toolEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, "LC_ALL=", 7) == 0) continue;
        env.emplace_back(*e);
    }
    env.emplace_back("LC_ALL=en_US.UTF-8");
    return env;
}

pid_t spawnTool(const std::string& tool, const std::vector<std::string>& arguments, const ChildStreams& streams,
                ChildEnvironment environment) {
    std::vector<std::string> argStorage;
    argStorage.reserve(arguments.size() + 1);
    argStorage.push_back(tool);
    argStorage.insert(argStorage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = pointers(argStorage);

    std::vector<std::string> envStorage;
    std::vector<char*> envp;
    if (environment == ChildEnvironment::tool) {
        envStorage = toolEnvironment();
        envp = pointers(envStorage);
    }

    FileActions actions;
    leadStream(&actions.actions, streams.input, STDIN_FILENO, O_RDONLY);
    leadStream(&actions.actions, streams.output, STDOUT_FILENO, O_WRONLY);
    leadStream(&actions.actions, streams.error, STDERR_FILENO, O_WRONLY);
    if (streams.workingFolder >= 0) posix_spawn_file_actions_addfchdir_np(&actions.actions, streams.workingFolder);

    // The tool starts with default signal handling and nothing blocked, whatever this
    // program ignores (SIGPIPE) or blocks on its own threads.
    Attributes attributes;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes.attributes, &all);
    posix_spawnattr_setsigmask(&attributes.attributes, &none);
    posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, tool.c_str(), &actions.actions, &attributes.attributes, argv.data(),
                                 environment == ChildEnvironment::tool ? envp.data() : environ);
    if (rc != 0) throw SystemError::fromErrno(tool, rc);
    return pid;
}

} // namespace flintel::platform
