#include "engines/zip.h"

bool Zip::PreviewArchive(std::wstring) { return false; }
bool Zip::CollectEntries(std::wstring) { return false; }
bool Zip::RepairArchive(std::wstring, std::wstring, std::wstring) { return false; }
bool Zip::ExtractEntry(ArchiveEntry, std::wstring) { return false; }
