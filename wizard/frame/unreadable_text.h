// How much of a source could not be read, in the words the preview page and
// the save's closing boxes share.
#pragma once

#include <QString>
#include <cstdint>

// "1 byte", "700 bytes", "4 KB", "8 MB", "1.5 GB": never less than
// `bytes` (a part of a unit counts as a whole one, a tenth of a MB or GB).
QString UnreadableAmount(std::int64_t bytes);
// "4 KB of the file could not be read": the part of a line or sentence that
// says it.
QString UnreadablePart(std::int64_t bytes);
