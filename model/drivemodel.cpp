#include "drivemodel.h"

#include "drivewords.h"

DriveModel::DriveModel(const DriveScanner *scanner, QObject *parent)
    : QAbstractListModel(parent), m_scanner(scanner), m_rows(scanner->drives())
{
    connect(scanner, &DriveScanner::appeared, this, &DriveModel::onAppeared);
    connect(scanner, &DriveScanner::refreshed, this, &DriveModel::onRefreshed);
    connect(scanner, &DriveScanner::stalled, this, &DriveModel::onStalled);
    connect(scanner, &DriveScanner::went, this, &DriveModel::onWent);
    connect(scanner, &DriveScanner::settled, this, &DriveModel::settled);
}

int DriveModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant DriveModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const DriveScanner::Drive &row = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return DriveWords::EntryText(row.label, row.path, row.space);
    case PathRole:
        return row.path;
    case LabelRole:
        return row.label;
    case SpaceRole:
        return row.space ? QVariant::fromValue(*row.space) : QVariant();
    case FreeTextRole:
        return DriveWords::FreeText(row.space);
    case LowRole:
        return row.isLow();
    case AnsweringRole:
        return row.reply == Reply::Answering;
    case ReplyRole:
        return QVariant::fromValue(row.reply);
    case Qt::AccessibleDescriptionRole:
        return DriveWords::Description(row.space,
                                       row.reply == Reply::Answering ? DriveWords::Answer::Answering
                                                                     : DriveWords::Answer::NotAnswering,
                                       row.forecast.words());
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

int DriveModel::rowOf(const QString &drivePath) const
{
    for (int row = 0; row < m_rows.size(); ++row) {
        if (m_rows.at(row).path == drivePath)
            return row;
    }
    return -1;
}

void DriveModel::onAppeared(int index)
{
    beginInsertRows(QModelIndex(), index, index);
    m_rows.insert(index, m_scanner->drives().at(index));
    endInsertRows();
}

void DriveModel::onRefreshed(int index)
{
    m_rows[index] = m_scanner->drives().at(index);
    const QModelIndex changed = this->index(index);
    Q_EMIT dataChanged(changed, changed);
}

void DriveModel::onStalled(int index)
{
    m_rows[index].reply = m_scanner->drives().at(index).reply;
    const QModelIndex changed = this->index(index);
    Q_EMIT dataChanged(changed, changed, {ReplyRole, AnsweringRole, Qt::AccessibleDescriptionRole});
}

void DriveModel::onWent(int index)
{
    beginRemoveRows(QModelIndex(), index, index);
    m_rows.removeAt(index);
    endRemoveRows();
}
