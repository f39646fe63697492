#include "platform/Http.h"

#include "base/Fd.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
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
    default: return "The network request failed.";
    }
}

struct Transfer {
    std::stop_token stop;
    std::string* body = nullptr;
    int fd = -1;
    std::optional<uint64_t> maxBody;
    bool tooLarge = false;
    bool writeFailed = false;
    int writeErrno = 0;
    uint64_t written = 0;
    HttpProgress progress;
    CURL* curl = nullptr;
    std::optional<std::chrono::milliseconds> idleTimeout;
    std::chrono::steady_clock::time_point lastData = std::chrono::steady_clock::now();
    bool idleTimedOut = false;
};

size_t onWrite(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (t->stop.stop_requested()) return 0;
    t->lastData = std::chrono::steady_clock::now();
    if (t->fd >= 0) {
        // Only a successful answer's body reaches the file.
        long status = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status >= 300) return n;
        if (t->maxBody && t->written + n > *t->maxBody) {
            // A body past its limit is cut off there, so a server can't fill the disk.
            n = static_cast<size_t>(*t->maxBody - t->written);
            t->tooLarge = true;
        }
        try {
            writeAll(t->fd, data, n);
        } catch (const SystemError& error) {
            t->writeFailed = true;
            t->writeErrno = error.code();
            return 0;
        }
        t->written += n;
        return t->tooLarge ? 0 : n;
    }
    if (t->maxBody && t->body->size() + n > *t->maxBody) {
        t->body->append(data, static_cast<size_t>(*t->maxBody - t->body->size()));
        t->tooLarge = true;
        return 0;
    }
    t->body->append(data, n);
    return n;
}

int onProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->stop.stop_requested()) return 1;
    if (t->idleTimeout && std::chrono::steady_clock::now() - t->lastData > *t->idleTimeout) {
        t->idleTimedOut = true;
        return 1;
    }
    if (t->progress && now > 0) t->progress(static_cast<int64_t>(now), total > 0 ? static_cast<int64_t>(total) : -1);
    return 0;
}

long perform(const HttpRequest& request, Transfer& t, std::string& finalURL) {
    initCurlOnce();
    CURL* curl = curl_easy_init();
    if (!curl) throw HttpError("The network library couldn't start.");
    t.curl = curl;
    t.idleTimeout = request.idleTimeout;
    t.lastData = std::chrono::steady_clock::now();
    curl_slist* headers = nullptr;
    // There is no local HTTP cache here, and requests carry only the headers their callers name.
    for (const auto& [name, value] : request.headers)
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.maxRedirects > 0 ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(request.maxRedirects));
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    if (request.lowSpeed) {
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, request.lowSpeed->bytesPerSecond);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.lowSpeed->period.count()));
    }
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    char* effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    if (effective) finalURL = effective;
    std::string detail = errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    if (t.stop.stop_requested()) throw CancellationError();
    // Every limit that ends a request reads the same, whichever fired.
    if (t.idleTimedOut || rc == CURLE_OPERATION_TIMEDOUT)
        throw HttpError(failureSentence(CURLE_OPERATION_TIMEDOUT), true, detail);
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.tooLarge)) return status;
    if (rc == CURLE_WRITE_ERROR && t.writeFailed)
        throw SystemError::fromErrno("Couldn't write the downloaded file", t.writeErrno);
    throw HttpError(failureSentence(rc), false, detail);
}

} // namespace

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
    Transfer t;
    t.stop = stop;
    t.fd = fd.get();
    t.maxBody = request.maxBodyBytes;
    t.progress = progress;
    std::string finalURL;
    HttpDownload result;
    result.status = perform(request, t, finalURL);
    result.bytes = t.written;
    result.bodyTooLarge = t.tooLarge;
    if (::fsync(fd.get()) != 0 && errno != EINVAL)
        throw SystemError::fromErrno("Couldn't write the downloaded file", errno);
    return result;
}

} // namespace flintel::platform
