// What another local user can leave at a name the program is about to use
// in a shared folder, for the tests of file safety, and a way to run a step
// that might block for ever without hanging the test.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace testing_support {

enum class Planted {
  kSymlink,          // a symbolic link to the victim
  kDanglingSymlink,  // a symbolic link to where the victim would be made
  kHardLink,         // a second name of the victim
  kFifo,             // a named pipe nobody writes to
};
inline constexpr Planted kEveryPlanted[] = {Planted::kSymlink, Planted::kDanglingSymlink, Planted::kHardLink,
                                            Planted::kFifo};
const char* PlantedName(Planted what);

// Puts `what` at `path`. `victim` is an existing file; a dangling link
// points at DanglingTarget(victim) instead, which does not exist.
void Plant(Planted what, const std::filesystem::path& path, const std::filesystem::path& victim);
std::filesystem::path DanglingTarget(const std::filesystem::path& victim);
// True when the victim still holds `bytes` and nothing was made where a
// dangling link pointed.
bool VictimUntouched(const std::filesystem::path& victim, const std::string& bytes);

// Runs `step` in a child process; true when it returned true within
// `seconds`. A child still running then is killed. The step sees the
// files the test made and its changes to them stay; nothing else it does
// reaches the test.
bool FinishesWithin(int seconds, const std::function<bool()>& step);

// True when the tests run as root and so can play another user.
bool CanPlayAnotherUser();
// A user id that is not the current one; with root, files can be given to
// it and a child can become it.
inline constexpr unsigned kOtherUid = 4242;

}  // namespace testing_support
