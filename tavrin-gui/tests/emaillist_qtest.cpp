// The recipient list: its model, the address validator and the editor widget the
// location dialog hosts.

#include "locations/emaillistmodel.h"
#include "locations/emailvalidatorx.h"
#include "locations/settingemaillistviewwidget.h"

#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QResource>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QTreeView>

namespace {

// Checks the recipient list from the bottom up: first the model alone, then the validator alone,
// then the editor widget driven by key and mouse events. Recipients go in through setEmails,
// setData or typing and are read back as a RecipientList, which leaves out the invitation row that
// the model shows last. The small builders make one recipient of each type, so that expected lists
// stay readable. Each test builds its own model, validator or editor; what they share is the
// resource file registered before the first of them.
Recipient to(const char* email)
{
    return Recipient{QLatin1String(email), Recipient::To};
}
Recipient cc(const char* email)
{
    return Recipient{QLatin1String(email), Recipient::Cc};
}
Recipient bcc(const char* email)
{
    return Recipient{QLatin1String(email), Recipient::Bcc};
}

// Reads column 0 of every row, so the result ends with the invitation text and expected lists must
// include it.
QStringList addresses(const EmailListModel& model)
{
    QStringList list;
    for (int row = 0; row < model.rowCount(); ++row)
        list << model.index(row, 0).data().toString();
    return list;
}

} // namespace

class EmailListTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The resource path is built from the environment, so without TAVRIN_BUILD_DIR it would
        // start at "/Resources". A failed registration prints the path that was tried.
        const QString rc = QString::fromLocal8Bit(qgetenv("TAVRIN_BUILD_DIR")) + "/Resources/zelvane.rc";
        QVERIFY2(QResource::registerResource(rc), qPrintable(rc));
    }

    void emptyModelHasOnlyTheInvitation()
    {
        EmailListModel model;
        // The invitation is a row of its own, so rowCount is one more than the number of
        // recipients, even for an empty list.
        QCOMPARE(model.rowCount(), 1);
        QCOMPARE(model.columnCount(), 4);
        QCOMPARE(model.index(0, 0).data().toString(), QStringLiteral("double-click to add a new entry"));
        for (int column = 1; column < 4; ++column)
            QCOMPARE(model.index(0, column).data(), QVariant(QString()));
        // The invitation row has no check state at all, which differs from an unchecked box.
        QVERIFY(!model.index(0, 2).data(Qt::CheckStateRole).isValid());
        QVERIFY(!model.index(1, 0).isValid());
        QVERIFY(!model.index(0, 4).isValid());
        // Row 0 is the invitation here, and it cannot be removed.
        QVERIFY(!model.removeRow(0));
        const QStringList headers{"Address", "Domain", "CC", "BCC"};
        for (int section = 0; section < 4; ++section)
            QCOMPARE(model.headerData(section, Qt::Horizontal).toString(), headers.at(section));
        QVERIFY(model.flags(model.index(0, 0)) & Qt::ItemIsEditable);
        QVERIFY(!(model.flags(model.index(0, 2)) & Qt::ItemIsEditable));
    }

    void addingAndEditingAddresses()
    {
        EmailListModel model;
        // On the invitation row neither empty text nor a check creates a recipient; only an
        // address does.
        QVERIFY(!model.setData(model.index(0, 0), QString()));
        QVERIFY(!model.setData(model.index(0, 2), true));
        // An address set on the invitation row becomes a To recipient in that row, and the
        // invitation moves down to row 1.
        QVERIFY(model.setData(model.index(0, 0), QStringLiteral("ann@example.org")));
        QCOMPARE(model.rowCount(), 2);
        QCOMPARE(model.emails(), RecipientList({to("ann@example.org")}));
        QCOMPARE(model.index(1, 0).data().toString(), QStringLiteral("double-click to add a new entry"));
        QCOMPARE(model.index(0, 1).data().toString(), QStringLiteral("example.org"));

        // The same address again, in its own row or another, is refused.
        QVERIFY(!model.setData(model.index(0, 0), QStringLiteral("ann@example.org")));
        QVERIFY(!model.setData(model.index(1, 0), QStringLiteral("ann@example.org")));
        QCOMPARE(model.rowCount(), 2);

        // The spy is created after the first entry, so it counts only the edit that follows.
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        QVERIFY(model.setData(model.index(0, 0), QStringLiteral("bob@example.net")));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.at(0).at(0).toModelIndex(), model.index(0, 0));
        // The domain is derived from the address, so the one change signal has to span columns 0
        // and 1; otherwise a view would keep showing the old domain.
        QCOMPARE(changed.at(0).at(1).toModelIndex(), model.index(0, 1));
        // Writing to the domain column reports success but leaves the recipient as it was.
        QVERIFY(model.setData(model.index(0, 1), QStringLiteral("ignored")));
        QCOMPARE(model.emails(), RecipientList({to("bob@example.net")}));
    }

    void ccAndBccChecksAreOneType()
    {
        EmailListModel model;
        // The two check columns are views of one emailType value, so at most one of them is
        // checked. The steps below take a single entry from Bcc to Cc and then to To.
        model.setEmails({bcc("a@x.org")});
        QCOMPARE(model.index(0, 3).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
        QCOMPARE(model.index(0, 2).data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
        // Clearing CC of a Bcc entry changes nothing; setting it makes a Cc entry.
        QVERIFY(model.setData(model.index(0, 2), false));
        QCOMPARE(model.emails().at(0).emailType, int(Recipient::Bcc));
        QVERIFY(model.setData(model.index(0, 2), true));
        QCOMPARE(model.emails().at(0).emailType, int(Recipient::Cc));
        // Under EditRole a check column gives a plain bool instead of a check state.
        QCOMPARE(model.index(0, 3).data(Qt::EditRole).toBool(), false);
        QVERIFY(model.setData(model.index(0, 2), false));
        QCOMPARE(model.emails().at(0).emailType, int(Recipient::To));
        // The calls above use the default EditRole; the same write under DisplayRole is refused.
        QVERIFY(!model.setData(model.index(0, 2), true, Qt::DisplayRole));
    }

    void domains_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QVariant>("domain");
        QTest::newRow("plain") << "a@b.org" << QVariant(QStringLiteral("b.org"));
        QTest::newRow("last at sign") << "a@b@c.org" << QVariant(QStringLiteral("c.org"));
        QTest::newRow("ends in at") << "a@" << QVariant(QString());
        QTest::newRow("starts with at") << "@b.org" << QVariant();
        QTest::newRow("no at") << "ab.org" << QVariant();
    }

    void domains()
    {
        QFETCH(QString, address);
        QFETCH(QVariant, domain);
        EmailListModel model;
        model.setEmails({Recipient{address, Recipient::To}});
        QCOMPARE(model.index(0, 1).data(), domain);
    }

    void setEmailsKeepsOrderAndEmptiesRepeats()
    {
        EmailListModel model;
        model.setEmails({cc("b@x.org"), to("a@x.org"), bcc("b@x.org"), to("")});
        QCOMPARE(model.emails(), RecipientList({cc("b@x.org"), to("a@x.org"), bcc(""), to("")}));
        model.setEmails({});
        QCOMPARE(model.rowCount(), 1);
    }

    void removingRows()
    {
        EmailListModel model;
        model.setEmails({to("a@x.org"), to("b@x.org"), to("c@x.org")});
        // With three recipients, row 3 is the invitation, so a removal starting there is refused.
        QVERIFY(!model.removeRows(3, 1));
        QVERIFY(model.removeRows(1, 10));
        QCOMPARE(model.emails(), RecipientList({to("a@x.org")}));
    }

    void sorting_data()
    {
        QTest::addColumn<int>("column");
        QTest::addColumn<int>("order");
        QTest::addColumn<QStringList>("expected");
        // The domains z, y, x run against the names a, b, c, so sorting by the wrong one of the
        // two columns would show up.
        QTest::newRow("address ascending") << 0 << int(Qt::AscendingOrder)
                                           << QStringList{"a@z.org", "b@y.org", "c@x.org"};
        QTest::newRow("domain ascending") << 1 << int(Qt::AscendingOrder)
                                          << QStringList{"c@x.org", "b@y.org", "a@z.org"};
        // Ascending puts the checked row first for CC but last for BCC. Rows that tie keep their
        // loaded order, c before a here, and descending is the exact reverse of ascending.
        QTest::newRow("cc ascending") << 2 << int(Qt::AscendingOrder)
                                      << QStringList{"b@y.org", "c@x.org", "a@z.org"};
        QTest::newRow("cc descending") << 2 << int(Qt::DescendingOrder)
                                       << QStringList{"a@z.org", "c@x.org", "b@y.org"};
        QTest::newRow("bcc ascending") << 3 << int(Qt::AscendingOrder)
                                       << QStringList{"a@z.org", "b@y.org", "c@x.org"};
        QTest::newRow("bcc descending") << 3 << int(Qt::DescendingOrder)
                                        << QStringList{"c@x.org", "b@y.org", "a@z.org"};
    }

    void sorting()
    {
        QFETCH(int, column);
        QFETCH(int, order);
        QFETCH(QStringList, expected);
        EmailListModel model;
        // a: To, b: Cc, c: Bcc
        model.setEmails({bcc("c@x.org"), to("a@z.org"), cc("b@y.org")});
        model.sort(column, Qt::SortOrder(order));
        // The invitation takes no part in sorting and stays last in either direction.
        expected << QStringLiteral("double-click to add a new entry");
        QCOMPARE(addresses(model), expected);
    }

    void validator_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<int>("state");
        // The trailing blank is trimmed and the letters are lowered before the text is judged, so
        // this input is acceptable. A blank inside the text is not repaired and makes it invalid.
        QTest::newRow("complete") << "Ann@Example.ORG " << "ann@example.org" << int(QValidator::Acceptable);
        QTest::newRow("no dot") << "ann@example" << "ann@example" << int(QValidator::Intermediate);
        QTest::newRow("empty") << "" << "" << int(QValidator::Intermediate);
        QTest::newRow("blank inside") << "ann smith" << "ann smith" << int(QValidator::Invalid);
    }

    void validator()
    {
        QFETCH(QString, typed);
        QFETCH(QString, shown);
        QFETCH(int, state);
        EmailValidatorX validator;
        QSignalSpy accepted(&validator, &EmailValidatorX::accepted);
        int position = typed.size();
        // validate() takes the text by reference and rewrites it, so afterwards "typed" holds the
        // normalised form that is compared with "shown".
        QCOMPARE(int(validator.validate(typed, position)), state);
        QCOMPARE(typed, shown);
        // One call emits the signal once, whatever the outcome; its argument is true only for
        // Acceptable, so Intermediate and Invalid both report false.
        QCOMPARE(accepted.size(), 1);
        QCOMPARE(accepted.at(0).at(0).toBool(), state == QValidator::Acceptable);
    }

    void editorShowsValidityWhileTyping()
    {
        SettingEmailListViewWidget editor;
        editor.init();
        editor.resize(400, 240);
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        auto* indicator = editor.findChild<QStackedWidget*>();
        QVERIFY(indicator);
        // Page 1 is the "OK" label and page 0 the hint about the form. With nothing being edited,
        // the widget counts as valid.
        QCOMPARE(indicator->currentIndex(), 1);
        QCOMPARE(static_cast<QLabel*>(indicator->widget(0))->text(),
                 QStringLiteral("Email must be in the form <local-part>@<domain>"));
        QCOMPARE(static_cast<QLabel*>(indicator->widget(1))->text(), QStringLiteral("OK"));

        auto* view = editor.findChild<QTreeView*>();
        view->edit(view->model()->index(0, 0));
        auto* line = view->findChild<QLineEdit*>();
        QVERIFY(line);
        QTest::keyClicks(line, QStringLiteral("ann@exam"));
        QCOMPARE(indicator->currentIndex(), 0);
        QTest::keyClicks(line, QStringLiteral("ple.org"));
        QCOMPARE(indicator->currentIndex(), 1);
        QTest::keyClick(line, Qt::Key_Return);
        // The view does not delete its line edit at once after Return, so the check is retried
        // until it has gone.
        QTRY_VERIFY(!view->findChild<QLineEdit*>());
        QCOMPARE(editor.data().value<RecipientList>(), RecipientList({to("ann@example.org")}));

        // An editor closed half-typed leaves the editor valid again.
        view->edit(view->model()->index(1, 0));
        // The earlier line edit no longer exists, so the pointer must be looked up again for the
        // new one.
        line = view->findChild<QLineEdit*>();
        QTest::keyClicks(line, QStringLiteral("bob@"));
        QCOMPARE(indicator->currentIndex(), 0);
        QTest::keyClick(line, Qt::Key_Escape);
        QTRY_COMPARE(indicator->currentIndex(), 1);
    }

    void pressesToggleChecksAndKeysRemoveRecipients()
    {
        SettingEmailListViewWidget editor;
        editor.init();
        editor.resize(500, 240);
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        const RecipientList list{bcc("b@x.org"), to("a@x.org")};
        editor.setData(QVariant::fromValue(list));
        // Loaded in list order, though the header shows the ascending indicator.
        auto* view = editor.findChild<QTreeView*>();
        QCOMPARE(editor.data().value<RecipientList>(), list);
        QCOMPARE(view->header()->sortIndicatorSection(), 0);
        QCOMPARE(view->header()->sortIndicatorOrder(), Qt::AscendingOrder);

        QAbstractItemModel* model = view->model();
        // Clicks the centre of a cell in the viewport. visualRect gives viewport coordinates, and
        // the cell has to be laid out, hence the shown window.
        const auto press = [view](const QModelIndex& index) {
            QTest::mousePress(view->viewport(), Qt::LeftButton, Qt::NoModifier, view->visualRect(index).center());
            QTest::mouseRelease(view->viewport(), Qt::LeftButton, Qt::NoModifier, view->visualRect(index).center());
        };
        // Row 0 was loaded as Bcc, so pressing its CC cell turns it into Cc instead of adding a
        // second mark.
        press(model->index(0, 2));
        QCOMPARE(editor.data().value<RecipientList>().at(0).emailType, int(Recipient::Cc));
        // Row 2 is the invitation, where presses on the check cells must neither add a row nor
        // change one.
        press(model->index(2, 2));
        press(model->index(2, 3));
        QCOMPARE(model->rowCount(), 3);

        view->setFocus();
        view->setCurrentIndex(model->index(2, 0));
        QTest::keyClick(view, Qt::Key_Delete);
        QCOMPARE(model->rowCount(), 3);
        view->setCurrentIndex(model->index(0, 0));
        QTest::keyClick(view, Qt::Key_Backspace);
        QCOMPARE(editor.data().value<RecipientList>(), RecipientList({to("a@x.org")}));
    }
};

// The widget tests need a QApplication, which this macro creates before running the slots in the
// order they are declared.
QTEST_MAIN(EmailListTest)
#include "emaillist_qtest.moc"
