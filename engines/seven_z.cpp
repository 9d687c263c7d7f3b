/*
 * Both sevenZ operations ignore their paths and always return false, so preview and repair report
 * failure.
 */
#include "engines/seven_z.h"

bool sevenZ::PreviewArchive(std::wstring, std::wstring) { return false; }
bool sevenZ::RepairArchive(std::wstring, std::wstring) { return false; }
