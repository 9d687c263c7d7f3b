#include "wizard/page_factory.h"

#include "wizard/wizard_page.h"

namespace {

// A page of the frame with only Back, Help and Close: stands for a page
// that is not part of this build yet.
class EmptyPage final : public WizardPage {
 public:
  explicit EmptyPage(WizardPage* parent) : WizardPage(parent) { AddBackButton(Dlu(249, 248, 55, 18)); }
};

}  // namespace

std::unique_ptr<WizardPage> CreatePreviewPage(WizardPage* parent) { return std::make_unique<EmptyPage>(parent); }

std::unique_ptr<WizardPage> CreateMultipleFilesPage(WizardPage* parent) { return std::make_unique<EmptyPage>(parent); }
