#pragma once

#include "core/recipient.h"

#include <QAbstractItemModel>

// A location's notification recipients as a table: one row per address with its
// domain and two checks that make it a Cc or a Bcc recipient (neither: To), and a
// last row that invites the user to add an address. Addresses are unique; the
// add-new-entry row cannot be removed and always stays last.
class EmailListModel final : public QAbstractItemModel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(EmailListModel)

public:
    enum Column {
        AddressColumn = 0,
        DomainColumn = 1,
        CcColumn = 2,
        BccColumn = 3,
        ColumnCount = 4,
    };

    explicit EmailListModel(QObject* parent = nullptr);
    ~EmailListModel() override;

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    bool insertRows(int row, int count, const QModelIndex& parent = QModelIndex()) override;
    bool removeRows(int row, int count, const QModelIndex& parent = QModelIndex()) override;
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

    RecipientList emails() const { return mEmails; }
    // Replaces every entry; a repeated or empty address leaves its row's address empty.
    void setEmails(const RecipientList& emails);

private:
    bool isEntry(const QModelIndex& index) const;
    bool setAddress(int row, const QString& address);
    bool setType(int row, int type, bool on);

    RecipientList mEmails;
};
