#include "wizard/frame/gui_message_box.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QSpacerItem>
#include <vector>

#include "platform/message_box.h"
#include "wizard/frame/ui_call.h"

namespace {

// The boxes ShowGuiMessageBox has open, innermost last (user-interface
// thread only).
std::vector<QMessageBox*>& OpenBoxes() {
  static std::vector<QMessageBox*> boxes;
  return boxes;
}

// The text a box was given, before FitTextToScreen changed it, and the
// width FitTextToScreen chose for the box.
const char* const kGivenTextProperty = "archiveRepairGivenText";
const char* const kBoxWidthProperty = "archiveRepairBoxWidth";

// The width a box's title needs beside the window system's buttons.
int TitleWidth(const QMessageBox& box) {
  // Title bars draw their text in a bold face, beside the window's icon and
  // its buttons.
  QFont titleFont = box.font();
  titleFont.setBold(true);
  constexpr int kTitleBarAllowance = 150;
  return QFontMetrics(titleFont).horizontalAdvance(box.windowTitle()) + kTitleBarAllowance;
}

QScreen* ScreenOf(const QMessageBox& box) {
  if (QWidget* parent = box.parentWidget(); parent != nullptr && parent->screen() != nullptr) return parent->screen();
  if (QScreen* screen = QGuiApplication::screenAt(QCursor::pos())) return screen;
  return QGuiApplication::primaryScreen();
}

// `text` with its control characters shown by their codes; line breaks too
// unless `keepLineBreaks`.
QString ShowControlCharacters(const QString& text, bool keepLineBreaks) {
  QString shown;
  shown.reserve(text.size());
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    // Every control character, and the separators that would break a line,
    // is shown by its code.
    const bool control =
        (u < 0x20 && (u != u'\n' || !keepLineBreaks)) || (u >= 0x7F && u <= 0x9F) || u == 0x2028 || u == 0x2029;
    if (!control) {
      shown += c;
    } else if (u <= 0xFF) {
      shown += QStringLiteral("\\x") + QString::number(u, 16).rightJustified(2, u'0').toUpper();
    } else {
      shown += QStringLiteral("\\u") + QString::number(u, 16).rightJustified(4, u'0').toUpper();
    }
  }
  return shown;
}

}  // namespace

QString EscapeControlCharacters(const QString& text) { return ShowControlCharacters(text, true); }

QString BoxQuotedName(const QString& name) { return ShowControlCharacters(name, false); }

QString BoxQuotedName(const std::wstring& name) { return BoxQuotedName(QString::fromStdWString(name)); }

QString FitBoxText(const QString& text, const QFontMetrics& metrics, int lineWidth, int maxLines) {
  QStringList lines = EscapeControlCharacters(text).split(u'\n');
  // Only a line wider than the box may be cut: the advance is rounded, and
  // eliding to exactly a line's own advance can take letters from it.
  for (QString& line : lines) {
    if (metrics.horizontalAdvance(line) > lineWidth) {
      line = metrics.elidedText(line, Qt::ElideMiddle, std::max(lineWidth, 1));
    }
  }
  maxLines = std::max(maxLines, 3);
  if (lines.size() > maxLines) {
    // The first lines and the last (which usually ask or conclude), with
    // the middle left out.
    const qsizetype tail = (maxLines - 1) / 2;
    const qsizetype head = maxLines - 1 - tail;
    QStringList kept = lines.mid(0, head);
    kept << QStringLiteral("\u2026");
    kept << lines.mid(lines.size() - tail);
    lines = kept;
  }
  return lines.join(u'\n');
}

