// The memory a piece of work takes, measured in a child process.
#pragma once

#include <functional>

namespace testing_support {

// Peak resident growth, in MiB (at most 250), of running `work` in a child
// process; -1 when the child did not end normally.
long ChildPeakGrowthMiB(const std::function<void()>& work);

}  // namespace testing_support
