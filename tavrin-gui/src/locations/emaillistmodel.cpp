/*
 * Keeps a list of recipients and presents it as a flat four-column table with one extra row at the
 * end for adding. Edits enter through setData(), which checks them and hands them to setAddress()
 * or setType(); an address written into the extra row first creates an entry through insertRows().
 * setEmails() refills the table through the same calls, so a loaded list passes the same
 * uniqueness check as typed text. CC and BCC are two views of one type field, so an entry cannot
 * be both.
 */
#include "emaillistmodel.h"

#include <QMap>

#include <algorithm>

namespace {

const QMap<int, QString>& headerTexts()
{
    // Built on the first call, so the header texts keep the translation that was installed at that
    // moment.
    static const QMap<int, QString> texts{
        {EmailListModel::AddressColumn, EmailListModel::tr("Address")},
        {EmailListModel::DomainColumn, EmailListModel::tr("Domain")},
        {EmailListModel::CcColumn, EmailListModel::tr("CC")},
        {EmailListModel::BccColumn, EmailListModel::tr("BCC")},
    };
    return texts;
}

// The text after the last "@", or empty without one.
QString domainKey(const QString& address)
{
    const int at = address.lastIndexOf(QLatin1Char('@'));
    return at < 0 ? QString() : address.mid(at + 1);
}

// Sort keys of the check columns: ascending by CC puts Cc first, then Bcc, then To;
// ascending by BCC puts To first, then Cc, then Bcc (a truncating remainder).
int ccKey(const Recipient& r)
{
    // An emailType of 0, 1 or 2 gives the key 2, 0 or 1.
    return (r.emailType + 2) % 3;
}

int bccKey(const Recipient& r)
{
    // An emailType of 0, 1 or 2 gives the key -2, -1 or 0, since the remainder takes the sign of
    // the dividend.
    return (r.emailType - 2) % 3;
}

} // namespace

EmailListModel::EmailListModel(QObject* parent)
    : QAbstractItemModel(parent)
{
}

EmailListModel::~EmailListModel() = default;

QModelIndex EmailListModel::index(int row, int column, const QModelIndex& parent) const
{
    if (parent.isValid() || column < 0 || column >= ColumnCount || row < 0 || row >= rowCount())
        return QModelIndex();
    return createIndex(row, column);
}

QModelIndex EmailListModel::parent(const QModelIndex&) const
{
    return QModelIndex();
}

int EmailListModel::rowCount(const QModelIndex& parent) const
{
    // The added row has no element in mEmails: with 3 entries, rows 0 to 2 are entries and row 3
    // is the extra one. Code that indexes mEmails by row must ask isEntry() first.
    return parent.isValid() ? 0 : mEmails.size() + 1;
}

int EmailListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

Qt::ItemFlags EmailListModel::flags(const QModelIndex& index) const
{
    Qt::ItemFlags result = QAbstractItemModel::flags(index);
    if (index.isValid() && index.column() == AddressColumn)
        result |= Qt::ItemIsEditable;
    return result;
}

bool EmailListModel::isEntry(const QModelIndex& index) const
{
    return index.isValid() && index.row() < mEmails.size();
}

QVariant EmailListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return QVariant();
    const int column = index.column();
    if (!isEntry(index)) {
        // An editor opened on the extra row gets no EditRole value and so starts empty instead of
        // with the invitation text.
        if (role != Qt::DisplayRole)
            return QVariant();
        return column == AddressColumn ? tr("double-click to add a new entry") : QString();
    }
    const Recipient& entry = mEmails.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
        if (column == AddressColumn)
            return entry.email;
        if (column == DomainColumn) {
            const int at = entry.email.lastIndexOf(QLatin1Char('@'));
            return at >= 1 ? QVariant(entry.email.mid(at + 1)) : QVariant();
        }
        return QVariant();
    case Qt::EditRole:
        if (column == AddressColumn)
            return entry.email;
        if (column == CcColumn)
            return entry.emailType == Recipient::Cc;
        if (column == BccColumn)
            return entry.emailType == Recipient::Bcc;
        return QVariant();
    case Qt::CheckStateRole:
        // Derived from the EditRole answer so that the two roles cannot disagree.
        if (column == CcColumn || column == BccColumn)
            return data(index, Qt::EditRole).toBool() ? Qt::Checked : Qt::Unchecked;
        return QVariant();
    default:
        return QVariant();
    }
}

