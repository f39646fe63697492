#include "platform/Http.h"

#include "base/Fd.h"
#include "base/Text.h"
#include "platform/Hosts.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <unistd.h>

namespace flintel::platform {

namespace {

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What a failed transfer means to the person waiting for it, in one short
// sentence; the library's text names ports, timings and internals instead.
std::string failureSentence(CURLcode rc) {
    switch (rc) {
    case CURLE_COULDNT_CONNECT: return "Couldn't connect to the server.";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return "Couldn't find the server. Check the internet connection.";
    case CURLE_OPERATION_TIMEDOUT: return "The request timed out.";
    case CURLE_TOO_MANY_REDIRECTS: return "The server redirected too many times.";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return "Couldn't make a secure connection to the server.";
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return "The network connection was lost.";
    // The start was checked before the transfer, so only a redirect gets here.
    case CURLE_UNSUPPORTED_PROTOCOL: return "The server redirected to an address that isn't https, so it wasn't followed.";
    default: return "The network request failed.";
    }
}

// A proxy (https_proxy and its kin) that wouldn't open the tunnel to the server:
// its status says what stands in the way, where "the connection was lost" would
// send people looking at their line or at the server.
std::string proxySentence(long status) {
    std::string reason;
    switch (status) {
    case 407: reason = ": it asks for a sign-in"; break;
    case 403: reason = ": it doesn't allow this address"; break;
    case 502:
    case 504: reason = ": it couldn't reach the server"; break;
    default: break;
    }
    return "The proxy refused the connection (HTTP " + std::to_string(status) + reason + ").";
}

// Owners of what a transfer borrows from libcurl, so every way out frees them.
struct CurlCleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct HeaderListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;
using HeaderList = std::unique_ptr<curl_slist, HeaderListFree>;

// The low-speed rule: the bytes of the last `period` against `bytesPerSecond`,
// measured here. (Curl's own check looks at the last few seconds' speed and
// starts over after every burst, so a server sending a burst now and then
// passes it forever.)
class SpeedWindow {
public:
    using Clock = std::chrono::steady_clock;

    SpeedWindow(HttpRequest::LowSpeed limit, Clock::time_point start) : limit_(limit) { samples_.push_back({start, 0}); }

    /// True once the last whole period brought fewer bytes than the limit asks.
    bool tooSlow(Clock::time_point now, uint64_t received) {
        // A sample each sixtieth of a period keeps the memory small and the window exact enough.
        if (now - samples_.back().time >= std::chrono::duration_cast<Clock::duration>(limit_.period) / 60)
            samples_.push_back({now, received});
        // The window starts at the newest sample no later than a period ago.
        while (samples_.size() > 1 && samples_[1].time <= now - limit_.period) samples_.pop_front();
        if (now - samples_.front().time < limit_.period) return false;
        const auto wanted = static_cast<uint64_t>(limit_.bytesPerSecond) * static_cast<uint64_t>(limit_.period.count());
        return received - samples_.front().received < wanted;
    }

private:
    struct Sample {
        Clock::time_point time;
        uint64_t received;
    };
    HttpRequest::LowSpeed limit_;
    std::deque<Sample> samples_;
};

struct Transfer {
    std::stop_token stop;
    std::string* body = nullptr;
    int fd = -1;
    std::optional<uint64_t> maxBody;
    bool tooLarge = false;
    // The answer's status is not a success, so its body was not read.
    bool errorAnswer = false;
    uint64_t written = 0;
    uint64_t received = 0;
    HttpProgress progress;
    CURL* curl = nullptr;
    std::optional<std::chrono::milliseconds> idleTimeout;
    std::chrono::steady_clock::time_point lastData = std::chrono::steady_clock::now();
    bool idleTimedOut = false;
    std::optional<SpeedWindow> speed;
    bool tooSlow = false;
    // Bytes of every answer's header lines and trailers so far.
    uint64_t headerBytes = 0;
    bool headersTooLong = false;
    // What a callback threw: it may not unwind through libcurl's frames, so it
    // ends the transfer and is thrown again once the handle is freed.
    std::exception_ptr failure;
};

// Runs a callback's body so that nothing it throws leaves it; a throw is kept
// and ends the transfer with `abort`.
template <typename Result, typename Body>
Result guarded(Transfer& t, Result abort, Body body) noexcept {
    try {
        return body();
    } catch (...) {
        t.failure = std::current_exception();
        return abort;
    }
}

long responseStatus(CURL* curl) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

size_t writeToFile(Transfer& t, const char* data, size_t n) {
    // Only a successful answer's body reaches the file; an error answer is told
    // by its status, so its body, however long, is not read at all.
    const long status = responseStatus(t.curl);
    if (status < 200 || status >= 300) {
        t.errorAnswer = true;
        return 0;
    }
    if (t.maxBody && t.written + n > *t.maxBody) {
        // A body past its limit is cut off there, so a server can't fill the disk.
        n = static_cast<size_t>(*t.maxBody - t.written);
        t.tooLarge = true;
    }
    try {
        writeAll(t.fd, data, n);
    } catch (const SystemError& error) {
        throw SystemError::fromErrno("Couldn't write the downloaded file", error.code());
    }
    t.written += n;
    if (t.progress && n > 0) {
        // The body is stored as served, so the length the answer announces counts
        // the very bytes written here.
        curl_off_t expected = -1;
        curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
        t.progress(static_cast<int64_t>(t.written), expected > 0 ? static_cast<int64_t>(expected) : -1);
    }
    return t.tooLarge ? 0 : n;
}

size_t writeToMemory(Transfer& t, const char* data, size_t n) {
    if (t.maxBody && t.body->size() + n > *t.maxBody) {
        t.body->append(data, static_cast<size_t>(*t.maxBody - t.body->size()));
        t.tooLarge = true;
        return 0;
    }
    t.body->append(data, n);
    return n;
}

size_t onWrite(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    return guarded(t, size_t{0}, [&] {
        const size_t n = size * count;
        if (t.stop.stop_requested()) return size_t{0};
        t.lastData = std::chrono::steady_clock::now();
        t.received += n;
        return t.fd >= 0 ? writeToFile(t, data, n) : writeToMemory(t, data, n);
    });
}

// Every header line of every answer (redirects and 1xx included) and every
// trailer line passes here. libcurl keeps each one and bounds neither their
// count nor, for trailers, their total, so a server sending them endlessly
// would grow the process without end; past the bound the transfer ends.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    return guarded(t, size_t{0}, [&] {
        const size_t n = size * count;
        if (t.stop.stop_requested()) return size_t{0};
        t.headerBytes += n;
        if (t.headerBytes > kMaxHttpHeaderBytes) {
            t.headersTooLong = true;
            return size_t{0};
        }
        return n;
    });
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    return guarded(t, 1, [&] {
        if (t.stop.stop_requested()) return 1;
        const auto now = std::chrono::steady_clock::now();
        if (t.idleTimeout && now - t.lastData > *t.idleTimeout) {
            t.idleTimedOut = true;
            return 1;
        }
        if (t.speed && t.speed->tooSlow(now, t.received)) {
            t.tooSlow = true;
            return 1;
        }
        return 0;
    });
}

struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;

// The address as libcurl reads it, with the same leniency its easy interface
// applies to a text address (a missing scheme is guessed, as it would be). The
// transfer is then handed this very reading, so what is decided about the
// address, its scheme above all, is decided about what is fetched.
UrlHandle parsedURL(const std::string& url) {
    UrlHandle parsed(curl_url());
    if (!parsed) throw std::bad_alloc();
    const CURLUcode rc =
        curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) throw HttpError("The address isn't valid.", false, curl_url_strerror(rc));
    return parsed;
}

// One part of a parsed address, lower-cased; empty when it has none.
std::string lowerPart(CURLU* url, CURLUPart which) {
    char* part = nullptr;
    if (curl_url_get(url, which, &part, 0) != CURLUE_OK) return {};
    std::string text = asciiLower(part);
    curl_free(part);
    return text;
}

enum class Start { https, plainTestHost };

// What the transfer starts on: https, or plain http to a loopback host a test
// names. Anything else (plain http elsewhere, ftp, file, data...) is refused
// before a connection is made: what comes over plain http could be any file, or
// a release answer's addresses and digests together.
Start startOf(CURLU* url, const std::string& text) {
    const std::string scheme = lowerPart(url, CURLUPART_SCHEME);
    if (scheme == "https") return Start::https;
    if (scheme == "http" && isPlainHttpTestHost(lowerPart(url, CURLUPART_HOST))) return Start::plainTestHost;
    throw HttpError("The address doesn't use https, so it wasn't fetched.", false,
                    "Refused the " + scheme + " address " + std::string(wholeCharactersPrefix(text, 200)) + ".");
}

// Sets one option; a libcurl that refuses it (too old to know it, built without
// what it needs, or a value it doesn't take) ends the request, since the transfer
// would run without a limit or a rule the request relies on.
template <typename Value>
void setOption(CURL* curl, CURLoption option, const char* name, Value value) {
    const CURLcode rc = curl_easy_setopt(curl, option, value);
    if (rc != CURLE_OK)
        throw HttpError(std::string("The network library refused the option ") + name + ".", false,
                        curl_easy_strerror(rc));
}

#define FLINTEL_SET(curl, option, value) setOption(curl, option, #option, value)

