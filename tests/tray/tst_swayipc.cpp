// Whether sway's bars need the program to show its own menu, read from what
// sway reports over IPC: the bars' configurations and the configuration text.
#include "swayipc_linux.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QtTest>

namespace {

QJsonObject bar(const QString &id, const QStringList &trays = {})
{
    QJsonObject object{{QStringLiteral("id"), id}, {QStringLiteral("mode"), QStringLiteral("dock")}};
    if (!trays.isEmpty())
        object.insert(QStringLiteral("tray_outputs"), QJsonArray::fromStringList(trays));
    return object;
}

} // namespace

class TestSwayIpc : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void barNeedsOwnMenu_data();
    void barNeedsOwnMenu();
};

void TestSwayIpc::barNeedsOwnMenu_data()
{
    QTest::addColumn<QJsonArray>("bars");
    QTest::addColumn<QString>("config");
    QTest::addColumn<bool>("needed");
    QTest::addRow("no bar") << QJsonArray() << QStringLiteral("output * bg #000000 solid_color\nexec waybar\n") << false;
    QTest::addRow("sway's default bar") << QJsonArray{bar(QStringLiteral("bar-0"))}
                                        << QStringLiteral("bar {\n    position top\n    status_command date\n}\n")
                                        << true;
    QTest::addRow("swaybar named") << QJsonArray{bar(QStringLiteral("bar-0"))}
                                   << QStringLiteral("bar {\n    swaybar_command /usr/bin/swaybar\n}\n") << true;
    QTest::addRow("waybar as the bar") << QJsonArray{bar(QStringLiteral("bar-0"))}
                                       << QStringLiteral("bar {\n    swaybar_command waybar\n}\n") << false;
    QTest::addRow("waybar by path with arguments, quoted")
        << QJsonArray{bar(QStringLiteral("main"))}
        << QStringLiteral("bar main {\n  swaybar_command \"/usr/bin/waybar -c ~/.config/waybar/top\"\n  colors {\n    background #000000\n  }\n}\n")
        << false;
    QTest::addRow("a wrapper that may start swaybar") << QJsonArray{bar(QStringLiteral("one"))}
                                                      << QStringLiteral("bar {\n    id one\n    swaybar_command /bin/true\n    tray_output *\n}\n")
                                                      << true;
    QTest::addRow("swaybar with its tray off")
        << QJsonArray{bar(QStringLiteral("bar-0"), {QStringLiteral("none")})}
        << QStringLiteral("bar {\n    tray_output none\n}\n") << false;
    QTest::addRow("waybar and a swaybar beside it")
        << QJsonArray{bar(QStringLiteral("bar-0")), bar(QStringLiteral("bar-1"))}
        << QStringLiteral("bar {\n    swaybar_command waybar\n}\nbar {\n    position bottom\n}\n") << true;
    QTest::addRow("waybar, and a swaybar with no tray")
        << QJsonArray{bar(QStringLiteral("bar-0")), bar(QStringLiteral("bar-1"), {QStringLiteral("none")})}
        << QStringLiteral("bar {\n    swaybar_command waybar\n}\nbar {\n    tray_output none\n}\n") << false;
    QTest::addRow("a bar from an included file") << QJsonArray{bar(QStringLiteral("bar-0"))}
                                                 << QStringLiteral("include /etc/sway/config.d/*\n") << true;
    QTest::addRow("the one-line form") << QJsonArray{bar(QStringLiteral("top"))}
                                       << QStringLiteral("bar top swaybar_command waybar\n") << false;
    QTest::addRow("a comment naming waybar") << QJsonArray{bar(QStringLiteral("bar-0"))}
                                             << QStringLiteral("bar {\n    # swaybar_command waybar\n}\n") << true;
}

void TestSwayIpc::barNeedsOwnMenu()
{
    QFETCH(QJsonArray, bars);
    QFETCH(QString, config);
    QFETCH(bool, needed);
    QCOMPARE(SwayIpc::barNeedsOwnMenu(bars, config), needed);
}

QTEST_GUILESS_MAIN(TestSwayIpc)

#include "tst_swayipc.moc"
