// The About box: the product name and links to the maker's web page and its
// support and sales mail addresses. One object serves the whole run; every
// page's Help menu opens it modally through ShowAboutBox. Like the pages it
// is dragged by any free point and ignores Enter and Escape; OK and the
// caption's close button close it.
#pragma once

#include <QDialog>

#include "wizard/frame/frame_widgets.h"

class PageServices;
class QLabel;
class QPushButton;

class CKelvoraAboutDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CKelvoraAboutDlg(QWidget* parent = nullptr);

  // Sets the texts, links and tooltips afresh; links open through `services`,
  // which must outlive the next run.
  void OnInitDialog(PageServices* services);

  QLabel* ProductLabel() const { return m_product; }
  QLabel* WebLink() const { return m_webLink; }
  QLabel* SupportLink() const { return m_supportLink; }
  QLabel* SalesLink() const { return m_salesLink; }
  QPushButton* OkButton() const { return m_ok; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void OpenLink(const QString& url);

  PageServices* m_services = nullptr;
  QLabel* m_product = nullptr;
  QLabel* m_webLink = nullptr;
  QLabel* m_supportLink = nullptr;
  QLabel* m_salesLink = nullptr;
  QPushButton* m_ok = nullptr;
  SurfaceDrag m_drag;
};

// Runs the one About box modally (made on first use); returns when it closes.
void ShowAboutBox(PageServices& services);
// The one About box, or nullptr before the first ShowAboutBox.
CKelvoraAboutDlg* AboutBox();
// Deletes the About box; called at exit, before the QApplication goes.
void DestroyAboutBox();
