/*
 * Stands in for the desktop pickers and message boxes during the wizard's tests, and prepares the
 * process each test executable runs in. Each FakeServices picker logs the request, then pops the
 * front of its own queue of scripted answers; once the queue is empty it returns an empty answer,
 * which the pages take as a cancel. BoxRecorder puts its own message-box handler in place while it
 * lives and restores the previous handler when destroyed. RunWizardTest sets the temporary root
 * and the environment before it creates the QApplication and runs the test.
 */
#include "tests/wizard/support/wizard_test_support.h"

#include <QDir>
#include <QImage>
#include <QTemporaryDir>
#include <QWidget>
#include <cstdlib>

#include "app/kelvora_startup.h"
#include "tests/wizard/support/user_texts.h"

// Each call uses up one answer: with "a.zip" then "" queued, the first picker gets a.zip, the
// second a cancel, and a third also a cancel, from the empty queue.
QString FakeServices::PickOpenFile(QWidget*, const PickerRequest& request) {
  requests.push_back(request);
  filters << request.filter;
  if (openFileAnswers.empty()) return {};
  QString answer = openFileAnswers.front();
  openFileAnswers.pop_front();
  return answer;
}

QStringList FakeServices::PickOpenFiles(QWidget*, const PickerRequest& request) {
  requests.push_back(request);
  filters << request.filter;
  if (openFilesAnswers.empty()) return {};
  QStringList answer = openFilesAnswers.front();
  openFilesAnswers.pop_front();
  return answer;
}

QString FakeServices::PickDirectory(QWidget*, const PickerRequest& request) {
  requests.push_back(request);
  directoryTitles << request.title;
  if (directoryAnswers.empty()) return {};
  QString answer = directoryAnswers.front();
  directoryAnswers.pop_front();
  return answer;
}

BoxRecorder::BoxRecorder() {
  m_previous =
      platform::SetMessageBoxHandler([this](const std::wstring& text, const std::wstring& caption, unsigned type) {
        // The lock lets Answer, Boxes and Clear run on another thread while a box is being
        // recorded.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_boxes.push_back({QString::fromStdWString(text), QString::fromStdWString(caption), type});
        if (!m_answers.empty()) {
          const int answer = m_answers.front();
          m_answers.pop_front();
          return answer;
        }
        // With no scripted answer, the low four bits of the type decide: a yes/no question gets
        // IDNO, and any other box gets IDOK.
        return (type & 0x0F) == platform::MB_YESNO ? platform::IDNO : platform::IDOK;
      });
}

// Puts back whichever handler was in place at construction, so recorders must be destroyed in the
// reverse order of their creation.
BoxRecorder::~BoxRecorder() { platform::SetMessageBoxHandler(m_previous); }

void BoxRecorder::Answer(int answer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_answers.push_back(answer);
}

std::vector<RecordedBox> BoxRecorder::Boxes() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Returns a copy taken under the lock, so the caller can walk it while further boxes arrive.
  return m_boxes;
}

QStringList BoxRecorder::Texts() const {
  QStringList texts;
  for (const RecordedBox& box : Boxes()) texts << box.text;
  return texts;
}

// Only the recorded boxes go; answers still queued stay for the next boxes.
void BoxRecorder::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_boxes.clear();
}

namespace {
// Empty until RunWizardTest sets it; the folder it names exists only while the test runs.
QString g_tempRoot;
}

QString TestTempRoot() { return g_tempRoot; }

QString WindowTitle() { return QString(user_text::kWindowTitle); }

// The grab happens even when no folder is named, so a page that cannot be drawn still returns
// false.
bool KeepPicture(QWidget* widget, const QString& name) {
  const QImage image = widget->grab().toImage();
  if (image.isNull()) return false;
  const QString folder = qEnvironmentVariable("ARCHIVE_REPAIR_PAGE_PICTURES");
  if (folder.isEmpty()) return true;
  QDir().mkpath(folder);
  return image.save(folder + "/" + name + ".png");
}

int RunWizardTest(int argc, char** argv, const std::function<int(int, char**)>& run) {
  // The default working folder lives in TMPDIR: a private one keeps parallel
  // test runs (and a real copy of the program) out of each other's way.
  QTemporaryDir root;
  // Fails with 2 before any application exists, so no test touches the user's real folders.
  if (!root.isValid()) return 2;
  g_tempRoot = root.path();
  ::setenv("TMPDIR", root.path().toLocal8Bit().constData(), 1);
  // So is the journal of unfinished outputs, which is the user's own.
  ::setenv("XDG_STATE_HOME", (root.path() + "/state").toLocal8Bit().constData(), 1);
  // A platform already chosen by the caller (xcb for the window-system tests) is kept.
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Made only after the environment is set, so it sees the platform choice; root outlives run and
  // is removed on return.
  QApplication app(argc, argv);
  // Without this, hiding every page while switching from one page to the next would end the event
  // loop.
  QApplication::setQuitOnLastWindowClosed(false);
  ApplyLook(app);
  return run(argc, argv);
}
