#include "app/core/kelvora_app.h"

#include "engines/rar.h"
#include "engines/seven_z.h"
#include "engines/tar.h"
#include "engines/zip.h"

CKelvoraArchiveRepProjApp theApp;

CKelvoraArchiveRepProjApp::~CKelvoraArchiveRepProjApp() { DeleteEngines(); }

void CKelvoraArchiveRepProjApp::DeleteEngines() {
  delete zipEngine;
  zipEngine = nullptr;
  delete rarEngine;
  rarEngine = nullptr;
  delete tarEngine;
  tarEngine = nullptr;
  delete tarGzEngine;
  tarGzEngine = nullptr;
  delete sevenZipEngine;
  sevenZipEngine = nullptr;
}
