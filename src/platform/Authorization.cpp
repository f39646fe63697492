#include "platform/Authorization.h"

#include "base/Fd.h"
#include "base/Log.h"
#include "platform/BayStore.h"
#include "platform/Paths.h"

#include <fcntl.h>
#include <sstream>
#include <sys/random.h>
#include <unistd.h>

namespace flintel::platform {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kOpenFileRight = "sys.openfile.";

// Two digits per byte, high half first, so 0x3f becomes "3f" and handles that differ give
// different file names.
std::string hex(const AuthorizationExternalForm& form) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : form) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

fs::path grantFile(const AuthorizationExternalForm& form) { return bay::authorizationsFolder(bayRoot()) / hex(form); }

// What the simulated password prompt answers for a right: the card the right names
// decides through its "authorization" switch; every other right is granted.
AuthorizationStatus promptAnswer(const std::string& right) {
    if (!right.starts_with(kOpenFileRight)) return AuthorizationStatus::granted;
    std::string rest = right.substr(kOpenFileRight.size()); // "readwrite./dev/rdisk4"
    // The first dot ends the access mode; later dots belong to the path. In
    // "readwrite./dev/rdisk4" it is at index 9, which leaves "/dev/rdisk4".
    size_t dot = rest.find('.');
    if (dot == std::string::npos) return AuthorizationStatus::granted;
    std::optional<json> card = bay::cardOfDeviceNode(bayRoot(), rest.substr(dot + 1));
    if (!card) return AuthorizationStatus::granted;
    const json& answer = bay::fault(*card, "authorization");
    if (answer == "canceled") return AuthorizationStatus::canceled;
    if (answer == "denied") return AuthorizationStatus::denied;
    return AuthorizationStatus::granted;
}

const char* describe(AuthorizationStatus status) {
    switch (status) {
    case AuthorizationStatus::granted: return "granted";
    case AuthorizationStatus::canceled: return "canceled";
    case AuthorizationStatus::denied: return "denied";
    }
    return "denied";
}

void appendLine(const fs::path& file, const std::string& line) {
    Fd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return;
    std::string text = line + "\n";
    [[maybe_unused]] ssize_t written = ::write(fd.get(), text.data(), text.size());
}

} // namespace

std::optional<Authorization> Authorization::create() {
    fs::path root = bayRoot();
    if (json unavailable = bay::bayFault(root, "authorizationUnavailable"); unavailable == true) return std::nullopt;
    AuthorizationExternalForm handle{};
    if (::getrandom(handle.data(), handle.size(), 0) != static_cast<ssize_t>(handle.size())) return std::nullopt;
    std::error_code ec;
    // The error is ignored because a folder that is still missing makes the open below fail.
    fs::create_directories(bay::authorizationsFolder(root), ec);
    // O_EXCL refuses a handle whose file already exists, so a new authorization can't inherit
    // rights granted to another.
    Fd fd(::open(grantFile(handle).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return std::nullopt;
    return Authorization(handle);
}

Authorization::Authorization(Authorization&& other) noexcept : handle_(other.handle_), valid_(other.valid_) {
    // Only one object may own the grant file; otherwise the moved-from object's destructor would
    // remove it under the new owner.
    other.valid_ = false;
}

Authorization& Authorization::operator=(Authorization&& other) noexcept {
    // Without this test a self-assignment would free the handle it is about to keep.
    if (this != &other) {
        free();
        handle_ = other.handle_;
        valid_ = other.valid_;
        other.valid_ = false;
    }
    return *this;
}

Authorization::~Authorization() { free(); }

void Authorization::free() {
    if (!valid_) return;
    // Cleared first, so a second call, such as the destructor's, does nothing.
    valid_ = false;
    std::error_code ec;
    fs::remove(grantFile(handle_), ec);
}

// Each call on a valid handle prompts again, even for a right already granted; a repeated line in
// the grant file does no harm, since the lookup stops at its first match.
AuthorizationStatus Authorization::copyRight(const std::string& right, const std::string& prompt) {
    if (!valid_) return AuthorizationStatus::denied;
    AuthorizationStatus status = promptAnswer(right);
    // Every prompt shown is logged, so tests can tell whether one was shown and what it said.
    appendLine(bayRoot() / "prompts", right + "\t" + prompt + "\t" + describe(status));
    if (status == AuthorizationStatus::granted) appendLine(grantFile(handle_), right);
    return status;
}

std::optional<AuthorizationExternalForm> Authorization::makeExternalForm() const {
    if (!valid_) return std::nullopt;
    // The copy doesn't keep the authorization alive: this object must outlive every use of the
    // form.
    return handle_;
}

bool authorizationHoldsRight(const AuthorizationExternalForm& form, const std::string& right) {
    std::string granted;
    try {
        granted = readFile(grantFile(form));
    } catch (const std::exception&) {
        log::caught("platform", "reading the rights granted to an authorization");
        return false;
    }
    // A right to open for reading and writing covers opening for reading.
    std::string alsoEnough;
    // Asking for "sys.openfile.readonly./dev/rdisk4" thus also accepts a grant of
    // "sys.openfile.readwrite./dev/rdisk4". The reverse doesn't hold: a read-only grant never
    // satisfies a request to write.
    if (std::string readOnly = std::string(kOpenFileRight) + "readonly."; right.starts_with(readOnly))
        alsoEnough = std::string(kOpenFileRight) + "readwrite." + right.substr(readOnly.size());
    // Whole lines are compared, so a grant for rdisk4 doesn't cover rdisk40.
    std::istringstream lines(granted);
    for (std::string line; std::getline(lines, line);)
        if (line == right || (!alsoEnough.empty() && line == alsoEnough)) return true;
    return false;
}

} // namespace flintel::platform
