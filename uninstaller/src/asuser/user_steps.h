#pragma once
// The root helper's look at the invoking user's folders, which it keeps safe. Root opens nothing
// there: a child that has become that user, this program again in a helper mode, reads them, and
// its report only ever adds protection.
#include <chrono>
#include <optional>

#include "account.h"
#include "user_folders.h"

namespace appinstaller {

// The first argument of the helper mode.
inline constexpr char kUserStepOption[] = "--invoking-user-step";

// How long the child may take before it is ended and its report left out.
inline constexpr std::chrono::seconds kUserStepTime{30};

// The user's folders, to protect: the home and the XDG defaults, and what the user's user-dirs.dirs
// names as the child read it.
UserFolders FoldersOfAccount(const Account& account);

// The child's side, never as root: reports the folders of its user and gives its exit status;
// nothing when the arguments do not ask for it.
std::optional<int> RunUserStep(int argc, char** argv);

}  // namespace appinstaller
