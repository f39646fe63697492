// Where the catalog in use comes from: the copy shipped with the application,
// the cached copy of the last newer download, or the built-in one-device
// catalog. Every failure here is silent; the application keeps what it has.
#include "catalog/Catalog.h"

#include "base/Fd.h"
#include "base/Log.h"
#include "catalog/Bundle.h"
#include "platform/Hosts.h"
#include "platform/Http.h"
#include "platform/Paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace flintel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAppFolder = "com.quarvo.flintel";
constexpr const char* kCacheFile = "catalog.json";

// Decodes and validates; any failure gives nothing.
std::optional<Catalog> accepted(const std::string& bytes, std::optional<Catalog::TimePoint> now) {
    try {
        Catalog catalog = Catalog::decode(bytes);
        catalog.validate(now);
        return catalog;
    } catch (...) {
        log::caught("catalog", "decoding and checking a catalog (set aside)");
        return std::nullopt;
    }
}

std::optional<Catalog> readAccepted(const fs::path& file, std::optional<Catalog::TimePoint> now) {
    try {
        return accepted(readFile(file), now);
    } catch (...) {
        log::caught("catalog", "reading a catalog"); // the error names the file
        return std::nullopt;
    }
}

// Writes `bytes` to a fresh file beside `destination` and renames it over the
// destination, so a reader sees either the old file or the whole new one.
bool writeAtomically(const fs::path& destination, const std::string& bytes) {
    std::string temporary = (destination.parent_path() / ("." + destination.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) return false;
    Fd file(fd);
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(file.get(), 0666 & ~mask);
    bool ok = true;
    try {
        writeAll(file.get(), bytes.data(), bytes.size());
    } catch (const SystemError&) {
        log::caught("catalog", "writing ", temporary);
        ok = false;
    }
    if (ok && ::fsync(file.get()) != 0) ok = false;
    file.reset();
    if (ok && ::rename(temporary.c_str(), destination.c_str()) != 0) ok = false;
    if (!ok) ::unlink(temporary.c_str());
    return ok;
}

} // namespace

const std::string& Catalog::remoteURL() {
    static const std::string url = platform::makerWebBase() + "/flintel/catalog.json";
    return url;
}

std::optional<fs::path> Catalog::cacheURL() {
    fs::path support = platform::applicationSupportFolder();
    if (support.empty()) return std::nullopt;
    std::error_code error;
    fs::create_directories(support, error);
    if (error || !fs::is_directory(support, error)) return std::nullopt;
    return support / kAppFolder / kCacheFile;
}

std::optional<Catalog> Catalog::bundled(const Bundle& bundle) {
    auto file = bundle.resource("catalog", "json");
    if (!file) return std::nullopt;
    // The shipped copy is never refused for a date in the future.
    return readAccepted(*file, std::nullopt);
}

Catalog Catalog::load(const Bundle& bundle, const std::optional<fs::path>& cacheURL) {
    std::optional<Catalog> chosen = bundled(bundle);
    if (cacheURL) {
        auto cached = readAccepted(*cacheURL, std::chrono::system_clock::now());
        // Only a strictly newer cached copy replaces the shipped one.
        if (cached && (!chosen || cached->version > chosen->version)) chosen = std::move(cached);
    }
    return chosen ? *chosen : builtIn();
}

std::optional<Catalog> Catalog::fetch(int64_t currentVersion, const std::optional<fs::path>& cacheURL,
                                      const std::string& url, std::stop_token stop) {
    platform::HttpResponse response;
    try {
        platform::HttpRequest request;
        request.url = url;
        request.headers = {{"User-Agent", "Flintel"}};
        request.timeout = std::chrono::seconds(15);
        request.maxBodyBytes = kMaxFetchBytes;
        response = platform::httpGet(request, stop);
    } catch (...) {
        log::caught("catalog", "fetching ", url);
        return std::nullopt;
    }
    if (response.status != 200 || response.bodyTooLarge) return std::nullopt;

    auto catalog = accepted(response.body, std::chrono::system_clock::now());
    if (!catalog || catalog->version <= currentVersion) return std::nullopt;

    if (cacheURL) {
        // A failed write still hands back the catalog; it is used until quit.
        try {
            std::error_code error;
            fs::create_directories(cacheURL->parent_path(), error);
            writeAtomically(*cacheURL, response.body);
        } catch (...) {
            log::caught("catalog", "caching the fetched catalog in ", cacheURL->native());
        }
    }
    return catalog;
}

const Catalog& Catalog::builtIn() {
    static const Catalog catalog = [] {
        DevicePreset generic;
        generic.id = "generic";
        generic.make = "Any Device";
        generic.model = "Any Device";
        generic.filesystem = DevicePreset::Filesystem::fat32;
        generic.scheme = DevicePreset::Scheme::mbr;
        generic.volumeName = "FLINTEL";
        Catalog c;
        c.version = 1;
        c.devices.push_back(std::move(generic));
        return c;
    }();
    return catalog;
}

} // namespace flintel
