/*
 * Formats a byte count as bytes, whole KB, or tenths of MB or GB, always rounding up;
 * UnreadablePart appends it into a sentence fragment.
 */
#include "wizard/frame/unreadable_text.h"

namespace {

// `bytes` in tenths of `unit`, rounded up, as "8" or "8.1".
QString Tenths(std::int64_t bytes, std::int64_t unit) {
  // Whole units times ten plus the remainder's tenths rounded up: 1.5 MB plus one byte gives 10 +
  // 6 = 16, shown as "1.6".
  const std::int64_t tenths = bytes / unit * 10 + ((bytes % unit) * 10 + unit - 1) / unit;
  if (tenths % 10 == 0) return QString::number(tenths / 10);
  return QString("%1.%2").arg(tenths / 10).arg(tenths % 10);
}

}  // namespace

QString UnreadableAmount(std::int64_t bytes) {
  constexpr std::int64_t kKilo = 1024;
  constexpr std::int64_t kMega = kKilo * 1024;
  constexpr std::int64_t kGiga = kMega * 1024;
  if (bytes == 1) return "1 byte";
  if (bytes < kKilo) return QString("%1 bytes").arg(bytes);
  if (bytes < kMega) return QString("%1 KB").arg((bytes + kKilo - 1) / kKilo);
  if (bytes < kGiga) return Tenths(bytes, kMega) + " MB";
  return Tenths(bytes, kGiga) + " GB";
}

QString UnreadablePart(std::int64_t bytes) { return UnreadableAmount(bytes) + " of the file could not be read"; }
