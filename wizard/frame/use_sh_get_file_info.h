// The desktop's icon for a file name, as the preview list shows it beside
// each member.
//
// Icons come from the icon theme by the name's MIME type, which is found
// from the extension alone: no file is opened and the file need not exist,
// so a member name from a damaged archive never makes us read the disk.
// Each extension is looked up once; its icon is kept in the one process-wide
// image list and later names of that extension get the same index. Names
// without an extension, or with one the desktop does not know, share the
// generic file icon at index 0.
//
// Threads: user-interface thread only (icon themes are not thread-safe).
// Lifetime: the image list belongs to the application object and goes with
// it; callers never delete it.
#pragma once

#include <QHash>
#include <QIcon>
#include <QObject>
#include <QString>
#include <vector>

// The small icons that GetFileIconIndex's indexes point into.
class SystemImageList : public QObject {
  Q_OBJECT

 public:
  static constexpr int kIconSize = 16;

  explicit SystemImageList(QObject* parent) : QObject(parent) {}
  // The icon at `index`; a null icon for an index outside the list.
  QIcon Icon(int index) const;
  int Count() const { return static_cast<int>(m_icons.size()); }
  // Distinct extensions looked up so far.
  int LookupCount() const { return m_lookups; }

  int IndexForName(const QString& name);

 private:
  int IndexForExtension(const QString& extension);

  std::vector<QIcon> m_icons;
  QHash<QString, int> m_byExtension;
  QHash<QString, int> m_byIconName;
  int m_lookups = 0;
};

class CUseShGetFileInfo {
 public:
  CUseShGetFileInfo() = default;
  virtual ~CUseShGetFileInfo() = default;

  // The shared image list, made on first use; nullptr when the process has
  // no GUI application (then rows simply show no icons).
  static SystemImageList* GetSystemImageList();
  // Index in GetSystemImageList() of the icon the desktop shows for a file
  // of this name; 0 (the generic file icon) when there is no list.
  static int GetFileIconIndex(const QString& name);
};
