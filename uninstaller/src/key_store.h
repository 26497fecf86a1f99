#pragma once
// The key store that stands in for the system registry: one INI file per key,
// <root>/<key path with "\" turned into "/">.ini. Key and value names ignore letter case. Run as
// root, it reads and removes only keys that nobody but root can have written, and what it reads or
// removes is the file it checked.
#include <QString>
#include <QStringList>
#include <QVariant>

namespace appinstaller {

class KeyStore {
public:
    virtual ~KeyStore() = default;
    // The directory below which the keys live.
    virtual QString Root() const = 0;
    // Every value name under the key; empty when the key does not exist.
    virtual QStringList Keys(const QString& keyPath) const = 0;
    // True only when there is no such key at all: not when it is there but refused or unreadable.
    virtual bool IsAbsent(const QString& keyPath) const = 0;
    // An invalid variant when the value (or the key) is absent.
    virtual QVariant Value(const QString& keyPath, const QString& name) const = 0;
    // Removes the key with every value. True when the key is gone afterwards; a key that is there
    // but refused or unreadable stays, and the clear fails.
    virtual bool Clear(const QString& keyPath) = 0;
};

class IniKeyStore : public KeyStore {
public:
    // Environment variable that moves the key store; the build fixes the default root.
    static constexpr char kRootVariable[] = "APPINSTALLER_KEYSTORE_ROOT";
    static QString DefaultRoot();

    explicit IniKeyStore(const QString& root = DefaultRoot()) : m_root(root) {}

    QString Root() const override { return m_root; }
    QStringList Keys(const QString& keyPath) const override;
    bool IsAbsent(const QString& keyPath) const override;
    QVariant Value(const QString& keyPath, const QString& name) const override;
    bool Clear(const QString& keyPath) override;

    // The file of the key as its path is written.
    QString FileOf(const QString& keyPath) const;

private:
    QString m_root;
};

}  // namespace appinstaller
