#pragma once

#include <QSortFilterProxyModel>
#include <QString>

// Keeps the files whose path contains the filter text, ignoring case; an empty text
// keeps them all.
class FilesListFilter final : public QSortFilterProxyModel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FilesListFilter)

public:
    explicit FilesListFilter(QObject* parent = nullptr);
    ~FilesListFilter() override;

    void setFilterText(const QString& text);
    const QString& filterText() const { return mFilterText; }

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    QString mFilterText;
};
