// The validated line edit: decoration and message follow the validator's signals.
#include "kit/decoratedlineedit.h"
#include "kit/validatedlineeditwidget.h"
#include "validators/filenamevalidator.h"
#include "validators/locationnamevalidator.h"
#include "validators/namevalidator.h"

#include <QLabel>
#include <QResource>
#include <QTest>

// Drives the line edit with simulated keystrokes and direct calls, then reads back its decoration,
// message and text. Attaching a validator checks the text already in the field; after that each
// keystroke is checked in turn, so expectations hold for the state after the last key. Each test
// makes its own field and validator, so no text or message carries over. The last test leaves
// validators out and looks at painted pixels, which needs the icons registered beforehand.
class ValidatedLineEditTest final : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this once before the other slots and skips them if it fails.
    void initTestCase()
    {
        // The decoration icons live in the library's resource file.
        const QString rc = QString::fromLocal8Bit(qgetenv("TAVRIN_BUILD_DIR")) + "/Resources/zelvane.rc";
        QVERIFY2(QResource::registerResource(rc), qPrintable(rc));
    }

    // The error mark and the reason are display only: the empty field still counts as acceptable
    // input.
    void requiredEmptyFieldShowsTheReasonYetIsAcceptable()
    {
        ValidatedLineEditWidget field;
        NameValidator validator;
        // Set before the validator is attached, because attaching it already shows the reason.
        validator.setRequiredMessage("Enter a server host name or IP address.");
        QCOMPARE(field.lineEdit()->decoration(), int(DecoratedLineEdit::Check));
        field.setValidator(&validator);
        QCOMPARE(field.lineEdit()->decoration(), int(DecoratedLineEdit::Error));
        QCOMPARE(field.messageLabel()->text(), QString("Enter a server host name or IP address."));
        QVERIFY(field.lineEdit()->hasAcceptableInput());

        QTest::keyClicks(field.lineEdit(), "files.example.com");
        QCOMPARE(field.lineEdit()->decoration(), int(DecoratedLineEdit::Check));
        QVERIFY(field.messageLabel()->text().isEmpty());
        QCOMPARE(field.text(), QString("files.example.com"));
    }

    // The text is put in before there is a validator, so only the attaching can trigger the check;
    // no key is pressed.
    void rejectedInitialTextShowsAtOnce()
    {
        ValidatedLineEditWidget field;
        field.lineEdit()->setText("host ");
        NameValidator validator;
        field.setValidator(&validator);
        QCOMPARE(field.lineEdit()->decoration(), int(DecoratedLineEdit::Error));
        QCOMPARE(field.messageLabel()->text(), QString("Name may not end with whitespace"));
    }

    void reasonsShowAsPlainText()
    {
        ValidatedLineEditWidget field;
        NameValidator validator;
        // Under a label's default format this text would be taken for markup and shown in bold.
        validator.setRequiredMessage("<b>bold</b>");
        field.setValidator(&validator);
        QCOMPARE(field.messageLabel()->textFormat(), Qt::PlainText);
    }

    void typingALocationNameNormalisesBlanks()
    {
        ValidatedLineEditWidget field;
        LocationNameValidator validator;
        validator.mNames = {"Office"};
        field.setValidator(&validator);

        // A blank at the end is reported but stays in the field, as the next letter may make it an
        // inner one.
        QTest::keyClicks(field.lineEdit(), "my ");
        QCOMPARE(field.messageLabel()->text(), QString("Location name may not end with whitespace"));
        QCOMPARE(field.lineEdit()->decoration(), int(DecoratedLineEdit::Error));
        QTest::keyClicks(field.lineEdit(), "  box");
        QCOMPARE(field.text(), QString("my") + QChar(0x00A0) + "box");
        // Eight characters were typed and two blanks dropped, so the cursor has to move back with
        // the text to stay at its end.
        QCOMPARE(field.lineEdit()->cursorPosition(), 6);
        QVERIFY(field.messageLabel()->text().isEmpty());
        QCOMPARE(field.lineEdit()->decoration(), int(DecoratedLineEdit::Check));

        field.lineEdit()->clear();
        QTest::keyClicks(field.lineEdit(), "Office");
        QCOMPARE(field.messageLabel()->text(), QString("Another Location is using this name"));
        // A taken name does block acceptance, unlike the empty required field above.
        QVERIFY(!field.lineEdit()->hasAcceptableInput());
    }

    void fileNameFieldRefusesSlashesAndReplacesAsterisks()
    {
        ValidatedLineEditWidget field;
        FileNameValidator validator;
        field.setValidator(&validator);
        // The slash is refused as it is typed, while the asterisk goes in as an underscore: five
        // keys leave four characters.
        QTest::keyClicks(field.lineEdit(), "a/b*c");
        QCOMPARE(field.text(), QString("ab_c"));
    }

    void decorationIconIsPaintedInsideTheRightEdge()
    {
        DecoratedLineEdit edit;
        // On plain black, any other colour at the probed point must come from the icon.
        edit.setStyleSheet("QLineEdit { background: black; border: none; }");
        edit.resize(200, 32);
        // With a width of 200 this is (179, 8).
        const QPoint iconCentre(edit.width() - 33 + 12, -4 + 12);

        edit.setDecoration(DecoratedLineEdit::None);
        const QImage plain = edit.grab().toImage();
        edit.setDecoration(DecoratedLineEdit::Error);
        const QImage error = edit.grab().toImage();
        edit.setDecoration(DecoratedLineEdit::Check);
        const QImage check = edit.grab().toImage();

        const auto at = [&](const QImage& image) {
            // The grabbed image is in device pixels: the probe at (175, 12) reads pixel (350, 24)
            // when the ratio is 2.
            const qreal ratio = image.devicePixelRatio();
            // Below left of the centre: inside the disc, clear of the marks drawn on it.
            return QColor(image.pixel(int((iconCentre.x() - 4) * ratio), int((iconCentre.y() + 4) * ratio)));
        };
        QCOMPARE(at(plain), QColor(Qt::black));
        // Ranges rather than exact colours; the black background would fail both this check and
        // the next.
        QVERIFY2(at(error).red() > 150 && at(error).green() < 150, qPrintable(at(error).name()));
        QVERIFY2(at(check).green() > 150 && at(check).red() < 100, qPrintable(at(check).name()));
        // The left part of the field stays untouched.
        QCOMPARE(QColor(error.pixel(10, 10)), QColor(Qt::black));
    }
};

QTEST_MAIN(ValidatedLineEditTest)
#include "validatedlineedit_qtest.moc"
