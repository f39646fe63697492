// Manages the card bay for tests and the demo: set it up, put cards in, pull them
// out, list them and flip their fault switches.
#include "Bay.h"
#include "platform/Paths.h"

#include <iostream>
#include <string>
#include <vector>

using namespace flintel;
using namespace flintel::bay;

namespace {

const char* const kUsage =
    "usage: cardbay init\n"
    "       cardbay insert [--size BYTES|32GB] [--name VOL] [--fs fat32|exfat|none] [--locked]\n"
    "                      [--bus USB|\"Secure Digital\"|...] [--media NAME] [--internal]\n"
    "                      [--files DIR] [--disk diskN] [--unmounted]\n"
    "       cardbay remove diskN\n"
    "       cardbay list\n"
    "       cardbay fault diskN|bay SWITCH VALUE   (VALUE off clears it)\n";

int usage() {
    std::cerr << kUsage;
    return 2;
}

// Turns the words after `insert` into options, starting from the defaults of InsertOptions. When a
// switch is repeated the last one wins, and an unknown word throws rather than being ignored.
InsertOptions insertOptions(const std::vector<std::string>& args) {
    InsertOptions options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Steps `i` onto the value, so the loop doesn't read it again as an option. The next word
        // is taken whatever it looks like: `--name --locked` names the volume "--locked" and
        // leaves the card unlocked.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw BayError(a + " needs a value");
            return args[++i];
        };
        if (a == "--size") options.size = parseSize(value());
        else if (a == "--name") options.name = value();
        else if (a == "--fs") {
            const std::string& fs = value();
            if (fs == "fat32") options.fileSystem = FileSystem::fat32;
            else if (fs == "exfat") options.fileSystem = FileSystem::exfat;
            else if (fs == "none") options.fileSystem.reset();
            else throw BayError("Unknown file system: " + fs);
        } else if (a == "--locked") options.locked = true;
        else if (a == "--bus") options.busProtocol = value();
        else if (a == "--media") options.mediaName = value();
        else if (a == "--internal") options.internal = true;
        else if (a == "--files") options.files = value();
        else if (a == "--disk") options.disk = value();
        else if (a == "--unmounted") options.mounted = false;
        else throw BayError("Unknown option: " + a);
    }
    return options;
}

} // namespace

// Exit status is 0 on success, 1 when the command failed and 2 when the command line didn't fit
// any command.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    std::string command = args[0];
    args.erase(args.begin());
    try {
        Bay bay(platform::bayRoot());
        // Word counts are part of each match, so `remove` without a disk falls through to the
        // usage text. `insert` has no count, because insertOptions checks its own words.
        if (command == "init" && args.empty()) {
            bay.init();
            std::cout << "Card bay ready at " << bay.root().string() << "\n";
        } else if (command == "insert") {
            std::cout << bay.insert(insertOptions(args)) << "\n";
        } else if (command == "remove" && args.size() == 1) {
            bay.remove(args[0]);
        } else if (command == "list" && args.empty()) {
            std::cout << bay.describe();
        } else if (command == "fault" && args.size() == 3) {
            bay.setFault(args[0], args[1], args[2]);
        } else {
            return usage();
        }
        return 0;
    } catch (const Error& error) {
        // Error comes first because its text is read through message(); the second handler covers
        // standard library exceptions.
        std::cerr << "cardbay: " << error.message() << "\n";
    } catch (const std::exception& error) {
        std::cerr << "cardbay: " << error.what() << "\n";
    }
    return 1;
}
