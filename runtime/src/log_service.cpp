// The runtime log: callers format on their own thread and copy the line into a ring; one writer
// thread copies each line out again before it gives the ring space back, so a producer can never
// overwrite a line that is still being written.
#include "internal/log_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <thread>

#include "internal/debug_output.h"
#include "yar/yar_log.h"
#include "yar/yar_string.h"
#include "yar/yar_time.h"

namespace yar {

namespace {

constexpr uint32_t kWriterStack = 0x20000;
// With wrap on, file numbers cycle through 0 to 99, so names run from yar_log_1 to yar_log_100 and
// start again.
constexpr int32_t kWrapCount = 100;
// Indexed by level 0 to 3; FormatHeader refuses any other level before indexing.
const char *const kLevelNames[] = {"DISABLE", "ERR", "DBG", "INF"};
const char *const kLogDirectory = "./yarlog/";

// Both separators count, so "src\\a/b.cpp" gives "b.cpp".
const char *BaseName(const char *path) {
    const char *base = path;
    for (const char *p = path; *p; ++p)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    return base;
}

// Partial writes are continued and EINTR retried; a write of zero bytes counts as failure so the
// loop cannot spin.
bool WriteAll(int fd, const char *text, int32_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, text, static_cast<size_t>(length));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text += n;
        length -= static_cast<int32_t>(n);
    }
    return true;
}

}  // namespace

LogService &LogService::GetInstance() {
    // Never deleted, so a late line during exit finds a live object; the writer is stopped (and
    // has written every queued line) at exit.
    static LogService *instance = [] {
        auto *service = new LogService;
        // Closing first makes any later Start return -2, so no writer is started again once Stop
        // has drained the queue.
        std::atexit([] {
            LogService &log = GetInstance();
            log.SetClosed(true);
            log.Stop();
        });
        return service;
    }();
    return *instance;
}

LogService::LogService() {
    // The state lock orders Start and Stop, the queue lock guards the ring and its entries, and
    // the file lock guards file output.
    YAR_MutexCreate(&m_stateLock, 0);
    YAR_MutexCreate(&m_queueLock, 0);
    YAR_MutexCreate(&m_fileLock, 0);
}

int32_t LogService::Start() {
    yar_guard state(&m_stateLock);
    if (m_running)
        return 0;
    if (m_closed)
        return -2;
    {
        yar_guard queue(&m_queueLock);
        // A Stop frees the ring, so the next Start allocates it again with all offsets at zero.
        if (!m_ring) {
            m_ring = static_cast<char *>(std::malloc(kRingSize));
            if (!m_ring)
                return -1;
            m_head = m_tail = m_used = 0;
            m_queue.clear();
        }
    }
    // Cleared before the thread exists, so the new writer does not see an old stop request and
    // return at once.
    m_stopRequest = 0;
    m_thread = YAR_Thread_Create(&LogService::WriteRoutine, this, kWriterStack, 0, 0, 0);
    if (m_thread == YAR_INVALID_THREAD)
        return -1;
    m_running = true;
    return 0;
}

int32_t LogService::Stop() {
    yar_guard state(&m_stateLock);
    if (!m_running)
        return 0;
    // With m_running false, Push refuses new lines; the writer returns only once the queue is
    // empty, so every line already queued is written before the join returns.
    m_running = false;
    m_stopRequest = 1;
    YAR_Thread_Wait(m_thread);
    m_thread = YAR_INVALID_THREAD;
    {
        yar_guard file(&m_fileLock);
        // The file is closed only after the writer has exited, so no write can be in progress.
        CloseFileLocked();
        m_wrap = true;
    }
    yar_guard queue(&m_queueLock);
    // The ring is freed only after the join, since TakeLine reads from it.
    m_queue.clear();
    std::free(m_ring);
    m_ring = nullptr;
    m_head = m_tail = m_used = 0;
    return 0;
}

