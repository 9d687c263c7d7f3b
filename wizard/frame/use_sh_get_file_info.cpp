#include "wizard/frame/use_sh_get_file_info.h"

#include <QApplication>
#include <QFileIconProvider>
#include <QMimeDatabase>
#include <QPointer>

namespace {

// Longer "extensions" are the tails of garbled names: they would only fill
// the cache, and the desktop knows none of them.
constexpr int kLongestExtension = 16;

QIcon GenericFileIcon() { return QFileIconProvider().icon(QAbstractFileIconProvider::File); }

// The extension of the name's last path part, lower-cased; empty when it
// has none (also for a name that ends with a separator).
QString ExtensionOf(const QString& name) {
  const qsizetype slash = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot < 0 || dot < slash || dot + 1 >= name.size()) return {};
  return name.mid(dot + 1).toLower();
}

}  // namespace

QIcon SystemImageList::Icon(int index) const {
  if (index < 0 || index >= Count()) return {};
  return m_icons[static_cast<size_t>(index)];
}

int SystemImageList::IndexForName(const QString& name) {
  if (m_icons.empty()) m_icons.push_back(GenericFileIcon());
  const QString extension = ExtensionOf(name);
  if (extension.isEmpty() || extension.size() > kLongestExtension) return 0;
  const auto known = m_byExtension.constFind(extension);
  if (known != m_byExtension.constEnd()) return known.value();
  const int index = IndexForExtension(extension);
  m_byExtension.insert(extension, index);
  return index;
}

int SystemImageList::IndexForExtension(const QString& extension) {
  ++m_lookups;
  static const QMimeDatabase database;
  // Matching by name only: the database never opens a file for this.
  const QMimeType mime = database.mimeTypeForFile(QStringLiteral("name.") + extension, QMimeDatabase::MatchExtension);
  if (!mime.isValid() || mime.isDefault()) return 0;
  QString iconName = mime.iconName();
  QIcon icon = QIcon::fromTheme(iconName);
  if (icon.isNull()) {
    iconName = mime.genericIconName();
    icon = QIcon::fromTheme(iconName);
  }
  if (icon.isNull()) return 0;
  // Extensions of one type (jpg, jpeg) share one entry.
  const auto same = m_byIconName.constFind(iconName);
  if (same != m_byIconName.constEnd()) return same.value();
  m_icons.push_back(icon);
  const int index = Count() - 1;
  m_byIconName.insert(iconName, index);
  return index;
}

SystemImageList* CUseShGetFileInfo::GetSystemImageList() {
  static QPointer<SystemImageList> list;
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (app == nullptr) return nullptr;
  if (list.isNull()) list = new SystemImageList(app);
  return list.data();
}

int CUseShGetFileInfo::GetFileIconIndex(const QString& name) {
  SystemImageList* list = GetSystemImageList();
  return list != nullptr ? list->IndexForName(name) : 0;
}
