#pragma once
// Checks a firmware file chosen by hand against a published list of SHA-256
// digests: the file itself, and for a disk image also its decoded bytes.
#include "base/Sha256.h"
#include "writing/FirmwareSource.h"

#include <filesystem>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace flintel {

/// The digest as two-digit lower-case hexadecimal texts in byte order; joined
/// without separators they are the 64-character text form of the digest.
std::vector<std::string> hexPairs(const Sha256Digest& digest);

namespace FirmwareChecksum {

/// The verdict of a check.
enum class Outcome {
    matches,  ///< a digest of the file, or of the decoded image, is in the list
    mismatch, ///< the list holds digests, and none is the file's or the image's
    unchecked ///< no usable list, or the check was stopped
};

/// Fetches the list at `checksums` and hashes the file (and an image's decoded
/// bytes) in a task of its own, which `stop` cancels. Blocking. Throws only
/// SystemError, when the file can't be read and nothing matched; every other
/// failure is an outcome.
Outcome check(const FirmwareSource& source, const std::string& checksums, std::stop_token stop = {});

/// The lower-case digests in the list at `url`; empty for a list over 262,143
/// bytes. Throws DownloadError::http for a status other than 200,
/// platform::HttpError without an answer (or after 15 s without data, or a minute
/// for the whole list), CancellationError on a stop.
std::set<std::string> fetchHashes(const std::string& url, std::stop_token stop = {});

/// Every run of exactly 64 hexadecimal digits in `text`, lower-cased.
std::set<std::string> hashes(std::string_view text);

/// The file's SHA-256 in text form, read in 128 KiB pieces. Throws SystemError
/// when the file can't be read, CancellationError when `stop` fires.
std::string fileHash(const std::filesystem::path& file, std::stop_token stop = {});

/// The SHA-256 of the image's decoded bytes, read to the stream's verified end.
/// Throws the stream's errors, CancellationError when `stop` fires.
std::string imageHash(const FirmwareSource& source, std::stop_token stop = {});

} // namespace FirmwareChecksum
} // namespace flintel
