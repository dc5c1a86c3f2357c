#pragma once

#include <QByteArray>
#include <QList>
#include <QStringList>

#include <vector>

// argc/argv for an application object made inside a test; must outlive it.
struct AppArgs
{
    explicit AppArgs(const QStringList &arguments = {})
    {
        storage << QByteArrayLiteral("KivvleHelper");
        for (const QString &argument : arguments)
            storage << argument.toLocal8Bit();
        for (QByteArray &argument : storage)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        argc = int(storage.size());
    }

    QList<QByteArray> storage;
    std::vector<char *> argv;
    int argc = 0;
};
