#pragma once
// One progress report of a job step: how far it is (0 to 1) and what it is doing.
#include <functional>
#include <string>

namespace flintel {

struct FormatProgress {
    double fraction = 0;
    std::string message;

    bool operator==(const FormatProgress&) const = default;
};

/// A progress callback; may be called from any thread.
using ProgressCallback = std::function<void(const FormatProgress&)>;

} // namespace flintel
