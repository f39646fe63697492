#include "writing/RawDevice.h"

#include "base/Error.h"
#include "base/Log.h"
#include "platform/ChildProcess.h"
#include "platform/DeviceNode.h"
#include "platform/Paths.h"
#include "writing/ImageWriter.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace flintel {
namespace {

const char* const kPromptFailed = "The password prompt was canceled or failed.";

// Writes the external form to the tool's stdin. A tool that already exited must not
// take this process down with SIGPIPE, so the signal is held back on this thread for
// the write and a pending one is consumed before it is let through again.
void sendExternalForm(int fd, const platform::AuthorizationExternalForm& form) {
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    const void* bytes = form.data();
    try {
        writeAll(fd, bytes, form.size());
    } catch (const SystemError&) {
        // The tool will fail on its own; its status decides.
        log::caught("writing", "handing the authorization to authopen");
    }
    const timespec immediately{0, 0};
    while (sigtimedwait(&pipeSignal, nullptr, &immediately) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Runs `body`, which starts the privileged open tool or prepares its start, turning a
// platform failure into FlashError::io with the launcher's message.
template <typename Body>
auto forTool(Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const SystemError& error) {
        throw FlashError::io("authopen: " + error.message());
    }
}

} // namespace

std::string writeRightName(const std::string& path) { return "sys.openfile.readwrite." + path; }

Fd openDevice(const std::string& path) {
    Fd fd(platform::openDeviceNode(path, O_RDWR));
    if (fd) return fd;
    const int error = errno;
    if (error == EACCES || error == EPERM) return openWithAuthopen(path);
    throw FlashError::io("open " + path + ": " + std::strerror(error));
}

platform::Authorization requestWriteRight(const std::string& path) {
    std::optional<platform::Authorization> authorization = platform::Authorization::create();
    if (!authorization) throw FlashError::accessDenied("Couldn't ask for your password.");
    if (authorization->copyRight(writeRightName(path), kWriteRightPrompt) != platform::AuthorizationStatus::granted)
        throw FlashError::accessDenied(kPromptFailed); // the authorization is freed on the way out
    return std::move(*authorization);
}

Fd openWithAuthopen(const std::string& path) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        throw FlashError::io(std::string("socketpair: ") + std::strerror(errno));
    Fd parentEnd(pair[0]);
    Fd childEnd(pair[1]);

    // A user who may already read and write the device needs no password; the tool is
    // then told nothing about an authorization.
    std::optional<platform::Authorization> authorization;
    if (platform::accessDeviceNode(path, R_OK | W_OK) != 0) authorization = requestWriteRight(path);

    std::vector<std::string> arguments{"-stdoutpipe"};
    if (authorization) arguments.emplace_back("-extauth");
    arguments.insert(arguments.end(), {"-o", std::to_string(O_RDWR), path});

    platform::Pipe input = forTool([] { return platform::Pipe::open(); });
    // Its stdout is the socket, its stdin the pipe, in this program's own environment.
    using platform::ChildStream;
    platform::ChildProcess tool = forTool([&] {
        return platform::ChildProcess::start(
            platform::toolPath(platform::Tool::authopen), arguments,
            {ChildStream::descriptor(input.read.get()), ChildStream::descriptor(childEnd.get()), ChildStream::nullDevice()},
            platform::ChildEnvironment::inherited);
    });
    // Only the tool holds the child end now, so the parent end reads end-of-file as soon
    // as the tool exits without sending anything.
    childEnd.reset();
    input.read.reset();

    if (authorization)
        if (std::optional<platform::AuthorizationExternalForm> form = authorization->makeExternalForm())
            sendExternalForm(input.write.get(), *form);
    input.write.reset();

    Fd received = receiveDescriptor(parentEnd.get());
    const int status = tool.wait();
    if (received && status == 0) return received;
    throw FlashError::accessDenied(kPromptFailed); // the received descriptor closes with it
}

Fd receiveDescriptor(int socket) {
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;

    // Close-on-exec from the start, so no tool started meanwhile by another thread
    // inherits the device and keeps the card busy.
    const ssize_t n = retryOnEintr([&] { return ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC); });
    if (n <= 0 || message.msg_controllen < CMSG_LEN(sizeof(int))) return Fd();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (!header || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
        header->cmsg_len < CMSG_LEN(sizeof(int)))
        return Fd();
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return Fd(fd);
}

std::optional<uint32_t> deviceBlockSize(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    if (S_ISBLK(info.st_mode)) {
        int size = 0;
        if (::ioctl(fd, BLKSSZGET, &size) != 0 || size <= 0) return std::nullopt;
        return static_cast<uint32_t>(size);
    }
    if (S_ISREG(info.st_mode)) return static_cast<uint32_t>(kFlashSectorSize);
    return std::nullopt;
}

std::optional<uint64_t> deviceBlockCount(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    if (S_ISBLK(info.st_mode)) {
        uint64_t bytes = 0;
        const std::optional<uint32_t> size = deviceBlockSize(fd);
        if (!size || ::ioctl(fd, BLKGETSIZE64, &bytes) != 0) return std::nullopt;
        return bytes / *size;
    }
    if (S_ISREG(info.st_mode)) {
        // A file standing in for a device holds whole sectors; a ragged end is no device.
        if (info.st_size < 0 || info.st_size % static_cast<off_t>(kFlashSectorSize) != 0) return std::nullopt;
        return static_cast<uint64_t>(info.st_size) / kFlashSectorSize;
    }
    return std::nullopt;
}

std::optional<int64_t> deviceCapacity(int fd) {
    const std::optional<uint32_t> size = deviceBlockSize(fd);
    const std::optional<uint64_t> count = deviceBlockCount(fd);
    if (!size || !count) return std::nullopt;
    if (*count > static_cast<uint64_t>(INT64_MAX) / *size) return std::nullopt;
    return static_cast<int64_t>(*count * *size);
}

} // namespace flintel