int32_t LogService::Push(const char *text, int32_t length) {
    {
        yar_guard queue(&m_queueLock);
        if (!m_running || !m_ring)
            return -2;
        // An empty ring starts over at offset 0, so one line can use the whole ring.
        if (m_used == 0)
            m_head = m_tail = 0;
        int32_t offset = m_tail;
        int32_t skipped = 0;
        // Tail meeting head while anything is queued leaves no gap to write into.
        if (kRingSize - m_used < length || (m_used > 0 && m_tail == m_head))
            return -4;
        if (m_tail >= m_head) {
            // Free: [tail, end) and [0, head). A line never wraps; the rest of the end is skipped.
            if (kRingSize - m_tail < length) {
                if (m_head < length)
                    return -4;
                skipped = kRingSize - m_tail;
                offset = 0;
            }
        } else if (m_head - m_tail < length) {
            return -4;
        }
        // If the entry cannot be queued, tail and used stay unchanged, so the copied bytes simply
        // remain free space.
        std::memcpy(m_ring + offset, text, static_cast<size_t>(length));
        try {
            m_queue.push_back(Entry{offset, length, length + skipped});
            // A line ending exactly at the ring's end puts tail back at 0.
            m_tail = (offset + length) % kRingSize;
            m_used += length + skipped;
            ++m_pushed;
            return 0;
        } catch (const std::bad_alloc &) {
            // Nothing was taken from the ring; reported below, outside the queue lock.
        }
    }
    // The report goes through YAR_LogPrint and so Push, which could fail the same way; the
    // per-thread flag stops it from recursing.
    static thread_local bool reporting = false;
    if (!reporting) {
        reporting = true;
        YAR_LogPrint(1, "logmodule", 449, "push_back allo exception");
        reporting = false;
    }
    return -4;
}

