/*
 * Every tar operation here ignores its arguments, touches no file and reports failure by returning
 * false.
 */
#include "engines/tar.h"

bool tar::RepairArchive(std::wstring, std::wstring) { return false; }
bool tar::PreviewArchive(std::wstring) { return false; }
bool tar::CollectEntries(std::wstring) { return false; }
bool tar::ExtractEntry(ArchiveEntry, std::wstring) { return false; }
bool tar::RecoverGzipToTar(std::wstring, std::wstring) { return false; }
