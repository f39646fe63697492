#pragma once
// The identity of the medium behind a disk identifier. At home this is the I/O
// registry entry ID of the disk's media object; on this build the card bay keeps a
// counter and hands every inserted medium a new number.
#include <cstdint>
#include <optional>
#include <string>

namespace flintel::platform {

/// The registry entry ID of the medium holding `bsdName`: a whole disk ("disk4") or one of
/// its partitions ("disk4s1"); a leading "/dev/" is accepted. The number stays the same for
/// as long as the same medium stays attached, and differs once the medium was removed and a
/// medium (another, or the same one again) was attached under that identifier.
/// Absent when no such disk is attached (never inserted, removed or ejected). Never throws.
///
/// The bay's fault switch "swapAfterReads N" makes the medium look swapped: the first N reads
/// still see the old number, every read after that a new one.
std::optional<uint64_t> registryID(const std::string& bsdName);

} // namespace flintel::platform
