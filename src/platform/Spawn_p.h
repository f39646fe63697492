#pragma once
// Seams of the child starter used only by tests.
#include <optional>

namespace flintel::platform {

/// The steps a child takes between its start and the tool's, in this order.
enum class SpawnStep { input, output, error, workingFolder, signals, endsWithProgram, exec };

/// From now on `step` fails in every child started, with the error number `error`, as
/// when the system refuses it; std::nullopt ends that.
void failSpawnStepForTesting(std::optional<SpawnStep> step, int error = 0);

} // namespace flintel::platform
