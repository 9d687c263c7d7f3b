#include "wizard/multiple/multiple_files_dlg.h"

#include <QItemSelectionModel>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QProgressBar>
#include <QStyledItemDelegate>
#include <QTimer>
#include <algorithm>
#include <utility>
#include <vector>

#include "app/core/kelvora_app.h"
#include "wizard/frame/page_factory.h"
#include "wizard/multiple/multiple_files_workers.h"
#include "wizard/selection/job_paths.h"

namespace {

// Up to this many selected rows are removed one by one; more, and the list
// is rebuilt from the rows that stay.
constexpr size_t kRowByRowRemoval = 64;

QString IndexKey(const QString& path) { return path.toCaseFolded(); }

// Rows with a picture (Add files) and rows without (Search files) start their
// text at one indent: a row without a picture is drawn with an empty slot.
class OneIndentDelegate final : public QStyledItemDelegate {
 public:
  OneIndentDelegate(const QSize& slot, QObject* parent) : QStyledItemDelegate(parent), m_slot(slot) {
    QPixmap blank(slot);
    blank.fill(Qt::transparent);
    m_blank = QIcon(blank);
  }

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    if (option->features & QStyleOptionViewItem::HasDecoration) return;
    option->features |= QStyleOptionViewItem::HasDecoration;
    option->icon = m_blank;
    option->decorationSize = m_slot;
  }

 private:
  QSize m_slot;
  QIcon m_blank;
};

}  // namespace

CKelvoraMultipleFilesDlg::CKelvoraMultipleFilesDlg(WizardPage* parent) : WizardPage(parent) {
  m_addButton = AddImageButton(ButtonImage::AddFiles, "Add files", "Add file(s) in the list.", Dlu(6, 44, 65, 18));
  m_searchButton = AddImageButton(ButtonImage::SearchFiles, "Search files", "Search file(s) in selected folder",
                                  Dlu(76, 44, 65, 18));
  m_removeButton = AddImageButton(ButtonImage::RemoveFiles, "Remove files", "Remove selected file(s) from the list",
                                  Dlu(146, 44, 65, 18));
  m_removeAllButton =
      AddImageButton(ButtonImage::RemoveAll, "Remove All", "Remove all file(s) from the list", Dlu(216, 44, 65, 18));
  // The four stand in a row; each is widened to its text where the font
  // needs it, and the next moves along so that none overlaps.
  int nextLeft = 0;
  for (ImageButton* button : {m_addButton, m_searchButton, m_removeButton, m_removeAllButton}) {
    QRect place = button->geometry();
    place.moveLeft(std::max(place.left(), nextLeft));
    place.setWidth(std::max(place.width(), button->sizeHint().width()));
    button->setGeometry(place);
    nextLeft = place.right() + 1 + (Dlu(0, 0, 5, 0).width());
  }

  // The list has one column, "File Name"; its heading stands over the rows.
  const QRect listPlace = Dlu(7, 66, 415, 148);
  m_columnHeading = new QLabel("  File Name", this);
  m_columnHeading->setFrameShape(QFrame::StyledPanel);
  const int headingHeight = m_columnHeading->sizeHint().height() + 4;
  m_columnHeading->setGeometry(listPlace.x(), listPlace.y(), listPlace.width(), headingHeight);
  m_list = new QListWidget(this);
  m_list->setGeometry(listPlace.adjusted(0, headingHeight, 0, 0));
  m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
  m_list->setUniformItemSizes(true);
  m_list->setIconSize(QSize(16, 16));
  m_list->setItemDelegate(new OneIndentDelegate(m_list->iconSize(), m_list));
  // The first picture of the list's strip marks the rows that Add files
  // appended.
  m_rowIcon = QIcon(QPixmap(ImagePath("list_strip")).copy(0, 0, 16, 16));

  QAbstractItemModel* model = m_list->model();
  connect(model, &QAbstractItemModel::rowsInserted, this,
          [this](const QModelIndex&, int first, int last) { IndexRows(first, last); });
  connect(model, &QAbstractItemModel::rowsAboutToBeRemoved, this,
          [this](const QModelIndex&, int first, int last) { UnindexRows(first, last); });
  connect(model, &QAbstractItemModel::modelReset, this, [this] { RebuildIndex(); });
  connect(model, &QAbstractItemModel::dataChanged, this,
          [this](const QModelIndex&, const QModelIndex&, const QList<int>& roles) {
            if (roles.isEmpty() || roles.contains(Qt::DisplayRole)) RebuildIndex();
          });

  m_statusLine = new QLabel(this);
  m_statusLine->setGeometry(Dlu(10, 218, 351, 14));
  // It shows paths, which are the user's data, never markup.
  m_statusLine->setTextFormat(Qt::PlainText);
  m_progress = new QProgressBar(this);
  m_progress->setGeometry(Dlu(7, 237, 357, 10));
  m_progress->setTextVisible(false);
  m_progress->setRange(0, 0);
  m_progress->setValue(0);
  m_stopButton = AddImageButton(ButtonImage::Stop, "Stop", "Stop the running process.", Dlu(369, 228, 55, 18));
  // The hint ends where its template place ends, next to Back, and grows to
  // the left for its longer texts.
  m_hintLabel = new QLabel(this);
  const QRect hintPlace = Dlu(134, 253, 109, 8);
  const int hintLeft = Dlu(64, 0, 0, 0).x();
  const int hintHeight = std::max(hintPlace.height(), m_hintLabel->sizeHint().height());
  m_hintLabel->setGeometry(hintLeft, hintPlace.center().y() - hintHeight / 2, hintPlace.right() + 1 - hintLeft,
                           hintHeight);
  m_hintLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  m_progress->hide();
  m_stopButton->hide();

  m_searchTimer = new QTimer(this);
  m_searchTimer->setInterval(kSearchTimerPeriodMs);
  connect(m_searchTimer, &QTimer::timeout, this, &CKelvoraMultipleFilesDlg::OnSearchTimer);

  AddBackButton(Dlu(250, 249, 55, 18));
  AddNextButton(Dlu(310, 249, 55, 18));

  connect(m_addButton, &QPushButton::clicked, this, [this] { RunGuarded([this] { OnAddFiles(); }); });
  connect(m_searchButton, &QPushButton::clicked, this, [this] { RunGuarded([this] { OnSearchFiles(); }); });
  connect(m_removeButton, &QPushButton::clicked, this, [this] { RunGuarded([this] { OnRemoveFiles(); }); });
  connect(m_removeAllButton, &QPushButton::clicked, this, [this] { RunGuarded([this] { OnRemoveAll(); }); });
  connect(m_stopButton, &QPushButton::clicked, this, [this] { RunGuarded([this] { OnStop(); }); });
}

