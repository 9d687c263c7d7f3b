// The 7z engine.
//
//   1. Open the archive and read its header database with the relaxed
//      reader; a failure shows the abort message and ends the operation
//      before anything is sent to the page.
//   2. For each file in order: poll the stop flag, send progress, take the
//      name (an empty one ends the loop), find the file's bytes (the
//      preview decodes its folder through the folder cache, the repair
//      reads on in the folder's decoded stream), make the member's folders
//      and create its file below the root folder, poll the stop flag
//      again. A member that does not decode (damaged data, a method the
//      decoder lacks, too little memory) is listed with its declared size
//      but not written, and the loop goes on.
//   3. Preview: post the entry and leave the file empty as a placeholder.
//      Repair: write the member's bytes as they are decoded, polling the
//      stop flag, and carry over the read-only attribute; count every file
//      member written or not, and a written one whose bytes fail its CRC-32
//      as damaged. A member whose folder stops decoding soundly inside it
//      is taken away again and counted as not written.
//   4. Free the cache and the database; the preview sends 1000 and fails
//      when it posted nothing.
// Bytes of the archive that cannot be read are zeros to the header reader
// (a header they spoil is looked for the other ways) and end a pack stream
// for its folder's decoder, so a member whose data lies past them is not
// decoded and one wholly before them is.
#include "engines/sevenz/seven_z.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <span>
#include <vector>

#include "engines/crc32.h"
#include "engines/member_path.h"
#include "engines/sevenz/sz_archive.h"
#include "platform/file.h"
#include "platform/path_text.h"

namespace {

constexpr const wchar_t* kCException = L"c exception";
constexpr const wchar_t* kMemoryException = L"memory exception";
constexpr const wchar_t* kAbortedByUser = L"ABORTED BY USER ..";

// UTF-16 name units to the engine's wide text. A unit left over from a
// broken surrogate pair is kept as it is: taken for U+FFFD it would meet a
// name that holds a real U+FFFD.
std::wstring WideFromUtf16(const std::uint16_t* units, std::size_t count) {
  std::wstring out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      const std::uint32_t cp = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
      out.push_back(static_cast<wchar_t>(cp));
      ++i;
    } else {
      out.push_back(static_cast<wchar_t>(u));
    }
  }
  return out;
}

std::wstring WithoutTrailingSeparators(std::wstring path) {
  while (path.size() > 1 && path.back() == platform::kPathSeparator) path.pop_back();
  return path;
}

// Makes the root when missing and holds it. Members go only into a real
// folder of the user's own: a link or someone else's folder at the root's
// name would send them elsewhere.
bool HoldOwnFolder(MemberFolders& folders, const std::wstring& path) {
  (void)platform::CreateNewFolder(path);
  if (folders.Bind(path) && folders.RootIsOwn()) return true;
  (void)folders.Release();
  return false;
}

// The Windows read-only attribute becomes a file without write permission.
void ApplyAttributes(platform::File& file, std::uint32_t attrib) {
  if ((attrib & kSzAttribReadOnly) != 0) file.RemoveWritePermission();
}

enum class MemberWrite { kWhole, kCut, kStopped };

// Writes the member Begin started into `file`, piece by piece as its
// folder decodes, polling the stop flag before each; *crc is the CRC-32 of
// what was written. kCut: the member's bytes stopped being sound, or a
// write failed.
MemberWrite WriteMember(platform::File& file, SzMemberStream& members, std::uint32_t* crc) {
  *crc = 0;
  try {
    for (;;) {
      if (!platform::IsRunning()) return MemberWrite::kStopped;
      std::span<const Byte> piece;
      if (members.Next(&piece) != SZ_OK) return MemberWrite::kCut;
      if (piece.empty()) return MemberWrite::kWhole;
      file.Write(piece.data(), piece.size());
      *crc = Crc32Update(*crc, piece.data(), piece.size());
    }
  } catch (const platform::FileError&) {
    return MemberWrite::kCut;
  }
}

// Owns what one operation holds open: the archive stream, the database,
// the preview's folder cache and the repair's member stream.
struct OpenArchive {
  CFileInStream stream;
  CSzArEx db;
  std::uint32_t blockIndex = kSzNoFolder;
  Byte* outBuffer = nullptr;
  std::size_t outBufferSize = 0;
  SzMemberStream members{&db, &stream, &g_SzAlloc};

  OpenArchive() { SzArEx_Init(&db); }
  ~OpenArchive() {
    g_SzAlloc.Free(nullptr, outBuffer);
    SzArEx_Free(&db, &g_SzAlloc);
    stream.Close();
  }
};

}  // namespace

