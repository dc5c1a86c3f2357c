#pragma once

#include "fakemain.h"
#include "helperprocess.h"
#include "loopvolumes.h"
#include "snisession.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QObject>
#include <QRect>
#include <QTemporaryDir>

#include <memory>

// What the StatusNotifierItem tests share: a folder of their own, the mounts
// isolated, a roomy and a nearly full loop-mounted drive, the program beside
// a fake main application that records its starts, and a session
// (KIVVLE_SNI_SESSION=x11 or wayland) to start the program in. Header only:
// the paths of the programs are the test's own build definitions.
class SniTestBase : public QObject
{
protected:
    struct Drive {
        QString label;
        // Below the test's folder; by default the label.
        QString mountName;
    };

    static bool isX11() { return qgetenv("KIVVLE_SNI_SESSION") == "x11"; }
    static SniSession::Kind sessionKind() { return isX11() ? SniSession::Kind::X11 : SniSession::Kind::Wayland; }

    // Call first in initTestCase, as root and before any thread starts.
    // dirName has no "_" or "&": entry texts then read the same in every menu.
    // Empty on success, else what failed.
    QString setUpDrivesAndProgram(const QString &dirName, const Drive &ok, const Drive &low)
    {
        const QByteArray kind = qgetenv("KIVVLE_SNI_SESSION");
        if (kind != "x11" && kind != "wayland")
            return QStringLiteral("KIVVLE_SNI_SESSION must be x11 or wayland");
        m_dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + u'/' + dirName + QStringLiteral("-XXXXXX"));
        if (!m_dir->isValid())
            return QStringLiteral("no temporary folder");
        // Other tests' volumes neither show in nor come and go from the
        // drive list, and ours stay ours.
        const QString isolated = LoopVolumes::isolateMounts(
            {m_dir->path(), QFileInfo(QStringLiteral(KIVVLE_HELPER_BIN)).path(), QStringLiteral(KIVVLE_FAKE_MAIN),
             QCoreApplication::applicationDirPath()});
        if (!isolated.isEmpty())
            return isolated;

        m_volumes = std::make_unique<LoopVolumes>(m_dir->path());
        m_okMount = m_volumes->mount(ok.label, ok.mountName);
        m_lowMount = m_volumes->mount(low.label, low.mountName);
        if (m_okMount.isEmpty() || m_lowMount.isEmpty())
            return QStringLiteral("mkfs.ext4 or mount failed");
        if (!LoopVolumes::fillTo(m_lowMount, 0.03))
            return QStringLiteral("could not fill %1").arg(m_lowMount);

        const FakeMainInstall install = installBesideFakeMain(m_dir->filePath(QStringLiteral("install dir")));
        if (!install.error.isEmpty())
            return install.error;
        m_program = install.program;
        m_fake = install.fake;
        m_workDir = m_dir->filePath(QStringLiteral("work"));
        if (!QDir().mkpath(m_workDir))
            return QStringLiteral("cannot make ") + m_workDir;
        m_records = m_dir->filePath(QStringLiteral("launches.jsonl"));
        return {};
    }

    // The program in the current session, in a home of its own; null when it did not start.
    // extra: more environment for it.
    std::unique_ptr<HelperProcess> startProgram(const QString &name, bool warnings,
                                                const QHash<QString, QString> &extra = {})
    {
        auto program = std::make_unique<HelperProcess>(
            m_program, m_dir->filePath(QStringLiteral("program %1 %2").arg(++m_programs).arg(name)), m_workDir,
            m_session->environment());
        program->setEnvironmentVariable(QStringLiteral("KIVVLE_FAKE_RECORD"), m_records);
        for (auto it = extra.begin(); it != extra.end(); ++it)
            program->setEnvironmentVariable(it.key(), it.value());
        return program->writeWarningSetting(warnings) && program->start() ? std::move(program) : nullptr;
    }
    QString waitForItem(HelperProcess &program) const { return m_session->waitForItem(program.process()); }
    // The program's own menu while it shows (X11 or XWayland), else empty.
    // Under XWayland a window of the program as large as the screen lies
    // under the menu to take clicks elsewhere; that one is not the menu.
    QString programMenu() const
    {
        const QStringList windows = m_session->visibleWindows(QStringLiteral("KivvleHelper"));
        for (const QString &window : windows) {
            const QRect area = m_session->windowGeometry(window);
            if (area.isValid() && area.size() != m_session->screenSize())
                return window;
        }
        return {};
    }
    QList<QVariantMap> ourWarnings() const { return m_session->notificationsAbout(m_lowMount); }

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<LoopVolumes> m_volumes;
    std::unique_ptr<SniSession> m_session;
    QString m_okMount;
    QString m_lowMount;
    QString m_program;
    QString m_fake;
    QString m_workDir;
    QString m_records;
    int m_programs = 0;
};