CKelvoraMultipleFilesDlg::~CKelvoraMultipleFilesDlg() {
  // The save page (and its worker, which reads this page's rows) goes first.
  m_pSaveDlg.reset();
  WaitForWorker();
  if (theApp.GetMultiList() == m_list) theApp.SetMultiList(nullptr);
  // The list's rows go with the widgets, after this object has stopped
  // being a page: the index must not hear of it.
  disconnect(m_list->model(), nullptr, this, nullptr);
}

void CKelvoraMultipleFilesDlg::OnInitDialog() {
  m_hintLabel->setText(kHintAddFiles);
  m_progress->hide();
  m_stopButton->hide();
  m_nArchiveType = theApp.archiveType;
  theApp.SetMultiList(m_list);
  theApp.CleanTempFolder(theApp.tempFolder);
}

// ---- The list and its index ----

bool CKelvoraMultipleFilesDlg::IsNotInList(QString path) const { return !m_listIndex.contains(IndexKey(path)); }

void CKelvoraMultipleFilesDlg::IndexRows(int first, int last) {
  for (int row = first; row <= last; ++row) {
    if (const QListWidgetItem* item = m_list->item(row)) ++m_listIndex[IndexKey(item->text())];
  }
}

void CKelvoraMultipleFilesDlg::UnindexRows(int first, int last) {
  for (int row = first; row <= last; ++row) {
    const QListWidgetItem* item = m_list->item(row);
    if (item == nullptr) continue;
    const auto it = m_listIndex.find(IndexKey(item->text()));
    if (it == m_listIndex.end()) continue;
    if (--it.value() <= 0) m_listIndex.erase(it);
  }
}

