#include "drivebatch.h"

#include "drives.h"
#include "drivesource.h"

DriveBatch::DriveBatch(QList<Item> items, bool refreshAfterNew)
    : m_items(std::move(items)), m_refreshAfterNew(refreshAfterNew), m_answers(size_t(m_items.size()))
{
}

bool DriveBatch::proceed(int index, DriveQuery::Kind kind)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_abandoned)
        return false;
    m_current = index;
    m_kind = kind;
    m_since = std::chrono::steady_clock::now();
    return true;
}

void DriveBatch::run(const DriveSource &source)
{
    using Kind = DriveQuery::Kind;
    bool newBefore = false;
    // No lock across a query: it may not come back for a long time.
    for (int index = 0; index < m_items.size(); ++index) {
        const Item &item = m_items.at(index);
        if (!proceed(index, Kind::Root))
            break;
        const bool lists = source.hasEntries(item.drivePath);
        const bool fetches = lists && (item.refresh || !item.listed || (m_refreshAfterNew && newBefore));
        newBefore = newBefore || (lists && !item.listed);
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            Answer &answer = m_answers[size_t(index)];
            answer.lists = lists;
            answer.fetches = fetches;
            answer.done = !fetches;
        }
        if (!fetches)
            continue;
        const QString nativeRoot = NativeRoot(item.drivePath);
        if (!proceed(index, Kind::Label))
            break;
        const QString label = source.volumeName(nativeRoot);
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_answers[size_t(index)].label = label;
        }
        if (!proceed(index, Kind::Space))
            break;
        const SpaceInfo space = source.spaceInfo(nativeRoot);
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_answers[size_t(index)].space = space;
        m_answers[size_t(index)].done = true;
    }
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_current = -1;
    m_finished = true;
}

DriveBatch::Progress DriveBatch::progress() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return {m_answers, m_current, m_kind, m_since, m_finished};
}

void DriveBatch::abandon()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_abandoned = true;
}
