// Doubles for the wizard's tests: desktop services that answer the pickers
// from a script and record what was opened, a message-box recorder that
// answers from a script (never a real modal box), and the test main that
// gives every test executable a private temporary folder.
#pragma once

#include <QApplication>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QUrl>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/message_box.h"
#include "wizard/frame/page_services.h"

class FakeServices : public PageServices {
 public:
  void OpenUrl(const QUrl& url) override { openedUrls.push_back(url); }
  void Quit() override { ++quitCount; }

  // Answers of the next pickers; an empty answer is a cancel.
  std::deque<QString> openFileAnswers;
  std::deque<QStringList> openFilesAnswers;
  std::deque<QString> directoryAnswers;
  // What the pickers were asked.
  QStringList filters;
  QStringList directoryTitles;
  // Every picker shown, in order.
  std::vector<PickerRequest> requests;
  std::vector<QUrl> openedUrls;
  int quitCount = 0;

 protected:
  QString PickOpenFile(QWidget* parent, const PickerRequest& request) override;
  QStringList PickOpenFiles(QWidget* parent, const PickerRequest& request) override;
  QString PickDirectory(QWidget* parent, const PickerRequest& request) override;
};

struct RecordedBox {
  QString text;
  QString caption;
  unsigned type;
};

// Installs itself as the message-box handler for its lifetime. Answers come
// from `answers`; when it is empty, OK boxes get IDOK and questions IDNO.
class BoxRecorder {
 public:
  BoxRecorder();
  ~BoxRecorder();
  BoxRecorder(const BoxRecorder&) = delete;
  BoxRecorder& operator=(const BoxRecorder&) = delete;

  void Answer(int answer);
  std::vector<RecordedBox> Boxes() const;
  // The texts of the boxes shown, in order.
  QStringList Texts() const;
  void Clear();

 private:
  mutable std::mutex m_mutex;
  std::deque<int> m_answers;
  std::vector<RecordedBox> m_boxes;
  platform::MessageBoxHandler m_previous;
};

// The folder the test's TMPDIR points at.
QString TestTempRoot();
// The window title every page and box uses.
QString WindowTitle();
// Keeps a picture of `widget` as <name>.png when ARCHIVE_REPAIR_PAGE_PICTURES
// names a folder; false when it cannot be drawn or saved.
bool KeepPicture(QWidget* widget, const QString& name);

// Prepares the process (private TMPDIR, offscreen platform, the look) and
// runs the test object.
int RunWizardTest(int argc, char** argv, const std::function<int(int, char**)>& run);

#define WIZARD_TEST_MAIN(TestClass)                        \
  int main(int argc, char** argv) {                        \
    return RunWizardTest(argc, argv, [](int c, char** v) { \
      TestClass test;                                      \
      return QTest::qExec(&test, c, v);                    \
    });                                                    \
  }
