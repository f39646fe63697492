#include "writing/FirmwareChecksum.h"

#include "base/Attempt.h"
#include "base/Fd.h"
#include "base/Log.h"
#include "base/Task.h"
#include "base/Text.h"
#include "platform/Http.h"
#include "writing/DownloadError.h"
#include "writing/ImageStream.h"

#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <future>
#include <memory>
#include <new>
#include <unistd.h>

namespace flintel {

namespace {
constexpr size_t kPiece = 4 * 1024 * 1024;
// The file hash reads in pieces that stay in the processor's cache between the
// copy out of the page cache and the hash: 128 KiB hashes a file a third faster
// than 4 MiB, which leaves every piece to come back from memory.
constexpr size_t kFilePiece = 128 * 1024;
// A checksum list is a few lines; anything larger is received no further and not parsed.
constexpr uint64_t kMaxListBytes = 262'143;

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
} // namespace

std::vector<std::string> hexPairs(const Sha256Digest& digest) {
    std::vector<std::string> pairs;
    pairs.reserve(digest.size());
    for (uint8_t byte : digest) pairs.push_back(hexString(&byte, 1));
    return pairs;
}

namespace FirmwareChecksum {

namespace {
std::string textForm(const Sha256Digest& digest) {
    std::string out;
    for (const auto& pair : hexPairs(digest)) out += pair;
    return out;
}
} // namespace

std::set<std::string> hashes(std::string_view text) {
    std::set<std::string> found;
    size_t i = 0;
    while (i < text.size()) {
        if (!isHexDigit(text[i])) {
            ++i;
            continue;
        }
        size_t start = i;
        while (i < text.size() && isHexDigit(text[i])) ++i;
        if (i - start == 64) {
            std::string digest(text.substr(start, 64));
            for (char& c : digest)
                if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
            found.insert(std::move(digest));
        }
    }
    return found;
}

std::set<std::string> fetchHashes(const std::string& url, std::stop_token stop) {
    platform::HttpRequest request;
    request.url = url;
    request.headers = {{"User-Agent", "Flintel"}};
    // A list is a few lines; even one at the size limit arrives within a minute
    // above 4.5 KB/s. Past that a server that trickles no longer holds the check.
    request.timeout = std::chrono::seconds(60);
    request.idleTimeout = std::chrono::seconds(15);
    request.maxBodyBytes = kMaxListBytes;
    platform::HttpResponse response = platform::httpGet(request, stop);
    if (response.status != 200) throw DownloadError::http(static_cast<int>(response.status));
    if (response.bodyTooLarge) return {};
    return hashes(repairUTF8(response.body));
}

std::string fileHash(const std::filesystem::path& file, std::stop_token stop) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw callFailed("Couldn't open", file, errno);
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kFilePiece]);
    Sha256 hash;
    while (const size_t n = readSome(fd.get(), buffer.get(), kFilePiece, "Couldn't read", file)) {
        checkCancellation(stop);
        hash.update(buffer.get(), n);
    }
    return textForm(hash.finish());
}

std::string imageHash(const FirmwareSource& source, std::stop_token stop) {
    ImageStream stream(source);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kPiece]);
    Sha256 hash;
    while (size_t n = stream.readInto(buffer.get(), kPiece)) {
        checkCancellation(stop);
        hash.update(buffer.get(), n);
    }
    return textForm(hash.finish());
}

namespace {

Outcome verdict(const FirmwareSource& source, const std::set<std::string>& listed, const std::stop_token& stop) {
    // A failed file hash (unreadable, or stopped) is not the end: the image may still match.
    std::exception_ptr unreadable;
    try {
        if (listed.contains(fileHash(source.url, stop))) return Outcome::matches;
    } catch (const SystemError&) {
        unreadable = std::current_exception();
    } catch (...) {
        log::caught("writing", "hashing the file ", source.url.native());
    }
    // Nothing matched: a file that couldn't be read was compared with nothing,
    // so it is told as that, never as a file that doesn't match.
    auto noMatch = [&] {
        if (stop.stop_requested()) return Outcome::unchecked;
        if (unreadable) std::rethrow_exception(unreadable);
        return Outcome::mismatch;
    };
    // A decoder that couldn't run (no memory to start or to go on, a block needing
    // more than the decoder may take) compared nothing with the list: the image
    // is unchecked, never one that doesn't match.
    auto notCompared = [&] {
        log::caught("writing", "decoding the image in ", source.url.native());
        if (unreadable) std::rethrow_exception(unreadable);
        return Outcome::unchecked;
    };
    if (source.kind.isFiles()) return noMatch();
    try {
        if (listed.contains(imageHash(source, stop))) return Outcome::matches;
    } catch (const ImageDecoderError& error) {
        if (error.decoderCouldNotRun()) return notCompared();
        // Data the decoder refuses is an image that doesn't match.
        log::caught("writing", "hashing the image in ", source.url.native());
    } catch (const FirmwareError& error) {
        if (error.kind() == FirmwareError::Case::needsMoreMemory) return notCompared();
        // The image's own faults (a malformed xz index...) are an image that doesn't match.
        log::caught("writing", "hashing the image in ", source.url.native());
    } catch (const std::bad_alloc&) {
        return notCompared();
    } catch (const SystemError&) {
        // The file could be read once but not twice: still a file that couldn't be
        // read, never a mismatch. The first read's own error, when it failed, is told.
        if (!unreadable) unreadable = std::current_exception();
    } catch (...) {
        log::caught("writing", "hashing the image in ", source.url.native());
    }
    return noMatch();
}

} // namespace

Outcome check(const FirmwareSource& source, const std::string& checksums, std::stop_token stop) {
    std::set<std::string> listed;
    try {
        listed = fetchHashes(checksums, stop);
    } catch (...) {
        log::caught("writing", "fetching the checksums at ", checksums);
        return Outcome::unchecked;
    }
    if (listed.empty()) return Outcome::unchecked;

    // The hashing runs in a task of its own; stopping the caller stops it at its next piece.
    // A file that couldn't be read comes back as the error's only reference (see Attempt.h).
    auto promise = std::make_shared<std::promise<Attempt<Outcome>>>();
    std::future<Attempt<Outcome>> result = promise->get_future();
    Task task = Task::run([promise, source, listed = std::move(listed)](std::stop_token token) {
        promise->set_value(attempt([&] {
            try {
                return verdict(source, listed, token);
            } catch (const SystemError&) {
                throw; // the file couldn't be read
            } catch (...) {
                log::caught("writing", "checking ", source.url.native(), " against its checksums");
                return Outcome::unchecked;
            }
        }));
    });
    std::stop_callback forward(stop, [task]() mutable { task.cancel(); });
    return take(result.get());
}

} // namespace FirmwareChecksum
} // namespace flintel
