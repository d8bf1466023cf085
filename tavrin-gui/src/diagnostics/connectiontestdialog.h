#pragma once

#include "connectiontest.h"
#include "core/connectiontestresult.h"
#include "core/location.h"
#include "core/statusmessage.h"

#include <QDialog>

#include <memory>

class ScrollablePropertyWidget;

// The modal window of the connection test of one location or one shared link: the six
// stages with their result and details as they arrive, the test's HTML report once it
// has finished, and a status message at the end. Shown with a complete location it
// starts the test by itself; Run Tests runs it again. Closing the dialog while the test
// runs ends exec; destroying the dialog interrupts the test and never waits for it.
class ConnectionTestDialog final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ConnectionTestDialog)

public:
    // `parent` is required: the dialog is placed over it.
    explicit ConnectionTestDialog(QWidget* parent);
    ~ConnectionTestDialog() override;

    // "Testing <name> (<address>)"; enables Run Tests.
    void setLocation(const Location& location);
    // "Testing link: <link>"; enables Run Tests. A text that is no valid download link
    // leaves the test without a location, so its stages report the failure.
    void setSharedLink(const QString& link, const QString& passphrase);

    const Location& location() const { return mTest->location(); }
    // The banner title.
    QString title() const;

signals:
    void statusMessage(StatusMessage msg);
    void statusWarning(StatusMessage msg);
    void statusError(StatusMessage msg);
    void statusNotification(StatusMessage msg);

protected:
    void showEvent(QShowEvent* event) override;

private slots:
    void runTests();
    void onResultAvailable(connection_test::ResultRef result);
    void onTestFinished();

private:
    struct Form;

    void clearResults();
    void setTitle(const QString& html);

    std::unique_ptr<Form> mUi;
    ScrollablePropertyWidget* mFrame = nullptr;
    // Made with the dialog; when the dialog goes it is interrupted and let go of, to end
    // and delete itself on its own.
    ConnectionTest* mTest = nullptr;
};
