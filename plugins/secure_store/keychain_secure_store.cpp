#include "keychain_secure_store.h"

#include <QCoroSignal>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>

#include <qt6keychain/keychain.h>

namespace {

struct KeychainOutcome {
    enum class Kind { done, notFound, unavailable };

    KeychainOutcome(Kind kind_, QString text_) : kind(kind_), text(std::move(text_)) {}

    Kind kind;
    // The value of a read that was done, or why the keyring was unavailable.
    QString text;
};

// Runs a keychain job to its end or to the time-out. Any error other than a missing entry means the
// keyring could not serve us (no bus, no daemon, locked, refused), and the caller falls back.
QCoro::Task<KeychainOutcome> runJob(QKeychain::Job *job, std::chrono::milliseconds timeout)
{
    // The job deletes itself only once we are done with it: after a time-out it may still finish, and
    // then cleans up after itself.
    job->setAutoDelete(false);
    auto finished = qCoro(job, &QKeychain::Job::finished, timeout);
    job->start();
    const auto outcome = co_await std::move(finished);
    if (!outcome.has_value()) {
        job->setAutoDelete(true);
        co_return KeychainOutcome(KeychainOutcome::Kind::unavailable,
                                  QStringLiteral("no answer within %1 ms").arg(timeout.count()));
    }
    // We may be running inside the job's own signal: delete it later, not here.
    job->deleteLater();
    switch (job->error()) {
    case QKeychain::NoError: {
        const auto *reader = qobject_cast<QKeychain::ReadPasswordJob *>(job);
        co_return KeychainOutcome(KeychainOutcome::Kind::done, reader ? reader->textData() : QString());
    }
    case QKeychain::EntryNotFound:
        co_return KeychainOutcome(KeychainOutcome::Kind::notFound, QString());
    default:
        co_return KeychainOutcome(KeychainOutcome::Kind::unavailable, job->errorString());
    }
}

QString fileError(const QString &what, const QString &path, const QString &error)
{
    return QStringLiteral("could not %1 %2: %3").arg(what, path, error);
}

std::optional<QString> readFallback(const QString &path)
{
    QFile file(path);
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly))
        throw SecureStoreError(fileError(QStringLiteral("read"), path, file.errorString()).toStdString());
    return QString::fromUtf8(file.readAll());
}

void removeFallback(const QString &path)
{
    QFile file(path);
    // A file left behind would shadow the keyring's newer value.
    if (file.exists() && !file.remove())
        throw SecureStoreError(fileError(QStringLiteral("remove"), path, file.errorString()).toStdString());
}

} // namespace

KeychainSecureStore::KeychainSecureStore(QString fallbackFolder, Diagnostics diagnostics,
                                         std::chrono::milliseconds keychainTimeout)
    : fallbackFolder_(std::move(fallbackFolder)), diagnostics_(std::move(diagnostics)), keychainTimeout_(keychainTimeout)
{
}

QString KeychainSecureStore::fallbackPath(const QString &key) const
{
    // Keys are fixed names of this application; anything that could leave the folder is refused.
    static const QRegularExpression fileSafe(QStringLiteral("^[A-Za-z0-9_-][A-Za-z0-9_.-]*$"));
    if (!fileSafe.match(key).hasMatch())
        throw SecureStoreError(QStringLiteral("unsuitable secure store key \"%1\"").arg(key).toStdString());
    return fallbackFolder_ + QLatin1Char('/') + key + QStringLiteral(".secret");
}

