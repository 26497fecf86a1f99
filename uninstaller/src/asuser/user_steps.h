#pragma once
// The steps in the invoking user's folders. Root opens nothing there: each runs in a child that has
// become that user, this program again in a helper mode, whose report only ever adds protection or
// tells the step's outcome.
#include <QString>
#include <chrono>
#include <optional>

#include "account.h"
#include "user_folders.h"

namespace appinstaller {

// The first argument of the helper mode.
inline constexpr char kUserStepOption[] = "--invoking-user-step";

// How long a step as the user may take before it is ended and counted as failed.
inline constexpr std::chrono::seconds kUserStepTime{30};

// The user's folders, to protect: the home and the XDG defaults, and what the user's user-dirs.dirs
// names as the child read it.
UserFolders FoldersOfAccount(const Account& account);

// The shortcut step in the user's desktop and menu: true when it is done.
bool DeleteShortcutsAs(const Account& account, const QString& nameEN, const QString& nameCH);

// The child's side, never as root: runs the step the arguments ask for and gives its exit status;
// nothing when they ask for none.
std::optional<int> RunUserStep(int argc, char** argv);

}  // namespace appinstaller
