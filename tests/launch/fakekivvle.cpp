// Stands in for the main application: appends one JSON line per start, with
// its arguments (each separately, as text and as the bytes it was given, in
// hex) and its working directory, to the file named by KIVVLE_FAKE_RECORD.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

int main(int argc, char **argv)
{
    const QString recordPath = qEnvironmentVariable("KIVVLE_FAKE_RECORD");
    if (recordPath.isEmpty())
        return 2;

    QJsonArray arguments;
    QJsonArray bytes;
    for (int i = 1; i < argc; ++i) {
        arguments.append(QString::fromLocal8Bit(argv[i]));
        bytes.append(QString::fromLatin1(QByteArray(argv[i]).toHex()));
    }
    const QJsonObject record{{QStringLiteral("args"), arguments},
                             {QStringLiteral("bytes"), bytes},
                             {QStringLiteral("cwd"), QDir::currentPath()}};

    // One unbuffered append per start, so two starts at once never interleave.
    QFile file(recordPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        return 3;
    const QByteArray line = QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n';
    return file.write(line) == line.size() ? 0 : 4;
}