bool sevenZ::PreviewArchive(std::wstring archivePath, std::wstring workingFolder) {
  m_strRootFolder = std::move(workingFolder);
  return Run(Mode::kPreview, archivePath);
}

bool sevenZ::RepairArchive(std::wstring archivePath, std::wstring outputRoot) {
  m_strRootFolder = std::move(outputRoot);
  return Run(Mode::kRepair, archivePath);
}

void sevenZ::PlanMemberNames(const CSzArEx& db, std::uint32_t numFiles) {
  std::vector<std::wstring> names;
  try {
    std::vector<std::uint16_t> units;
    for (std::uint32_t j = 0; j < numFiles; ++j) {
      const std::size_t length = SzArEx_GetFileNameUtf16(&db, j, nullptr);
      // The member loop ends at a member without a name.
      if (length <= 1) break;
      if (length > units.size()) units.assign(length, 0);
      SzArEx_GetFileNameUtf16(&db, j, units.data());
      names.push_back(WideFromUtf16(units.data(), length - 1));
      if (db.db.Files[j].IsDir) names.back() += L'/';
    }
  } catch (const std::bad_alloc&) {
    names.clear();
  }
  std::vector<MemberFolders::PlannedMember> members;
  try {
    members.reserve(names.size());
    for (std::size_t j = 0; j < names.size(); ++j) members.emplace_back(static_cast<std::int64_t>(j), names[j]);
  } catch (const std::bad_alloc&) {
    members.clear();
  }
  m_memberFolders.PlanNames(members);
}

