/*
 * Speaks the RootSteps interface over the socket: each step writes one request line and reads one
 * answer. The answer must be one of that request's two valid replies. Anything else, or no answer,
 * marks the helper lost, and every later step then fails without touching the socket.
 * StartRootHelper forks pkexec on a new socket pair, while InheritedRootHelper uses the socket on
 * standard input and output. Both hand back a client only after the helper has said "ready".
 */
#include "helper_client.h"

#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <QDebug>

#include "channel.h"
#include "wait_child.h"

namespace appinstaller::roothelper {

HelperClient::HelperClient(rootsafe::UniqueFd socket, pid_t helper) : m_socket(std::move(socket)), m_helper(helper) {}

HelperClient::~HelperClient()
{
    // Closing comes first so the helper reads end of stream and exits; waiting first would block
    // while it waits for its next request.
    m_socket.Reset();
    if (m_helper > 0)
        WaitChild(m_helper);
}

bool HelperClient::WaitReady()
{
    const std::optional<QByteArray> line = ReadLine(m_socket.Get());
    // Any first line but exactly "ready", end of stream included, marks the client lost.
    m_lost = line != QByteArray(kReady);
    return !m_lost;
}

void HelperClient::Lost(const char* request, const QByteArray& answer)
{
    m_lost = true;
    qWarning().noquote() << "Root helper lost at" << request << (answer.isNull() ? "(no answer)" : "answered " + answer)
                         << "- this and every later root step fail";
}

std::optional<QByteArray> HelperClient::Ask(const char* request)
{
    if (m_lost)
        return std::nullopt;
    std::optional<QByteArray> answer;
    // A failed write leaves the answer empty, handled like no answer.
    if (WriteLine(m_socket.Get(), request))
        answer = ReadLine(m_socket.Get());
    return answer;
}

std::optional<bool> HelperClient::AskYesNo(const char* request)
{
    const std::optional<QByteArray> answer = Ask(request);
    // An empty optional compares unequal to both, so no answer reaches Lost. The m_lost check
    // warns only at the first loss.
    if (answer == QByteArray(kYes) || answer == QByteArray(kNo))
        return *answer == kYes;
    if (!m_lost)
        Lost(request, answer.value_or(QByteArray()));
    return std::nullopt;
}

bool HelperClient::AskStep(const char* request)
{
    const std::optional<QByteArray> answer = Ask(request);
    // "failed" is an ordinary step result and keeps the conversation going.
    if (answer == QByteArray(kDone) || answer == QByteArray(kFailed))
        return *answer == kDone;
    if (!m_lost)
        Lost(request, answer.value_or(QByteArray()));
    return false;
}

std::optional<bool> HelperClient::IsToolRunning()
{
    return AskYesNo(kRunning);
}

std::optional<bool> HelperClient::IsInstalled()
{
    return AskYesNo(kInstalled);
}

bool HelperClient::RemoveFolder()
{
    return AskStep(kRemoveFolder);
}

bool HelperClient::ClearKey()
{
    return AskStep(kClearKey);
}

std::unique_ptr<HelperClient> StartRootHelper()
{
    // pkexec wants the program's full path, and its action file names that path.
    char self[PATH_MAX];
    // readlink writes no terminator; the size minus one leaves room for the one set below.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return nullptr;
    self[length] = '\0';
    auto [ours, theirs] = NewChannel();
    if (!ours.Valid())
        return nullptr;
    // Built before fork, so the child only calls dup2, execvp and _exit.
    char* const args[] = {const_cast<char*>("pkexec"), self, const_cast<char*>(kHelperMode), nullptr};
    const pid_t child = fork();
    if (child < 0)
        return nullptr;
    if (child == 0) {
        // The dup2 copies survive exec, while the close-on-exec originals close. If exec fails,
        // _exit(127) ends the stream, so WaitReady fails.
        if (dup2(theirs.Get(), STDIN_FILENO) >= 0 && dup2(theirs.Get(), STDOUT_FILENO) >= 0)
            execvp(args[0], args);
        _exit(127);
    }
    // Without closing this copy, the child's exit would not end the stream and WaitReady could
    // wait forever.
    theirs.Reset();
    auto helper = std::make_unique<HelperClient>(std::move(ours), child);
    // Returning null destroys the client, whose destructor closes the socket and reaps the child.
    if (!helper->WaitReady())
        return nullptr;
    return helper;
}

std::unique_ptr<HelperClient> InheritedRootHelper()
{
    rootsafe::UniqueFd channel = TakeStandardChannel();
    if (!channel.Valid())
        return nullptr;
    // No pid is given, so the destructor waits for no process.
    auto helper = std::make_unique<HelperClient>(std::move(channel));
    if (!helper->WaitReady())
        return nullptr;
    return helper;
}

}  // namespace appinstaller::roothelper
