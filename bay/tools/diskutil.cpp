// The bay's stand-in for the platform's disk utility tool: the same verbs, arguments,
// exit statuses, property-list keys and output lines the system relies on, answered
// from the card bay.
#include "Bay.h"
#include "DiskReport.h"
#include "platform/BayStore.h"
#include "platform/Paths.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace flintel;
using namespace flintel::bay;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

namespace {

// Lines go out one write at a time, so a reader sees each as soon as it is printed.
void printLine(const std::string& text) {
    // Uses write directly, since stdio would hold lines back when stdout is a pipe. The loop
    // finishes partial writes; on an error the rest of the line is dropped and the command carries
    // on.
    std::string out = text + "\n";
    for (size_t done = 0; done < out.size();) {
        ssize_t n = ::write(STDOUT_FILENO, out.data() + done, out.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Flushes stdout first so that text already printed comes out ahead of the error. The return value
// is the exit status, which lets callers write `return fail(...)`.
int fail(const std::string& message) {
    std::fflush(stdout);
    std::cerr << message << std::endl;
    return 1;
}

int usage() { return fail("Usage: diskutil <verb> <options>; the bay knows info, list, unmountDisk, eraseDisk, unmount, mount, eject"); }

// What an argument resolved to. No `partition` means the whole disk was named; `system` marks the
// fixed disks, which the verbs that change something refuse to touch.
struct Target {
    DiskView disk;
    std::optional<PartitionView> partition;
    bool system = false;
};

// Holds one method per verb. Each checks its argument count, resolves the target, answers for
// system disks itself, and passes work on cards to the Bay. The int returned is the process's exit
// status.
class DiskUtility {
public:
    explicit DiskUtility(Bay& bay) : bay_(bay) {}

    // Every disk the tool knows: the system's, then the cards.
    std::vector<Target> all() {
        // The lists are built afresh on each call, so a lookup sees the bay's current state; the
        // targets are copies, and changing one doesn't change the bay.
        std::vector<Target> targets;
        for (DiskView& d : systemDisks(bay_.state())) targets.push_back({std::move(d), std::nullopt, true});
        for (DiskView& d : bay_.cards()) targets.push_back({std::move(d), std::nullopt, false});
        return targets;
    }

    // A disk or partition identifier, a device path ("/dev/disk4", "/dev/rdisk4s1", or the
    // bay's own dev folder) or a mount point.
    std::optional<Target> resolve(const std::string& argument) {
        std::string name = argument;
        fs::path devRoot = platform::deviceRoot().lexically_normal();
        if (name.starts_with("/dev/") || fs::path(name).lexically_normal().parent_path() == devRoot) {
            name = fs::path(name).filename().string();
            // The raw node names the same disk as the buffered one: "/dev/rdisk4s1" becomes
            // "rdisk4s1" and then "disk4s1".
            if (name.starts_with("rdisk")) name.erase(0, 1);
        }
        // Only a bare name that begins with its own whole-disk name counts as an identifier;
        // anything else goes on to the mount point lookup below.
        if (std::optional<std::string> whole = platform::bay::wholeDiskOf(name); whole && *whole == name.substr(0, whole->size())
                                                                                    && name.find('/') == std::string::npos) {
            for (Target& t : all()) {
                if (t.disk.identifier != *whole) continue;
                if (name == *whole) return t;
                for (const PartitionView& p : t.disk.partitions)
                    if (p.identifier == name) return Target{t.disk, p, t.system};
                // The disk exists but has no such partition. An identifier is not tried again as a
                // mount point.
                return std::nullopt;
            }
            return std::nullopt;
        }
        // Mount points are absolute, so a relative word can't be one.
        if (argument.empty() || argument.front() != '/') return std::nullopt;
        // Normalizing keeps a trailing slash, so it is removed by hand: "/Volumes/CARD/" has to
        // equal the stored "/Volumes/CARD". The size check leaves "/" itself intact.
        std::string path = fs::path(argument).lexically_normal().string();
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        for (Target& t : all())
            for (const PartitionView& p : t.disk.partitions)
                if (p.mountPoint && *p.mountPoint == path) return Target{t.disk, p, t.system};
        return std::nullopt;
    }

    int info(const Args& args) {
        bool plist = !args.empty() && args[0] == "-plist";
        // With -plist exactly one more word is expected, without it just the argument, so a lone
        // "-plist" ends in the usage text.
        if (args.size() != (plist ? 2u : 1u)) return usage();
        const std::string& argument = args.back();
        std::optional<Target> target = resolve(argument);
        if (!target) return fail("Could not find disk: " + argument);
        // The fault switch affects partitions of cards only: the whole disk still answers, and the
        // message is the same as for a disk that doesn't exist.
        if (target->partition && !target->system &&
            platform::bay::faultOn(target->disk.record, "partitionInfoFails"))
            return fail("Could not find disk: " + argument);
        // The report functions return a node the caller must free; Plist does that on leaving the
        // method.
        Plist dict(target->partition ? partitionInfo(target->disk, *target->partition) : wholeDiskInfo(target->disk));
        print(dict, plist);
        return 0;
    }

    int list(const Args& args) {
        bool plist = !args.empty() && args[0] == "-plist";
        Args rest(args.begin() + (plist ? 1 : 0), args.end());
        if (rest.size() > 1) return usage();
        std::vector<DiskView> disks;
        if (rest.empty()) {
            for (Target& t : all()) disks.push_back(std::move(t.disk));
        } else {
            std::optional<Target> target = resolve(rest[0]);
            if (!target) return fail("Could not find disk: " + rest[0]);
            // Naming a partition or a mount point lists the whole disk it belongs to, because only
            // the disk part of the target is used.
            disks.push_back(std::move(target->disk));
        }
        if (plist) {
            Plist dict(listing(disks));
            std::cout << dict.xml() << std::flush;
        } else {
            printTable(disks);
        }
        return 0;
    }

    int unmountDisk(const Args& args) {
        bool force = !args.empty() && args[0] == "force";
        if (args.size() != (force ? 2u : 1u)) return usage();
        std::optional<Target> target = resolve(args.back());
        if (!target) return fail("Unable to find disk for " + args.back());
        const std::string& disk = target->disk.identifier;
        // System disks are turned down here, before the Bay is asked, with or without force.
        if (target->system)
            return fail(std::string(force ? "Forced unmount" : "Unmount") + " of " + disk +
                        " failed: at least one volume could not be unmounted");
        return act([&] { return bay_.unmountDisk(disk, force); });
    }

    // Takes format, volume name, scheme and disk in that order, as in `eraseDisk FAT32 CARD
    // MBRFormat disk4`. Everything is checked before the Bay is called, so a refused command
    // leaves the card as it was.
    int eraseDisk(const Args& args) {
        if (args.size() != 4) return usage();
        std::string format = args[0];
        // The format is matched without regard to case. The cast to unsigned char is needed
        // because toupper is undefined for negative char values.
        for (char& c : format) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::optional<FileSystem> fileSystem;
        if (format == "FAT32" || format == "MS-DOS FAT32") fileSystem = FileSystem::fat32;
        if (format == "EXFAT") fileSystem = FileSystem::exfat;
        if (!fileSystem) return fail(args[0] + " does not appear to be a valid file system format");
        if (args[2] != "MBRFormat" && args[2] != "MBR")
            return fail("The card bay erases with MBRFormat only, not " + args[2]);
        std::optional<Target> target = resolve(args[3]);
        // A partition is refused as if it didn't exist, since erasing rewrites the whole disk.
        if (!target || target->partition) return fail("Could not find disk: " + args[3]);
        if (target->system) return fail("Error: -69877: Couldn't open device");
        // The erase is handed printLine for its output, so the empty string returned here tells
        // act there is no closing line to print.
        return act([&] {
            bay_.erase(target->disk.identifier, *fileSystem, args[1], printLine);
            return std::string();
        });
    }

    int unmount(const Args& args) {
        bool force = !args.empty() && args[0] == "force";
        if (args.size() != (force ? 2u : 1u)) return usage();
        std::optional<Target> target = resolve(args.back());
        // A mount point works as well as an identifier, because resolve turns both into a
        // partition; naming a whole disk is an error.
        if (!target || !target->partition) return fail("Could not find disk: " + args.back());
        if (target->system) return fail("Volume " + target->partition->volumeName + " on " +
                                        target->partition->identifier + " failed to unmount");
        return act([&] { return bay_.unmount(target->disk.identifier, target->partition->identifier, force); });
    }

    int mount(const Args& args) {
        bool nobrowse = !args.empty() && args[0] == "nobrowse";
        if (args.size() != (nobrowse ? 2u : 1u)) return usage();
        std::optional<Target> target = resolve(args.back());
        if (!target || !target->partition) return fail("Could not find disk: " + args.back());
        if (target->system) {
            // Mounting a system volume that is already mounted counts as success without doing
            // anything; one without a mount point can't be mounted.
            if (target->partition->mountPoint) return ok("Volume " + target->partition->volumeName + " on " +
                                                         target->partition->identifier + " mounted");
            return fail("Volume on " + target->partition->identifier + " failed to mount");
        }
        return act([&] { return bay_.mount(target->disk.identifier, target->partition->identifier, nobrowse); });
    }

    int eject(const Args& args) {
        if (args.size() != 1) return usage();
        std::optional<Target> target = resolve(args[0]);
        if (!target) return fail("Unable to find disk for " + args[0]);
        if (target->system) return fail("Unable to eject " + target->disk.identifier);
        return act([&] { return bay_.eject(target->disk.identifier); });
    }

private:
    static int ok(const std::string& line) {
        printLine(line);
        return 0;
    }

    // Runs one Bay operation and turns its outcome into output and an exit status: the returned
    // line goes to stdout, an Error's message to stderr with status 1. Other exceptions pass
    // through to main.
    template <class F> static int act(F action) {
        try {
            std::string line = action();
            if (!line.empty()) printLine(line);
            return 0;
        } catch (const Error& error) {
            return fail(error.message());
        }
    }

    static void print(const Plist& dict, bool plist) {
        if (plist) {
            std::cout << dict.xml() << std::flush;
            return;
        }
        plist_dict_iter it = nullptr;
        // The iterator and each key are allocated by libplist and must be freed here. The values
        // still belong to the dictionary, so they are not freed.
        plist_dict_new_iter(dict.get(), &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(dict.get(), it, &key, &value);
            // The library signals the end of the dictionary with a null key.
            if (!key) break;
            std::string text;
            switch (plist_get_node_type(value)) {
            case PLIST_STRING: {
                char* s = nullptr;
                plist_get_string_val(value, &s);
                text = s ? s : "";
                std::free(s);
                break;
            }
            case PLIST_BOOLEAN: {
                uint8_t b = 0;
                plist_get_bool_val(value, &b);
                text = b ? "Yes" : "No";
                break;
            }
            case PLIST_UINT: {
                uint64_t n = 0;
                plist_get_uint_val(value, &n);
                text = std::to_string(n);
                break;
            }
            // Arrays, nested dictionaries and other types have no one-line form, so only their
            // presence is shown.
            default: text = "…";
            }
            // The colon is joined to the key before padding, so it sits right after the name while
            // the values line up in one column.
            std::printf("   %-32s %s\n", (std::string(key) + ":").c_str(), text.c_str());
            std::free(key);
        }
        std::free(it);
    }

    static void printTable(const std::vector<DiskView>& disks) {
        for (const DiskView& d : disks) {
            // A record without the key counts as internal, and one not marked "Physical" is shown
            // as virtual.
            bool internal = d.record.value("internal", true);
            std::string kind = d.record.value("virtualOrPhysical", "") == "Physical" ? "physical" : "virtual";
            std::printf("/dev/%s (%s, %s):\n", d.identifier.c_str(), internal ? "internal" : "external", kind.c_str());
            std::printf("   #: %26s %-23s %10s   %s\n", "TYPE", "NAME", "SIZE", "IDENTIFIER");
            std::printf("   0: %26s %-23s %10llu   %s\n", d.content.c_str(), "",
                        static_cast<unsigned long long>(d.record.value("size", uint64_t{0})), d.identifier.c_str());
            for (const PartitionView& p : d.partitions) {
                // Takes what follows the last "s", as "disk" contains one too: "disk4s2" gives
                // "2".
                std::string number = p.identifier.substr(p.identifier.rfind('s') + 1);
                std::printf("  %2s: %26s %-23s %10llu   %s\n", number.c_str(), p.content.c_str(),
                            p.volumeName.c_str(), static_cast<unsigned long long>(p.size), p.identifier.c_str());
            }
            std::printf("\n");
        }
    }

    Bay& bay_;
};

} // namespace

int main(int argc, char** argv) {
    Args args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    std::string verb = args[0];
    args.erase(args.begin());
    try {
        Bay bay(platform::bayRoot());
        // Checked before any verb, so a bay that was never set up gets a clear hint instead of a
        // failed lookup.
        if (!fs::exists(platform::bay::statePath(bay.root())))
            return fail("The card bay at " + bay.root().string() + " isn't set up; run cardbay init");
        DiskUtility tool(bay);
        if (verb == "info") return tool.info(args);
        if (verb == "list") return tool.list(args);
        if (verb == "unmountDisk") return tool.unmountDisk(args);
        if (verb == "eraseDisk") return tool.eraseDisk(args);
        if (verb == "unmount") return tool.unmount(args);
        if (verb == "mount") return tool.mount(args);
        if (verb == "eject") return tool.eject(args);
        return fail("diskutil: did not recognize verb \"" + verb + "\"; type \"diskutil\" for a list");
    } catch (const Error& error) {
        // Catches what escapes the verbs, such as an error while resolving a target, so that the
        // tool still ends with a message and status 1.
        return fail(error.message());
    } catch (const std::exception& error) {
        return fail(error.what());
    }
}
