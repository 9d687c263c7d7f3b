// Where the pages get their next pages. Each function makes
// the page with `parent` as its parent page; the caller owns it and shows it
// with WizardPage::ShowChildPage. The job state is written before the call,
// so the new page sees the current choice when it opens.
#pragma once

#include <memory>

class WizardPage;

std::unique_ptr<WizardPage> CreatePreviewPage(WizardPage* parent);
std::unique_ptr<WizardPage> CreateMultipleFilesPage(WizardPage* parent);
// The save page, made by the preview page and by the multiple-files page.
std::unique_ptr<WizardPage> CreateSavePage(WizardPage* parent);
