// DriveModel: the rows and what a view reads of them.
#include "drivemodel.h"

#include "displaytext.h"
#include "drives.h"
#include "drivesource.h"
#include "sizeformat.h"

DriveModel::DriveModel(QObject *parent)
    : QAbstractListModel(parent), m_source(&DriveSource::system())
{
}

DriveModel::~DriveModel() = default;

void DriveModel::setSource(const DriveSource *source)
{
    m_source = source;
}

int DriveModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant DriveModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Row &row = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return QString(DriveLine(row.label, DriveName(row.path)) + QStringLiteral("  (") + FreeText(row.space) + u')');
    case PathRole:
        return row.path;
    case LabelRole:
        return row.label;
    case SpaceRole:
        return row.space ? QVariant::fromValue(*row.space) : QVariant();
    case FreeTextRole:
        return FreeText(row.space);
    case LowRole:
        return row.space && IsLowOnSpace(*row.space);
    case AnsweringRole:
        return row.reply == Reply::Answering;
    case ReplyRole:
        return QVariant::fromValue(row.reply);
    case Qt::AccessibleDescriptionRole:
        return Description(row.space, row.reply, row.forecast.words());
    default:
        return {};
    }
}

QHash<int, QByteArray> DriveModel::roleNames() const
{
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert(PathRole, "path");
    names.insert(LabelRole, "label");
    names.insert(SpaceRole, "space");
    names.insert(FreeTextRole, "freeText");
    names.insert(LowRole, "low");
    names.insert(AnsweringRole, "answering");
    names.insert(ReplyRole, "reply");
    names.insert(Qt::AccessibleDescriptionRole, "description");
    return names;
}

QString DriveModel::FreeText(const std::optional<SpaceInfo> &space)
{
    // Figures never told are not known: not 0 bytes free, nor low.
    return space ? QStringLiteral("%1 free").arg(FormatSize(RoundUpTo4KiB(space->free)))
                 : QStringLiteral("not answering");
}

QString DriveModel::Description(const std::optional<SpaceInfo> &space, Reply reply, const QString &forecast)
{
    const QString notAnswering = QStringLiteral("not answering");
    if (!space)
        return notAnswering;
    QStringList parts;
    // Rounded down: "100 % used" only when nothing is left.
    if (space->total > 0) {
        const qint64 used = qBound<qint64>(0, space->total - space->free, space->total);
        const int percent = used == space->total ? 100 : qMin(99, int(double(used) * 100.0 / double(space->total)));
        parts << QStringLiteral("%1 % used").arg(percent);
    }
    // The same figure as the entry's text.
    parts << FreeText(space);
    // Nothing can be freed on it: never low, whatever its figures.
    if (space->readOnly)
        parts << QStringLiteral("read-only");
    if (IsLowOnSpace(*space))
        parts << QStringLiteral("low on space");
    if (!forecast.isEmpty())
        parts << forecast;
    if (reply != Reply::Answering)
        parts << notAnswering;
    return parts.join(QStringLiteral(", "));
}

QString DriveModel::lowSpaceNotice() const
{
    QStringList low;
    for (const Row &row : m_rows) {
        if (row.space && IsLowOnSpace(*row.space))
            low << DriveLine(row.label, DriveName(row.path));
    }
    return low.isEmpty() ? QString() : QStringLiteral("Low on space: ") + low.join(QStringLiteral(", "));
}

int DriveModel::rowOf(const QString &drivePath) const
{
    for (int row = 0; row < m_rows.size(); ++row) {
        if (m_rows.at(row).path == drivePath)
            return row;
    }
    return -1;
}

QString DriveModel::label(const QString &drivePath) const
{
    const int row = rowOf(drivePath);
    return row < 0 ? QString() : m_rows.at(row).label;
}

void DriveModel::insertDrive(int row, const QString &drivePath)
{
    beginInsertRows(QModelIndex(), row, row);
    m_rows.insert(row, Row{drivePath, QString(), std::nullopt, Reply::Silent, {}});
    endInsertRows();
}

void DriveModel::removeDrive(const QString &drivePath)
{
    const int row = rowOf(drivePath);
    if (row < 0)
        return;
    beginRemoveRows(QModelIndex(), row, row);
    m_rows.removeAt(row);
    endRemoveRows();
}

bool DriveModel::takeIn(int row, const std::optional<SpaceInfo> &space, const QString &label)
{
    Row &entry = m_rows[row];
    // A refresh without figures keeps the last ones the drive told. The
    // ticks are the forecast's clock: refreshes come on them.
    if (space) {
        entry.space = *space;
        entry.forecast.add(qint64(m_ticks) * TickInterval.count(), space->free);
    }
    entry.label = label;
    entry.reply = replyOf(entry);
    const QModelIndex changed = index(row);
    Q_EMIT dataChanged(changed, changed);
    if (!entry.space || !IsLowOnSpace(*entry.space))
        return false;
    m_allDrivesOk = false;
    Q_EMIT driveLow(entry.path, *entry.space);
    return true;
}

void DriveModel::relabel(int row, const QString &label)
{
    Row &entry = m_rows[row];
    if (entry.label == label)
        return;
    entry.label = label;
    const QModelIndex changed = index(row);
    Q_EMIT dataChanged(changed, changed, {Qt::DisplayRole, LabelRole});
}

DriveModel::Reply DriveModel::replyOf(const Row &row) const
{
    if (!row.space)
        return Reply::Silent;
    for (auto it = m_askedIn.cbegin(); it != m_askedIn.cend(); ++it) {
        if (it.key().drivePath == row.path && it.value() < m_ticks)
            return Reply::Stalled;
    }
    return Reply::Answering;
}

void DriveModel::updateReply(int row)
{
    if (row < 0)
        return;
    const Reply reply = replyOf(m_rows.at(row));
    if (reply == m_rows.at(row).reply)
        return;
    m_rows[row].reply = reply;
    const QModelIndex changed = index(row);
    Q_EMIT dataChanged(changed, changed, {ReplyRole, AnsweringRole, Qt::AccessibleDescriptionRole});
}
