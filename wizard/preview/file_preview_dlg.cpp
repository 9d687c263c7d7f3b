#include "wizard/preview/file_preview_dlg.h"

#include <QAbstractTableModel>
#include <QEventLoop>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QProgressBar>
#include <QTableView>
#include <QTimer>

#include "app/core/kelvora_app.h"
#include "platform/path_text.h"
#include "wizard/frame/page_factory.h"
#include "wizard/frame/unreadable_text.h"
#include "wizard/preview/scan_worker.h"

namespace {

constexpr int kColumnWidth = 150;
constexpr int kRowBatchIntervalMs = 40;

// `text` as a tool tip that shows it exactly as written.
QString ToolTipOf(const QString& text) {
  if (text.isEmpty()) return {};
  return QStringLiteral("<p style='white-space:pre'>%1</p>").arg(text.toHtmlEscaped());
}

bool HasPackedSizeColumn(int archiveType) { return archiveType != kArchiveTar && archiveType != kArchiveTarGz; }

}  // namespace

// The rows of the list: texts and an icon index only, as the page keeps
// nothing else of an entry.
class PreviewListModel final : public QAbstractTableModel {
 public:
  struct Row {
    QString texts[3];
    int icon = 0;
  };

  explicit PreviewListModel(QObject* parent) : QAbstractTableModel(parent) {}

  void SetColumns(const QStringList& titles) {
    beginResetModel();
    m_titles = titles;
    endResetModel();
  }
  void SetImageList(SystemImageList* images) { m_images = images; }

  void Append(std::vector<Row>&& rows) {
    if (rows.empty()) return;
    const int first = static_cast<int>(m_rows.size());
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(rows.size()) - 1);
    m_rows.insert(m_rows.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    endInsertRows();
  }

  void Clear() {
    beginResetModel();
    m_rows.clear();
    endResetModel();
  }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override {
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
  }
  int columnCount(const QModelIndex& parent = QModelIndex()) const override {
    return parent.isValid() ? 0 : static_cast<int>(m_titles.size());
  }

  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) return {};
    const Row& row = m_rows[static_cast<size_t>(index.row())];
    switch (role) {
      case Qt::DisplayRole:
        return row.texts[index.column()];
      case Qt::ToolTipRole:
        // The info tip: the whole text of a cut cell. A tool tip takes
        // text that looks like markup as markup, and its text document
        // loads the files an <img> names: the name goes in escaped.
        return ToolTipOf(row.texts[index.column()]);
      case Qt::DecorationRole:
        if (index.column() == 0 && m_images != nullptr) return m_images->Icon(row.icon);
        return {};
      case Qt::TextAlignmentRole:
        return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
      default:
        return {};
    }
  }

  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation == Qt::Horizontal && section >= 0 && section < m_titles.size()) {
      if (role == Qt::DisplayRole) return m_titles[section];
      if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
    }
    return {};
  }

 private:
  QStringList m_titles;
  std::vector<Row> m_rows;
  SystemImageList* m_images = nullptr;
};

CKelvoraFilePreviewDlg::CKelvoraFilePreviewDlg(WizardPage* parent) : WizardPage(parent) {
  m_list = new QTableView(this);
  m_list->setGeometry(Dlu(7, 50, 415, 175));
  m_model = new PreviewListModel(m_list);
  m_list->setModel(m_model);
  m_list->setShowGrid(true);
  m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_list->setWordWrap(false);
  // Tab leaves the list for the buttons, as on every page; the arrow keys
  // move within it.
  m_list->setTabKeyNavigation(false);
  m_list->setIconSize(QSize(SystemImageList::kIconSize, SystemImageList::kIconSize));
  m_list->verticalHeader()->hide();
  m_list->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  m_list->verticalHeader()->setDefaultSectionSize(m_list->fontMetrics().height() + 6);
  m_list->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  m_list->horizontalHeader()->setHighlightSections(false);

  // The count label lies under the progress bar and shows once the bar is
  // hidden: made first, so the bar is drawn over it. It is as wide as the
  // bar, for the line that says how much of the file could not be read.
  m_countLabel = new QLabel(this);
  m_countLabel->setGeometry(Dlu(7, 231, 358, 11));
  m_progress = new QProgressBar(this);
  m_progress->setGeometry(Dlu(7, 231, 358, 10));
  m_progress->setTextVisible(false);
  // The hint stands between Help and Back; this font is wider than the
  // template's, so it gets that whole stretch and keeps clear of Back.
  m_hintLabel = new QLabel(kScanningHint, this);
  m_hintLabel->setAlignment(Qt::AlignCenter);
  PlaceControl(m_hintLabel, Dlu(64, 253, 183, 8));

  m_stopButton = AddImageButton(ButtonImage::Stop, "Stop", "Stop the running process.", Dlu(370, 227, 55, 18));
  connect(m_stopButton, &QAbstractButton::clicked, this, &CKelvoraFilePreviewDlg::OnStop);
  AddBackButton(Dlu(251, 248, 55, 18));
  // The list holds the focus when the page opens, and a keyboard user
  // goes on from it with Enter.
  PressOnEnter(this, AddNextButton(Dlu(311, 248, 55, 18)));

  m_flushTimer = new QTimer(this);
  m_flushTimer->setSingleShot(true);
  m_flushTimer->setInterval(kRowBatchIntervalMs);
  connect(m_flushTimer, &QTimer::timeout, this, &CKelvoraFilePreviewDlg::FlushPendingRows);
  m_sinceFlush.start();
  // Once the scan has ended the list stands at its first rows, whatever
  // it was scrolled to while rows came in.
  connect(this, &CKelvoraFilePreviewDlg::ScanThreadEnded, this, &CKelvoraFilePreviewDlg::ShowFirstRows,
          Qt::QueuedConnection);
}

