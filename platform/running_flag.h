// The process-wide running flag of the current job. A worker sets it to 1
// when its job begins and to 0 when it ends; the user-interface thread clears
// it on Stop; every engine loop polls IsRunning and ends early on 0.
// Release stores and acquire loads: a worker's last use of an engine happens
// before a reader that sees 0 may delete it.
#pragma once

namespace platform {

int IsRunning() noexcept;
void SetRunning(int value) noexcept;

}  // namespace platform
