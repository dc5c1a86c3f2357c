#pragma once

#include "drivequery.h"
#include "spaceinfo.h"

#include <QList>
#include <QString>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class DriveSource;

// One worker call over the drives of a pass that have never been slow, in
// their order: each drive's root check and, where the pass wants them, its
// figures and label. It writes each answer down as it comes, so the scanner
// can take in what is done while a later drive still holds the call, and
// tell which drive that is, which of its questions, and since when. Once
// abandoned it ends after the question it is asking. A drive's label is asked
// before its figures: a share whose statfs hangs may still tell its label.
class DriveBatch
{
public:
    struct Item
    {
        QString drivePath;
        // Listed when the pass began: its figures are asked only when wanted.
        bool listed = false;
        // Its figures and label are wanted whatever comes before it.
        bool refresh = false;
    };

    struct Answer
    {
        std::optional<bool> lists;
        // Whether its figures and label are asked in this call; known with lists.
        bool fetches = false;
        std::optional<SpaceInfo> space;
        std::optional<QString> label;
        // Every question of the drive is answered.
        bool done = false;
    };

    // refreshAfterNew: a drive not listed whose root lists makes the drives
    // after it wanted too (a tick's rule).
    DriveBatch(QList<Item> items, bool refreshAfterNew);

    // Runs on the worker; source must outlive the call.
    void run(const DriveSource &source);

    // Read on the asking thread, while the call runs or after.
    struct Progress
    {
        std::vector<Answer> answers;
        // The drive being asked, -1 before the first and after the last, and
        // its question.
        int current = -1;
        DriveQuery::Kind kind = DriveQuery::Kind::Root;
        std::chrono::steady_clock::time_point since;
        bool finished = false;
    };
    Progress progress() const;
    // Nothing after the question being asked is asked.
    void abandon();

    int size() const { return int(m_items.size()); }
    const Item &item(int index) const { return m_items.at(index); }

private:
    bool proceed(int index, DriveQuery::Kind kind);

    const QList<Item> m_items;
    const bool m_refreshAfterNew;
    mutable std::mutex m_mutex;
    std::vector<Answer> m_answers;
    int m_current = -1;
    DriveQuery::Kind m_kind = DriveQuery::Kind::Root;
    std::chrono::steady_clock::time_point m_since;
    bool m_abandoned = false;
    bool m_finished = false;
};