CKelvoraFilePreviewDlg::~CKelvoraFilePreviewDlg() {
  if (m_scanThread.HasThread()) {
    // The page is going away: its job cannot go on without it.
    if (ScanThreadActive()) theApp.SetRunning(0);
    WaitForScanThread();
  }
}

QStringList CKelvoraFilePreviewDlg::ColumnsOfKind(int archiveType) {
  if (!HasPackedSizeColumn(archiveType)) return {"FILENAME", "UNCOMPRESSED_SIZE"};
  return {"FILENAME", "COMPRESSED_SIZE", "UNCOMPRESSED_SIZE"};
}

void CKelvoraFilePreviewDlg::OnInitDialog() {
  m_stopButton->hide();
  m_model->SetColumns(ColumnsOfKind(theApp.archiveType));
  // The size columns keep their width; the name column takes the rest of
  // the list, so long names are not cut while the list has room.
  for (int column = 1; column < m_model->columnCount(); ++column) m_list->setColumnWidth(column, kColumnWidth);
  m_list->horizontalHeader()->setMinimumSectionSize(kColumnWidth / 3);
  m_list->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  m_progress->setValue(0);
  m_progress->hide();
  m_hSysImageList = m_shellInfo.GetSystemImageList();
  m_model->SetImageList(m_hSysImageList);
  m_nArchiveType = theApp.archiveType;
  m_strSourceFile = theApp.selectedFile;
  m_countLabel->clear();
  StartScan();
}

void CKelvoraFilePreviewDlg::StartScan() {
  // A page scans once: a second call would need a second worker, and the
  // first may still be writing in the working folder.
  if (m_scanThread.HasThread()) return;
  theApp.CleanTempFolder(theApp.tempFolder);
  m_strTempFolder = theApp.tempFolder;
  // The flag is set before the worker starts so that no guard of this page
  // lets Back or Next through while the worker is getting ready.
  theApp.SetRunning(1);
  const auto scan = [this] { ScanThreadProc(*this, {m_nArchiveType, m_strSourceFile, m_strTempFolder}); };
  if (!m_scanThread.Start(scan, [this] { emit ScanThreadEnded(); })) {
    // No thread to be had: the scan ends before it began, as after an
    // early end.
    theApp.SetRunning(0);
  }
}

void CKelvoraFilePreviewDlg::ResetScanUi() {
  m_progress->setValue(0);
  m_progress->hide();
  m_stopButton->hide();
  theApp.SetRunning(0);
}

void CKelvoraFilePreviewDlg::ShowScanRunning() {
  m_progress->show();
  m_progress->setRange(0, 1000);
  m_progress->setValue(0);
  m_stopButton->show();
}

void CKelvoraFilePreviewDlg::HideScanControls() {
  m_progress->hide();
  m_stopButton->hide();
}

void CKelvoraFilePreviewDlg::ShowScanEnd(End end) {
  if (end.finished) {
    m_progress->setValue(1000);
    ResetScanUi();
  }
  FlushPendingRows();
  if (!end.finished) HideScanControls();
  const int rows = RowCount();
  QString count = rows > 0 ? QString::asprintf(kTotalFilesFormat, rows) : QString();
  // Members in a part that could not be read are missing from the list;
  // the line under it says how much that was.
  if (end.unreadableBytes > 0) {
    count += (count.isEmpty() ? QString() : QString(". ")) + UnreadablePart(end.unreadableBytes) + ".";
  }
  if (!count.isEmpty()) m_countLabel->setText(count);
  // A scan that did not finish is never shown as still running.
  const char* hint = end.stopped     ? kScanStoppedHint
                     : !end.finished ? kScanFailedHint
                     : rows == 0     ? kScanEmptyHint
                                     : kScanDoneHint;
  m_hintLabel->setText(hint);
  if (end.finished) CloseStopQuestion();
}