void CKelvoraMultipleFilesDlg::RebuildIndex() {
  m_listIndex.clear();
  IndexRows(0, m_list->count() - 1);
}

void CKelvoraMultipleFilesDlg::AppendRow(const QString& path, bool withImage) {
  AppendItem(path, withImage ? m_rowIcon : QIcon());
}

void CKelvoraMultipleFilesDlg::AppendItem(const QString& text, const QIcon& icon) {
  // The item is complete before it enters the list, so the index sees its
  // text when the row is inserted.
  auto* item = new QListWidgetItem(text);
  if (!icon.isNull()) item->setIcon(icon);
  m_list->addItem(item);
}

int CKelvoraMultipleFilesDlg::AppendUnlisted(const QStringList& paths) {
  int appended = 0;
  for (const QString& path : paths) {
    if (!IsNotInList(path)) continue;
    AppendRow(path, false);
    ++appended;
  }
  return appended;
}

void CKelvoraMultipleFilesDlg::ShowFileCount() {
  if (m_list->count() > 0) {
    m_statusLine->setText(QString("Total number of files: [%1]").arg(m_list->count()));
  } else {
    m_statusLine->clear();
  }
}

// ---- The workers' side ----

QStringList CKelvoraMultipleFilesDlg::PickFiles(const QString& filter, const QString& defaultSuffix,
                                                const QString& initialName) {
  return Services().GetOpenFileNames(this, filter, defaultSuffix, initialName);
}

QString CKelvoraMultipleFilesDlg::PickFolder(const QString& title) {
  return Services().GetExistingDirectory(this, title);
}

void CKelvoraMultipleFilesDlg::AppendPicked(const QStringList& paths, int handled) {
  for (const QString& path : paths) AppendRow(path, true);
  m_progress->setValue(handled);
  m_statusLine->setText(paths.back());
  m_list->scrollToItem(m_list->item(m_list->count() - 1), QAbstractItemView::EnsureVisible);
}

void CKelvoraMultipleFilesDlg::ShowAddRunning(int count) {
  m_stopButton->show();
  m_progress->setRange(0, count);
  m_progress->setValue(0);
  m_progress->show();
}

void CKelvoraMultipleFilesDlg::ShowSearchRunning() {
  m_stopButton->show();
  m_progress->setRange(0, kSearchRange);
  m_progress->setValue(0);
  m_progress->show();
  m_searchTimer->start();
}

void CKelvoraMultipleFilesDlg::SetProgress(int position) { m_progress->setValue(position); }

void CKelvoraMultipleFilesDlg::StopSearchSweep() { m_searchTimer->stop(); }

void CKelvoraMultipleFilesDlg::ShowWorkEnd(const char* hint) {
  m_searchTimer->stop();
  m_progress->hide();
  m_progress->setValue(m_progress->minimum());
  m_stopButton->hide();
  m_hintLabel->setText(hint);
  ShowFileCount();
}

// ---- Handlers ----

bool CKelvoraMultipleFilesDlg::JobBusy() const { return platform::IsRunning() == 1 || WorkerActive(); }

bool CKelvoraMultipleFilesDlg::KeepGoing() const { return platform::IsRunning() != 0 && !Closing(); }

bool CKelvoraMultipleFilesDlg::RefuseWhileBusy(const QString& message) {
  if (!JobBusy()) return false;
  MessageBox(message);
  return true;
}

void CKelvoraMultipleFilesDlg::OnAddFiles() {
  if (RefuseWhileBusy(kAddWhileRunningMessage)) return;
  m_statusLine->clear();
  StartWorker(&AddFilesThreadProc);
}

void CKelvoraMultipleFilesDlg::OnSearchFiles() {
  if (RefuseWhileBusy(kAddWhileRunningMessage)) return;
  m_statusLine->clear();
  StartWorker(&SearchFilesThreadProc);
}

