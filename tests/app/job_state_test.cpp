/*
 * Checks a fresh application object's empty starting state, the process-wide running flag, and
 * that DeleteEngines clears the engine pointer.
 */
#include <gtest/gtest.h>

#include "app/core/kelvora_app.h"
#include "engines/zip/zip.h"

TEST(JobState, StartsEmptyAndDeletesEngines) {
  CKelvoraArchiveRepProjApp app;
  EXPECT_EQ(app.IsRunning(), 0);
  EXPECT_EQ(app.archiveType, 0);
  EXPECT_EQ(app.selectionMode, 0);
  EXPECT_TRUE(app.tempFolder.empty());
  EXPECT_TRUE(app.selectedFile.empty());
  app.SetRunning(1);
  EXPECT_EQ(theApp.IsRunning(), 1) << "one flag for the whole process";
  // Cleared again so other tests do not inherit the flag.
  app.SetRunning(0);
  app.zipEngine = new Zip;
  app.DeleteEngines();
  EXPECT_EQ(app.zipEngine, nullptr);
}
