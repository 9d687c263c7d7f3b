/*
 * Makes the multiple-files step an EmptyPage, owned by the caller.
 */
#include "wizard/empty_page.h"
#include "wizard/page_factory.h"

std::unique_ptr<WizardPage> CreateMultipleFilesPage(WizardPage* parent) { return std::make_unique<EmptyPage>(parent); }
