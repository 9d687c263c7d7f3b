/*
 * Makes the save step an EmptyPage, owned by the caller.
 */
#include "wizard/empty_page.h"
#include "wizard/page_factory.h"

std::unique_ptr<WizardPage> CreateSavePage(WizardPage* parent) { return std::make_unique<EmptyPage>(parent); }
