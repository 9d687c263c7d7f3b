// The notify window a preview worker hands to its engine: what crosses to
// the user-interface thread, in which order, and what happens once the page
// is gone.
#include <QDeadlineTimer>
#include <QObject>
#include <QThread>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tests/wizard/support/wizard_test_support.h"
#include "wizard/preview/entry_batch_window.h"
#include "wizard/frame/page_notify_window.h"

namespace {

struct Received {
  platform::UINT message;
  std::int64_t value;  // position, high bound, or the entry's unpacked size
  std::wstring name;
  bool onUiThread;
};

// Records what an EntryBatchWindow passes on: one line per message, a
// batch as "entries:" and its names.
class RecordingTarget final : public platform::NotifyWindow {
 public:
  platform::LRESULT SendMessage(platform::UINT message, platform::WPARAM wParam, platform::LPARAM lParam) override {
    if (message == EntryBatchWindow::kAddEntries) {
      QStringList names;
      for (const ArchiveEntry& e : *reinterpret_cast<const std::vector<ArchiveEntry>*>(wParam)) {
        names << QString::fromStdWString(e.name);
      }
      lines << "entries:" + names.join(',');
    } else if (message == platform::WM_PROGRESS_RANGE) {
      lines << QString("range %1").arg(lParam);
    } else {
      lines << QString("pos %1").arg(wParam);
    }
    return 0;
  }
  QStringList lines;
};

void Entry(platform::NotifyWindow& window, const std::wstring& name) {
  ArchiveEntry entry(name);
  window.SendMessage(platform::WM_ADD_ENTRY, reinterpret_cast<platform::WPARAM>(&entry), 0);
}

}  // namespace

class PreviewNotifyTest : public QObject {
  Q_OBJECT

 private slots:
  // Positions of 0 or less, and one equal to the last position sent, never
  // cross threads; a new range starts a new run of positions. Entries
  // arrive in order as copies, on the user-interface thread.
  void dropsRepeatsBeforeCrossing() {
    QObject page;
    std::vector<Received> received;
    std::atomic<bool> done{false};
    PageNotifyWindow notify(&page, [&](platform::UINT message, platform::WPARAM wParam, platform::LPARAM lParam) {
      const bool ui = QThread::currentThread() == page.thread();
      if (message == platform::WM_ADD_ENTRY) {
        const auto* entry = reinterpret_cast<const ArchiveEntry*>(wParam);
        received.push_back({message, entry->uncompressedSize, entry->name, ui});
      } else if (message == platform::WM_PROGRESS_RANGE) {
        received.push_back({message, lParam, {}, ui});
      } else {
        received.push_back({message, static_cast<std::int32_t>(wParam), {}, ui});
      }
    });
    std::thread worker([&] {
      const auto pos = [&](std::int32_t p) {
        notify.SendMessage(platform::WM_PROGRESS_POS, static_cast<platform::WPARAM>(static_cast<std::uint32_t>(p)), 0);
      };
      notify.SendMessage(platform::WM_PROGRESS_RANGE, 0, 1000);
      for (std::int32_t p : {0, -3, 5, 5, 5, 7, 7}) pos(p);
      {
        ArchiveEntry entry(L"a.txt");
        entry.uncompressedSize = 11;
        notify.SendMessage(platform::WM_ADD_ENTRY, reinterpret_cast<platform::WPARAM>(&entry), 0);
        entry.name = L"changed after the call";
      }
      pos(7);
      notify.SendMessage(platform::WM_PROGRESS_RANGE, 0, 40);
      for (std::int32_t p : {7, 7, 1000, 1000}) pos(p);
      done.store(true);
    });
    // The worker waits here for each message that crosses.
    QDeadlineTimer deadline(10000);
    while (!done.load() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QVERIFY(done.load());
    worker.join();
    QCoreApplication::processEvents();

    const std::vector<std::pair<platform::UINT, std::int64_t>> expected = {
        {platform::WM_PROGRESS_RANGE, 1000}, {platform::WM_PROGRESS_POS, 5},    {platform::WM_PROGRESS_POS, 7},
        {platform::WM_ADD_ENTRY, 11},        {platform::WM_PROGRESS_RANGE, 40}, {platform::WM_PROGRESS_POS, 7},
        {platform::WM_PROGRESS_POS, 1000}};
    QCOMPARE(received.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      QCOMPARE(received[i].message, expected[i].first);
      QCOMPARE(received[i].value, expected[i].second);
      QVERIFY(received[i].onUiThread);
    }
    QVERIFY(received[3].name == L"a.txt");
  }

  // Entries cross in batches: the first at once, then when a step begins,
  // when the batch is full, when the interval has passed, and on Flush;
  // positions are never held back, and no entry is lost or reordered.
  void entriesCrossInBatches() {
    RecordingTarget target;
    // An interval no test run reaches, so only the other rules act.
    EntryBatchWindow window(target, std::chrono::hours(1));
    window.SendMessage(platform::WM_PROGRESS_RANGE, 0, 1000);
    Entry(window, L"a");
    Entry(window, L"b");
    window.SendMessage(platform::WM_PROGRESS_POS, 5, 0);
    Entry(window, L"c");
    window.SendMessage(platform::WM_PROGRESS_RANGE, 0, 1000);
    Entry(window, L"d");
    window.Flush();
    window.Flush();
    QCOMPARE(target.lines, QStringList({"range 1000", "entries:a", "pos 5", "entries:b,c", "range 1000", "entries:d"}));

    target.lines.clear();
    for (std::size_t i = 0; i < EntryBatchWindow::kMaxBatch + 1; ++i) Entry(window, std::to_wstring(i));
    QCOMPARE(target.lines.size(), 1);
    QCOMPARE(target.lines[0].count(','), int(EntryBatchWindow::kMaxBatch) - 1);
    QVERIFY(target.lines[0].startsWith("entries:0,1,"));
    window.Flush();

    // Once the interval has passed, the next message of any kind takes the
    // held entries along first.
    RecordingTarget timed;
    EntryBatchWindow shortWait(timed, std::chrono::milliseconds(1));
    Entry(shortWait, L"x");
    Entry(shortWait, L"y");
    QTest::qSleep(5);
    shortWait.SendMessage(platform::WM_PROGRESS_POS, 6, 0);
    QCOMPARE(timed.lines, QStringList({"entries:x", "entries:y", "pos 6"}));
  }

  // A page that has gone drops the messages: the worker is never left
  // waiting for it.
  void pageGoneDropsMessages() {
    auto page = std::make_unique<QObject>();
    int handled = 0;
    PageNotifyWindow notify(page.get(), [&](platform::UINT, platform::WPARAM, platform::LPARAM) { ++handled; });
    page.reset();
    std::thread worker([&] {
      ArchiveEntry entry(L"x");
      notify.SendMessage(platform::WM_PROGRESS_RANGE, 0, 1000);
      notify.SendMessage(platform::WM_PROGRESS_POS, 10, 0);
      notify.SendMessage(platform::WM_ADD_ENTRY, reinterpret_cast<platform::WPARAM>(&entry), 0);
    });
    worker.join();
    QCOMPARE(handled, 0);
  }
};

WIZARD_TEST_MAIN(PreviewNotifyTest)
#include "preview_notify_test.moc"
