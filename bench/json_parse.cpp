// JSON from outside: the time the bounded parse takes on breadth ("[{},{},…]" of
// growing length, where a parse that rescans each enclosing array on every close
// takes time in the square of the length), against nlohmann's plain parse of the
// same text; and the peak memory of the release decoders handed 64 MiB answers, and
// answers as long as they read, of the shapes that cost the most per byte of text.
//   bench_json_parse [--limit SECONDS] [--decoders]
// --decoders runs only the release decoders' cases.
// Each case runs in a child process of its own, so its peak resident memory
// (ru_maxrss) is its own and a case past the limit (default 600 s) is stopped.
#include "base/BoundedJSON.h"
#include "releases/FirmwareDownloader.h"
#include "support/WideJSON.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

using namespace flintel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kKiB = 1024, kMiB = 1024 * kKiB;

// {"0":{},"1":{},…} up to `length` bytes.
std::string objectOfObjects(size_t length) {
    std::string text = "{";
    text.reserve(length);
    for (size_t i = 0; text.size() + 16 < length; ++i) {
        if (text.size() > 1) text += ',';
        text += '"' + std::to_string(i) + "\":{}";
    }
    text += '}';
    return text;
}

struct Outcome {
    bool finished = false;
    double seconds = 0;
    long peakMiB = 0;
    std::string note;
};

// Makes the case's text in a child, then times `work` on it there; the child sends
// back the time and what the work ended in. Stops it after `limit` seconds.
Outcome inChild(const std::function<std::string()>& make, const std::function<std::string(const std::string&)>& work,
                unsigned limit) {
    int fds[2];
    if (::pipe(fds) != 0) std::exit(1);
    const pid_t child = ::fork();
    if (child < 0) std::exit(1);
    if (child == 0) {
        ::close(fds[0]);
        ::alarm(limit);
        const std::string text = make();
        const auto begin = Clock::now();
        std::string note = work(text);
        note = std::to_string(std::chrono::duration<double>(Clock::now() - begin).count()) + " " + note;
        (void)!::write(fds[1], note.data(), note.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    Outcome outcome;
    outcome.peakMiB = usage.ru_maxrss / 1024;
    char buffer[256];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    ::close(fds[0]);
    outcome.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (outcome.finished) {
        outcome.note.assign(buffer, n > 0 ? static_cast<size_t>(n) : 0);
        size_t used = 0;
        outcome.seconds = std::stod(outcome.note, &used);
        outcome.note.erase(0, used + 1);
    }
    else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
        outcome.note = "stopped after " + std::to_string(limit) + " s";
    else
        outcome.note = "ended abnormally";
    return outcome;
}

std::string sizeName(size_t bytes) {
    return bytes >= kMiB ? std::to_string(bytes / kMiB) + " MiB" : std::to_string(bytes / kKiB) + " KiB";
}

void print(const char* what, size_t bytes, const Outcome& o) {
    std::printf("%-34s %8s %10.3f s %7ld MiB  %s\n", what, sizeName(bytes).c_str(), o.seconds, o.peakMiB,
                o.note.c_str());
    std::fflush(stdout);
}

std::string describeParse(const std::function<nlohmann::json()>& parse) {
    try {
        return "parsed, " + std::to_string(parse().size()) + " items";
    } catch (const nlohmann::json::exception& e) {
        return std::string("refused: ") + e.what();
    }
}

template <typename Decode>
std::string describeDecode(Decode decode) {
    try {
        decode();
        return "decoded";
    } catch (const FirmwareDownloader::DecodingError& e) {
        return "refused: " + e.message().substr(0, 80);
    } catch (const std::bad_alloc&) {
        return "out of memory";
    }
}

} // namespace

int main(int argc, char** argv) {
    unsigned limit = 600;
    bool decodersOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--limit") == 0 && i + 1 < argc) limit = static_cast<unsigned>(std::atoi(argv[++i]));
        if (std::strcmp(argv[i], "--decoders") == 0) decodersOnly = true;
    }

    std::printf("%-34s %8s %12s %11s\n", "case", "text", "time", "peak");
    auto bounded = [](const std::string& text) { return describeParse([&] { return parseBoundedJSON(text); }); };
    auto plain = [](const std::string& text) { return describeParse([&] { return nlohmann::json::parse(text); }); };
    for (size_t length : {256 * kKiB, 4 * kMiB, 64 * kMiB}) {
        if (decodersOnly) break;
        auto make = [length] { return test::wideArray("{}", length); };
        print("bounded parse [{},{},...]", length, inChild(make, bounded, limit));
        print("plain nlohmann parse [{},{},...]", length, inChild(make, plain, limit));
    }
    if (!decodersOnly)
        print("bounded parse {\"0\":{},...}", 4 * kMiB,
              inChild([] { return objectOfObjects(4 * kMiB); }, bounded, limit));

    // The release decoders on 64 MiB answers: the process must stay under 512 MiB,
    // the answer's own text included.
    struct Answer {
        const char* name;
        std::string item;
    };
    const Answer answers[] = {
        {"[0,0,...]", "0"},
        {"[\"\",\"\",...]", "\"\""},
        {"[{},{},...]", "{}"},
        {"[[],[],...]", "[]"},
    };
    // 64 MiB, and the longest answer the decoders read.
    for (const size_t length : {64 * kMiB, FirmwareDownloader::kMaxReleaseDocument}) {
        for (const Answer& answer : answers) {
            const std::string item = answer.item;
            const std::string list = std::string("decodeReleases ") + answer.name;
            print(list.c_str(), length,
                  inChild([&] { return test::wideArray(item, length); },
                          [](const std::string& text) {
                              return describeDecode([&] { FirmwareDownloader::decodeReleases(text); });
                          },
                          limit));
            const std::string one = std::string("decodeRelease {\"assets\":") + answer.name + "}";
            print(one.c_str(), length,
                  inChild([&] { return "{\"tag_name\":\"v1\",\"assets\":" + test::wideArray(item, length - 40) + "}"; },
                          [](const std::string& text) {
                              return describeDecode([&] { FirmwareDownloader::decodeRelease(text); });
                          },
                          limit));
        }
    }
    return 0;
}
