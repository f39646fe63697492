#pragma once
// A small HTTP client on libcurl: GET into memory or into a file, with a time
// limit, redirects, progress and cancellation. It never uses a local cache.
#include "base/Error.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace flintel::platform {

/// The most bytes of header lines (of every answer a request gets, redirects
/// and interim answers included) and trailers a request takes; past them it
/// ends with HttpError. Real answers bring a few kilobytes.
inline constexpr uint64_t kMaxHttpHeaderBytes = 256 * 1024;

struct HttpRequest {
    /// An https address (see addressRefusal()).
    std::string url;
    /// Extra request headers, such as {"User-Agent", "Flintel"}.
    std::vector<std::pair<std::string, std::string>> headers;
    /// Limit for the whole request (0: none).
    std::chrono::milliseconds timeout{std::chrono::seconds(60)};
    /// The longest the request may wait without receiving any data (unset: no
    /// such limit). Long downloads use this instead of a whole-request limit.
    std::optional<std::chrono::milliseconds> idleTimeout;
    /// A transfer that brought fewer than `bytesPerSecond` × `period` bytes in the
    /// last `period` (1 s or more), at any moment, ends as timed out, so a server
    /// that sends a byte or a burst now and then can't hold a download forever
    /// while a slow one goes on.
    struct LowSpeed {
        long bytesPerSecond = 0;
        std::chrono::seconds period{0};
    };
    /// Unset: no such limit.
    std::optional<LowSpeed> lowSpeed;
    /// Follow up to this many redirects (0: none); from https only to https.
    int maxRedirects = 10;
    /// A body longer than this is not read (or written) further; the response says so.
    std::optional<uint64_t> maxBodyBytes;
    /// Certificates (PEM) trusted in place of the system's; unset: the system's.
    /// Only tests' loopback servers need this.
    std::optional<std::filesystem::path> trustedCertificates;
};

struct HttpResponse {
    long status = 0;
    std::string body;
    /// The address the body came from, after redirects.
    std::string finalURL;
    /// True when the body passed `maxBodyBytes` and was cut off there.
    bool bodyTooLarge = false;
};

/// A request that got no HTTP answer: no connection, a time-out, a reset, too many
/// redirects, an address refused, a proxy that refused the tunnel. Every time-out
/// (whole request, idle, low speed) reads "The request timed out.".
class HttpError : public Error {
public:
    /// `description` is the short sentence people read; `detail`, the transfer
    /// library's own text, is kept for diagnosis.
    explicit HttpError(std::string description, bool timedOut = false, std::string detail = {})
        : description_(std::move(description)), detail_(std::move(detail)), timedOut_(timedOut) {}
    std::string message() const override { return description_; }
    /// What the transfer library said ("Failed to connect to … port …"); empty
    /// when the failure is our own.
    const std::string& detail() const { return detail_; }
    bool timedOut() const { return timedOut_; }

private:
    std::string description_;
    std::string detail_;
    bool timedOut_;
};

/// GET into memory. Throws HttpError without an answer, CancellationError when `stop` fires.
HttpResponse httpGet(const HttpRequest& request, std::stop_token stop = {});

struct HttpDownload {
    long status = 0;
    /// Bytes of the body written to the file.
    uint64_t bytes = 0;
    /// True when the body passed `maxBodyBytes`; the file then holds its first
    /// `maxBodyBytes` bytes.
    bool bodyTooLarge = false;
};

/// Receives (bytes written to the file so far, bytes expected or -1) from the
/// transfer's thread, after each write. The bytes expected are the answer's
/// Content-Length (-1 when it has none). What it throws ends the transfer and is
/// thrown on by httpDownload.
using HttpProgress = std::function<void(int64_t received, int64_t expected)>;

/// GET with the body streamed into the file open for writing on `fd`, from its
/// current offset (the caller gives an empty file). The body is stored as served:
/// no content encoding is asked for or undone, so a published digest of the file
/// holds. Only a 2xx body is written; any other status ends the transfer at its
/// first body byte, writing nothing. Throws HttpError and CancellationError like
/// httpGet, SystemError when the file can't be written.
HttpDownload httpDownload(const HttpRequest& request, int fd, const HttpProgress& progress = {},
                          std::stop_token stop = {});

/// The same into `destination`, created or truncated; the caller removes the file
/// on failure.
HttpDownload httpDownload(const HttpRequest& request, const std::filesystem::path& destination,
                          const HttpProgress& progress = {}, std::stop_token stop = {});

/// Whether a transfer takes `url` as its start: nothing when it does, else the
/// sentence it ends with ("The address isn't valid.", "The address doesn't use
/// https, so it wasn't fetched."). It takes an address libcurl reads over https,
/// and over plain http only to a loopback host a setting names for tests
/// (isPlainHttpTestHost). Addresses from outside are held to this where they are
/// read, so none is refused only once its download starts.
std::optional<std::string> addressRefusal(const std::string& url);

} // namespace flintel::platform