void CKelvoraFilePreviewDlg::OnStop() { AskToStop(); }

platform::LRESULT CKelvoraFilePreviewDlg::OnEngineMessage(platform::UINT message, platform::WPARAM wParam,
                                                          platform::LPARAM lParam) {
  switch (message) {
    case platform::WM_PROGRESS_RANGE:
      m_progress->setRange(static_cast<int>(wParam), static_cast<int>(lParam));
      return 0;
    case platform::WM_PROGRESS_POS: {
      const auto position = static_cast<std::int32_t>(wParam);
      if (position > 0) m_progress->setValue(position);
      return 1;
    }
    case platform::WM_ADD_ENTRY:
      AddEntryRow(*reinterpret_cast<const ArchiveEntry*>(wParam));
      return 1;
    default:
      return 0;
  }
}

void CKelvoraFilePreviewDlg::AddEntryRow(const ArchiveEntry& entry) {
  PendingRow row;
  row.name = QString::fromStdWString(platform::DisplayName(entry.name));
  row.packedSize = QString::number(entry.compressedSize);
  row.unpackedSize = QString::number(entry.uncompressedSize);
  row.icon = m_shellInfo.GetFileIconIndex(row.name);
  m_pendingRows.push_back(std::move(row));
  // The first row shows at once; later ones wait for their batch.
  if (m_model->rowCount() == 0 || m_sinceFlush.elapsed() >= kRowBatchIntervalMs) {
    FlushPendingRows();
  } else if (!m_flushTimer->isActive()) {
    m_flushTimer->start();
  }
}

void CKelvoraFilePreviewDlg::FlushPendingRows() {
  m_flushTimer->stop();
  m_sinceFlush.restart();
  if (m_pendingRows.empty()) return;
  const bool packedColumn = HasPackedSizeColumn(m_nArchiveType);
  std::vector<PreviewListModel::Row> rows;
  rows.reserve(m_pendingRows.size());
  for (PendingRow& pending : m_pendingRows) {
    PreviewListModel::Row row;
    row.texts[0] = std::move(pending.name);
    if (packedColumn) {
      row.texts[1] = std::move(pending.packedSize);
      row.texts[2] = std::move(pending.unpackedSize);
    } else {
      row.texts[1] = std::move(pending.unpackedSize);
    }
    row.icon = pending.icon;
    rows.push_back(std::move(row));
  }
  m_pendingRows.clear();
  m_model->Append(std::move(rows));
  // As each new row did: the row before the newest comes into full view;
  // a single row scrolls nothing.
  const int count = m_model->rowCount();
  if (count > 1) m_list->scrollTo(m_model->index(count - 2, 0), QAbstractItemView::EnsureVisible);
}

void CKelvoraFilePreviewDlg::ShowFirstRows() {
  FlushPendingRows();
  if (m_model->rowCount() == 0) return;
  m_list->scrollToTop();
  // The arrow keys start from the first row; nothing is selected.
  m_list->selectionModel()->setCurrentIndex(m_model->index(0, 0), QItemSelectionModel::NoUpdate);
}

int CKelvoraFilePreviewDlg::RowCount() const { return m_model->rowCount() + static_cast<int>(m_pendingRows.size()); }

void CKelvoraFilePreviewDlg::DeleteAllRows() {
  m_pendingRows.clear();
  m_flushTimer->stop();
  m_model->Clear();
}

void CKelvoraFilePreviewDlg::WaitForScanThread() {
  // User input waits meanwhile: a click now would act on a page that is in
  // the middle of Back, Next or Close.
  m_scanThread.WaitServingEvents(QEventLoop::ExcludeUserInputEvents);
}

void CKelvoraFilePreviewDlg::OnBack() {
  if (RefuseWhileRunning(kPleaseWaitRunning)) return;
  // After Stop the worker may still be leaving the engine.
  WaitForScanThread();
  theApp.DeleteEngines();
  DeleteAllRows();
  GoBack();
}

void CKelvoraFilePreviewDlg::OnNext() {
  if (RefuseWhileRunning(kPleaseWaitRunning)) return;
  // The save page works with the engine the worker may still be leaving.
  WaitForScanThread();
  FlushPendingRows();
  DeleteChildPage(m_pSaveDlg);
  m_pSaveDlg = CreateSavePage(this);
  ShowChildPage(m_pSaveDlg.get());
}

bool CKelvoraFilePreviewDlg::CloseAllowed() {
  if (RefuseWhileRunning(kPleaseWaitRunning)) return false;
  // Closing empties the working folder, where a 7z worker that is still
  // leaving may write.
  WaitForScanThread();
  return true;
}
