#include "keychain_secure_store.h"

#include <QCoroSignal>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <qt6keychain/keychain.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

QString octalMode(mode_t mode)
{
    return QStringLiteral("0%1").arg(uint(mode & 0777), 3, 8, QLatin1Char('0'));
}

// A rename or removal in the fallback folder reaches the disk with the folder's own entry: without it a
// power cut could bring back a removed file, or the old one a rename replaced, and with it an old credential.
void syncFallbackFolder(const QString &path)
{
    const QString folder = QFileInfo(path).absolutePath();
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    const QString error = QString::fromLocal8Bit(std::strerror(errno));
    if (fd >= 0)
        ::close(fd);
    if (!synced)
        throw SecureStoreError(fileError(QStringLiteral("sync"), folder, error).toStdString());
}

void removeFallback(const QString &path)
{
    QFile file(path);
    if (!file.exists())
        return;
    // A file left behind would shadow the keyring's newer value.
    if (!file.remove())
        throw SecureStoreError(fileError(QStringLiteral("remove"), path, file.errorString()).toStdString());
    syncFallbackFolder(path);
}

} // namespace

KeychainSecureStore::KeychainSecureStore(QString fallbackFolder, Diagnostics diagnostics,
                                         std::chrono::milliseconds keychainTimeout, QString keyringNameSuffix)
    : fallbackFolder_(std::move(fallbackFolder)), diagnostics_(std::move(diagnostics)),
      keychainTimeout_(keychainTimeout), keyringNameSuffix_(std::move(keyringNameSuffix))
{}

QString KeychainSecureStore::fallbackPath(const QString &key) const
{
    // Keys are fixed names of this application; anything that could leave the folder is refused.
    static const QRegularExpression fileSafe(QStringLiteral("^[A-Za-z0-9_-][A-Za-z0-9_.-]*$"));
    if (!fileSafe.match(key).hasMatch())
        throw SecureStoreError(QStringLiteral("unsuitable secure store key \"%1\"").arg(key).toStdString());
    return fallbackFolder_ + QLatin1Char('/') + key + QStringLiteral(".secret");
}

// The fallback file exists only while it holds a value newer than the keyring's, because every successful
// keyring write removes it (and the removal reaches the disk before the write counts as done). So when it
// exists, it wins over the keyring: it was written when the keyring could not be, and is the newer value.
QCoro::Task<std::optional<QString>> KeychainSecureStore::read(QString key)
{
    const QString path = fallbackPath(key);
    if (std::optional<QString> kept = _readFallback(path)) {
        auto *job = new QKeychain::WritePasswordJob(QString::fromLatin1(kKeychainService));
        job->setKey(keyringName(key));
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
    job->setKey(keyringName(key));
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
    job->setKey(keyringName(key));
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
    job->setKey(keyringName(key));
    const KeychainOutcome outcome = co_await runJob(job, keychainTimeout_);
    if (outcome.kind == KeychainOutcome::Kind::unavailable) {
        _keyringUnavailable(outcome.text);
        throw SecureStoreError(QStringLiteral("could not remove \"%1\": the system keyring is unavailable (%2)")
                                   .arg(key, outcome.text)
                                   .toStdString());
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
        diagnostics_(
            QStringLiteral(
                "[bridge] system keyring unavailable (%1); keeping secrets in files only this user can read in %2")
                .arg(reason, fallbackFolder_));
    }
}

// Only this user may have written the file or read it: a file someone else could have planted or seen is not
// a credential to send, and the line says what to fix.
std::optional<QString> KeychainSecureStore::_readFallback(const QString &path) const
{
    // Not blocking: whatever sits at the path, opening it must not wait (a named pipe would).
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        throw SecureStoreError(
            fileError(QStringLiteral("read"), path, QString::fromLocal8Bit(std::strerror(errno))).toStdString());
    }
    QFile file;
    if (!file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(descriptor);
        throw SecureStoreError(fileError(QStringLiteral("read"), path, file.errorString()).toStdString());
    }
    struct stat info {};
    if (::fstat(descriptor, &info) != 0)
        throw SecureStoreError(
            fileError(QStringLiteral("read"), path, QString::fromLocal8Bit(std::strerror(errno))).toStdString());
    QString refusal;
    if (!S_ISREG(info.st_mode))
        refusal = QStringLiteral("it is not a regular file");
    else if (info.st_uid != ::geteuid())
        refusal = QStringLiteral("it belongs to another user (uid %1)").arg(info.st_uid);
    else if ((info.st_mode & 077) != 0)
        refusal =
            QStringLiteral("other users may read or change it (mode %1; it must be 0600)").arg(octalMode(info.st_mode));
    if (!refusal.isEmpty()) {
        if (diagnostics_)
            diagnostics_(QStringLiteral("[bridge] refusing the credential file %1: %2").arg(path, refusal));
        throw SecureStoreError(QStringLiteral("refusing the credential file %1: %2").arg(path, refusal).toStdString());
    }
    return QString::fromUtf8(file.readAll());
}

void KeychainSecureStore::_prepareFallbackFolder() const
{
    const QFileInfo folder(fallbackFolder_);
    if (!folder.exists()) {
        // Created owner-only by the call that creates it. The folders above it are the user's own business.
        const bool made =
            QDir().mkpath(folder.absolutePath()) &&
            QDir().mkdir(fallbackFolder_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        if (!made && !QFileInfo::exists(fallbackFolder_))
            throw SecureStoreError(
                fileError(QStringLiteral("create"), fallbackFolder_, QStringLiteral("mkdir failed")).toStdString());
    }
    // Usually the folder is there already, made by the preferences with the umask's mode: others could list
    // it and see a credential come and go. Their access goes; the owner's stays as it is.
    const QByteArray name = QFile::encodeName(fallbackFolder_);
    struct stat info {};
    if (::stat(name.constData(), &info) != 0)
        throw SecureStoreError(
            fileError(QStringLiteral("protect"), fallbackFolder_, QString::fromLocal8Bit(std::strerror(errno)))
                .toStdString());
    if ((info.st_mode & 077) != 0 && ::chmod(name.constData(), info.st_mode & 0700) != 0)
        throw SecureStoreError(
            fileError(QStringLiteral("protect"), fallbackFolder_, QString::fromLocal8Bit(std::strerror(errno)))
                .toStdString());
}

void KeychainSecureStore::_writeFallback(const QString &path, const QString &value) const
{
    _prepareFallbackFolder();

    // Written next to the target and renamed over it, so a crash leaves the old value or the new one. The file
    // is created owner-only by the call that creates it: no moment exists where it has the umask's mode.
    const QString staging =
        path + QStringLiteral(".%1.new").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
    QFile file(staging);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        throw SecureStoreError(fileError(QStringLiteral("write"), staging, file.errorString()).toStdString());
    const QByteArray bytes = value.toUtf8();
    const bool written = file.write(bytes) == bytes.size() && file.flush() && ::fsync(file.handle()) == 0;
    const QString writeError = file.errorString();
    file.close();
    if (!written) {
        QFile::remove(staging);
        throw SecureStoreError(fileError(QStringLiteral("write"), staging, writeError).toStdString());
    }
    if (::rename(QFile::encodeName(staging).constData(), QFile::encodeName(path).constData()) != 0) {
        const QString renameError = QString::fromLocal8Bit(std::strerror(errno));
        QFile::remove(staging);
        throw SecureStoreError(fileError(QStringLiteral("write"), path, renameError).toStdString());
    }
    syncFallbackFolder(path);
}
