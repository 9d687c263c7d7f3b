#include "engines/rar.h"

bool rar::PreviewArchive(std::wstring) { return false; }
bool rar::RepairArchive(std::wstring, std::wstring) { return false; }
