// Opening a card's raw device against the card bay: the direct open, the privileged
// open tool with and without an authorization, every refusal with its text, the
// descriptor hand-over, and the capacity questions. No path may leave a descriptor,
// a socket or an authorization behind.
#include "writing/RawDevice.h"

#include "writing/ImageWriter.h"
#include "writing/WritingFixtures.h"
#include "support/BayFixture.h"
#include "support/Thrown.h"

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <set>
#include <sstream>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace flintel;
using flintel::test::BayFixture;
using flintel::test::CardOptions;
using flintel::test::bytesAt;
using flintel::test::openDescriptors;
using flintel::test::thrownBy;
namespace fs = std::filesystem;

namespace FLINTEL_TEST_FILE {

// Shared by the cases that end in the same refusal: a prompt answered with canceled or denied, and
// a tool run that yields no usable descriptor.
const std::string kPromptFailedReason = "The password prompt was canceled or failed.";

// The descriptors this process holds, by number.
std::vector<std::string> lines(const fs::path& file) {
    // A file that doesn't exist gives an empty list, so a log that was never written reads as no
    // prompts or no tool runs. A final newline adds no empty last entry.
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::exists(file, ec)) return out;
    std::istringstream in(readFile(file));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A folder that was never created counts as empty. If reading it fails, is_empty returns false, so
// the expectation fails instead of passing unnoticed.
bool isEmptyFolder(const fs::path& folder) {
    std::error_code ec;
    return !fs::exists(folder, ec) || fs::is_empty(folder, ec);
}

// The size is decimal: the direct open below expects 64,000,000 bytes, which is 125,000 whole
// sectors of 512.
CardOptions smallCard() {
    CardOptions options;
    options.size = "64MB";
    return options;
}

TEST(RawDevice, AnOpenableDeviceOpensDirectlyWithoutPromptOrTool) {
    BayFixture bay;
    const std::string disk = bay.insert(smallCard());
    const std::string path = bay.rawDevicePath(disk).string();

    Fd fd = openDevice(path);
    ASSERT_TRUE(fd);
    EXPECT_EQ(deviceCapacity(fd.get()), 64'000'000);
    EXPECT_TRUE(lines(bay.root() / "prompts").empty());
    EXPECT_TRUE(lines(bay.root() / "authopen.log").empty());
}

TEST(RawDevice, ADeviceThatNeedsAuthorizationOpensThroughTheToolWithTheRight) {
    BayFixture bay;
    const std::string disk = bay.insert(smallCard());
    bay.fault(disk, "needsAuthorization", "true");
    const std::string path = bay.rawDevicePath(disk).string();
    // The listing includes the descriptor that reads the folder itself. It takes the lowest free
    // number, so two snapshots match only when nothing opened in between is still held.
    const std::set<int> before = openDescriptors();

    Fd fd = openDevice(path);
    ASSERT_TRUE(fd);
    // The descriptor handed over writes the card itself.
    ASSERT_EQ(::pwrite(fd.get(), "flash", 5, 1000), 5);
    // Reads the card's backing file through a descriptor of its own, so the bytes must have
    // reached the card and not just some other file the tool handed over.
    EXPECT_EQ(bytesAt(bay.rawPath(disk), 1000, 5), "flash");
    // Close-on-exec belongs to a descriptor number and doesn't travel over a socket, so the
    // receiving side has to set it again.
    EXPECT_EQ(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    // One line per prompt, with tabs between the right, the text shown and the answer. The right
    // names this device's path, so it covers no other device.
    EXPECT_EQ(lines(bay.root() / "prompts"),
              std::vector<std::string>{"sys.openfile.readwrite." + path +
                                       "\tFlintel needs your password to write to the SD card.\tgranted"});
    // A single successful run logs two lines: its arguments at the start, then the same with a tab
    // and "sent" once the descriptor has gone out.
    EXPECT_EQ(lines(bay.root() / "authopen.log"),
              (std::vector<std::string>{"-stdoutpipe -extauth -o 2 " + path, "-stdoutpipe -extauth -o 2 " + path + "\tsent"}));
    // Checked while the descriptor is still open: the authorization must be gone as soon as the
    // open returns, not when the device is closed.
    EXPECT_TRUE(isEmptyFolder(bay.root() / "authorizations"));
    fd.reset();
    EXPECT_EQ(openDescriptors(), before);
}

TEST(RawDevice, EveryRefusalHasItsTextAndLeavesNothingOpen) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> faults; // on the card; "bay:" names a bay switch
        bool removeTool = false;
        // A function, because some messages contain the device path, which is known only once the
        // case's card is inserted.
        std::function<FlashError(const std::string& path)> error;
        std::vector<std::string> prompts;      // answers of the prompts shown, in order
        std::vector<std::string> toolRuns;     // the tool's arguments, once per start
    };
    // Prompts and tool runs together show how far each attempt got. "busy" has neither, as it ends
    // at the direct open; "prompt canceled" has a prompt but no run; "tool fails after sending"
    // has both.
    const std::vector<Case> cases = {
        {"busy", {{"openError", "16"}}, false,
         [](const std::string& p) { return FlashError::io("open " + p + ": Device or resource busy"); }, {}, {}},
        {"prompt canceled", {{"needsAuthorization", "true"}, {"authorization", "canceled"}}, false,
         [](const std::string&) { return FlashError::accessDenied(kPromptFailedReason); }, {"canceled"}, {}},
        {"prompt denied", {{"needsAuthorization", "true"}, {"authorization", "denied"}}, false,
         [](const std::string&) { return FlashError::accessDenied(kPromptFailedReason); }, {"denied"}, {}},
        {"no authorization", {{"needsAuthorization", "true"}, {"bay:authorizationUnavailable", "true"}}, false,
         [](const std::string&) { return FlashError::accessDenied("Couldn't ask for your password."); }, {}, {}},
        {"tool fails after sending", {{"needsAuthorization", "true"}, {"authopenFailsAfterSend", "true"}}, false,
         [](const std::string&) { return FlashError::accessDenied(kPromptFailedReason); }, {"granted"},
         {"-stdoutpipe -extauth -o 2 "}},
        // The user may read and write the node, yet the open is refused: the tool is tried
        // without an authorization, and it can't open the device either.
        {"refused without need of a password", {{"openError", "1"}}, false,
         [](const std::string&) { return FlashError::accessDenied(kPromptFailedReason); }, {}, {"-stdoutpipe -o 2 "}},
        {"tool missing", {{"needsAuthorization", "true"}}, true,
         [](const std::string&) {
             // The prompt is granted before the tool is found missing, so this is an I/O error
             // naming the tool's path, not a denied access.
             return FlashError::io("authopen: " + (BayFixture::toolsDir() / "authopen").string() +
                                   ": No such file or directory");
         },
         {"granted"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BayFixture bay;
        const std::string disk = bay.insert(smallCard());
        for (const auto& [name, value] : c.faults) {
            // "bay:authorizationUnavailable" loses its four-character prefix and is set on the
            // bay; other names are set on the card.
            if (name.starts_with("bay:")) bay.fault("bay", name.substr(4), value);
            else bay.fault(disk, name, value);
        }
        if (c.removeTool) bay.removeTool("authopen");
        const std::string path = bay.rawDevicePath(disk).string();
        // Taken after the bay and card are set up, so only what openDevice leaves behind can make
        // a difference.
        const std::set<int> before = openDescriptors();

        EXPECT_EQ(thrownBy<FlashError>([&] { openDevice(path); }), c.error(path));

        std::vector<std::string> answers;
        // The answer follows the last tab, so a line ending in a tab and "canceled" gives
        // "canceled".
        for (const std::string& line : lines(bay.root() / "prompts")) answers.push_back(line.substr(line.rfind('\t') + 1));
        EXPECT_EQ(answers, c.prompts);
        std::vector<std::string> runs;
        // Lines with a tab report a sent descriptor, not a start. Skipping them keeps one entry
        // per run, even when the tool fails after sending.
        for (const std::string& line : lines(bay.root() / "authopen.log"))
            if (line.find('\t') == std::string::npos) runs.push_back(line);
        std::vector<std::string> expectedRuns;
        for (const std::string& run : c.toolRuns) expectedRuns.push_back(run + path);
        EXPECT_EQ(runs, expectedRuns);
        EXPECT_EQ(openDescriptors(), before);
        EXPECT_TRUE(isEmptyFolder(bay.root() / "authorizations"));
    }
}

TEST(RawDevice, ReceivingTakesExactlyOneDescriptorAndNeverHangs) {
    // Uses EXPECT because a fatal assertion returns void and can't stand in a lambda that returns
    // a value.
    auto pair = [] {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        return std::pair<Fd, Fd>(Fd(fds[0]), Fd(fds[1]));
    };
    {
        auto [receiver, sender] = pair();
        Fd passed(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        // A stream socket needs at least one byte of ordinary data to carry a descriptor, and
        // sendmsg counts only that byte, hence the expected 1.
        char byte = 0;
        iovec data{&byte, 1};
        // Aligned because the buffer is accessed as a cmsghdr. CMSG_SPACE includes trailing
        // padding, while CMSG_LEN below doesn't: typically 24 against 20 bytes on 64-bit Linux.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // Needs msg_control and msg_controllen set first, since it returns null when the buffer
        // can't hold a header.
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        const int value = passed.get();
        std::memcpy(CMSG_DATA(header), &value, sizeof value);
        ASSERT_EQ(::sendmsg(sender.get(), &message, 0), 1);
        Fd received = receiveDescriptor(receiver.get());
        ASSERT_TRUE(received);
        // The original is still open, so the received copy must have a number of its own.
        EXPECT_NE(received.get(), passed.get());
    }
    {
        // Data without a descriptor is nothing.
        auto [receiver, sender] = pair();
        ASSERT_EQ(::write(sender.get(), "x", 1), 1);
        EXPECT_FALSE(receiveDescriptor(receiver.get()));
    }
    {
        // The other end closed without sending: end-of-file at once.
        auto [receiver, sender] = pair();
        // Without this close the receiver would have neither data nor end-of-file to wake it.
        sender.reset();
        EXPECT_FALSE(receiveDescriptor(receiver.get()));
    }
}

TEST(RawDevice, CapacityNeedsBothAnswers) {
    TempDir dir;
    auto fileOf = [&](const std::string& name, size_t size) {
        writeFile(dir.path() / name, std::string(size, '\0'));
        return Fd(::open((dir.path() / name).c_str(), O_RDONLY | O_CLOEXEC));
    };
    Fd whole = fileOf("whole", 2048);
    EXPECT_EQ(deviceBlockSize(whole.get()), 512u);
    EXPECT_EQ(deviceBlockCount(whole.get()), 4u);
    EXPECT_EQ(deviceCapacity(whole.get()), 2048);

    // Answers the block size but not the count.
    Fd ragged = fileOf("ragged", 1000);
    // 1000 bytes are one 512-byte block and 488 left over, so there is no whole count, and the
    // capacity is refused rather than rounded.
    EXPECT_EQ(deviceBlockSize(ragged.get()), 512u);
    EXPECT_EQ(deviceBlockCount(ragged.get()), std::nullopt);
    EXPECT_EQ(deviceCapacity(ragged.get()), std::nullopt);

    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Fd readEnd(fds[0]), writeEnd(fds[1]);
    // A pipe has no size and -1 is no descriptor; both must give an empty answer, not a zero
    // capacity.
    EXPECT_EQ(deviceCapacity(readEnd.get()), std::nullopt);
    EXPECT_EQ(deviceCapacity(-1), std::nullopt);
}

} // namespace FLINTEL_TEST_FILE