bool EmailListModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (role != Qt::EditRole || !index.isValid() || index.row() >= rowCount())
        return false;
    const int row = index.row();
    const int column = index.column();
    if (column == AddressColumn) {
        const QString address = value.toString();
        // The comparison is case-sensitive and includes the edited row itself, so confirming an
        // unchanged address returns false and changes nothing.
        const bool taken = std::any_of(mEmails.cbegin(), mEmails.cend(),
                                       [&address](const Recipient& r) { return r.email == address; });
        if (taken)
            return false;
        if (!isEntry(index)) {
            if (address.isEmpty())
                return false;
            // The new entry takes the place of the extra row, which moves down, so `row` now names
            // the entry. With 2 entries, an edit in row 2 creates entry 2 and the extra row
            // becomes row 3.
            insertRow(mEmails.size());
        }
        return setAddress(row, address);
    }
    if (!isEntry(index))
        return false;
    if (column == CcColumn)
        return setType(row, Recipient::Cc, value.toBool());
    if (column == BccColumn)
        return setType(row, Recipient::Bcc, value.toBool());
    return true;
}

bool EmailListModel::setAddress(int row, const QString& address)
{
    Recipient& entry = mEmails[row];
    if (entry.email != address) {
        entry.email = address;
        // The domain is computed from the address, so both columns are reported.
        emit dataChanged(index(row, AddressColumn), index(row, DomainColumn), {Qt::EditRole});
    }
    return true;
}

// Setting a check makes the entry that kind; clearing it makes a To entry, but only
// when it was that kind (clearing CC on a Bcc entry changes nothing).
bool EmailListModel::setType(int row, int type, bool on)
{
    Recipient& entry = mEmails[row];
    // Setting CC on a Bcc entry compares true with false and replaces Bcc by Cc. One call can
    // therefore change both checks, and both columns are reported.
    if (on != (entry.emailType == type)) {
        entry.emailType = on ? type : Recipient::To;
        emit dataChanged(index(row, CcColumn), index(row, BccColumn), {Qt::EditRole});
    }
    return true;
}

QVariant EmailListModel::headerData(int section, Qt::Orientation, int role) const
{
    if (role != Qt::DisplayRole)
        return QVariant();
    return headerTexts().value(section);
}

bool EmailListModel::insertRows(int row, int count, const QModelIndex& parent)
{
    // A row equal to mEmails.size() appends; anything beyond would land below the extra row and is
    // refused.
    if (parent.isValid() || row < 0 || row > mEmails.size() || count < 1)
        return false;
    beginInsertRows(QModelIndex(), row, row + count - 1);
    for (int i = 0; i < count; ++i)
        mEmails.insert(row, Recipient());
    endInsertRows();
    return true;
}

bool EmailListModel::removeRows(int row, int count, const QModelIndex& parent)
{
    if (parent.isValid() || row < 0 || row >= mEmails.size() || count < 1)
        return false;
    // Clamped to the real entries, which is what keeps the extra row: with 3 entries, removing 5
    // rows from row 1 removes rows 1 and 2.
    const int removed = std::min(count, mEmails.size() - row);
    beginRemoveRows(QModelIndex(), row, row + removed - 1);
    mEmails.erase(mEmails.begin() + row, mEmails.begin() + row + removed);
    endRemoveRows();
    return true;
}

void EmailListModel::setEmails(const RecipientList& emails)
{
    // rowCount() includes the extra row, but removeRows() clamps it. On an empty list the call
    // just returns false.
    removeRows(0, rowCount());
    if (emails.isEmpty())
        return;
    // All blank rows are created first, so that entry i goes to row i even when an earlier address
    // was refused.
    insertRows(0, emails.size());
    for (int i = 0; i < emails.size(); ++i) {
        setData(index(i, AddressColumn), emails.at(i).email);
        if (emails.at(i).emailType == Recipient::Cc)
            setData(index(i, CcColumn), true);
        else if (emails.at(i).emailType == Recipient::Bcc)
            setData(index(i, BccColumn), true);
    }
}

void EmailListModel::sort(int column, Qt::SortOrder order)
{
    // The extra row is not in mEmails and so stays last in either order. A reset invalidates the
    // indexes that views hold, including their selection.
    beginResetModel();
    const auto ascending = [column](const Recipient& a, const Recipient& b) {
        switch (column) {
        case AddressColumn:
            return a.email < b.email;
        case DomainColumn:
            return domainKey(a.email) < domainKey(b.email);
        case CcColumn:
            return ccKey(a) < ccKey(b);
        case BccColumn:
            return bccKey(a) < bccKey(b);
        default:
            return false;
        }
    };
    if (column >= AddressColumn && column < ColumnCount) {
        if (order == Qt::AscendingOrder)
            std::sort(mEmails.begin(), mEmails.end(), ascending);
        else
            std::sort(mEmails.begin(), mEmails.end(),
                      [&ascending](const Recipient& a, const Recipient& b) { return ascending(b, a); });
    }
    endResetModel();
}
