// Extraction of one TAR member found by a scan.
//
// 1. The member path rule places the member below the extraction folder
//    (never outside it, never at another path) and makes its folders; a
//    name ending in '/' is a folder member and ends there.
// 2. The header is read again at the entry's offset; its size field, not the
//    entry's copy, says how much data follows the header.
// 3. The data is copied in 1 MiB pieces. What the archive no longer holds
//    is written as zeros, so the file has the member's full size, unless
//    those zeros would be more than the archive's length.
// Nothing is reported: a member whose file cannot be made where its name
// says, or cannot be written, is left out, and the result is false. A
// member the archive ends inside, or one the repair that wrote this
// archive had to complete, is marked damaged (m_lastExtractDamaged).

#include <algorithm>
#include <filesystem>
#include <new>
#include <system_error>
#include <vector>

#include "engines/member_path.h"
#include "engines/tar.h"
#include "engines/tar_header.h"
#include "platform/path_text.h"

bool tar::CreateFolderPath(std::wstring rel, std::wstring& base) { return ::CreateFolderPath(std::move(rel), base); }

bool tar::ExtractEntry(ArchiveEntry entry, std::wstring extractFolder) {
  if (!IsRunning()) return true;
  const MemberPath path = ResolveMemberPath(entry.name, extractFolder);
  if (path.kind == MemberPathKind::kFolder) return true;
  if (path.kind != MemberPathKind::kFile) return false;

  platform::File output;
  // Never through a link that sits where the member goes.
  if (!output.Open(path.outputPath,
                   platform::File::modeCreate | platform::File::modeReadWrite | platform::File::modeNoFollow))
    return false;

  unsigned char header[tar_format::kBlockSize] = {};
  m_archiveFile.Seek(entry.dataOffset, platform::File::begin);
  for (std::size_t done = 0; done < sizeof header;) {
    const std::size_t n = m_archiveFile.Read(header + done, sizeof header - done);
    if (n == 0) break;
    done += n;
  }
  const std::int64_t size = ReadMemberSize(header);
  if (m_listedRepairedOutput && std::binary_search(m_damagedOffsets.begin(), m_damagedOffsets.end(), entry.dataOffset))
    m_lastExtractDamaged = true;

  std::vector<unsigned char> piece;
  try {
    piece.resize(static_cast<std::size_t>(std::min<std::int64_t>(size, kChunkSize)));
  } catch (const std::bad_alloc&) {
    return true;
  }
  const std::int64_t archiveLength = m_archiveFile.GetLength();
  std::int64_t left = size;
  while (left > 0 && IsRunning()) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, kChunkSize));
    std::size_t got = 0;
    while (got < want) {
      const std::size_t n = m_archiveFile.Read(piece.data() + got, want - got);
      if (n == 0) break;
      got += n;
    }
    left -= static_cast<std::int64_t>(got);
    // A file that cannot be written (a full disk, a length the file system
    // refuses) is taken away; the members after it are still extracted.
    try {
      output.Write(piece.data(), got);
      // The archive ends inside the member: the rest is zeros, made by
      // extending the file in one step, when they are no more than the
      // archive's length. A size beyond that is no size the data ever had:
      // the file keeps the bytes there are.
      if (got < want && left <= archiveLength) output.SetLength(output.GetPosition() + left);
    } catch (const platform::FileError&) {
      output.Close();
      std::error_code ec;
      std::filesystem::remove(platform::FsPath(path.outputPath), ec);
      return false;
    }
    if (got < want) {
      m_lastExtractDamaged = true;
      left = 0;
    }
  }
  return true;
}
