// The bay's stand-in for the privileged open tool. With -stdoutpipe it opens a path as
// a privileged process may and passes the descriptor back as one SCM_RIGHTS message on
// its stdout, which must be a socket. With -extauth it first reads a 32-byte external
// form of an authorization from stdin and checks that it holds the right to open the
// path; without one (or when it lacks the right) it asks for the right itself, through
// the bay's simulated password prompt. Exit status 0 only when the descriptor was sent.
#include "base/Fd.h"
#include "platform/Authorization.h"
#include "platform/BayStore.h"
#include "platform/DeviceNode.h"
#include "platform/Paths.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace flintel;
using namespace flintel::platform;

namespace {

void logLine(const std::string& text) {
    int fd = ::open((bayRoot() / "authopen.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string line = text + "\n";
    [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
}

int fail(const std::string& invocation, const std::string& message) {
    std::cerr << "authopen: " << message << "\n";
    logLine(invocation + "\tfailed: " + message);
    return 1;
}

bool readExternalForm(AuthorizationExternalForm& form) {
    try {
        return readFully(STDIN_FILENO, form.data(), form.size()) == form.size();
    } catch (const SystemError&) {
        return false;
    }
}

bool sendDescriptor(int socket, int fd) {
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    return retryOnEintr([&] { return ::sendmsg(socket, &message, MSG_NOSIGNAL); }) == 1;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string invocation;
    for (const std::string& a : args) invocation += (invocation.empty() ? "" : " ") + a;
    logLine(invocation);

    bool stdoutPipe = false, extAuth = false;
    std::optional<int> flags;
    std::string path;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-stdoutpipe") stdoutPipe = true;
        else if (args[i] == "-extauth") extAuth = true;
        else if (args[i] == "-o" && i + 1 < args.size()) {
            try {
                size_t used = 0;
                flags = std::stoi(args[++i], &used, 10);
                if (used != args[i].size()) flags.reset();
            } catch (const std::exception&) {
                flags.reset();
            }
            if (!flags) return fail(invocation, "bad open flags: " + args[i]);
        } else if (!args[i].empty() && args[i][0] != '-' && path.empty()) path = args[i];
        else return fail(invocation, "usage: authopen -stdoutpipe [-extauth] -o <flags> <path>");
    }
    if (!stdoutPipe || path.empty()) return fail(invocation, "usage: authopen -stdoutpipe [-extauth] -o <flags> <path>");
    int openFlags = flags.value_or(O_RDONLY);

    std::string right = std::string("sys.openfile.") + ((openFlags & O_ACCMODE) == O_RDONLY ? "readonly." : "readwrite.") + path;
    bool authorized = false;
    if (extAuth) {
        AuthorizationExternalForm form{};
        if (!readExternalForm(form)) return fail(invocation, "no authorization on stdin");
        authorized = authorizationHoldsRight(form, right);
    }
    int accessMode = (openFlags & O_ACCMODE) == O_RDONLY ? R_OK : R_OK | W_OK;
    if (!authorized && accessDeviceNode(path, accessMode) != 0) {
        // Not authorized by the caller: ask the user ourselves.
        std::optional<Authorization> own = Authorization::create();
        if (!own) return fail(invocation, "couldn't create an authorization");
        if (own->copyRight(right, "authopen wants to open " + path + ".") != AuthorizationStatus::granted)
            return fail(invocation, "not authorized to open " + path);
    }

    int fd = openDeviceNode(path, openFlags, DeviceAccess::privileged);
    if (fd < 0) return fail(invocation, "open " + path + ": " + std::strerror(errno));
    if (!sendDescriptor(STDOUT_FILENO, fd)) {
        int err = errno;
        ::close(fd);
        return fail(invocation, std::string("couldn't send the descriptor: ") + std::strerror(err));
    }
    ::close(fd);
    if (std::optional<nlohmann::json> card = bay::cardOfDeviceNode(bayRoot(), path);
        card && bay::faultOn(*card, "authopenFailsAfterSend"))
        return fail(invocation, "failed after sending the descriptor");
    logLine(invocation + "\tsent");
    return 0;
}