void FitTextToScreen(QMessageBox& box, const QString& text) {
  // Texts quote member names and paths, which an archive chooses: a name
  // that looks like markup is shown as written, and never makes the box's
  // text document load anything.
  box.setTextFormat(Qt::PlainText);
  box.setProperty(kGivenTextProperty, text);
  QScreen* screen = ScreenOf(box);
  if (screen == nullptr) {
    box.setText(EscapeControlCharacters(text));
    return;
  }
  const QRect area = screen->availableGeometry();
  const QFontMetrics metrics(box.font());
  // A message box may take this much of the screen's width (beyond it, it
  // wraps its text to a height without limit). Only lines wider than the
  // text's part of that are cut, so none wraps; the lines are as many as
  // the screen's height holds beside the buttons and the frame. The box is
  // then as wide as its longest line, and its text is never narrower.
  constexpr int kIconAndMargins = 110;
  constexpr int kButtonsAndFrame = 220;
  const int widest = area.width() <= 1024 ? area.width() * 9 / 10 : std::min(area.width() - 480, 1000);
  const int maxLines = (area.height() - kButtonsAndFrame) / std::max(metrics.lineSpacing(), 1);
  const QString fitted = FitBoxText(text, metrics, widest - kIconAndMargins, maxLines);
  box.setText(fitted);
  int longest = 0;
  for (const QString& line : fitted.split(u'\n')) longest = std::max(longest, metrics.horizontalAdvance(line));
  // The advance is rounded to whole pixels; the label lays its text out
  // with fractions, so it gets one pixel more than the rounded width.
  if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) label->setMinimumWidth(longest + 1);
  box.setProperty(kBoxWidthProperty, std::min(std::max(longest + kIconAndMargins, TitleWidth(box)), widest));
}

void WidenForTitle(QMessageBox& box) {
  auto* grid = qobject_cast<QGridLayout*>(box.layout());
  if (grid == nullptr) return;
  const int width = std::max(TitleWidth(box), box.property(kBoxWidthProperty).toInt());
  // The box takes its width from its layout's minimum: an empty row as wide
  // as the title needs widens it.
  grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                grid->columnCount());
}

int ShowGuiMessageBox(const std::wstring& text, const std::wstring& caption, unsigned type) {
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  switch (type & 0xF0) {
    case platform::MB_ICONQUESTION:
      icon = QMessageBox::Question;
      break;
    case platform::MB_ICONINFORMATION:
      icon = QMessageBox::Information;
      break;
    default:
      break;
  }
  const bool yesNo = (type & 0x0F) == platform::MB_YESNO;
  const QString title = caption.empty() ? QCoreApplication::applicationName() : QString::fromStdWString(caption);
  QMessageBox box(icon, title, QString(), yesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok,
                  QApplication::activeWindow());
  FitTextToScreen(box, QString::fromStdWString(text));
  box.setDefaultButton(yesNo ? QMessageBox::Yes : QMessageBox::Ok);
  // A Yes/No question has no Cancel: Escape answers No, as the close box does.
  if (yesNo) box.setEscapeButton(QMessageBox::No);
  OpenBoxes().push_back(&box);
  WidenForTitle(box);
  const int answer = box.exec();
  std::erase(OpenBoxes(), &box);
  if (answer == QMessageBox::Yes) return platform::IDYES;
  if (answer == QMessageBox::No) return platform::IDNO;
  return platform::IDOK;
}

void CloseGuiMessageBoxes(const std::wstring& text) {
  const QString wanted = QString::fromStdWString(text);
  for (QMessageBox* box : OpenBoxes()) {
    if (box->property(kGivenTextProperty).toString() != wanted) continue;
    QAbstractButton* escape = box->escapeButton();
    box->done(escape != nullptr ? box->standardButton(escape) : QMessageBox::Ok);
  }
}

void InstallGuiMessageBoxHandler() {
  platform::SetMessageBoxHandler([](const std::wstring& text, const std::wstring& caption, unsigned type) {
    // A box asked for after the application has gone is not shown (0).
    const int answer =
        CallOnUiThread(QCoreApplication::instance(), [&] { return ShowGuiMessageBox(text, caption, type); });
    return answer == 0 ? platform::IDOK : answer;
  });
}

void UninstallGuiMessageBoxHandler() { platform::SetMessageBoxHandler({}); }
