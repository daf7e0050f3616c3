#pragma once

#include <QDir>
#include <QFile>
#include <QStringList>

// A stand-in for launchctl or systemctl: a shell script that records each call's arguments, one line per
// call, and exits with 1 for calls whose arguments contain one of `failing`.
class FakeTool {
public:
    FakeTool(const QDir &folder, const QString &name, const QStringList &failing = {})
        : path_(folder.filePath(name)), log_(folder.filePath(name + QStringLiteral(".calls")))
    {
        QString script = QStringLiteral("#!/bin/sh\necho \"$*\" >> '%1'\n").arg(log_);
        for (const QString &pattern : failing)
            script += QStringLiteral("case \"$*\" in *'%1'*) exit 1 ;; esac\n").arg(pattern);
        script += QStringLiteral("exit 0\n");
        QFile file(path_);
        file.open(QIODevice::WriteOnly);
        file.write(script.toUtf8());
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    const QString &path() const { return path_; }

    QStringList calls() const
    {
        QFile file(log_);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    void clearCalls() const { QFile::remove(log_); }

private:
    QString path_;
    QString log_;
};
