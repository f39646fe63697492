#pragma once
// Seams of the image stream used only by tests.

namespace flintel {

/// From now on every read of an image file (raw, gzip or xz; not the archive
/// tool's output) fails as a read that returned `error` would; 0 ends that.
void failImageFileReadsForTesting(int error);

} // namespace flintel
