#pragma once

#include <QMetaMethod>
#include <QStringList>
#include <QtTest>

// Runs a long QtTest program as two ctest tests side by side, each with its
// own fixture: with KIVVLE_TEST_PART=split only the test functions named in
// split run, with any other value every other one, so a function added
// later runs in the first part without being listed anywhere. Functions
// named on the command line run as given.
inline int runTestPart(QObject *test, int argc, char **argv, const QStringList &split)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const bool namedAny = std::any_of(arguments.cbegin() + 1, arguments.cend(),
                                      [](const QString &argument) { return !argument.startsWith(u'-'); });
    if (!namedAny && qEnvironmentVariableIsSet("KIVVLE_TEST_PART")) {
        const bool splitPart = qgetenv("KIVVLE_TEST_PART") == "split";
        static const QStringList fixture{QStringLiteral("initTestCase"), QStringLiteral("cleanupTestCase"),
                                         QStringLiteral("init"), QStringLiteral("cleanup")};
        const QMetaObject *meta = test->metaObject();
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            const QMetaMethod method = meta->method(i);
            const QString name = QString::fromLatin1(method.name());
            if (method.methodType() != QMetaMethod::Slot || method.access() != QMetaMethod::Private
                || method.parameterCount() != 0 || fixture.contains(name) || name.endsWith(QLatin1String("_data")))
                continue;
            if (split.contains(name) == splitPart)
                arguments << name;
        }
    }
    return QTest::qExec(test, arguments);
}
