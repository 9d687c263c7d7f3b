// A page of the frame with only Back, Help and Close: stands for a page
// that is not part of this build yet.
#pragma once

#include "wizard/frame/wizard_page.h"

class EmptyPage final : public WizardPage {
 public:
  explicit EmptyPage(WizardPage* parent) : WizardPage(parent) { AddBackButton(Dlu(249, 248, 55, 18)); }
};
