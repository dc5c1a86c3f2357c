#pragma once

#include <QString>
#include <QStringList>

// Labelled ext4 images loop-mounted below one directory; every one is
// unmounted again however the test ends. Needs root.
class LoopVolumes
{
public:
    explicit LoopVolumes(const QString &dir, int megabytes = 16) : m_dir(dir), m_megabytes(megabytes) {}
    ~LoopVolumes() { unmountAll(); }
    LoopVolumes(const LoopVolumes &) = delete;
    LoopVolumes &operator=(const LoopVolumes &) = delete;

    // Mounts a fresh volume at dir/mountName (by default the label); returns
    // the mount point, or empty when a step failed.
    QString mount(const QString &label, const QString &mountName = QString());
    // Mounts a fresh volume for each label at dir/mount name (by default the
    // label), making jobs of them at once and mounting them in turn: 300
    // take 6 to 8 s.
    // The mount points in order, or empty when a step failed.
    QStringList mountMany(const QStringList &labels, const QStringList &mountNames = {}, int jobs = 8);
    // Unmounts one volume mounted here; false when it was not or could not be.
    bool unmount(const QString &mountPoint);
    void unmountAll();

    // Fills the volume until only freeFraction of it is left for the user.
    static bool fillTo(const QString &mountPoint, double freeFraction);
    // Gives back the room fillTo took; false when it had taken none.
    static bool unfill(const QString &mountPoint);

    // Runs a tool to its end; its exit code, -1 when it crashed or hung.
    static int runTool(const QString &program, const QStringList &arguments);
    // Runs the commands (a program and its arguments each), jobs at once;
    // false when any failed.
    static bool runTools(const QList<QStringList> &commands, int jobs);

    // Moves this process (its calling thread and every child started from it
    // later) into a mount namespace of its own, and hides there the volumes
    // mounted below /media, /mnt, /run/media, /srv and /tmp: other programs'
    // mounts neither show in nor come and go from the drive list, and this
    // process's mounts stay its own. Mounts holding a path of keep stay.
    // Call it before any thread starts. Empty on success, else why not.
    static QString isolateMounts(const QStringList &keep);

private:
    QString m_dir;
    int m_megabytes;
    int m_images = 0;
    QStringList m_mounted;
};
