// One TLS or DTLS session of a CSSLTrans: handshakes over a socket (blocking or with a time-out),
// data on the socket or through a pair of memory BIOs, and the pass-throughs that configure the
// session and the instance's shared context.
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "Module/Log/LogModule.h"
#include "crypto/OpenSSLAPI.h"
#include "crypto/QuietSocketBio.h"
#include "crypto/SSLTrans.h"
#include "crypto/SigPipeGuard.h"
#include "internal/MorvaInternal.h"
#include "yar/yar_error.h"
#include "yar/yar_socket.h"
#include "yar/yar_string.h"
#include "yar/yar_time.h"

namespace Vorezi {

namespace {

// These values match OpenSSL's own SSL_get_error result codes, so the loops below can compare its
// results directly.
constexpr int SSL_ERROR_NONE = 0;
constexpr int SSL_ERROR_WANT_READ = 2;
constexpr int SSL_ERROR_WANT_WRITE = 3;
constexpr int SSL_ERROR_SYSCALL = 5;
constexpr int SSL_ERROR_ZERO_RETURN = 6;
// BIO_ctrl command that returns how many bytes wait unread in a BIO; SSLTrans_holds_data asks the
// read memory BIO with it.
constexpr int BIO_CTRL_PENDING = 10;
// Session control that sets the server name sent in the handshake; only
// SSLTrans_set_tlsext_host_name uses it.
constexpr int SSL_CTRL_SET_TLSEXT_HOSTNAME = 55;
// Context control for automatic curve selection, used only on libraries older than 1.1.1a.
constexpr int SSL_CTRL_SET_ECDH_AUTO = 94;
// Serves three purposes: the pause before a retry, the longest wait per pass of AcceptLoop, and
// the wait slice of SSLTrans_write_with_timeout when it has no deadline.
constexpr int RETRY_SLEEP_MS = 10;
// Size of the stack buffer in SSLTrans_read_with_timeout; each SSL_read there takes at most this
// many bytes.
constexpr int READ_WORK_LEN = 1024;
// The TLS limit on plain text per record. SSLTrans_write_with_timeout cuts its data into pieces of
// this size: 40000 bytes go as 16384, 16384 and 7232.
constexpr int MAX_RECORD_PLAIN = 16384;

// The platform's last error as an int, for the log lines.
int SysError() {
    return static_cast<int>(YAR_GetSystemLastError());
}

// Linux: the socket BIO leaves errno as the failed send or receive set it.
bool SocketWouldBlock() {
    // errno must be read right after the failing TLS call, before any other call that may change
    // it.
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

// What is left of a time-out that began at ullStart; 0 once it has passed. A negative time-out
// stays as it is, for the wait to refuse.
int RemainingMs(uint64_t ullStart, int iTimeoutMs) {
    // A negative time-out is handed on unchanged, so WaitSocket fails instead of waiting.
    if (iTimeoutMs < 0)
        return iTimeoutMs;
    // With a 500 ms time-out begun at tick 1000, a call at 1300 gives 200 and one at 1600 gives 0.
    // The int cast runs only when the time spent is below the time-out, so it always fits.
    uint64_t ullSpent = YAR_GetTimeTick() - ullStart;
    return ullSpent >= static_cast<uint64_t>(iTimeoutMs) ? 0 : iTimeoutMs - static_cast<int>(ullSpent);
}

// Waits until the socket is readable or writable as asked: 1 when it is (an error or a hang-up
// counts, as select has them), 0 after the time-out, -1 when the wait fails. poll, not an fd_set:
// a host may hold thousands of descriptors. A negative time fails at once, as select refuses it,
// where poll would wait for ever.
int WaitSocket(int fdSocket, bool bRead, bool bWrite, int iTimeoutMs) {
    // The error is set first so that callers logging SysError see why the wait failed.
    if (iTimeoutMs < 0) {
        YAR_SetSystemLastError(YAR_SYSERR_WSAEINVAL);
        return -1;
    }
    // Each flag adds one event. poll reports errors and hang-ups even when they are not asked for,
    // which is why those count as ready.
    pollfd pfd{fdSocket, static_cast<short>((bRead ? POLLIN : 0) | (bWrite ? POLLOUT : 0)), 0};
    // The start is kept so a wait cut short by a signal resumes with only what is left. For
    // example, a 500 ms wait interrupted at 200 ms polls again for 300 ms.
    uint64_t ullStart = YAR_GetTimeTick();
    for (;;) {
        int iReady = poll(&pfd, 1, RemainingMs(ullStart, iTimeoutMs));
        // POLLNVAL means the descriptor is not open. It is reported as a bad descriptor, not as a
        // ready socket.
        if (iReady > 0 && (pfd.revents & POLLNVAL)) {
            YAR_SetSystemLastError(YAR_SYSERR_WSAEBADF);
            return -1;
        }
        // 0 is the time-out and a positive count is a ready socket; both go back to the caller as
        // they are.
        if (iReady >= 0)
            return iReady;
        // An interrupted poll loops. ENOMEM maps to a buffer shortage, and every other failure
        // maps to an invalid argument.
        if (errno != EINTR) {
            YAR_SetSystemLastError(errno == ENOMEM ? YAR_SYSERR_WSAENOBUFS : YAR_SYSERR_WSAEINVAL);
            return -1;
        }
    }
}

// True once the time spent reaches the time-out. A zero or negative time-out counts as 0, so it
// has passed at once: both handshake loops then fail without a single attempt.
bool Elapsed(uint64_t ullStart, int iTimeoutMs) {
    return YAR_GetTimeTick() - ullStart >= static_cast<uint64_t>(iTimeoutMs < 0 ? 0 : iTimeoutMs);
}

}  // namespace

// ---- Session ----

int CSSLTrans::SSLTrans_new() {
    // The shared context must exist first; every session is made from it.
    if (!m_pSelfCtx) {
        LogModule_Write(LOG_LEVEL_INF, "CSSLTrans::SSLTrans_new, NULL == m_pSelfCtx");
        SetError(MORVA_ERR_NOT_READY);
        return 0;
    }
    // An existing session is freed and the call goes on. The error it set stays recorded even if
    // the new session is made.
    if (m_pSSL) {
        LogModule_Write(LOG_LEVEL_ERR, "CSSLTrans::SSLTrans_new, m_pSSL[0x%X] != NULL", MORVA_PTR_ARG(m_pSSL));
        SetError(MORVA_ERR_NOT_READY);
        SSLTrans_free();  // the old session goes, not leaks
    }
    // SSL_new takes the context's settings as they stand now. Context changes made later reach
    // only sessions made after them.
    m_pSSL = OpenSSL().SSL_new(m_pSelfCtx, static_cast<SSL *>(nullptr));
    if (!m_pSSL) {
        LogModule_Write(LOG_LEVEL_ERR, "CSSLTrans::SSLTrans_new, SSLTrans_new, Failed, m_pSelfCtx[0x%X]",
                        MORVA_PTR_ARG(m_pSelfCtx));
        SetError(MORVA_ERR_ALLOC);
        return 0;
    }
    LogModule_WriteDebug(LOG_CATEGORY_SSL, "CSSLTrans::SSLTrans_new, m_pSSL[0x%X], m_pSelfCtx[0x%X]",
                         MORVA_PTR_ARG(m_pSSL), MORVA_PTR_ARG(m_pSelfCtx));
    return 1;
}

// Whatever SSLTrans_free returns only reaches the log; the caller always gets 1.
int CSSLTrans::SSLTrans_shutdown() {
    int bRet = SSLTrans_free();
    LogModule_WriteDebug(LOG_CATEGORY_SSL, "[0x%X]CSSLTrans::SSLTrans_shutdown, m_iSocket[%d], bRet[%d]",
                         MORVA_PTR_ARG(this), m_iSocket, bRet);
    return 1;
}

// Replaces any earlier buffer, and the bytes it held go with it. The held count is cleared before
// the check, so a failed allocation leaves no count that points into a null buffer.
int CSSLTrans::NewDataBuf() {
    m_pDataBuf.reset(new (std::nothrow) BYTE[m_dwDataBufLen]);
    m_dwDataHeld = 0;
    if (!m_pDataBuf)
        return 0;
    memset(m_pDataBuf.get(), 0, m_dwDataBufLen);
    return 1;
}

// With quiet shutdown set, a later SSL_shutdown on this session sends no close notify, so tearing
// the session down writes nothing to the socket.
void CSSLTrans::SSLTrans_forget_socket() {
    if (m_pSSL)
        OpenSSL().SSL_set_quiet_shutdown(m_pSSL, 1);
}

// Uses the quiet socket BIO when it is available and the plain descriptor binding otherwise.
// Returns 1 on success and 0 on failure, and SSL_set_fd's 1 maps to 1.
int CSSLTrans::BindSocket(int fdSocket) {
    if (!QuietSocketBioAvailable())
        return OpenSSL().SSL_set_fd(m_pSSL, fdSocket, 0) == 1;
    BIO *pBio = NewQuietSocketBio(fdSocket);
    if (!pBio)
        return 0;
    // The one BIO serves for both reads and writes. The session owns it from here on and releases
    // it with itself.
    OpenSSL().SSL_set_bio(m_pSSL, pBio, pBio);
    return 1;
}

// ---- Handshakes ----

int CSSLTrans::SSLTrans_connect(int fdSocket) {
    // SSLTrans_new must have made the session first.
    if (!m_pSSL) {
        LogModule_Write(LOG_LEVEL_INF, "CSSLTrans::SSLTrans_connect, m_pSSL == NULL, fdSocket[%d]", fdSocket);
        return 0;
    }
    // The guard lives until the call returns, so it covers every socket write the handshake makes.
    SigPipeGuard noSigPipe;
    // Each handshake starts with a fresh, empty receive buffer, so nothing held from an earlier
    // link is delivered on this one.
    if (!NewDataBuf()) {
        LogModule_Write(LOG_LEVEL_ERR, "CSSLTrans::SSLTrans_connect, New m_pDataBuf Failed, m_dwDataBufLen[%d], fdSocket[%d]",
                        static_cast<int>(m_dwDataBufLen), fdSocket);
    } else if (!BindSocket(fdSocket)) {
        LogModule_Write(LOG_LEVEL_ERR, "CSSLTrans::SSLTrans_connect, SSLTrans_set_fd Failed, fdSocket[%d], m_pSSL[0x%X]",
                        fdSocket, MORVA_PTR_ARG(m_pSSL));
    } else if (OpenSSL().SSL_connect(m_pSSL, -1) == 1) {
        // 0 is a handshake the peer shut down: not a session.
        m_iSocket = fdSocket;
        // m_iSocket is set only here. SSLTrans_write and the time-out reads and writes refuse
        // while it is negative.
        LogModule_WriteDebug(LOG_CATEGORY_SSL, "CSSLTrans::SSLTrans_connect, SUCC, m_iSocket[%d], m_pSSL[0x%X]",
                             m_iSocket, MORVA_PTR_ARG(m_pSSL));
        return 1;
    } else {
        LogModule_Write(LOG_LEVEL_ERR, "CSSLTrans::SSLTrans_connect, SSLTrans_connect Failed, m_pSSL[0x%X], fdSocket[%d]",
                        MORVA_PTR_ARG(m_pSSL), fdSocket);
    }
    // Every failed attempt frees the session, so the caller must call SSLTrans_new again before it
    // retries.
    SSLTrans_free();
    return 0;
}

// The socket is left non-blocking when the call returns, whether the handshake succeeded or not.
int CSSLTrans::SSLTrans_connect_with_timeout(int fdSocket, int iTimeout) {
    COpenSSLAPI &api = OpenSSL();
    if (!m_pSSL) {
        LogModule_Write(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_connect_with_timeout, NULL == m_pSSL", MORVA_PTR_ARG(this));
        return 0;
    }
    // This failure comes before the socket or the session is touched, so, unlike the later
    // failures, it keeps the session.
    if (!NewDataBuf()) {
        LogModule_Write(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_connect_with_timeout, New m_pDataBuf Failed, m_dwDataBufLen[%d]",
                        MORVA_PTR_ARG(this), static_cast<int>(m_dwDataBufLen));
        return 0;
    }
    SigPipeGuard noSigPipe;
    YAR_SetNonBlock(fdSocket, 1);
    if (!BindSocket(fdSocket)) {
        LogModule_Write(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_connect_with_timeout, SSLTrans_set_fd Failed, m_pSSL[0x%X], fdSocket[%d]",
                        MORVA_PTR_ARG(this), MORVA_PTR_ARG(m_pSSL), fdSocket);
        SSLTrans_free();
        return 0;
    }
    api.SSL_ctrl(m_pSSL, OSSL_SSL_CTRL_MODE, OSSL_SSL_MODE_AUTO_RETRY, nullptr, 0L);
    uint64_t ullStart = YAR_GetTimeTick();
    // No direction is known before the first attempt, so the first SSL_connect runs without a
    // wait.
    int iWant = SSL_ERROR_NONE;
    for (;;) {
        // The deadline is checked before each attempt. With a time-out of 0 or below, the loop
        // breaks before any SSL_connect.
        if (Elapsed(ullStart, iTimeout)) {
            LogModule_Write(LOG_LEVEL_ERR,
                            "[0x%X]CSSLTrans::SSLTrans_connect_with_timeout, Timeout, m_pSSL[0x%X], fdSocket[%d], iTimeout[%d]",
                            MORVA_PTR_ARG(this), MORVA_PTR_ARG(m_pSSL), fdSocket, iTimeout);
            break;
        }
        if (iWant != SSL_ERROR_NONE) {
            // The wait follows the direction OpenSSL asked for and is bounded by what is left of
            // the one deadline. With a 3000 ms time-out and 1200 ms spent, it waits at most 1800
            // ms.
            int iReady = WaitSocket(fdSocket, iWant == SSL_ERROR_WANT_READ, iWant == SSL_ERROR_WANT_WRITE,
                                    RemainingMs(ullStart, iTimeout));
            if (iReady < 0) {
                LogModule_Write(LOG_LEVEL_ERR,
                                "[0x%X]CSSLTrans::SSLTrans_connect_with_timeout, select Failed, m_pSSL[0x%X], fdSocket[%d], iTimeout[%d], syserror[%d]",
                                MORVA_PTR_ARG(this), MORVA_PTR_ARG(m_pSSL), fdSocket, iTimeout, SysError());
                break;
            }
            // A wait that runs out also ends the handshake as a failure.
            if (iReady == 0) {
                LogModule_Write(LOG_LEVEL_ERR,
                                "[0x%X]CSSLTrans::SSLTrans_connect_with_timeout, select Timeout, m_pSSL[0x%X], fdSocket[%d], iTimeout[%d]",
                                MORVA_PTR_ARG(this), MORVA_PTR_ARG(m_pSSL), fdSocket, iTimeout);
                break;
            }
        }
        int iRet = api.SSL_connect(m_pSSL, -1);
        int iSSLError = api.SSL_get_error(m_pSSL, iRet, SSL_ERROR_SYSCALL);
        if (iRet == 1) {
            m_iSocket = fdSocket;
            LogModule_WriteDebug(LOG_CATEGORY_SSL, "[0x%X]CSSLTrans::SSLTrans_connect_with_timeout, SUCC, m_pSSL[0x%X], fdSocket[%d]",
                                 MORVA_PTR_ARG(this), MORVA_PTR_ARG(m_pSSL), fdSocket);
            return 1;
        }
        // Any result other than a want, including a peer that closes during the handshake, ends
        // the attempt.
        if (iSSLError != SSL_ERROR_WANT_READ && iSSLError != SSL_ERROR_WANT_WRITE) {
            LogModule_Write(LOG_LEVEL_ERR,
                            "[0x%X]CSSLTrans::SSLTrans_connect_with_timeout, SSLTrans_connect Failed, iSSLError[%d], m_pSSL[0x%X], fdSocket[%d], iTimeout[%d]",
                            MORVA_PTR_ARG(this), iSSLError, MORVA_PTR_ARG(m_pSSL), fdSocket, iTimeout);
            break;
        }
        // The direction is kept for the wait at the top of the next pass.
        iWant = iSSLError;
    }
    SSLTrans_free();
    return 0;
}

// Blocks for as long as the socket blocks. After a successful handshake the session reads and
// writes through memory BIOs, not through the socket.
int CSSLTrans::SSLTrans_accept(int fdSocket) {
    COpenSSLAPI &api = OpenSSL();
    if (!m_pSSL) {
        LogModule_Write(LOG_LEVEL_INF, "[0x%X]CSSLTrans::SSLTrans_accept, m_pSSL == NULL", MORVA_PTR_ARG(this));
        return 0;
    }
    SigPipeGuard noSigPipe;
    if (!NewDataBuf()) {
        LogModule_Write(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_accept, New m_pDataBuf Failed, m_dwDataBufLen[%d]",
                        MORVA_PTR_ARG(this), static_cast<int>(m_dwDataBufLen));
    } else if (!m_bDTLS && !BindSocket(fdSocket)) {
        // A DTLS session keeps the datagram BIOs its link has set.
        LogModule_Write(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_accept, SSLTrans_set_fd Failed, m_pSSL[%d], fdSocket[%d]",
                        MORVA_PTR_ARG(this), MORVA_PTR_ARG(m_pSSL), fdSocket);
    } else {
        // On success, SSL_BIO_set_read_write puts the pair of memory BIOs in place of the socket
        // BIO. From then on, data goes through SSLTrans_read_with_BIO and SSLTrans_write_with_BIO.
        int iRet = api.SSL_accept(m_pSSL, -1);
        if (iRet != 1) {
            LogModule_Write(LOG_LEVEL_ERR,
                            "[0x%X]CSSLTrans::SSLTrans_accept, SSLTrans_accept Failed, m_pSSL[0x%X], iRet:%d, iSSLError:%d, systemerr:%d",
                            MORVA_PTR_ARG(this), MORVA_PTR_ARG(m_pSSL), iRet,
                            api.SSL_get_error(m_pSSL, iRet, SSL_ERROR_SYSCALL), SysError());
        } else if (!SSL_BIO_set_read_write()) {
            LogModule_Write(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_accept, SSL_BIO_set_read_write Failed, m_pSSL[0x%X]",
                            MORVA_PTR_ARG(this), MORVA_PTR_ARG(m_pSSL));
        } else {
            // m_iSocket is set even though data now passes through the memory BIOs; the checks
            // that need a socket still pass.
            m_iSocket = fdSocket;
            LogModule_WriteDebug(LOG_CATEGORY_SSL, "[0x%X]CSSLTrans::SSLTrans_accept, SUCC, m_iSocket[%d]",
                                 MORVA_PTR_ARG(this), m_iSocket);
            return 1;
        }
    }
    SSLTrans_free();
    return 0;
}

namespace {

// The texts of the two accepting loops.
struct AcceptTexts {
    // Format taking this and the buffer length.
    const char *pNoBuf;
    // Format taking this, the session and the socket.
    const char *pSetFd;
    // Format taking this, the TLS error, the session, the socket, the time-out and the system
    // error, in that order.
    const char *pFailed;
    // Format taking this, the session, the socket and the time-out.
    const char *pTimeout;
    // Whether this is null also decides, in AcceptLoop, whether the session switches to memory
    // BIOs after the handshake.
    const char *pSucc;  // null: continue as SSLTrans_accept does (memory BIOs)
};

// Texts for SSLTrans_accept_with_timeout. They carry no success text, so a successful handshake
// moves on to the memory BIOs.
const AcceptTexts kAcceptTexts = {
    "[0x%X]CSSLTrans::SSLTrans_accept_with_timeout, New m_pDataBuf Failed, m_dwDataBufLen[%d]",
    "[0x%X]CSSLTrans::SSLTrans_accept_with_timeout, SSLTrans_set_fd Failed, m_pSSL[%d], fdSocket[%d]",
    "[0x%X]CSSLTrans::SSLTrans_accept_with_timeout, SSLTrans_accept Failed, iSSLError[%d], m_pSSL[0x%X], fdSocket[%d], iTimeout[%d], systemerr[%d]",
    "[0x%X]CSSLTrans::SSLTrans_accept_with_timeout, Timeout, m_pSSL[0x%X], fdSocket[%d], iTimeout[%d]",
    nullptr};

// Texts for SSLTrans_SynAccept_with_timeout. They carry a success text, so the session keeps its
// socket BIO and data goes through the socket.
const AcceptTexts kSynAcceptTexts = {
    "[0x%X]CSSLTrans::SSLTrans_SynAccept_with_timeout, New m_pDataBuf Failed, m_dwDataBufLen[%d]",
    "[0x%X]CSSLTrans::SSLTrans_SynAccept_with_timeout, SSLTrans_set_fd Failed, m_pSSL[%d], fdSocket[%d]",
    "[0x%X]CSSLTrans::SSLTrans_SynAccept_with_timeout, SSLTrans_accept Failed, iSSLError[%d], m_pSSL[0x%X], fdSocket[%d], iTimeout[%d], systemerr[%d]",
    "[0x%X]CSSLTrans::SSLTrans_SynAccept_with_timeout, Timeout, m_pSSL[0x%X], fdSocket[%d], iTimeout[%d]",
    "[0x%X]CSSLTrans::SSLTrans_SynAccept_with_timeout, SUCC, m_iSocket[%d]"};

}  // namespace

// bKeepSocket chooses only the texts; the choice of memory BIOs follows from pSucc. Any new text
// table must keep that link: a null pSucc means switching to memory BIOs.
int CSSLTrans::AcceptLoop(int fdSocket, int iTimeout, bool bKeepSocket) {
    const AcceptTexts &texts = bKeepSocket ? kSynAcceptTexts : kAcceptTexts;
    COpenSSLAPI &api = OpenSSL();
    // This message names the time-out accept whichever caller came in.
    if (!m_pSSL) {
        LogModule_Write(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_accept_with_timeout, m_pSSL == NULL, fdSocket:%d",
                        MORVA_PTR_ARG(this), fdSocket);
        return 0;
    }
    // Fails before the socket is made non-blocking, and the session is kept.
    if (!NewDataBuf()) {
        LogModule_Write(LOG_LEVEL_ERR, texts.pNoBuf, MORVA_PTR_ARG(this), static_cast<int>(m_dwDataBufLen));
        return 0;
    }
    SigPipeGuard noSigPipe;
    // The socket stays non-blocking after the call returns.
    YAR_SetNonBlock(fdSocket, 1);
    // BindSocket runs here whatever m_bDTLS holds.
    if (!BindSocket(fdSocket)) {
        LogModule_Write(LOG_LEVEL_ERR, texts.pSetFd, MORVA_PTR_ARG(this), MORVA_PTR_ARG(m_pSSL), fdSocket);
        SSLTrans_free();
        return 0;
    }
    uint64_t ullStart = YAR_GetTimeTick();
    // With a time-out of 0 or below, no handshake is tried and the time-out message is logged.
    while (!Elapsed(ullStart, iTimeout)) {
        // Each pass tries first and then waits at most RETRY_SLEEP_MS, so the deadline is noticed
        // no more than about one wait late. For example, a silent peer with a 100 ms time-out gets
        // about ten attempts.
        int iRet = api.SSL_accept(m_pSSL, -1);
        if (iRet == 1) {
            // Only the texts without a success line switch to memory BIOs.
            if (!texts.pSucc && !SSL_BIO_set_read_write()) {
                LogModule_Write(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_accept, SSL_BIO_set_read_write Failed, m_pSSL[0x%X]",
                                MORVA_PTR_ARG(this), MORVA_PTR_ARG(m_pSSL));
                SSLTrans_free();
                return 0;
            }
            m_iSocket = fdSocket;
            LogModule_WriteDebug(LOG_CATEGORY_SSL, texts.pSucc ? texts.pSucc : "[0x%X]CSSLTrans::SSLTrans_accept, SUCC, m_iSocket[%d]",
                                 MORVA_PTR_ARG(this), m_iSocket);
            return 1;
        }
        int iSSLError = api.SSL_get_error(m_pSSL, iRet, SSL_ERROR_SYSCALL);
        if (iSSLError != SSL_ERROR_WANT_READ && iSSLError != SSL_ERROR_WANT_WRITE) {
            LogModule_Write(LOG_LEVEL_ERR, texts.pFailed, MORVA_PTR_ARG(this), iSSLError, MORVA_PTR_ARG(m_pSSL), fdSocket,
                            iTimeout, SysError());
            SSLTrans_free();
            return 0;
        }
        // The pause ends as soon as the socket is ready: a fixed sleep costs every handshake
        // one to two pauses. A failed wait keeps the plain pause.
        if (WaitSocket(fdSocket, iSSLError == SSL_ERROR_WANT_READ, iSSLError == SSL_ERROR_WANT_WRITE, RETRY_SLEEP_MS) < 0)
            YAR_Sleep(RETRY_SLEEP_MS);
    }
    LogModule_Write(LOG_LEVEL_ERR, texts.pTimeout, MORVA_PTR_ARG(this), MORVA_PTR_ARG(m_pSSL), fdSocket, iTimeout);
    SSLTrans_free();
    return 0;
}

// On success the session reads and writes through memory BIOs.
int CSSLTrans::SSLTrans_accept_with_timeout(int fdSocket, int iTimeout) {
    return AcceptLoop(fdSocket, iTimeout, false);
}

// On success the session keeps the socket BIO, for SSLTrans_read and SSLTrans_write.
int CSSLTrans::SSLTrans_SynAccept_with_timeout(int fdSocket, int iTimeout) {
    return AcceptLoop(fdSocket, iTimeout, true);
}

// Makes the pair once and returns 1 at once when both already exist. The read BIO takes the peer's
// ciphertext fed in by SSLTrans_read_with_BIO; the write BIO gathers the output that
// SSLTrans_write_with_BIO drains.
int CSSLTrans::SSL_BIO_set_read_write() {
    COpenSSLAPI &api = OpenSSL();
    if (m_pReadBio && m_pWriteBio)
        return 1;
    m_pReadBio = api.BIO_new(api.BIO_s_mem(static_cast<const BIO_METHOD *>(nullptr)), static_cast<BIO *>(nullptr));
    if (!m_pReadBio) {
        LogModule_Write(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSL_BIO_set_read_write, SSLTrans_bio_mem Recv Failed", MORVA_PTR_ARG(this));
        return 0;
    }
    m_pWriteBio = api.BIO_new(api.BIO_s_mem(static_cast<const BIO_METHOD *>(nullptr)), static_cast<BIO *>(nullptr));
    if (!m_pWriteBio) {
        LogModule_Write(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSL_BIO_set_read_write, SSLTrans_bio_mem Send Failed", MORVA_PTR_ARG(this));
        // The read BIO is freed so no half pair is left behind; the session keeps the BIO it had.
        api.BIO_free(m_pReadBio, 0);
        m_pReadBio = nullptr;
        return 0;
    }
    // SSL_set_bio hands both BIOs to the session and releases the BIOs it held before, including
    // the socket BIO.
    api.SSL_set_bio(m_pSSL, m_pReadBio, m_pWriteBio);
    return 1;
}

// ---- Data on the socket ----

int CSSLTrans::SSLTrans_write(const void *pData, int iLen) {
    COpenSSLAPI &api = OpenSSL();
    // m_iSocket is set only by a successful handshake, so this refuses before one.
    if (m_iSocket < 0 || !m_pSSL) {
        LogModule_Write(LOG_LEVEL_INF, "[0x%X]CSSLTrans::SSLTrans_write, Invalid Param, m_iSocket[%d], m_pSSL[0x%X]",
                        MORVA_PTR_ARG(this), m_iSocket, MORVA_PTR_ARG(m_pSSL));
        SetError(MORVA_ERR_PARAM);
        return -1;
    }
    // A length of 0 passes this check, skips the loop and returns 0 without writing.
    if (!pData || iLen < 0)
        return -1;
    SigPipeGuard noSigPipe;
    const BYTE *p = static_cast<const BYTE *>(pData);
    int iDone = 0;
    // A positive result that falls short is added to the count, and the remainder goes on the next
    // pass.
    while (iDone < iLen) {
        int iRet = api.SSL_write(m_pSSL, p + iDone, iLen - iDone, -1);
        if (iRet > 0) {
            iDone += iRet;
            continue;
        }
        int iSSLError = api.SSL_get_error(m_pSSL, iRet, SSL_ERROR_SYSCALL);
        // The socket is full, so the call pauses and passes the same bytes again. There is no
        // deadline: the call waits as long as the socket stays full.
        if (iSSLError == SSL_ERROR_WANT_WRITE || (iSSLError == SSL_ERROR_SYSCALL && SocketWouldBlock())) {
            YAR_Sleep(RETRY_SLEEP_MS);
            continue;
        }
        // Any other failure returns -1, even after part of the data has gone, so the caller cannot
        // tell how much was sent.
        return -1;
    }
    return iLen;
}

// Fills the receive buffer with one record; the bytes held, or 0 / -1 for a would-block or a
// failure with nothing held.
int CSSLTrans::FillDataBuf() {
    COpenSSLAPI &api = OpenSSL();
    // The buffer is made on first use if no handshake made it.
    if (!m_pDataBuf && !NewDataBuf())
        return -1;
    // The first read asks for only 4 bytes, yet SSL_read still decrypts a whole record, and
    // SSL_pending then gives the rest. For example, a 1000-byte record with a 4096-byte buffer: 4,
    // then min(996, 4092) = 996, then 0 pending, so 1000 are held.
    int iAsk = 4;
    bool bRetried = false;
    for (;;) {
        int iRet = api.SSL_read(m_pSSL, m_pDataBuf.get() + m_dwDataHeld, iAsk, -1);
        if (iRet > 0) {
            m_dwDataHeld += iRet;
            int iPending = api.SSL_pending(m_pSSL, 0);
            // The ask is capped by the room left. With a 512-byte buffer, the same record gives 4,
            // then min(996, 508) = 508; the buffer is then full and the other 488 bytes stay
            // pending in the session.
            iAsk = iPending < static_cast<int>(m_dwDataBufLen - m_dwDataHeld) ? iPending
                                                                              : static_cast<int>(m_dwDataBufLen - m_dwDataHeld);
            if (iAsk <= 0)
                break;
            continue;
        }
        int iSSLError = api.SSL_get_error(m_pSSL, iRet, SSL_ERROR_SYSCALL);
        if (iSSLError == SSL_ERROR_WANT_READ) {
            LogModule_Write(LOG_LEVEL_DBG, "[0x%X]CSSLTrans::SSLTrans_read, SSL_ERROR_WANT_READ, m_pSSL[0x%X]",
                            MORVA_PTR_ARG(this), MORVA_PTR_ARG(m_pSSL));
            // One pause and one retry when nothing is held yet. A second want with nothing held
            // breaks out and returns 0.
            if (bRetried || m_dwDataHeld > 0)
                break;
            bRetried = true;
            YAR_Sleep(RETRY_SLEEP_MS);
            continue;
        }
        // Bytes taken before a failure are returned first; the failure is left to a later call.
        if (m_dwDataHeld > 0)
            break;  // deliver what came before the failure
        // A zero or negative result with no error breaks out and returns 0, the same as no data.
        if (iSSLError == SSL_ERROR_NONE) {
            LogModule_Write(LOG_LEVEL_DBG, "[0x%X]CSSLTrans::SSLTrans_read, SSL_ERROR_NONE, m_pSSL[0x%X]",
                            MORVA_PTR_ARG(this), MORVA_PTR_ARG(m_pSSL));
            break;
        }
        if (iSSLError == SSL_ERROR_SYSCALL) {
            // A would-block on the non-blocking socket means no data yet and gives 0; any other
            // system failure gives -1.
            if (iRet < 0 && SocketWouldBlock())
                return 0;
            LogModule_Write(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_read, SSL_ERROR_SYSCALL, syserror[%d]",
                            MORVA_PTR_ARG(this), errno);
            return -1;
        }
        // A closed session (close notify or end of stream) ends the link, never looks like no data.
        LogModule_Write(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_read, SSLTrans_read Failed, iSSLError[%d]",
                        MORVA_PTR_ARG(this), iSSLError);
        return -1;
    }
    return static_cast<int>(m_dwDataHeld);
}

// Takes bytes from the front of the buffer and shifts the rest down; memmove is used because the
// two ranges overlap. For example, 1000 held and iSize 300: 300 are copied, 700 move to the front
// and *pbAll becomes 0. A next call with 800 copies the 700 and sets *pbAll to 1.
int CSSLTrans::DeliverData(void *pBuf, int iSize, int *pbAll) {
    int iHeld = static_cast<int>(m_dwDataHeld);
    if (iHeld > iSize) {
        memcpy(pBuf, m_pDataBuf.get(), iSize);
        memmove(m_pDataBuf.get(), m_pDataBuf.get() + iSize, iHeld - iSize);
        m_dwDataHeld -= iSize;
        if (pbAll)
            *pbAll = 0;
        return iSize;
    }
    if (iHeld > 0)
        memcpy(pBuf, m_pDataBuf.get(), iHeld);
    m_dwDataHeld = 0;
    if (pbAll)
        *pbAll = 1;
    return iHeld;
}

int CSSLTrans::SSLTrans_read(void *pBuf, int iSize, int *pbAll) {
    if (!m_pSSL) {
        LogModule_Write(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_read, NULL == m_pSSL", MORVA_PTR_ARG(this));
        return -1;
    }
    if (!pBuf || iSize <= 0)
        return -1;
    // The session is read only when nothing is held, so a call that can be served from the buffer
    // never touches the socket.
    if (m_dwDataHeld == 0) {
        SigPipeGuard noSigPipe;
        int iRet = FillDataBuf();
        // With no data (0) or a failure (-1), *pbAll reports that nothing remains.
        if (iRet <= 0) {
            if (pbAll)
                *pbAll = 1;
            return iRet;
        }
    }
    return DeliverData(pBuf, iSize, pbAll);
}

// Waits use fdSocket, while m_iSocket is only checked for a handshake. A time-out of -1 waits in
// 10 ms slices without end. Any other negative time-out fails at the first wait.
int CSSLTrans::SSLTrans_write_with_timeout(int fdSocket, const void *pSendData, int iDataLen, int iTimeout) {
    COpenSSLAPI &api = OpenSSL();
    if (!m_pSSL) {
        LogModule_Write(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_write_with_timeout, NULL == m_pSSL", MORVA_PTR_ARG(this));
        return -1;
    }
    if (m_iSocket < 0) {
        LogModule_Write(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_write_with_timeout, Invalid m_iSocket[%d]",
                        MORVA_PTR_ARG(this), m_iSocket);
        return -1;
    }
    if (!pSendData || iDataLen <= 0) {
        LogModule_Write(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_write_with_timeout, Invalid Param, pSendData[0x%X], iDataLen[%d]",
                        MORVA_PTR_ARG(this), MORVA_PTR_ARG(pSendData), iDataLen);
        return -1;
    }
    SigPipeGuard noSigPipe;
    const BYTE *p = static_cast<const BYTE *>(pSendData);
    int iDone = 0;
    bool bWantRead = false;
    // One deadline for the call: a peer that takes a little at a time must not restart it.
    uint64_t ullStart = YAR_GetTimeTick();
    bool bWait = false;  // the socket is known to be full (or the session wants input): wait first
    while (iDone < iDataLen) {
        int iWaitMs = iTimeout == -1 ? RETRY_SLEEP_MS : RemainingMs(ullStart, iTimeout);
        // The first pass writes at once; a wait comes only after OpenSSL has asked for one.
        int iReady = bWait ? WaitSocket(fdSocket, bWantRead, true, iWaitMs) : 1;
        if (iReady < 0) {
            LogModule_Write(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_write_with_timeout, select Failed, fdSocket[%d], syserror[%d]",
                            MORVA_PTR_ARG(this), fdSocket, SysError());
            return -1;
        }
        // With no deadline, a wait that runs out just starts another slice.
        if (iReady == 0) {
            if (iTimeout == -1)
                continue;
            LogModule_Write(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_write_with_timeout, select Timeout, fdSocket[%d], iTimeout[%d]",
                            MORVA_PTR_ARG(this), fdSocket, iTimeout);
            // After the time-out, the bytes already sent are returned. For example, 40000 bytes to
            // a peer that stops reading after two records returns 32768.
            break;
        }
        // At most one record per call: SSL_write reports nothing of a longer buffer until all of it
        // has gone, so a time-out would hide the records already sent. A retry after a want passes
        // the same bytes again, as OpenSSL requires.
        int iChunk = iDataLen - iDone < MAX_RECORD_PLAIN ? iDataLen - iDone : MAX_RECORD_PLAIN;
        int iRet = api.SSL_write(m_pSSL, p + iDone, iChunk, -1);
        int iError = api.SSL_get_error(m_pSSL, iRet, SSL_ERROR_SYSCALL);
        // A session that wants input waits until the socket can be read or written, whichever
        // comes first.
        bWantRead = iError == SSL_ERROR_WANT_READ;
        bWait = bWantRead || iError == SSL_ERROR_WANT_WRITE;
        // Only a positive result with no error moves the count on; a want leaves it, so the same
        // piece is passed again.
        if (iRet > 0 && iError == SSL_ERROR_NONE) {
            iDone += iRet;
        } else if (!bWait) {
            LogModule_Write(LOG_LEVEL_ERR,
                            "[0x%X]CSSLTrans::SSLTrans_write_with_timeout, SSLTrans_write Failed, fdSocket[%d], iResult[%d], iError[%d]",
                            MORVA_PTR_ARG(this), fdSocket, iRet, iError);
            return -1;
        }
    }
    return iDone;
}

// Returns what the session had ready, up to iBufLen, once it has no more decrypted data pending.
// It does not wait to fill the buffer.
int CSSLTrans::SSLTrans_read_with_timeout(int fdSocket, void *pRecvBuf, int iBufLen, int iTimeout) {
    COpenSSLAPI &api = OpenSSL();
    if (!m_pSSL) {
        LogModule_Write(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_read_with_timeout, NULL == m_pSSL", MORVA_PTR_ARG(this));
        return -1;
    }
    if (m_iSocket < 0) {
        LogModule_Write(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_read_with_timeout, Invalid m_iSocket[%d]",
                        MORVA_PTR_ARG(this), m_iSocket);
        return -1;
    }
    if (!pRecvBuf) {
        LogModule_Write(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_read_with_timeout, NULL == pRecvBuf, fdSocket[%d]",
                        MORVA_PTR_ARG(this), fdSocket);
        return -1;
    }
    if (iBufLen <= 0) {
        LogModule_Write(LOG_LEVEL_ERR,
                        "[0x%X]CSSLTrans::SSLTrans_read_with_timeout, Buffer Not Enough, iBufLen[%d], iOffset[%d], iResult[%d], fdSocket[%d]",
                        MORVA_PTR_ARG(this), iBufLen, 0, 0, fdSocket);
        return -1;
    }
    SigPipeGuard noSigPipe;
    BYTE work[READ_WORK_LEN];
    BYTE *pOut = static_cast<BYTE *>(pRecvBuf);
    int iOffset = 0;
    bool bWantWrite = false;
    // One deadline for the call: a peer that trickles a record byte by byte must not restart it.
    uint64_t ullStart = YAR_GetTimeTick();
    for (;;) {
        // Records already decrypted need no wait on the socket.
        if (api.SSL_pending(m_pSSL, 0) <= 0) {
            // A time-out of -1 polls with 0, so it only checks the socket and returns at once when
            // nothing is there. Other negative time-outs fail in WaitSocket.
            int iWaitMs = iTimeout == -1 ? 0 : RemainingMs(ullStart, iTimeout);
            // The socket is also watched for writing when the session last asked to write.
            int iReady = WaitSocket(fdSocket, true, bWantWrite, iWaitMs);
            if (iReady < 0) {
                LogModule_Write(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_read_with_timeout, select Failed, syserror[%d], fdSocket[%d]",
                                MORVA_PTR_ARG(this), SysError(), fdSocket);
                return -1;
            }
            if (iReady == 0) {
                LogModule_Write(LOG_LEVEL_DBG, "[0x%X]CSSLTrans::SSLTrans_read_with_timeout, select time out, iTimeout[%d], fdSocket[%d]",
                                MORVA_PTR_ARG(this), iTimeout, fdSocket);
                return iOffset;  // bytes already taken from the session are the caller's
            }
        }
        // Never take more from the session than the caller has room for: the rest stays pending.
        int iRoom = iBufLen - iOffset;
        if (iRoom <= 0)
            return iOffset;
        // Each read takes no more than the room left and the work buffer allow, whichever is
        // smaller.
        int iResult = api.SSL_read(m_pSSL, work, iRoom < READ_WORK_LEN ? iRoom : READ_WORK_LEN, -1);
        // Only logged here; the TLS error below decides what happens.
        if (iResult < 0)
            LogModule_Write(LOG_LEVEL_DBG, "[0x%X]CSSLTrans::SSLTrans_read_with_timeout, SSLTrans_read Failed, syserror[%d], fdSocket[%d]",
                            MORVA_PTR_ARG(this), errno, fdSocket);
        int iSSLError = api.SSL_get_error(m_pSSL, iResult, SSL_ERROR_SYSCALL);
        // Cleared on every pass, so a write wait lasts only as long as the session keeps asking
        // for one.
        bWantWrite = false;
        // The call returns once nothing is pending, so it ends at a record boundary. For example,
        // a 3000-byte record is read as 1024, 1024 and 952 without a wait in between, and the call
        // returns 3000.
        if (iSSLError == SSL_ERROR_NONE && iResult > 0) {
            memcpy(pOut + iOffset, work, iResult);
            iOffset += iResult;
            if (api.SSL_pending(m_pSSL, 0) == 0)
                return iOffset;
        } else if (iSSLError == SSL_ERROR_ZERO_RETURN) {
            // A close notify returns what was taken, which is 0 when nothing was. A caller sees
            // the same 0 after a time-out with nothing read.
            return iOffset;
        } else if (iSSLError == SSL_ERROR_WANT_WRITE) {
            bWantWrite = true;
        } else if (iSSLError != SSL_ERROR_WANT_READ) {
            LogModule_Write(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_read_with_timeout, Other Error, iSSLError[%d], fdSocket[%d]",
                            MORVA_PTR_ARG(this), iSSLError, fdSocket);
            return -1;
        }
    }
}

// ---- Data through the memory BIOs ----

int CSSLTrans::SSLTrans_read_with_BIO(const void *pIn, int iInLen, void *pOut, int iOutSize, int *pbMore) {
    COpenSSLAPI &api = OpenSSL();
    if (!m_pSSL || !m_pReadBio || !pOut || !pbMore)
        return -1;
    bool bFresh = *pbMore <= 0;
    if (bFresh) {
        int iBytes = api.BIO_write(m_pReadBio, pIn, iInLen, -1);
        if (iBytes != iInLen) {
            LogModule_Write(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_read_with_BIO, SSLTrans_bio_write Failed, bytes[%d] != in_len[%d]",
                            MORVA_PTR_ARG(this), iBytes, iInLen);
            *pbMore = 0;
            // A short write into the BIO stops at once and ends the drain.
            return 0;
        }
    }
    // Plain text a blocking read decrypted before the switch to memory BIOs comes first.
    if (m_dwDataHeld > 0) {
        *pbMore = 1;
        // The held bytes come first, even on a call with fresh input; that input waits in the read
        // BIO for the next call with *pbMore set.
        return DeliverData(pOut, iOutSize, nullptr);
    }
    // Decrypts from the ciphertext the read BIO holds, up to iOutSize bytes.
    int iBytes = api.SSL_read(m_pSSL, pOut, iOutSize, -1);
    if (iBytes > 0) {
        *pbMore = 1;
        return iBytes;
    }
    *pbMore = 0;
    // A negative result mostly means the session needs more ciphertext. Passing it to
    // SSLTrans_read_wants_input tells that case apart from a failure.
    if (iBytes < 0) {
        if (bFresh)
            LogModule_Write(LOG_LEVEL_DBG, "[0x%X]CSSLTrans::SSLTrans_read_with_BIO, SSLTrans_read Failed, bytes[%d] < 0",
                            MORVA_PTR_ARG(this), iBytes);
        return -1;
    }
    if (bFresh)
        LogModule_Write(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_read_with_BIO, SSLTrans_read Failed, bytes[%d]",
                        MORVA_PTR_ARG(this), iBytes);
    else
        LogModule_Write(LOG_LEVEL_INF, "[0x%X]CSSLTrans::SSLTrans_read_with_BIO, SSLTrans_read Failed", MORVA_PTR_ARG(this));
    // A zero result is logged as an error on a fresh call and as information during a drain.
    return 0;
}

// Checks, in order, the held buffer, the plain text the session has decrypted and the ciphertext
// not yet decrypted in the read BIO. Any of them means a read can give data without new input.
int CSSLTrans::SSLTrans_holds_data() {
    COpenSSLAPI &api = OpenSSL();
    if (!m_pSSL)
        return 0;
    if (m_dwDataHeld > 0 || api.SSL_pending(m_pSSL, 0) > 0)
        return 1;
    return m_pReadBio && api.BIO_ctrl(m_pReadBio, BIO_CTRL_PENDING, 0, nullptr, 0) > 0 ? 1 : 0;
}

int CSSLTrans::SSLTrans_read_wants_input(int iRet) {
    // iRet must come from the last TLS call on this thread, with no other call in between, since
    // SSL_get_error reads the thread's error queue.
    return m_pSSL && OpenSSL().SSL_get_error(m_pSSL, iRet, SSL_ERROR_SYSCALL) == SSL_ERROR_WANT_READ ? 1 : 0;
}

// The SSL_write result is not checked. The output is whatever the write BIO holds, up to iOutSize,
// and anything beyond that stays in the BIO for a later call. Returns 0 when the BIO gives
// nothing.
int CSSLTrans::SSLTrans_write_with_BIO(const void *pIn, int iInLen, void *pOut, int iOutSize) {
    COpenSSLAPI &api = OpenSSL();
    if (!m_pSSL || !m_pWriteBio || !pOut)
        return 0;
    api.SSL_write(m_pSSL, pIn, iInLen, -1);
    int nBIORead = api.BIO_read(m_pWriteBio, pOut, iOutSize, -1);
    if (nBIORead > 0)
        return nBIORead;
    LogModule_Write(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_write_with_BIO, SSLTrans_bio_read Failed, nBIORead[%d], iSSLError[%d]",
                    MORVA_PTR_ARG(this), nBIORead, api.SSL_get_error(m_pSSL, nBIORead, SSL_ERROR_SYSCALL));
    return 0;
}

// ---- Pass-throughs ----

BIO *CSSLTrans::SSLTrans_BIO_new(const BIO_METHOD *pMethod) {
    // The caller owns the new BIO until it hands it to a session.
    return OpenSSL().BIO_new(pMethod, static_cast<BIO *>(nullptr));
}

const BIO_METHOD *CSSLTrans::SSLTrans_BIO_s_mem() {
    return OpenSSL().BIO_s_mem(static_cast<const BIO_METHOD *>(nullptr));
}

// Works on any session given, not only m_pSSL.
void CSSLTrans::SSLTrans_set_bio(SSL *pSSL, BIO *pReadBio, BIO *pWriteBio) {
    OpenSSL().SSL_set_bio(pSSL, pReadBio, pWriteBio);
}

int CSSLTrans::SSLTrans_bio_read(BIO *pBio, void *pBuf, int iLen) {
    return OpenSSL().BIO_read(pBio, pBuf, iLen, -1);
}

int CSSLTrans::SSLTrans_bio_write(BIO *pBio, const void *pData, int iLen) {
    return OpenSSL().BIO_write(pBio, pData, iLen, -1);
}

BIO *CSSLTrans::SSLTrans_bio_new_dgram(int fdSocket, int iCloseFlag) {
    return OpenSSL().BIO_new_dgram(fdSocket, iCloseFlag);
}

// Set on the shared context, so it reaches only sessions made after this call. The list is in the
// length-prefixed wire format.
int CSSLTrans::SSLTrans_CTX_set_alpn_protos(const unsigned char *pProtos, unsigned int uLen) {
    return OpenSSL().SSL_CTX_set_alpn_protos(m_pSelfCtx, pProtos, uLen, 1);
}

// The session settings below refuse without a session: OpenSSL takes no null session.
int CSSLTrans::SSLTrans_set_alpn_protos(const unsigned char *pProtos, unsigned int uLen) {
    if (!m_pSSL)
        return 1;  // OpenSSL's failure result here
    return OpenSSL().SSL_set_alpn_protos(m_pSSL, pProtos, uLen, 1);
}

// The name is also the one the server's certificate must carry: a verifying session checks it
// (a session that does not verify ignores the result).
long CSSLTrans::SSLTrans_set_tlsext_host_name(const char *pName) {
    if (!m_pSSL)
        return 0;
    // A null name skips the name check and goes straight to the server name control.
    if (pName && OpenSSL().SSL_set1_host(m_pSSL, pName, 0) != 1)
        return 0;
    return OpenSSL().SSL_ctrl(m_pSSL, SSL_CTRL_SET_TLSEXT_HOSTNAME, 0L, const_cast<char *>(pName), 0L);
}

// Set on the shared context, so it applies to sessions made from it after this call.
void CSSLTrans::SSLTrans_CTX_set_alpn_select_cb(OSSL_ALPN_SELECT_CB fnCb, void *pArg) {
    OpenSSL().SSL_CTX_set_alpn_select_cb(m_pSelfCtx, fnCb, pArg);
}

int CSSLTrans::SSLTrans_select_next_proto(unsigned char **ppOut, unsigned char *pOutLen, const unsigned char *pServer,
                                          unsigned int uServerLen, const unsigned char *pClient,
                                          unsigned int uClientLen) {
    return OpenSSL().SSL_select_next_proto(ppOut, pOutLen, pServer, uServerLen, pClient, uClientLen, 0);
}

void CSSLTrans::SSLTrans_get0_alpn_selected(const unsigned char **ppData, unsigned int *pLen) {
    // Without a session both outputs are cleared, so the caller sees no protocol rather than stale
    // values.
    if (!m_pSSL) {
        *ppData = nullptr;
        *pLen = 0;
        return;
    }
    OpenSSL().SSL_get0_alpn_selected(m_pSSL, ppData, pLen);
}

int CSSLTrans::SSLTrans_CTX_use_certificate_file(const char *pFile, int iType) {
    // Only the path's address is logged, not the path itself.
    if (pFile)
        LogModule_Write(LOG_LEVEL_INF, "[0x%X]SSLTrans_CTX_use_certificate_file, pFile[0x%X], iType[%d]",
                        MORVA_PTR_ARG(this), MORVA_PTR_ARG(pFile), iType);
    return OpenSSL().SSL_CTX_use_certificate_file(m_pSelfCtx, pFile, iType, -1);
}

int CSSLTrans::SSLTrans_CTX_use_PrivateKey_file(const char *pFile, int iType) {
    if (pFile)
        LogModule_Write(LOG_LEVEL_INF, "[0x%X]SSLTrans_CTX_use_PrivateKey_file, pFile[0x%X], iType[%d]",
                        MORVA_PTR_ARG(this), MORVA_PTR_ARG(pFile), iType);
    return OpenSSL().SSL_CTX_use_PrivateKey_file(m_pSelfCtx, pFile, iType, -1);
}

int CSSLTrans::SSLTrans_CTX_check_private_key() {
    // Compares the key with the certificate loaded before, so it must follow both loads.
    return OpenSSL().SSL_CTX_check_private_key(m_pSelfCtx, -1);
}

void CSSLTrans::SSLTrans_CTX_set_verify(int iMode, OSSL_VERIFY_CB fnCb) {
    OpenSSL().SSL_CTX_set_verify(m_pSelfCtx, iMode, fnCb);
}

int CSSLTrans::SSLTrans_CTX_load_verify_locations(const char *pFile) {
    LogModule_Write(LOG_LEVEL_INF, "[0x%X]SSLTrans_CTX_load_verify_locations, pPath[%s]", MORVA_PTR_ARG(this),
                    pFile ? pFile : "");
    // Loads a CA file only; no directory is passed.
    return OpenSSL().SSL_CTX_load_verify_locations(m_pSelfCtx, pFile, static_cast<const char *>(nullptr), -1);
}

long CSSLTrans::SSLTrans_CTX_ctrl(int iCmd, long lArg, void *pArg) {
    LogModule_WriteDebug(LOG_CATEGORY_SSL, "[0x%X]CSSLTrans::SSLTrans_CTX_ctrl, cmd[%d]", MORVA_PTR_ARG(this), iCmd);
    // Every command is logged at debug level before it is passed on.
    return OpenSSL().SSL_CTX_ctrl(m_pSelfCtx, iCmd, lArg, pArg, -1L);
}

int CSSLTrans::SSLTrans_set_cipher_list(const char *pList) {
    COpenSSLAPI &api = OpenSSL();
    if (!m_pSSL)
        return 0;
    // Server cipher preference is set whatever the cipher list call returned, and that call's
    // result is what comes back.
    int iRet = api.SSL_set_cipher_list(m_pSSL, pList, 0);
    // Newer libraries take options through SSL_set_options; older ones through the options
    // control.
    if (api.GetVersionNum() >= OPENSSL_VERSION_1_1_1A)
        api.SSL_set_options(m_pSSL, static_cast<uint64_t>(OSSL_SSL_OP_CIPHER_SERVER_PREFERENCE), static_cast<uint64_t>(0));
    else
        api.SSL_ctrl(m_pSSL, static_cast<int>(OSSL_SSL_CTRL_OPTIONS), static_cast<long>(OSSL_SSL_OP_CIPHER_SERVER_PREFERENCE),
                     nullptr, 0L);
    return iRet;
}

// Always returns 1. On libraries older than 1.1.1a it turns on automatic curve selection on the
// context. On newer ones it makes only an options call with no bits.
int CSSLTrans::SSLTrans_CTX_set_ecdhparam() {
    COpenSSLAPI &api = OpenSSL();
    LogModule_WriteDebug(LOG_CATEGORY_SSL, "[0x%X]CSSLTrans::SSLTrans_CTX_set_ecdhparam", MORVA_PTR_ARG(this));
    if (api.GetVersionNum() >= OPENSSL_VERSION_1_1_1A) {
        api.SSL_CTX_set_options(m_pSelfCtx, static_cast<uint64_t>(0), static_cast<uint64_t>(0));
    } else {
        api.SSL_CTX_ctrl(m_pSelfCtx, static_cast<int>(OSSL_SSL_CTRL_OPTIONS), 0L, nullptr, 0L);
        api.SSL_CTX_ctrl(m_pSelfCtx, SSL_CTRL_SET_ECDH_AUTO, 1L, nullptr, 0L);
    }
    return 1;
}

void CSSLTrans::SSLTrans_CTX_set_cookie_generate_cb(OSSL_COOKIE_GENERATE_CB fnCb) {
    // Sets the cookie callbacks DTLS uses to check a client's address before it keeps any state;
    // sessions made from the context share them.
    OpenSSL().SSL_CTX_set_cookie_generate_cb(m_pSelfCtx, fnCb);
}

void CSSLTrans::SSLTrans_CTX_set_cookie_verify_cb(OSSL_COOKIE_VERIFY_CB fnCb) {
    OpenSSL().SSL_CTX_set_cookie_verify_cb(m_pSelfCtx, fnCb);
}

}  // namespace Vorezi
