/*
 * Builds one About dialog and runs it modally on request. ShowAboutBox makes the dialog on first
 * use and keeps it in g_aboutDlg. Before each run it calls OnInitDialog with the caller's
 * services, which fills the texts and links, and afterwards calls it again with nullptr. A clicked
 * link goes through OpenLink to those services. Mouse events go first to SurfaceDrag, which lets
 * the user drag the dialog by its surface, and QDialog gets only the events SurfaceDrag does not
 * take.
 */
#include "wizard/frame/about_dlg.h"

#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QUrl>

#include "platform/message_box.h"
#include "wizard/frame/frame_widgets.h"
#include "wizard/frame/links.h"
#include "wizard/frame/page_services.h"

namespace {

// The dialog is made without a parent, so no widget deletes it; only DestroyAboutBox does.
CKelvoraAboutDlg* g_aboutDlg = nullptr;

// About-box places in template units, on the pages' grid.
QRect Place(int x, int y, int w, int h) { return DluRect(x, y, w, h); }

// Sets only the position; SetLink sizes the label once its text is known. The link is not opened
// by the label itself: a click emits linkActivated, which the constructor connects to OpenLink.
QLabel* MakeLink(QWidget* parent, const QRect& place) {
  auto* link = new QLabel(parent);
  link->setTextFormat(Qt::RichText);
  link->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
  link->setCursor(Qt::PointingHandCursor);
  link->move(place.topLeft());
  return link;
}

void SetLink(QLabel* link, const QString& prefix, const QString& address, const QString& tooltip) {
  // Both %2 take the escaped address, so for the support link the target is "mailto:" followed by
  // the address, and the visible text is the address alone.
  link->setText(
      QStringLiteral("<a href=\"%1%2\" style=\"color:#6ab4ff;\">%2</a>").arg(prefix, address.toHtmlEscaped()));
  link->setToolTip(tooltip);
  link->adjustSize();
}

}  // namespace

CKelvoraAboutDlg::CKelvoraAboutDlg(QWidget* parent) : QDialog(parent) {
  EnsureWizardResources();
  setFixedSize(395, 270);
  SwallowEnterAndEscape(this);
  setWindowIcon(AppIcon());

  auto* header = new QLabel(this);
  header->setPixmap(QPixmap(ImagePath("about_header")));
  header->setGeometry(0, 0, 395, 85);

  m_product = new QLabel(this);
  QFont font;
  font.setFamilies({"Arial", "Liberation Sans", "DejaVu Sans"});
  font.setPixelSize(15);
  font.setWeight(QFont::DemiBold);
  m_product->setFont(font);
  // DluRect gives 114, 106, 260, 20 (105.625 and 259.5 rounded by lround), and the adjustment adds
  // 4 pixels of height, making it 24. The next line then moves the top to y 100 and keeps x at
  // 114.
  m_product->setGeometry(Place(76, 65, 173, 12).adjusted(0, 0, 0, 4));
  m_product->move(m_product->x(), 100);

  m_webLink = MakeLink(this, Place(89, 82, 98, 11));
  m_supportLink = MakeLink(this, Place(89, 92, 90, 12));
  m_salesLink = MakeLink(this, Place(89, 103, 81, 11));
  for (QLabel* link : {m_webLink, m_supportLink, m_salesLink}) {
    connect(link, &QLabel::linkActivated, this, &CKelvoraAboutDlg::OpenLink);
  }

  auto* separator = new QFrame(this);
  separator->setFrameShape(QFrame::HLine);
  separator->setFrameShadow(QFrame::Plain);
  separator->setStyleSheet("color: #4a4d53;");
  separator->setGeometry(Place(10, 136, 245, 2));

  m_ok = new QPushButton("OK", this);
  m_ok->setGeometry(Place(109, 146, 50, 14));
  // PressOnEnter is never called for this dialog, so the OK button closes it only when clicked.
  m_ok->setAutoDefault(false);
  connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
}

// Called before each run with live services and after it with nullptr. Texts and links are set
// afresh each time.
void CKelvoraAboutDlg::OnInitDialog(PageServices* services) {
  m_services = services;
  SetLink(m_webLink, QString(), kCompanyWebAddress, "Company website");
  SetLink(m_supportLink, "mailto:", kSupportMailAddress, "Support email address");
  SetLink(m_salesLink, "mailto:", kSalesMailAddress, "Sales email address");
  m_product->setText("Kelvora Archive Recovery");
  setWindowTitle(QString::fromWCharArray(platform::kWindowTitle));
}

void CKelvoraAboutDlg::OpenLink(const QString& url) {
  // Null outside a run started by ShowAboutBox; a click then opens nothing.
  if (m_services != nullptr) m_services->OpenUrl(QUrl(url));
}

void CKelvoraAboutDlg::mousePressEvent(QMouseEvent* event) {
  if (!m_drag.Press(this, event)) QDialog::mousePressEvent(event);
}

void CKelvoraAboutDlg::mouseMoveEvent(QMouseEvent* event) {
  if (!m_drag.Move(this, event)) QDialog::mouseMoveEvent(event);
}

void CKelvoraAboutDlg::mouseReleaseEvent(QMouseEvent* event) {
  if (!m_drag.Release(event)) QDialog::mouseReleaseEvent(event);
}

void ShowAboutBox(PageServices& services) {
  if (g_aboutDlg == nullptr) g_aboutDlg = new CKelvoraAboutDlg;
  g_aboutDlg->OnInitDialog(&services);
  g_aboutDlg->exec();
  // Clears the pointer so the dialog never keeps services that may be gone by the next run.
  g_aboutDlg->OnInitDialog(nullptr);
}

CKelvoraAboutDlg* AboutBox() { return g_aboutDlg; }

// Deleting nullptr does nothing, so a second call is harmless. The pointer is reset, so a later
// ShowAboutBox makes a new dialog.
void DestroyAboutBox() {
  delete g_aboutDlg;
  g_aboutDlg = nullptr;
}