void LogService::Flush() {
    uint64_t pushed;
    {
        yar_guard queue(&m_queueLock);
        pushed = m_pushed;
    }
    // Waits until the writer has output every line pushed before the call, or gives up once the
    // service stops running.
    while (m_running && m_written < pushed)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool LogService::TakeLine(char *out, int32_t *length) {
    yar_guard queue(&m_queueLock);
    if (m_queue.empty())
        return false;
    const Entry entry = m_queue.front();
    // The line is copied out under the queue lock before its space is given back, so no producer
    // can overwrite it mid-write.
    std::memcpy(out, m_ring + entry.offset, static_cast<size_t>(entry.length));
    m_queue.pop_front();
    // Reserved includes any bytes skipped at the ring's end before this line.
    m_used -= entry.reserved;
    // Head moves past this line; when the next entry starts at 0 after a skip, the skipped gap
    // sits between head and it and is freed with that entry's reservation.
    m_head = m_queue.empty() ? m_tail : (entry.offset + entry.length) % kRingSize;
    *length = entry.length;
    return true;
}

uint32_t LogService::WriteRoutine(void *self) {
    auto *log = static_cast<LogService *>(self);
    // Lines built by YAR_LogPrint are at most kLineSize bytes, so they fit here.
    char line[kLineSize];
    for (;;) {
        int32_t length = 0;
        if (log->TakeLine(line, &length)) {
            log->Output(line, length);
            // Counted only after output, so Flush returns only once the line has gone out.
            ++log->m_written;
            continue;
        }
        // The stop request is looked at only when the queue is empty, so a stop drains every
        // queued line first.
        if (log->m_stopRequest)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// `length` counts the terminating zero.
void LogService::Output(const char *line, int32_t length) {
    if (m_console) {
        // The terminating zero is left out; the "\r\n" is written.
        std::fwrite(line, 1, static_cast<size_t>(length - 1), stdout);
        std::fflush(stdout);
    }
    if (m_debugger)
        internal::DebugOutput(line);
    if (m_fileOutput)
        WriteFile(line, length - 1);
}

std::string LogService::FileName(bool working) const {
    // The number is zero-based and the name one-based: number 0 gives "yar_log_1_w.log" while
    // written and "yar_log_1.log" when full.
    return "yar_log_" + std::to_string(m_fileNumber + 1) + (working ? "_w" : "") + ".log";
}

int32_t LogService::WriteFile(const char *text, int32_t length) {
    yar_guard file(&m_fileLock);
    if (!m_fileOutput)
        return 0;
    // With a limit of 1000, a size of 990 and a 20-byte line, the file is finished before the line
    // is written; a fresh file takes the line whatever its length.
    if (m_file >= 0 && m_fileSize + length > m_maxFileSize) {
        // Renamed while still open, in the folder it was made in: when that fails the full file
        // stays open under its working name and the next line tries again.
        if (m_folder.Rename(FileName(true).c_str(), FileName(false).c_str()) != 0)
            return -8;
        ::close(m_file);
        m_file = -1;
        // With wrap, number 99 is followed by 0, so yar_log_100 is followed by yar_log_1; without
        // it numbers keep rising.
        m_fileNumber = m_wrap ? (m_fileNumber + 1) % kWrapCount : m_fileNumber + 1;
    }
    if (m_file < 0 && !OpenFile()) {
        YAR_OutputDebug("LogService OpenFile[%s%s] failed", m_directory.c_str(), FileName(true).c_str());
        return -8;
    }
    if (!WriteAll(m_file, text, length))
        return -8;
    // Size counts bytes written, which is what the rotation check compares against the limit.
    m_fileSize += length;
    return 0;
}

// The folder is taken anew for each file. A working file that a stop left behind is continued,
// not replaced, so its lines stay; anything else under the working name is not ours to write.
bool LogService::OpenFile() {
    if (!m_folder.Open(m_directory.c_str()))
        return false;
    const std::string working = FileName(true);
    // A folder another user can write is not cleaned: whatever is there stays.
    const bool own = m_folder.IsOwn();
    // Clears a finished file left under this number, such as one from an earlier wrap, so that the
    // later rename finds the name free.
    if (own)
        m_folder.Remove(FileName(false).c_str());
    yar_log_folder::FileState state;
    struct stat st;
    m_file = m_folder.OpenOwnFile(working.c_str(), O_WRONLY | O_APPEND, &state, &st);
    if (m_file >= 0) {
        // An existing working file is appended to, and its size carries on from what is already
        // there.
        m_fileSize = st.st_size;
        return true;
    }
    if (state == yar_log_folder::FileState::Refused && own)
        m_folder.Remove(working.c_str());
    m_file = m_folder.CreateFile(working.c_str());
    m_fileSize = 0;
    return m_file >= 0;
}

void LogService::InitFileOutput() {
    // Each enable resets the folder to ./yarlog/ and the limit to the test value.
    m_directory = kLogDirectory;
    m_maxFileSize = m_testMaxFileSize;
    yar_log_folder::MakeLevels(m_directory.c_str());
    m_fileOutput = true;
}

// The caller must hold m_fileLock. m_fileNumber is kept, so numbering carries on after a later
// enable.
void LogService::CloseFileLocked() {
    if (m_file >= 0)
        ::close(m_file);
    m_file = -1;
    m_folder.Close();
    m_fileSize = 0;
    m_directory.clear();
    m_maxFileSize = 0;
    m_fileOutput = false;
}

int32_t LogService::SetFileOutput(bool on, bool wrap) {
    yar_guard file(&m_fileLock);
    if (on) {
        InitFileOutput();
        // YAR_Log_EnableOutput always passes false here, so numbers keep rising.
        m_wrap = wrap;
    } else {
        CloseFileLocked();
        m_wrap = true;
    }
    return 0;
}

int32_t LogService::CloseFile() {
    yar_guard file(&m_fileLock);
    if (m_fileOutput)
        CloseFileLocked();
    return 0;
}

void LogService::SetFileLimitsForTest(int32_t maxFileSize) {
    yar_guard file(&m_fileLock);
    m_testMaxFileSize = maxFileSize;
    if (m_fileOutput)
        m_maxFileSize = maxFileSize;
    // Numbering restarts at yar_log_1.
    m_fileNumber = 0;
}

int32_t LogService::FormatHeader(char *out, size_t size, int32_t level, const char *file, int32_t line) {
    const int64_t nowUs = YAR_TimeNow();
    struct tm local = {};
    if (level < 0 || level > 3 || YAR_LocalTimeSeconds(&local, nowUs / 1000000) != 0)
        return -1;
    const int n = std::snprintf(out, size, "[%04u-%02u-%02u %02u:%02u:%02u.%03u][%s][FILE:%s][LINE:%d] ",
                                unsigned(local.tm_year + 1900), unsigned(local.tm_mon + 1),
                                unsigned(local.tm_mday), unsigned(local.tm_hour), unsigned(local.tm_min),
                                unsigned(local.tm_sec), unsigned(nowUs / 1000 % 1000),
                                kLevelNames[level], BaseName(file), line);
    // A header cut short by the buffer counts as a failure.
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : n;
}

}  // namespace yar

using yar::LogService;

extern "C" {

int32_t YAR_LogPrint(int32_t level, const char *file, int32_t line, const char *format, ...) {
    if (!file || !format)
        return -6;
    LogService &log = LogService::GetInstance();
    // Filtering by level comes before the check for a negative level.
    if (level > log.GetLevel())
        return -3;
    if (level < 0)
        return -6;
    if (!log.HasOutput())
        return -5;
    // The writer is started lazily with the first line that passes the checks.
    if (!log.IsStarted()) {
        const int32_t started = log.Start();
        if (started != 0)
            return started;
    }
    char buf[LogService::kLineSize] = {};
    const int32_t header = LogService::FormatHeader(buf, sizeof buf, level, file, line);
    if (header < 0)
        return -7;
    // vsnprintf writes at most room-1 characters plus a zero, so text below room means nothing was
    // cut.
    const int32_t room = LogService::kLineSize - 1 - header;
    va_list args;
    va_start(args, format);
    const int text = std::vsnprintf(buf + header, static_cast<size_t>(room), format, args);
    va_end(args);
    if (text < 0 || text >= room)
        return -7;
    const int32_t end = header + text;
    // End may reach kLineSize-2, leaving no room for "\r\n" and the zero, so lines of up to
    // kLineSize-3 bytes fit.
    if (end + 2 >= LogService::kLineSize)
        return -6;
    buf[end] = '\r';
    buf[end + 1] = '\n';
    buf[end + 2] = '\0';
    // The length counts the zero, as Output expects.
    return log.Push(buf, end + 3);
}

int32_t YAR_Log_EnableOutput(int32_t output) {
    LogService &log = LogService::GetInstance();
    switch (output) {
    case YAR_LOG_OUTPUT_CONSOLE:
        log.SetConsoleOutput(true);
        return 0;
    case YAR_LOG_OUTPUT_DEBUGGER:
        log.SetDebuggerOutput(true);
        return 0;
    case YAR_LOG_OUTPUT_FILE:
        return log.SetFileOutput(true, false);
    default:
        return -6;
    }
}

int32_t YAR_Log_DisableOutput(int32_t output) {
    if (output < YAR_LOG_OUTPUT_CONSOLE || output > YAR_LOG_OUTPUT_FILE)
        return -6;
    LogService &log = LogService::GetInstance();
    // The lines queued while the output was on still reach it.
    if (log.HasOutputBesides(output))
        log.Flush();
    else
        log.Stop();
    // Outputs are turned off only after the flush or stop, so lines queued before still reach
    // them.
    if (output == YAR_LOG_OUTPUT_CONSOLE)
        log.SetConsoleOutput(false);
    else if (output == YAR_LOG_OUTPUT_DEBUGGER)
        log.SetDebuggerOutput(false);
    else
        log.SetFileOutput(false, true);
    return 0;
}

int32_t YAR_Log_ResetLevel(void) {
    LogService::GetInstance().ResetLevel();
    return 0;
}

int32_t YAR_Log_Open(void) {
    // Lets Start succeed again after a Close.
    LogService::GetInstance().SetClosed(false);
    return 0;
}

int32_t YAR_Log_Close(void) {
    LogService &log = LogService::GetInstance();
    log.SetClosed(true);
    // After this, Start refuses with -2 until YAR_Log_Open runs.
    return log.Stop();
}

void YAR_Log_NormalizeDir(char *path) {
    if (!path)
        return;
    size_t length = 0;
    for (; path[length]; ++length)
        if (path[length] == '\\')
            path[length] = '/';
    // An empty path stays empty (the current directory), rather than becoming the root.
    if (length > 0 && path[length - 1] != '/') {
        // The caller's buffer must have room for two bytes past the original text, for the added
        // slash and the new terminator.
        path[length] = '/';
        path[length + 1] = '\0';
    }
}

}  // extern "C"
