/*
 * Keeps log-file names in time order per folder and prefix across the process. A map that is never
 * freed holds the newest time named under each stem. CLogNameFloor locks one mutex for its whole
 * life, seeds the stem's entry from the folder's own file names on first use, offers a time past
 * that newest through After and stores the chosen one through Taken.
 */
#include "Module/Log/LogNames.h"

#include <time.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>


namespace Vorezi {

namespace {

// "20240305_140709042" and one of the endings the service gives its files.
constexpr size_t kTimeLen = 18;
// The rest of a name after its time must equal one of these exactly.
constexpr const char *kEndings[] = {"_w.log", ".log", ".zip"};

std::mutex &FloorsMutex() {
    static std::mutex mutex;
    return mutex;
}

// Never freed: a log service may name a file while the process exits.
std::map<std::string, LogTime> &Floors() {
    static auto *pFloors = new std::map<std::string, LogTime>;
    return *pFloors;
}

// One folder written two ways is one stem.
std::string StemKey(const yar::yar_log_folder &folder, const char *pPrefix) {
    return folder.Path() + "/" + pPrefix;
}

// With a 7-character prefix the time fills characters 7 to 24 and the tail starts at 25. Index 8
// of the time must be the underscore and the other 17 characters digits before sscanf splits them
// into fields.
bool ParseOwnName(const std::string &name, size_t prefixLen, LogTime *pTime) {
    if (name.size() <= prefixLen + kTimeLen)
        return false;
    std::string tail = name.substr(prefixLen + kTimeLen);
    bool bOwnEnding = false;
    for (const char *pEnding : kEndings)
        bOwnEnding |= tail == pEnding;
    if (!bOwnEnding)
        return false;
    const char *p = name.c_str() + prefixLen;
    for (size_t i = 0; i < kTimeLen; i++)
        if (i == 8 ? p[i] != '_' : (p[i] < '0' || p[i] > '9'))
            return false;
    LogTime t{};
    std::sscanf(p, "%4d%2d%2d_%2d%2d%2d%3d", &t.iYear, &t.iMonth, &t.iDay, &t.iHour, &t.iMinute, &t.iSecond,
                &t.iMilli);
    *pTime = t;
    return true;
}

// The newest time in the names of the service's files already in the folder. A folder that
// others can write is not listed: its names are not ours to follow.
bool NewestInFolder(const yar::yar_log_folder &folder, const char *pPrefix, LogTime *pNewest) {
    std::vector<std::string> names;
    if (!folder.IsOwn() || !folder.ListFiles(&names))
        return false;
    size_t prefixLen = std::strlen(pPrefix);
    bool bFound = false;
    for (const std::string &name : names) {
        LogTime t;
        if (name.compare(0, prefixLen, pPrefix) != 0 || !ParseOwnName(name, prefixLen, &t))
            continue;
        // The first match is taken as it is; later ones replace it only when strictly later.
        if (!bFound || LogTime_IsLater(t, *pNewest))
            *pNewest = t;
        bFound = true;
    }
    return bFound;
}

}  // namespace

// A carry into the seconds goes through mktime, so 23:59:59.999 on a month's last day becomes
// 00:00:00.000 on the next month's first. tm_isdst of -1 lets mktime judge daylight time itself.
void LogTime_AddMilli(LogTime *pTime) {
    if (++pTime->iMilli < 1000)
        return;
    pTime->iMilli = 0;
    struct tm tmLocal {};
    tmLocal.tm_year = pTime->iYear - 1900;
    tmLocal.tm_mon = pTime->iMonth - 1;
    tmLocal.tm_mday = pTime->iDay;
    tmLocal.tm_hour = pTime->iHour;
    tmLocal.tm_min = pTime->iMinute;
    tmLocal.tm_sec = pTime->iSecond + 1;
    tmLocal.tm_isdst = -1;
    mktime(&tmLocal);
    pTime->iYear = tmLocal.tm_year + 1900;
    pTime->iMonth = tmLocal.tm_mon + 1;
    pTime->iDay = tmLocal.tm_mday;
    pTime->iHour = tmLocal.tm_hour;
    pTime->iMinute = tmLocal.tm_min;
    pTime->iSecond = tmLocal.tm_sec;
}

bool LogTime_IsLater(const LogTime &a, const LogTime &b) {
    return std::tie(a.iYear, a.iMonth, a.iDay, a.iHour, a.iMinute, a.iSecond, a.iMilli) >
           std::tie(b.iYear, b.iMonth, b.iDay, b.iHour, b.iMinute, b.iSecond, b.iMilli);
}

// m_Lock is declared before m_Key, so the mutex is held before the map is read. A stem found in
// neither the map nor the folder stays unknown and unstored, so the folder is listed again on the
// next construction.
CLogNameFloor::CLogNameFloor(const yar::yar_log_folder &folder, const char *pPrefix)
    : m_Lock(FloorsMutex()), m_Key(StemKey(folder, pPrefix)) {
    auto it = Floors().find(m_Key);
    if (it != Floors().end()) {
        m_bKnown = true;
        m_Newest = it->second;
    } else if (NewestInFolder(folder, pPrefix, &m_Newest)) {
        m_bKnown = true;
        Floors().emplace(m_Key, m_Newest);
    }
}

// Example: newest 14:07:09.042 and now 14:07:09.042 or earlier gives 14:07:09.043.
LogTime CLogNameFloor::After(const LogTime &now) const {
    if (!m_bKnown || LogTime_IsLater(now, m_Newest))
        return now;
    LogTime t = m_Newest;
    LogTime_AddMilli(&t);
    return t;
}

// Overwrites the stem's newest time even with an earlier one.
void CLogNameFloor::Taken(const LogTime &t) {
    Floors()[m_Key] = t;
    m_bKnown = true;
    m_Newest = t;
}

}  // namespace Vorezi