bool sevenZ::Run(Mode mode, const std::wstring& archivePath) {
  const bool preview = mode == Mode::kPreview;
  if (!preview) m_recovery.Reset();
  OpenArchive arc;
  // An archive that cannot be opened fails the database read below.
  (void)arc.stream.Open(archivePath);
  // However the operation ends, it says how much of the source it could
  // not read.
  m_unreadableBytes = 0;
  struct UnreadableNote {
    sevenZ& engine;
    const CFileInStream& stream;
    ~UnreadableNote() { engine.m_unreadableBytes = stream.UnreadableBytes(); }
  } unreadableNote{*this, arc.stream};

  SRes openResult;
  try {
    openResult = SzArEx_Open(&arc.db, &arc.stream, &g_SzAlloc, &g_SzAlloc);
  } catch (const std::exception&) {
    MessageBox(kCException, std::wstring(), platform::MB_OK);
    SzArEx_Free(&arc.db, &g_SzAlloc);
    openResult = SZ_ERROR_FAIL;
  }
  if (openResult != SZ_OK) {
    ShowAbortMessage();
    return false;
  }
  if (preview) {
    m_entries.clear();
    SendProgressRange();
  }

  // Members go inside a folder at the root path; the root is never joined
  // directly with a member name.
  std::wstring root = WithoutTrailingSeparators(m_strRootFolder);
  // An empty root names the current folder, never the file system's root.
  if (root.empty()) root = L".";
  // Left from an earlier run that ended early.
  (void)m_memberFolders.Release();
  if (!HoldOwnFolder(m_memberFolders, root)) {
    ShowAbortMessage();
    return false;
  }

  std::vector<std::uint16_t> nameUnits;
  const std::uint32_t numFiles = arc.db.db.NumFiles;
  if (!preview) PlanMemberNames(arc.db, numFiles);
  // A loop that ends at a member it cannot name leaves that file member and
  // every later one unwritten.
  auto countRestLost = [&](std::uint32_t from) {
    if (preview) return;
    for (std::uint32_t j = from; j < numFiles; ++j) {
      if (arc.db.db.Files[j].IsDir) continue;
      std::vector<std::uint16_t> units(SzArEx_GetFileNameUtf16(&arc.db, j, nullptr));
      SzArEx_GetFileNameUtf16(&arc.db, j, units.data());
      m_recovery.AddLost(WideFromUtf16(units.data(), units.size() - 1));
    }
  };
  for (std::uint32_t i = 0; i < numFiles; ++i) {
    if (!IsRunning()) break;
    SendProgressPos(Thousandths(i, numFiles));

    const std::size_t nameLength = SzArEx_GetFileNameUtf16(&arc.db, i, nullptr);
    if (nameLength > nameUnits.size()) {
      try {
        nameUnits.assign(nameLength, 0);
      } catch (const std::bad_alloc&) {
        countRestLost(i);
        break;
      }
    }
    SzArEx_GetFileNameUtf16(&arc.db, i, nameUnits.data());
    // The length counts the ending 0 unit; a member without a name ends the
    // loop, as its conversion for the console line would fail.
    if (nameLength <= 1) {
      countRestLost(i);
      break;
    }
    const std::wstring name = WideFromUtf16(nameUnits.data(), nameLength - 1);

    const CSzFileItem& item = arc.db.db.Files[i];
    if (item.IsDir) {
      (void)m_memberFolders.Place(name + L'/');
      continue;
    }

    // Every decode failure is taken alike, an exception included: the
    // member keeps its name and declared size, its data is not written, and
    // the loop goes on. The folder cache (and the member stream) remembers
    // a failed folder, so its other members are not decoded again.
    std::size_t offset = 0;
    std::size_t outSizeProcessed = 0;
    SRes res = SZ_OK;
    try {
      if (preview) {
        res = SzArEx_Extract(&arc.db, &arc.stream, i, &arc.blockIndex, &arc.outBuffer, &arc.outBufferSize, &offset,
                             &outSizeProcessed, &g_SzAlloc, &g_SzAlloc);
      } else {
        std::uint64_t size = 0;
        res = arc.members.Begin(i, &size);
        // A stop while the folder was decoded up to the member is met
        // below, once its file is made.
        if (res == SZ_ERROR_PROGRESS) res = SZ_OK;
      }
    } catch (const std::bad_alloc&) {
      MessageBox(preview ? kCException : kMemoryException, std::wstring(), platform::MB_OK);
      res = SZ_ERROR_MEM;
    } catch (const std::exception&) {
      MessageBox(kCException, std::wstring(), platform::MB_OK);
      res = SZ_ERROR_FAIL;
    }
    const bool decoded = res == SZ_OK;
    if (!decoded && !preview) {
      m_recovery.AddLost(name);
      continue;
    }

    MemberFolders::Target target = m_memberFolders.Place(name, preview ? MemberFolders::kUnplanned : i);
    // A name that leaves nothing to create inside the root (".." as its last
    // part, or only separators) is skipped.
    platform::File file;
    if (target.kind != MemberPathKind::kFile || !m_memberFolders.CreateFile(target, file)) {
      if (!preview) m_recovery.AddLost(name);
      continue;
    }

    if (!IsRunning()) {
      file.Close();
      (void)m_memberFolders.Release();
      if (preview) MessageBox(kAbortedByUser, std::wstring(), platform::MB_OK);
      return false;
    }

    if (preview) {
      ArchiveEntry entry(name);
      entry.compressedSize = 0;
      // A member that decoded shows its decoded size; one that did not, the
      // size the header declares.
      entry.uncompressedSize = decoded ? static_cast<std::int64_t>(static_cast<std::uint32_t>(outSizeProcessed))
                                       : static_cast<std::int64_t>(item.Size);
      SendEntry(entry);
      m_entries.push_back(entry);
      file.Close();
      continue;
    }

    std::uint32_t crc = 0;
    MemberWrite written = MemberWrite::kCut;
    try {
      written = WriteMember(file, arc.members, &crc);
    } catch (const std::bad_alloc&) {
      MessageBox(kMemoryException, std::wstring(), platform::MB_OK);
    } catch (const std::exception&) {
      MessageBox(kCException, std::wstring(), platform::MB_OK);
    }
    if (written == MemberWrite::kStopped) {
      // As when the stop comes before the member's bytes: its file is left
      // empty, and the members before it stay.
      try {
        file.SetLength(0);
      } catch (const platform::FileError&) {
        MemberFolders::RemoveFile(target, file);
      }
      file.Close();
      (void)m_memberFolders.Release();
      return false;
    }
    if (written == MemberWrite::kCut) {
      // A member cut short by damage or a failed write is not left looking
      // whole.
      MemberFolders::RemoveFile(target, file);
      m_recovery.AddLost(name);
      continue;
    }
    if (item.AttribDefined) ApplyAttributes(file, item.Attrib);
    file.Close();
    // The reader hands out what the decoder produced; only the member's own
    // CRC tells whether that is the member.
    if (item.CrcDefined && crc != item.Crc)
      m_recovery.AddDamaged(name);
    else
      m_recovery.AddRecovered();
    if (target.numbered) ++m_recovery.numbered;
  }

  // A root whose name came to lead elsewhere while members were written
  // (moved, or replaced by a link) fails the operation: what was meant to
  // be there is not.
  const bool rootHeld = m_memberFolders.Release();
  if (!preview) return rootHeld;
  SendProgressPos(1000);
  if (!rootHeld) return false;
  if (!m_entries.empty()) return true;
  ShowAbortMessage();
  return false;
}
