#include "platform/read_faults.h"

namespace platform {

bool SetReadFaults(const std::wstring&, std::vector<ReadFault>) { return false; }
void ClearReadFaults() {}

}  // namespace platform