void CKelvoraMultipleFilesDlg::OnRemoveFiles() {
  if (RefuseWhileBusy(kRemoveWhileRunningMessage)) return;
  if (m_list->count() == 0) {
    MessageBox(kNothingToRemoveMessage);
    return;
  }
  // The selected rows by number, read from the selection's ranges in one go
  // (asking row by row costs a walk of every range each time).
  std::vector<int> rows;
  for (const QItemSelectionRange& range : m_list->selectionModel()->selection()) {
    for (int row = range.top(); row <= range.bottom(); ++row) rows.push_back(row);
  }
  if (rows.empty()) {
    MessageBox(kNoneSelectedMessage);
    return;
  }
  // Every selected row goes in one press.
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  if (rows.size() <= kRowByRowRemoval) {
    // From the bottom up, so the rows still to go keep their numbers.
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) delete m_list->takeItem(*row);
  } else {
    // Each removal moves every row below it: for many, the rows that stay
    // are put back in a fresh list instead.
    struct KeptRow {
      QString text;
      QIcon icon;
    };
    std::vector<KeptRow> kept;
    kept.reserve(static_cast<size_t>(m_list->count()) - rows.size());
    auto nextSelected = rows.begin();
    for (int row = 0; row < m_list->count(); ++row) {
      if (nextSelected != rows.end() && *nextSelected == row) {
        ++nextSelected;
        continue;
      }
      const QListWidgetItem* item = m_list->item(row);
      kept.push_back({item->text(), item->icon()});
    }
    m_list->clear();
    for (const KeptRow& row : kept) AppendItem(row.text, row.icon);
  }
  if (m_list->count() > 0) {
    ShowFileCount();
    m_hintLabel->setText(kHintNext);
  } else {
    m_hintLabel->setText(kHintAddFilesAgain);
    m_statusLine->clear();
  }
}

void CKelvoraMultipleFilesDlg::OnRemoveAll() {
  if (RefuseWhileBusy(kRemoveWhileRunningMessage)) return;
  if (m_list->count() < 1) {
    MessageBox(kNothingToRemoveAllMessage);
    return;
  }
  m_list->clear();
  m_statusLine->clear();
  m_hintLabel->setText(kHintAddFilesAgain);
}

void CKelvoraMultipleFilesDlg::OnStop() { AskToStop(); }

void CKelvoraMultipleFilesDlg::OnSearchTimer() {
  const int position = m_progress->value();
  if (position >= kSearchRange) {
    m_progress->setRange(0, kSearchRange);
    m_progress->setValue(0);
    return;
  }
  m_progress->setValue(position + 1);
}

void CKelvoraMultipleFilesDlg::OnNext() {
  if (RefuseWhileBusy(kLeaveWhileRunningMessage)) return;
  if (m_list->count() == 0) {
    MessageBox(kEmptyListMessage);
    return;
  }
  // The save page empties the working folder when it opens.
  if (RefuseJobPaths(*this, ListedFiles(m_list), {})) return;
  DeleteChildPage(m_pSaveDlg);
  m_pSaveDlg = CreateSavePage(this);
  ShowChildPage(m_pSaveDlg.get());
}

void CKelvoraMultipleFilesDlg::OnBack() {
  if (RefuseWhileBusy(kLeaveWhileRunningMessage)) return;
  GoBack();
}

bool CKelvoraMultipleFilesDlg::CloseAllowed() { return !RefuseWhileBusy(kLeaveWhileRunningMessage); }

// ---- The worker thread ----

void CKelvoraMultipleFilesDlg::StartWorker(void (*proc)(MultipleFilesPage&)) {
  // The page is alive when the worker ends: its destructor waits for the
  // worker and joins it before anything of the page goes.
  auto queueEnd = [this] {
    QMetaObject::invokeMethod(
        this, [this] { OnWorkerEnded(); }, Qt::QueuedConnection);
  };
  // Without a thread nothing ran, and the page stays as it was.
  m_worker.Start([this, proc] { proc(*this); }, std::move(queueEnd));
}

void CKelvoraMultipleFilesDlg::OnWorkerEnded() {
  // A later Start may have reaped this worker already, and a later worker
  // may still run.
  if (m_worker.ReapIfReturned()) emit WorkerFinished();
}

void CKelvoraMultipleFilesDlg::WaitForWorker() {
  m_closing.store(true, std::memory_order_release);
  // The worker may be waiting for a call into this thread: events are
  // served until it has returned.
  if (WorkerActive()) theApp.SetRunning(0);
  m_worker.WaitServingEvents(QEventLoop::AllEvents);
}