// The fallback file exists only while it holds a value newer than the keyring's, because every successful
// keyring write removes it. So when it exists, it wins over the keyring.
QCoro::Task<std::optional<QString>> KeychainSecureStore::read(QString key)
{
    const QString path = fallbackPath(key);
    if (std::optional<QString> kept = readFallback(path)) {
        auto *job = new QKeychain::WritePasswordJob(QString::fromLatin1(kKeychainService));
        job->setKey(key);
        job->setTextData(*kept);
        const KeychainOutcome moved = co_await runJob(job, keychainTimeout_);
        if (moved.kind == KeychainOutcome::Kind::unavailable) {
            _keyringUnavailable(moved.text);
        } else {
            _keyringAnswered();
            removeFallback(path);
        }
        co_return kept;
    }

    auto *job = new QKeychain::ReadPasswordJob(QString::fromLatin1(kKeychainService));
    job->setKey(key);
    const KeychainOutcome outcome = co_await runJob(job, keychainTimeout_);
    if (outcome.kind == KeychainOutcome::Kind::unavailable) {
        _keyringUnavailable(outcome.text);
        // A keyring that does not answer (locked, no service yet) may well hold a value: that is not the
        // same as holding none.
        throw SecureStoreError(
                QStringLiteral("the system keyring could not be read (%1)").arg(outcome.text).toStdString());
    }
    _keyringAnswered();
    if (outcome.kind == KeychainOutcome::Kind::notFound)
        co_return std::nullopt;
    co_return outcome.text;
}

QCoro::Task<> KeychainSecureStore::write(QString key, QString value)
{
    const QString path = fallbackPath(key);
    auto *job = new QKeychain::WritePasswordJob(QString::fromLatin1(kKeychainService));
    job->setKey(key);
    job->setTextData(value);
    const KeychainOutcome outcome = co_await runJob(job, keychainTimeout_);
    if (outcome.kind == KeychainOutcome::Kind::unavailable) {
        _keyringUnavailable(outcome.text);
        _writeFallback(path, value);
        co_return;
    }
    _keyringAnswered();
    removeFallback(path);
}

QCoro::Task<> KeychainSecureStore::remove(QString key)
{
    const QString path = fallbackPath(key);
    auto *job = new QKeychain::DeletePasswordJob(QString::fromLatin1(kKeychainService));
    job->setKey(key);
    const KeychainOutcome outcome = co_await runJob(job, keychainTimeout_);
    if (outcome.kind == KeychainOutcome::Kind::unavailable) {
        _keyringUnavailable(outcome.text);
        throw SecureStoreError(
                QStringLiteral("could not remove \"%1\": the system keyring is unavailable (%2)").arg(key, outcome.text).toStdString());
    }
    _keyringAnswered();
    removeFallback(path);
}

void KeychainSecureStore::_keyringAnswered()
{
    unavailableReported_ = false;
}

void KeychainSecureStore::_keyringUnavailable(const QString &reason)
{
    // Said once per outage; every operation of a headless run would repeat it otherwise.
    if (unavailableReported_)
        return;
    unavailableReported_ = true;
    if (diagnostics_) {
        diagnostics_(QStringLiteral("[bridge] system keyring unavailable (%1); keeping secrets in files only this user can read in %2")
                             .arg(reason, fallbackFolder_));
    }
}

void KeychainSecureStore::_writeFallback(const QString &path, const QString &value) const
{
    QDir folder(fallbackFolder_);
    if (!folder.exists()) {
        if (!folder.mkpath(QStringLiteral(".")))
            throw SecureStoreError(fileError(QStringLiteral("create"), fallbackFolder_, QStringLiteral("mkpath failed")).toStdString());
        QFile::setPermissions(fallbackFolder_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    // Written next to the target and renamed over it, so a crash leaves the old value or the new one.
    // The owner-only mode is set before the first byte goes in.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw SecureStoreError(fileError(QStringLiteral("write"), path, file.errorString()).toStdString());
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        file.cancelWriting();
        throw SecureStoreError(fileError(QStringLiteral("protect"), path, file.errorString()).toStdString());
    }
    const QByteArray bytes = value.toUtf8();
    if (file.write(bytes) != bytes.size() || !file.commit())
        throw SecureStoreError(fileError(QStringLiteral("write"), path, file.errorString()).toStdString());
}
