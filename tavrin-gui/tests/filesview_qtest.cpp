// The list of items chosen for a transfer: the count-and-size line, removing rows with
// Delete or Backspace while the list has the focus, the Size column's order by size
// state, the empty list's hint, and that the list takes no drops.
#include "core/metatypes.h"
#include "filesdatatesting.h"
#include "sendreceive/filesmodel.h"
#include "sendreceive/filesproxymodel.h"
#include "sendreceive/filessizelabel.h"
#include "sendreceive/filestreeview.h"

#include <QApplication>
#include <QHeaderView>
#include <QtTest>

#include <memory>

namespace {

using boost::filesystem::path;

QStringList shownPaths(const FilesTreeView& view)
{
    QStringList paths;
    const QAbstractItemModel* model = view.model();
    for (int row = 0; row < model->rowCount(); ++row)
        paths.append(model->index(row, FilesModel::PathColumn).data(Qt::EditRole).toString());
    return paths;
}

} // namespace

class FilesViewTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { registerMetaTypes(); }

    void init()
    {
        mModel = std::make_unique<FilesModel>();
        mView = std::make_unique<FilesTreeView>();
        mView->setFilesModel(mModel.get());
        mView->resize(800, 300);
    }

    void cleanup()
    {
        mView.reset();
        mModel.reset();
    }

    void sizeLabelTexts_data()
    {
        QTest::addColumn<qulonglong>("count");
        QTest::addColumn<qulonglong>("size");
        QTest::addColumn<QString>("text");
        QTest::newRow("nothing") << 0ull << 0ull << "(No Files)";
        QTest::newRow("nothing, whatever the size") << 0ull << 5000ull << "(No Files)";
        QTest::newRow("one, size unknown") << 1ull << 0ull << "(<b>1</b> item)";
        QTest::newRow("two with a size") << 2ull << 1536ull << "(<b>2</b> items @ <b>1.500 K</b>)";
    }

    void sizeLabelTexts()
    {
        QFETCH(qulonglong, count);
        QFETCH(qulonglong, size);
        QFETCH(QString, text);
        FilesSizeLabel label;
        QCOMPARE(label.text(), QStringLiteral("(No Files)"));
        label.setSize(size);
        label.setCount(count);
        QCOMPARE(label.text(), text);
    }

    // Delete and Backspace remove exactly the selected rows, and only while the list
    // has the focus.
    void deleteKeysRemoveTheSelectedRows()
    {
        mModel->addFiles({file("/a", 1), file("/b", 2), file("/c", 3), file("/d", 4)});
        mView->show();
        QVERIFY(QTest::qWaitForWindowActive(mView.get()));
        mView->setFocus();
        mView->selectionModel()->select(mView->model()->index(1, 0),
                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
        mView->selectionModel()->select(mView->model()->index(2, 0),
                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
        QTest::keyClick(mView.get(), Qt::Key_Delete);
        QCOMPARE(shownPaths(*mView), (QStringList {"/a", "/d"}));

        mView->selectionModel()->select(mView->model()->index(0, 0),
                                        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        QTest::keyClick(mView.get(), Qt::Key_Backspace);
        QCOMPARE(shownPaths(*mView), QStringList {"/d"});

        // Without the focus the keys do nothing.
        QWidget other;
        other.show();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        mView->selectAll();
        QTest::keyClick(&other, Qt::Key_Delete);
        QCOMPARE(mModel->rowCount(), 1);
    }

    // The Size column puts failed sizes first, then unavailable, then calculating,
    // then the known sizes in order.
    void sizeColumnSortsBySizeState()
    {
        mModel->addFiles({file("/big", 900), folder("/failed"), file("/small", 10), folder("/measuring")});
        mModel->setDirectorySizeError(mModel->index(1, FilesModel::SizeColumn));
        mView->sortByColumn(FilesModel::SizeColumn, Qt::AscendingOrder);
        QCOMPARE(shownPaths(*mView), (QStringList {"/failed", "/measuring", "/small", "/big"}));
        mView->sortByColumn(FilesModel::PathColumn, Qt::AscendingOrder);
        QCOMPARE(shownPaths(*mView), (QStringList {"/big", "/failed", "/measuring", "/small"}));
    }

    void theHeaderIsSetUpForThreeColumns()
    {
        QHeaderView* header = mView->header();
        QCOMPARE(header->sortIndicatorSection(), int(FilesModel::PathColumn));
        QCOMPARE(header->sectionSize(FilesModel::PathColumn), 480);
        QCOMPARE(header->minimumSectionSize(), 160);
        QCOMPARE(header->sectionResizeMode(FilesModel::SizeColumn), QHeaderView::ResizeToContents);
    }

    // The empty list paints its hint instead of rows.
    void anEmptyListShowsItsHint()
    {
        mView->show();
        QVERIFY(QTest::qWaitForWindowExposed(mView.get()));
        QVERIFY(hasInk(mView->viewport()->grab().toImage()));
        mView->resize(120, 300);
        QTRY_VERIFY(mView->viewport()->width() < 150);
        QVERIFY(hasInk(mView->viewport()->grab().toImage()));
    }

    void takesNoDrops() { QVERIFY(!mView->acceptDrops()); }

private:
    // Some pixel differs from the background at the corner.
    static bool hasInk(const QImage& image)
    {
        const QColor background = image.pixelColor(1, 1);
        for (int y = 0; y < image.height(); y += 2) {
            for (int x = 0; x < image.width(); x += 2) {
                if (image.pixelColor(x, y) != background)
                    return true;
            }
        }
        return false;
    }

    std::unique_ptr<FilesModel> mModel;
    std::unique_ptr<FilesTreeView> mView;
};

QTEST_MAIN(FilesViewTest)
#include "filesview_qtest.moc"