long perform(const HttpRequest& request, Transfer& t, std::string& finalURL) {
    initCurlOnce();
    // There is no local HTTP cache here, and requests carry only the headers their callers name.
    HeaderList headers; // outlives the handle that uses it
    for (const auto& [name, value] : request.headers) {
        curl_slist* longer = curl_slist_append(headers.get(), (name + ": " + value).c_str());
        if (!longer) throw std::bad_alloc();
        (void)headers.release(); // the head of `longer`, or nothing yet
        headers.reset(longer);
    }
    // Outlives the handle that reads it.
    UrlHandle url = parsedURL(request.url);
    const Start start = startOf(url.get(), request.url);
    CurlHandle handle(curl_easy_init());
    if (!handle) throw HttpError("The network library couldn't start.");
    CURL* curl = handle.get();
    t.curl = curl;
    t.idleTimeout = request.idleTimeout;
    t.lastData = std::chrono::steady_clock::now();
    if (request.lowSpeed) t.speed.emplace(*request.lowSpeed, t.lastData);
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    FLINTEL_SET(curl, CURLOPT_CURLU, url.get());
    FLINTEL_SET(curl, CURLOPT_HTTPHEADER, headers.get());
    FLINTEL_SET(curl, CURLOPT_FOLLOWLOCATION, request.maxRedirects > 0 ? 1L : 0L);
    FLINTEL_SET(curl, CURLOPT_MAXREDIRS, static_cast<long>(request.maxRedirects));
    // What starts on https stays on https: a hop to plain http could hand over
    // another file, or a release answer's addresses and digests together.
    const char* protocols = start == Start::https ? "https" : "http,https";
    FLINTEL_SET(curl, CURLOPT_PROTOCOLS_STR, protocols);
    FLINTEL_SET(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    FLINTEL_SET(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    FLINTEL_SET(curl, CURLOPT_NOSIGNAL, 1L);
    FLINTEL_SET(curl, CURLOPT_WRITEFUNCTION, onWrite);
    FLINTEL_SET(curl, CURLOPT_WRITEDATA, &t);
    FLINTEL_SET(curl, CURLOPT_HEADERFUNCTION, onHeader);
    FLINTEL_SET(curl, CURLOPT_HEADERDATA, &t);
    FLINTEL_SET(curl, CURLOPT_NOPROGRESS, 0L);
    FLINTEL_SET(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    FLINTEL_SET(curl, CURLOPT_XFERINFODATA, &t);
    FLINTEL_SET(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    if (t.fd >= 0) {
        // A file is stored as served: its published digest is of the bytes the
        // server holds, so no encoding is asked for, and one sent anyway stays.
        FLINTEL_SET(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    } else {
        FLINTEL_SET(curl, CURLOPT_ACCEPT_ENCODING, "");
    }
    if (request.trustedCertificates) FLINTEL_SET(curl, CURLOPT_CAINFO, request.trustedCertificates->c_str());
    CURLcode rc = curl_easy_perform(curl);
    const long status = responseStatus(curl);
    char* effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    if (effective) finalURL = effective;
    std::string detail = errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc);

    if (t.failure) std::rethrow_exception(t.failure);
    if (t.stop.stop_requested()) throw CancellationError();
    // Every limit that ends a request reads the same, whichever fired.
    if (t.idleTimedOut || t.tooSlow || rc == CURLE_OPERATION_TIMEDOUT)
        throw HttpError(failureSentence(CURLE_OPERATION_TIMEDOUT), true, detail);
    if (t.headersTooLong)
        throw HttpError("The server's answer had too many header lines.", false,
                        "The answer's header lines and trailers passed " + std::to_string(kMaxHttpHeaderBytes) +
                            " bytes.");
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && (t.tooLarge || t.errorAnswer))) return status;
    long proxyStatus = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &proxyStatus);
    if (proxyStatus >= 300) throw HttpError(proxySentence(proxyStatus), false, detail);
    throw HttpError(failureSentence(rc), false, detail);
}

} // namespace

std::optional<std::string> addressRefusal(const std::string& url) {
    try {
        UrlHandle parsed = parsedURL(url);
        startOf(parsed.get(), url);
        return std::nullopt;
    } catch (const HttpError& refused) {
        return refused.message();
    }
}

HttpResponse httpGet(const HttpRequest& request, std::stop_token stop) {
    HttpResponse response;
    Transfer t;
    t.stop = stop;
    t.body = &response.body;
    t.maxBody = request.maxBodyBytes;
    response.status = perform(request, t, response.finalURL);
    response.bodyTooLarge = t.tooLarge;
    return response;
}

HttpDownload httpDownload(const HttpRequest& request, const std::filesystem::path& destination,
                          const HttpProgress& progress, std::stop_token stop) {
    Fd fd(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) throw SystemError::fromErrno("Couldn't create " + destination.string(), errno);
    return httpDownload(request, fd.get(), progress, stop);
}

HttpDownload httpDownload(const HttpRequest& request, int fd, const HttpProgress& progress, std::stop_token stop) {
    Transfer t;
    t.stop = stop;
    t.fd = fd;
    t.maxBody = request.maxBodyBytes;
    t.progress = progress;
    std::string finalURL;
    HttpDownload result;
    result.status = perform(request, t, finalURL);
    result.bytes = t.written;
    result.bodyTooLarge = t.tooLarge;
    if (::fsync(fd) != 0 && errno != EINVAL)
        throw SystemError::fromErrno("Couldn't write the downloaded file", errno);
    return result;
}

} // namespace flintel::platform
