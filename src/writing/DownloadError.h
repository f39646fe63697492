#pragma once
// The error of the firmware releases subsystem. It lives with the writing area
// because the checksum-list fetch raises it too, and the releases area sits
// above writing; header-only, so raising it links nothing.
#include "base/Error.h"
#include "base/Text.h"

#include <string>
#include <utility>

namespace flintel {

/// The error of the releases subsystem; every case has one fixed message.
class DownloadError : public Error {
public:
    /// The cases, in this order.
    enum class Kind { noRelease, noMatchingFile, http, checksumMismatch, noChecksum, ambiguous, fileMissing };

    /// "Couldn't find a release for <repo>."
    static DownloadError noRelease(std::string repo) { return {Kind::noRelease, std::move(repo), {}, {}, 0}; }
    /// "<repo> <tag> has no file for this device."
    static DownloadError noMatchingFile(std::string repo, std::string tag) {
        return {Kind::noMatchingFile, std::move(repo), std::move(tag), {}, 0};
    }
    /// "GitHub returned HTTP <status>. Try again in a minute."
    static DownloadError http(int status) { return {Kind::http, {}, {}, {}, status}; }
    /// "<name> didn't match its published checksum, so it wasn't used. Try again."
    static DownloadError checksumMismatch(std::string name) {
        return {Kind::checksumMismatch, {}, {}, std::move(name), 0};
    }
    /// "<name> has no published checksum, so it isn't offered."
    static DownloadError noChecksum(std::string name) { return {Kind::noChecksum, {}, {}, std::move(name), 0}; }
    /// "<repo> <tag> has more than one file for this device."
    static DownloadError ambiguous(std::string repo, std::string tag) {
        return {Kind::ambiguous, std::move(repo), std::move(tag), {}, 0};
    }

    /// "<name> isn't on the server (HTTP 404)." A release file answered 404: that
    /// won't pass with time, as the rate limits and failures told by `http` do.
    static DownloadError fileMissing(std::string name) { return {Kind::fileMissing, {}, {}, std::move(name), 0}; }

    Kind kind() const { return kind_; }
    /// The repository (noRelease, noMatchingFile, ambiguous), else empty.
    const std::string& repo() const { return repo_; }
    /// The release tag (noMatchingFile, ambiguous), else empty.
    const std::string& tag() const { return tag_; }
    /// The asset's file name (checksumMismatch, noChecksum, fileMissing), else empty.
    const std::string& name() const { return name_; }
    /// The HTTP status (http), else 0.
    int status() const { return status_; }

    /// Repositories, tags and names come from outside (the catalog, the release
    /// service): each is cut short here, so no message grows with what a server sent.
    std::string message() const override {
        const std::string repo = shortened(repo_), tag = shortened(tag_), name = shortened(name_);
        switch (kind_) {
        case Kind::noRelease: return "Couldn't find a release for " + repo + ".";
        case Kind::noMatchingFile: return repo + " " + tag + " has no file for this device.";
        case Kind::http: return "GitHub returned HTTP " + std::to_string(status_) + ". Try again in a minute.";
        case Kind::checksumMismatch:
            return name + " didn't match its published checksum, so it wasn't used. Try again.";
        case Kind::noChecksum: return name + " has no published checksum, so it isn't offered.";
        case Kind::ambiguous: return repo + " " + tag + " has more than one file for this device.";
        case Kind::fileMissing: return name + " isn't on the server (HTTP 404).";
        }
        return {};
    }
    /// Equal when the case and its payload are equal.
    bool operator==(const DownloadError& other) const {
        return kind_ == other.kind_ && repo_ == other.repo_ && tag_ == other.tag_ && name_ == other.name_ &&
               status_ == other.status_;
    }

private:
    DownloadError(Kind kind, std::string repo, std::string tag, std::string name, int status)
        : kind_(kind), repo_(std::move(repo)), tag_(std::move(tag)), name_(std::move(name)), status_(status) {}
    Kind kind_;
    std::string repo_;
    std::string tag_;
    std::string name_;
    int status_ = 0;
};

} // namespace flintel
