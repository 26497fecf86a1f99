/*
 * Maps the configured product's GUID to one key under the uninstall root and answers existence,
 * values, absence and deletion through a replaceable key store. Every query first drops a GUID
 * that could name no single key. The store defaults to one shared function-local object, and
 * SetKeyStore(nullptr) returns to it. The architecture, taken from QSysInfo at construction, picks
 * the Wow6432Node root for 64-bit values.
 */
#include "registry.h"

#include <QSysInfo>

#include "app_config.h"
#include "key_store.h"

namespace appinstaller {

namespace {

IniKeyStore& DefaultStore()
{
    // Built on first use and shared by every caller that has not set a store of its own.
    static IniKeyStore store;
    return store;
}

}  // namespace

int RegistryMgr::ArchitectureOf(const QString& cpuArchitecture)
{
    // Only these two names map to 64-bit values; anything else, "arm64" included, counts as
    // kArchIntel and uses the plain root.
    if (cpuArchitecture == "x86_64")
        return kArchAmd64;
    if (cpuArchitecture == "ia64")
        return kArchIa64;
    return kArchIntel;
}

RegistryMgr::RegistryMgr()
    : m_store(&DefaultStore()), m_architecture(ArchitectureOf(QSysInfo::currentCpuArchitecture()))
{
}

void RegistryMgr::SetKeyStore(KeyStore* store)
{
    // Null restores the default, so m_store is never null and Store() may dereference it.
    m_store = store ? store : &DefaultStore();
}

void RegistryMgr::SetArchitecture(int architecture)
{
    m_architecture = architecture;
}

KeyStore& RegistryMgr::Store() const
{
    return *m_store;
}

QString RegistryMgr::GetUninstallRoot() const
{
    // With kArchAmd64, KeyPath("abc") becomes
    // "HKEY_LOCAL_MACHINE\SOFTWARE\Wow6432Node\Microsoft\Windows\CurrentVersion\Uninstall\abc".
    if (m_architecture == kArchAmd64 || m_architecture == kArchIa64)
        return "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
    return "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
}

bool RegistryMgr::IsUsableGuid(const QString& guid)
{
    return !guid.isEmpty() && guid != "." && guid != ".." && !guid.contains('/') && !guid.contains('\\');
}

QString RegistryMgr::KeyPath(const QString& guid) const
{
    return "HKEY_LOCAL_MACHINE\\" + GetUninstallRoot() + guid;
}

bool RegistryMgr::KeyExists(const QString& guid) const
{
    // A key counts as present only when the store lists at least one entry under it.
    return IsUsableGuid(guid) && !m_store->Keys(KeyPath(guid)).isEmpty();
}

bool RegistryMgr::IsInstalled() const
{
    return KeyExists(AppConfigMgr::GetInstance()->GetGuid());
}

QString RegistryMgr::GetValue(const QString& guid, const QString& name) const
{
    if (!IsUsableGuid(guid))
        return QString();
    return m_store->Value(KeyPath(guid), name).toString();
}

QString RegistryMgr::GetInstallLocation() const
{
    const QString guid = AppConfigMgr::GetInstance()->GetGuid();
    return KeyExists(guid) ? GetValue(guid, "InstallLocation") : QString();
}

bool RegistryMgr::IsKeyAbsent() const
{
    const QString guid = AppConfigMgr::GetInstance()->GetGuid();
    // An unusable GUID answers false here, so it never passes for absent.
    return IsUsableGuid(guid) && m_store->IsAbsent(KeyPath(guid));
}

bool RegistryMgr::DeleteKey()
{
    const QString guid = AppConfigMgr::GetInstance()->GetGuid();
    // An unusable GUID counts as deleted without the store being touched.
    return !IsUsableGuid(guid) || m_store->Clear(KeyPath(guid));
}

}  // namespace appinstaller
