#include "writing/ArchiveTestRead.h"

#include "base/Fd.h"
#include "base/Log.h"
#include "platform/ChildProcess.h"
#include "platform/Paths.h"
#include "writing/ArchiveListing.h"
#include "writing/FirmwareSource.h"

#include <algorithm>
#include <fcntl.h>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace flintel::FirmwareInspector {
namespace {

// The test read's output, followed as it arrives. The archive tool, asked to be verbose,
// writes "x <name>" before each entry's bytes and "\n" after them on stderr; with stdout
// on the same pipe the three arrive in that order. Every name is given a random marker
// before and after it (the tool's own renaming), which no entry's bytes can foresee, so
// an entry's bytes can't pose as the next entry's line. Each entry must give exactly the
// bytes its listing line says: the tool's own check of a zip sees only the low 32 bits
// of a size, and 4 GiB more than listed would pass it and fail only on the card.
class DecodedAsListed {
public:
    DecodedAsListed(const std::string& marker, std::vector<int64_t> sizes)
        : marker_(marker), lineStart_("x " + marker), sizes_(std::move(sizes)) {
        if (sizes_.empty()) step_ = Step::end;
    }

    // False as soon as the output departs from the listing.
    bool take(std::string_view chunk) {
        while (!chunk.empty()) {
            switch (step_) {
            case Step::line: {
                const std::string_view rest = std::string_view(lineStart_).substr(matched_);
                const size_t n = std::min(rest.size(), chunk.size());
                if (chunk.substr(0, n) != rest.substr(0, n)) return false;
                matched_ += n;
                chunk.remove_prefix(n);
                if (matched_ == lineStart_.size()) {
                    step_ = Step::name;
                    name_.clear();
                }
                break;
            }
            case Step::name:
                name_ += chunk.front();
                chunk.remove_prefix(1);
                if (name_.size() > kLongestName) return false;
                if (name_.ends_with(marker_)) {
                    const int64_t size = sizes_[index_];
                    if (size < 0) return false;
                    remaining_ = static_cast<uint64_t>(size);
                    step_ = remaining_ > 0 ? Step::bytes : Step::lineEnd;
                }
                break;
            case Step::bytes: {
                const uint64_t n = std::min<uint64_t>(remaining_, chunk.size());
                remaining_ -= n;
                chunk.remove_prefix(static_cast<size_t>(n));
                if (remaining_ == 0) step_ = Step::lineEnd;
                break;
            }
            case Step::lineEnd:
                if (chunk.front() != '\n') return false;
                chunk.remove_prefix(1);
                matched_ = 0;
                step_ = ++index_ == sizes_.size() ? Step::end : Step::line;
                break;
            case Step::end: return false;
            }
        }
        return true;
    }

    // The output ended where the listing does.
    bool complete() const { return step_ == Step::end; }

private:
    enum class Step { line, name, bytes, lineEnd, end };
    // A listed name, escaped, with its second marker; far beyond any path a card takes.
    static constexpr size_t kLongestName = 1 << 20;

    std::string marker_;
    std::string lineStart_;
    std::vector<int64_t> sizes_;
    Step step_ = Step::line;
    size_t index_ = 0;
    size_t matched_ = 0;
    std::string name_;
    uint64_t remaining_ = 0;
};

// 128 random bits as hexadecimal digits, which the archive tool's renaming takes as they are.
std::string randomMarker() {
    std::random_device source;
    constexpr std::string_view kDigits = "0123456789abcdef";
    std::string marker;
    for (int i = 0; i < 4; ++i)
        for (uint32_t bits = source(), k = 0; k < 8; ++k, bits >>= 4) marker += kDigits[bits & 15];
    return marker;
}

// Runs the test read and follows its output against the listing.
bool decodesAsListed(const std::filesystem::path& url) {
    std::vector<int64_t> sizes;
    for (const Entry& e : listArchive(url)) sizes.push_back(e.size);
    const std::string marker = randomMarker();
    DecodedAsListed output(marker, std::move(sizes));

    platform::Pipe pipe = platform::Pipe::open();
#ifdef F_SETPIPE_SZ
    // Fewer rounds through a larger pipe; the default size serves all the same.
    (void)::fcntl(pipe.write.get(), F_SETPIPE_SZ, 1 << 20);
#endif
    using platform::ChildStream;
    platform::ChildProcess tool = platform::ChildProcess::start(
        platform::toolPath(platform::Tool::bsdtar),
        {"-xOvf", url.string(), "-s", ",^," + marker + ",", "-s", ",$," + marker + ","},
        {ChildStream::nullDevice(), ChildStream::descriptor(pipe.write.get()),
         ChildStream::descriptor(pipe.write.get())});
    pipe.write.reset();
    std::vector<char> buffer(1 << 20);
    while (const size_t n = readSome(pipe.read.get(), buffer.data(), buffer.size(), "Couldn't read the test of", url))
        // Leaving ends the tool: no more of its output is needed.
        if (!output.take(std::string_view(buffer.data(), n))) return false;
    return tool.wait() == 0 && output.complete();
}
} // namespace

void testArchive(const std::filesystem::path& url) {
    try {
        if (decodesAsListed(url)) return;
    } catch (...) {
        log::caught("writing", "testing the archive ", url.native());
    }
    throw FirmwareError::damaged(url.filename().string());
}

} // namespace flintel::FirmwareInspector
