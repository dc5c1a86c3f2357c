#pragma once

#include "drivescanner.h"

#include <QAbstractListModel>
#include <QList>

// The drives a DriveScanner lists, as a list model: one row per drive in the
// scanner's order, with the roles a view reads. It holds what its rows show
// and changes them only when the scanner says a drive changed.
class DriveModel final : public QAbstractListModel
{
    Q_OBJECT
public:
    using Reply = DriveScanner::Reply;

    enum Role {
        PathRole = Qt::UserRole + 1, // QString, the drive path: "/mnt/data/", "D:/"
        LabelRole,                   // QString, the label the last refresh found
        SpaceRole,                   // SpaceInfo; no value while the drive has never answered
        FreeTextRole,                // QString: "976 KB free", or "not answering"
        LowRole,                     // bool, low on space by its figures
        // Qt::AccessibleDescriptionRole, QString: the row's state in words (DriveWords::Description)
        AnsweringRole,               // bool, Reply is Answering
        ReplyRole,                   // DriveScanner::Reply
    };

    // scanner must outlive the model.
    explicit DriveModel(const DriveScanner *scanner, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The row of the drive, -1 when it is not listed.
    int rowOf(const QString &drivePath) const;
    // A tick of the scanner is done and none is under way.
    bool isSettled() const { return m_scanner->ticks() > 0 && m_scanner->isSettled(); }

Q_SIGNALS:
    // The scanner's tick is done (DriveScanner::settled).
    void settled();

private:
    void onAppeared(int index);
    void onRefreshed(int index);
    void onStalled(int index);
    void onWent(int index);

    const DriveScanner *m_scanner;
    QList<DriveScanner::Drive> m_rows;
};
