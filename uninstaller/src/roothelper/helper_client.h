#pragma once
// The window's side of the root helper: the root steps, asked for one at a time. A helper that
// ends, or answers anything but the answers of its request, fails that step and every later one.
#include <sys/types.h>

#include <memory>

#include "root_steps.h"
#include "rootsafe/unique_fd.h"

namespace appinstaller::roothelper {

class HelperClient : public RootSteps {
public:
    // Over the connected socket; helper is the helper's process when this one started it.
    explicit HelperClient(rootsafe::UniqueFd socket, pid_t helper = -1);
    // Closes the conversation, which ends the helper, and waits for a helper of this process's own.
    ~HelperClient() override;
    HelperClient(const HelperClient&) = delete;
    HelperClient& operator=(const HelperClient&) = delete;

    // Waits for the helper's first line: false unless it says it is ready.
    bool WaitReady();

    std::optional<bool> IsToolRunning() override;
    std::optional<bool> IsInstalled() override;
    bool RemoveFolder() override;
    bool ClearKey() override;

private:
    std::optional<QByteArray> Ask(const char* request);
    std::optional<bool> AskYesNo(const char* request);
    bool AskStep(const char* request);
    void Lost(const char* request, const QByteArray& answer);

    rootsafe::UniqueFd m_socket;
    pid_t m_helper;
    bool m_lost = false;
};

// The mode word of the root helper.
inline constexpr char kHelperMode[] = "--root-helper";

// Starts "pkexec <this program> --root-helper" with one socket as its standard input and output,
// and waits until it is ready. Nothing when it does not become ready: no pkexec, the rights
// refused or the request dismissed.
std::unique_ptr<HelperClient> StartRootHelper();

// The mode word of the window that a run as root for a user starts as that user.
inline constexpr char kWindowMode[] = "--window";

// The window's helper is the run as root that started it, on standard input and output (one
// socket): waits until it is ready. Nothing when it does not become ready.
std::unique_ptr<HelperClient> InheritedRootHelper();

}  // namespace appinstaller::roothelper
