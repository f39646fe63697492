#pragma once
// Seams of the thread starter used only by tests.

namespace flintel {

/// The `nth` thread the calling thread starts through startThread from now on (1: the
/// next one) is refused as a system out of threads refuses it (EAGAIN); the starts
/// before and after it go through. 0 refuses none. Affects only the calling thread's
/// own starts.
void refuseThreadStartForTesting(int nth);

} // namespace flintel
